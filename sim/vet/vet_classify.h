// What each run of the vet shows, from the launcher's exit status, the final progress record and boot-check's
// words (or cut-states' rows).
#pragma once

#include <string>
#include <vector>

#include "vet_model.h"

namespace zmxsim::vet {

// The value of word key= in boot-check's words ("" when absent).
std::string WordOf(const std::string &words, const std::string &key);

// Sorts an update run whose action(s) failed (repeat: how many in a row; with more than one, the progress
// record's own writes fail too and it does not decide). Fills outcome, ok and why of *run from exit_status,
// progress and words:
//   new            exit 0, final progress "R" or "S" 0, state=new (the patch may have given up what it moved)
//   old            a result code of the update, its negation the final progress value, state=old, patch intact
//   false-success  exit 0 but the machine not wholly new, or the final record not a success
//   mixed, unbootable, patch-lost, crash, timeout, bad-exit  otherwise
void ClassifyFailedRun(int repeat, Run *run);

// The plain update: ok only when it ends new.
void ClassifyPlainRun(Run *run);

// The rows of `zmxsim cut-states` ("MODE ID NEXT BOOTS WORDS... [=ID]", comments aside) as runs of matrix
// mode, in the order printed; a row's rerun=EXIT:STATE word adds a run of matrix "rerun". Cut runs are ok
// unless unbootable or unchecked ("?"); Summarize() decides the unbootable ones.
void ParseCutRows(const std::string &mode, const std::string &text, std::vector<Run> *runs);

}  // namespace zmxsim::vet
