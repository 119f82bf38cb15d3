// results.json: the whole vet, machine-readable (its format is in sim/README.md), written and read back for
// --merge.
#pragma once

#include <string>

#include "vet_model.h"

namespace zmxsim::vet {

// The vet as JSON text (two-space indentation, stable key order).
std::string ToJson(const Vet &vet);

// Reads the JSON that ToJson writes. Returns false, with *error set, on a file that is not one.
[[nodiscard]] bool FromJson(const std::string &text, Vet *vet, std::string *error);

}  // namespace zmxsim::vet
