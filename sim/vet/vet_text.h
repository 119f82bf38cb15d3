// The vet's results as text for a terminal or a log: a row per run, and every run that breaks the promise in
// full with the commands that reproduce it.
#pragma once

#include <string>

#include "vet_model.h"

namespace zmxsim::vet {

// A header and one row per run of every case, in the order of results.json: model, fixture, matrix, run,
// outcome, exit status, final progress record, the failed action or call (or the action a cut comes
// before), boot-check's words.
std::string TextRows(const Vet &vet);

// Every run that breaks the promise: what it is, why, boot-check's words and the reproduction commands;
// "" when there is none.
std::string TextFindings(const Vet &vet);

}  // namespace zmxsim::vet
