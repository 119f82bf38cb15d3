// What `zmxsim boot-check` finds, part by part, and the words of its first line made from it. A part's
// facts depend only on that part of the appliance, so `zmxsim cut-states` keeps them per part and
// combines the parts of a state exactly as boot-check does.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zmxsim {

// Facts of one part, KEY -> VALUE (blank-free; lists joined with ','):
//   boot:    boot=old|new|mixed  leftover=LIST
//   flash:   flash=old|new|mixed|bad  brings_old=yes|no (an image the patch brings is still old)
//   staged:  staged=none|ok|bad  as_before=yes|no  new=yes|no (the patch's archives staged)
//            lost=LIST (what REFDIR had and is gone, whatever the update did)
//            replaced=LIST (what REFDIR had and is no longer as it was: lost unless the machine is new)
//            leftover=LIST
//   recover: recover=none|ok|bad  as_before=yes|no  lost=LIST  replaced=LIST  leftover=LIST
//   reboot:  reboot=old|new|mixed|missing  lost=LIST  leftover=LIST
//   patch:   patch=-|intact|missing:...;changed:...
using PartFacts = std::map<std::string, std::string>;
using MachineFacts = std::map<std::string, PartFacts>;  // part name -> its facts

// "PART:KEY=VALUE ..." and back (words without ':' or '=' are ignored).
std::string FormatFacts(const MachineFacts &facts);
MachineFacts ParseFacts(const std::string &line);

// Appends item to the list under key ("a,b").
void AddToList(PartFacts *part, const std::string &key, const std::string &item);

struct MachineWords {
  std::string boot, flash, staged, recover, reboot, patch, state, lost, leftover;
  bool bootable = false, clean = false;
  // "boot=... flash=... staged=... recover=... reboot=... bootable=... clean=... patch=... state=...
  // lost=... leftover=...": boot-check's first line (without bootable= when with_bootable is false).
  std::string Line(bool with_bootable = true) const;
};

// The machine's words from the facts of its parts; a part without facts takes its default (boot=-
// flash=- staged=none recover=none reboot=old patch=-, nothing lost or left over).
MachineWords Summarize(const MachineFacts &facts);

}  // namespace zmxsim
