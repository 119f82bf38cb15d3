// Prepares one fixture of the table in a folder: the patch, the appliance, and the patch placed on it.
#pragma once

#include <string>

#include "fixtures.h"

namespace zmxsim {

struct MakeRequest {
  const Fixture *fixture = nullptr;
  std::string model;
  std::string dir;         // an existing, empty, resolved folder
  std::string user_patch;  // resolved; empty: the fixture builds its patch
  std::string updater;     // resolved; empty: the build's updater goes into the patches built here
  unsigned seed = 0;       // for the patches built here
};

// Fills r.dir with app/, patch/ and fixture.conf (written last). Returns false with *error set when the
// fixture cannot be made; r.dir then holds what was made so far.
[[nodiscard]] bool MakeFixture(const MakeRequest &r, std::string *error);

}  // namespace zmxsim
