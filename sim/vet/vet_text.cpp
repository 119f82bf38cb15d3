/*
 * Formats a vet's results as text: TextRows writes a fixed-width header and one row per run in
 * case order, and TextFindings writes out only the runs whose ok flag is false, with their reason,
 * exit, boot-check words and reproduction commands. Both use WhatRunHits, which picks the action
 * or call a run points at from its id prefix and matrix.
 */
#include "vet_text.h"

#include "util.h"

namespace zmxsim::vet {
namespace {

// "PROGRAM CALL TARGET" of action (or call) n of the list, "end" after the last action, "" when unknown.
std::string Described(const std::vector<Action> &list, long n, bool end_when_zero) {
  // For kill, cache and rerun, zero reads "end", past the last action; elsewhere it gives "".
  if (n == 0) return end_when_zero ? "end" : "";
  // Counts of two runs of one update can differ by a few (see the launcher's --count-actions).
  if (n < 1 || static_cast<size_t>(n) > list.size()) return Format("%ld (the plain run counted %zu)", n, list.size());
  const Action &a = list[static_cast<size_t>(n) - 1];
  return a.program + " " + a.call + " " + a.target;
}

std::string WhatRunHits(const Case &c, const Run &r) {
  // Runs whose id starts with "call@" index the call list by seq, and a zero there gives "".
  if (r.id.rfind("call@", 0) == 0) return Described(c.calls, r.seq, false);
  if (r.matrix == "plain") return "";
  return Described(c.actions, r.action, r.matrix == "kill" || r.matrix == "cache" || r.matrix == "rerun");
}

}  // namespace

std::string TextRows(const Vet &vet) {
  std::string out = Format("%-5s %-10s %-7s %-16s %-13s %4s %-6s %-56s %s\n", "model", "fixture", "matrix", "run",
                           "outcome", "exit", "progr", "failed action or next action", "boot-check");
  for (const auto &c : vet.cases) {
    for (const auto &r : c.runs) {
      // Kill and cache rows show "-" for exit and progress; rerun rows show "-" for progress only.
      bool updated = r.matrix != "kill" && r.matrix != "cache";
      std::string exit_text = updated ? std::to_string(r.exit_status) : "-";
      std::string progress = updated && r.matrix != "rerun" && !r.progress.empty() ? r.progress : "-";
      // The precision in %-56.56s cuts a long description to 56 characters so the boot-check
      // column stays aligned.
      out += Format("%-5s %-10s %-7s %-16s %-13s %4s %-6s %-56.56s %s\n", c.model.c_str(), c.fixture.c_str(),
                    r.matrix.c_str(), r.id.c_str(), (r.outcome + (r.ok ? "" : "!")).c_str(), exit_text.c_str(),
                    progress.c_str(), WhatRunHits(c, r).c_str(), r.words.c_str());
    }
  }
  return out;
}

std::string TextFindings(const Vet &vet) {
  std::string out;
  for (const auto &c : vet.cases) {
    for (const auto &r : c.runs) {
      if (r.ok) continue;
      out += Format("## %s %s %s %s: %s: %s\n", c.model.c_str(), c.fixture.c_str(), r.matrix.c_str(), r.id.c_str(),
                    r.outcome.c_str(), r.why.c_str());
      std::string what = WhatRunHits(c, r);
      if (!what.empty()) out += "   at: " + what + "\n";
      if (r.matrix != "kill" && r.matrix != "cache") out += Format("   exit %d, progress %s\n", r.exit_status, r.progress.c_str());
      out += "   boot-check: " + r.words + "\n";
      if (!r.reproduce.empty()) out += "   reproduce (in an empty folder):\n";
      for (const auto &cmd : r.reproduce) out += "     " + cmd + "\n";
      out += "\n";
    }
  }
  // The heading is added only when some run failed, so a vet with no findings yields "".
  return out.empty() ? "" : "\nRuns that break the promise:\n\n" + out;
}

}  // namespace zmxsim::vet
