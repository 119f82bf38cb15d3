// report.html: one self-contained page (inline SVG and CSS, nothing fetched) that draws a vet.
#pragma once

#include <string>

#include "vet_model.h"

namespace zmxsim::vet {

// The page of a summarized vet: the verdict table on top, then per model and fixture the update's writing
// actions as a timeline grouped by step, one band per matrix with a cell per run (coloured by what the next
// boot finds; the cell's title names the action and boot-check's words), the windows of cuts, and the
// runs that break the promise with the commands that reproduce them.
std::string ToHtml(const Vet &vet);

}  // namespace zmxsim::vet
