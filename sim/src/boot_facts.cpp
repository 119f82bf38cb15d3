/*
 * Turns boot-check's per-part facts into the words of its first line. ParseFacts and FormatFacts
 * convert between MachineFacts and a line of PART:KEY=VALUE words, and AddToList grows comma lists
 * inside one part. Summarize reads each fact through Get, which falls back to a default. From
 * those facts it derives state, lost, leftover, bootable and clean, and MachineWords::Line prints
 * them in a fixed order.
 */
#include "boot_facts.h"

#include "util.h"

namespace zmxsim {
namespace {

// A missing part, a missing key and an empty value all give def, so a fact written as "key="
// counts as unset.
std::string Get(const MachineFacts &facts, const std::string &part, const std::string &key, const std::string &def) {
  auto p = facts.find(part);
  if (p == facts.end()) return def;
  auto k = p->second.find(key);
  return k == p->second.end() || k->second.empty() ? def : k->second;
}

// The lists under key of the given parts, joined.
std::string Joined(const MachineFacts &facts, const std::vector<std::string> &parts, const std::string &key) {
  std::string out;
  for (const auto &part : parts) {
    std::string list = Get(facts, part, key, "");
    // A part without the key adds nothing; e.g. staged lost=a and reboot lost=b,c give "a,b,c".
    if (!list.empty()) out += (out.empty() ? "" : ",") + list;
  }
  return out;
}

}  // namespace

std::string FormatFacts(const MachineFacts &facts) {
  std::string out;
  // std::map iterates in sorted order, so parts and then keys come out by name, e.g.
  // "boot:boot=old flash:flash=new"; empty facts give "".
  for (const auto &[part, keys] : facts) {
    for (const auto &[key, value] : keys) out += (out.empty() ? "" : " ") + part + ":" + key + "=" + value;
  }
  return out;
}

MachineFacts ParseFacts(const std::string &line) {
  MachineFacts facts;
  for (const auto &w : SplitWords(line)) {
    size_t colon = w.find(':'), eq = w.find('=');
    // A word lacking either sign, or with '=' before its first ':' such as "a=b:c", is dropped;
    // the value keeps any later ':' or '='.
    if (colon == std::string::npos || eq == std::string::npos || colon > eq) continue;
    // A repeated PART:KEY overwrites the earlier value.
    facts[w.substr(0, colon)][w.substr(colon + 1, eq - colon - 1)] = w.substr(eq + 1);
  }
  return facts;
}

void AddToList(PartFacts *part, const std::string &key, const std::string &item) {
  // operator[] creates an empty entry, so the first item goes in without a leading comma.
  std::string &list = (*part)[key];
  list += (list.empty() ? "" : ",") + item;
}

std::string MachineWords::Line(bool with_bootable) const {
  std::string line = "boot=" + boot + " flash=" + flash + " staged=" + staged + " recover=" + recover +
                     " reboot=" + reboot;
  // bootable= sits between reboot= and clean=, so leaving it out shifts nothing else.
  if (with_bootable) line += std::string(" bootable=") + (bootable ? "yes" : "no");
  return line + " clean=" + (clean ? "yes" : "no") + " patch=" + patch + " state=" + state + " lost=" + lost +
         " leftover=" + leftover;
}

MachineWords Summarize(const MachineFacts &facts) {
  MachineWords w;
  w.boot = Get(facts, "boot", "boot", "-");
  w.flash = Get(facts, "flash", "flash", "-");
  w.staged = Get(facts, "staged", "staged", "none");
  w.recover = Get(facts, "recover", "recover", "none");
  w.reboot = Get(facts, "reboot", "reboot", "old");
  w.patch = Get(facts, "patch", "patch", "-");
  const bool brings_old = Get(facts, "flash", "brings_old", "no") == "yes";
  const bool staged_as_before = Get(facts, "staged", "as_before", "yes") == "yes";
  const bool staged_new = Get(facts, "staged", "new", "no") == "yes";
  const bool recover_as_before = Get(facts, "recover", "as_before", "yes") == "yes";
  const std::string lost = Joined(facts, {"staged", "recover", "reboot"}, "lost");
  const std::string replaced = Joined(facts, {"staged", "recover"}, "replaced");
  const std::string leftover = Joined(facts, {"boot", "staged", "recover", "reboot"}, "leftover");

  // With no facts at all every test here holds (boot and flash '-', reboot old, as_before yes,
  // empty lists), so state is "old"; old is tested before fresh, so a case meeting both reads
  // "old".
  const bool old = (w.boot == "-" || w.boot == "old") && (w.flash == "-" || w.flash == "old") && w.reboot == "old" &&
                   staged_as_before && recover_as_before && lost.empty() && replaced.empty();
  const bool flash_new = w.flash == "-" || ((w.flash == "new" || w.flash == "old") && !brings_old);
  // fresh needs staged new=yes, whose default is no, so a machine without staged facts never reads
  // "new".
  const bool fresh = (w.boot == "-" || w.boot == "new") && flash_new && (w.reboot == "old" || w.reboot == "new") &&
                     staged_new && w.recover != "bad" && lost.empty();
  w.state = old ? "old" : fresh ? "new" : "mixed";
  // What the new update replaced is lost only when the machine did not end new.
  std::string all_lost = lost;
  if (w.state != "new" && !replaced.empty()) all_lost += (all_lost.empty() ? "" : ",") + replaced;
  w.lost = all_lost.empty() ? "none" : all_lost;
  w.leftover = leftover.empty() ? "none" : leftover;
  // The defaults make bootable and clean both yes; clean further needs no leftover in any part.
  w.bootable = (w.boot == "-" || w.boot == "old" || w.boot == "new") && w.flash != "bad" && w.reboot != "missing";
  w.clean = w.bootable && w.staged != "bad" && w.recover != "bad" && leftover.empty();
  return w;
}

}  // namespace zmxsim
