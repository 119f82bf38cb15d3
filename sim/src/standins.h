// Copies the stand-in programs named in install.list into the appliance's upper layer.
#pragma once

#include <string>

namespace zmxsim {

// Installs or refreshes each stand-in unless the appliance has replaced or removed its copy since the
// last install (see sim/README.md). Missing list or programs are skipped silently.
void InstallStandins(const std::string &dir);

}  // namespace zmxsim
