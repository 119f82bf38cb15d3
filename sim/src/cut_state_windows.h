// The summary of one run of `zmxsim cut-states`: windows of consecutive cuts that leave the machine
// unbootable, bootable but mixed, or unclean, and the cuts after which the same update run again does
// not finish it.
#pragma once

#include <string>
#include <vector>

namespace zmxsim {

struct CutRow {
  std::string id;
  long next_action = 0;  // 0: after the last action
  bool subset = false;   // a random subset state: not part of a window
  bool bootable = false, mixed = false, clean = false;
};

// Prints "# window KIND FIRST_ID..LAST_ID cuts=N actions=W | A DESC | B DESC" for each window of each
// kind (unbootable, mixed, unclean), in time order, then "# windows: unbootable N (C cuts), mixed ...,
// unclean ...". A and B are the next actions of the window's first and last cut ("end" after the last
// action), DESC the action's "PROGRAM CALL TARGET" from actions_log; W = B - A + 1 (end counts as the
// number of actions + 1).
void PrintWindows(const std::vector<CutRow> &rows, const std::string &actions_log);

}  // namespace zmxsim
