/*
 * Turns the actions and runs gathered by a vet into verdicts. ParseActions normalizes each target
 * with StableTarget and tags each action with a step. ClassifyFailedCall turns some error-matrix
 * runs that exited 0 into false successes. Summarize sorts each case's runs with RunBefore, then
 * JudgeCuts merges consecutive kill and cache cuts of one kind into windows and sets each cut's ok
 * from them. A case passes only with no gaps and every run ok. VerdictLine reports runs per matrix
 * and outcome, then the windows and gaps. Case::actions must be filled before Summarize, because
 * window ranges and steps are read from it.
 */
#include "vet_model.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "util.h"

namespace zmxsim::vet {
namespace {

bool StartsWith(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }
bool Has(const std::string &s, const char *part) { return s.find(part) != std::string::npos; }

// Ranks a matrix name for display. errorK and callK add K to a base 1000 apart, so error1 gives
// 1001, error3 gives 1003 and call1 gives 2001. Any other name gives 9000, which MatricesOf uses
// to drop gap entries that name no matrix.
long MatrixIndex(const std::string &m) {
  if (m == "plain") return 0;
  if (StartsWith(m, "error")) return 1000 + RepeatOf(m);
  if (StartsWith(m, "call")) return 2000 + RepeatOf(m);
  if (m == "kill") return 3000;
  if (m == "cache") return 4000;
  if (m == "rerun") return 5000;
  if (m == "rollback") return 6000;
  return 9000;
}

// Outcomes from least to most severe, indexed by Severity. An outcome not listed gets the array
// size, 12, and so sorts after all of them.
constexpr const char *kSeverity[] = {"new",        "old",           "bootable",   "mixed", "unclean",
                                     "unbootable", "false-success", "patch-lost", "bad-exit", "crash", "timeout", "error"};

int Severity(const std::string &outcome) {
  for (size_t i = 0; i < std::size(kSeverity); ++i)
    if (outcome == kSeverity[i]) return static_cast<int>(i);
  return static_cast<int>(std::size(kSeverity));
}

bool IsRename(const std::string &call) { return StartsWith(call, "rename"); }

// Returns the value of the first word from SplitWords that starts with "key=", or "" when there is
// none; Word("boot=ok clean=no", "clean") gives "no".
std::string Word(const std::string &words, const std::string &key) {
  for (const auto &w : SplitWords(words))
    if (StartsWith(w, (key + "=").c_str())) return w.substr(key.size() + 1);
  return "";
}

// The kind of window a cut row belongs to, "" for none.
std::string WindowKind(const Run &r) {
  // The order of the tests decides a cut that fits several kinds: unbootable wins over unclean,
  // and unclean wins over mixed.
  if (r.outcome == "unbootable") return "unbootable";
  if (Word(r.words, "clean") == "no") return "unclean";
  if (r.outcome == "mixed") return "mixed";
  return "";
}

bool IsCutMatrix(const std::string &m) { return m == "kill" || m == "cache"; }

bool IsHex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }
bool IsAlnum(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

// A temporary name's random suffix, after a name with a dot of its own (".zImage.9bd51cc2",
// ".checksum.zarn.2JTR0r"): 8 hex digits, or 6 letters and digits.
size_t RandomSuffixLength(const std::string &component) {
  // Needs a dot that is not the first character and a second dot to its left, so
  // ".zImage.9bd51cc2" qualifies and "zImage.9bd51cc2" does not; dot == 0 is tested first so that
  // dot - 1 cannot wrap.
  size_t dot = component.rfind('.');
  if (dot == std::string::npos || dot == 0 || component.rfind('.', dot - 1) == std::string::npos) return 0;
  std::string tail = component.substr(dot + 1);
  // Lowercase hex only for the 8-character form; the 6-character form takes letters of either case
  // and digits.
  if (tail.size() == 8 && std::all_of(tail.begin(), tail.end(), IsHex)) return 8;
  if (tail.size() == 6 && std::all_of(tail.begin(), tail.end(), IsAlnum)) return 6;
  return 0;
}

}  // namespace

// The text before the first digit must be exactly "error" or "call": "error3" gives 3, while
// "kill" (no digit) and "x3" give 0; atoi stops at the first non-digit.
int RepeatOf(const std::string &matrix) {
  size_t digits = matrix.find_first_of("0123456789");
  if (digits == std::string::npos || (matrix.compare(0, digits, "error") != 0 && matrix.compare(0, digits, "call") != 0))
    return 0;
  return std::atoi(matrix.c_str() + digits);
}

// Run matrices are always kept. A gap's matrix is its text up to the first ':', or the whole gap
// when there is none, and it is kept only when MatrixIndex knows it. The set removes duplicates
// and sorts by name, and the stable sort keeps that name order among equal indices.
std::vector<std::string> MatricesOf(const Case &c) {
  std::set<std::string> seen;
  for (const auto &r : c.runs) seen.insert(r.matrix);
  for (const auto &g : c.gaps) {
    std::string m = g.substr(0, g.find(':'));
    if (MatrixIndex(m) < 9000) seen.insert(m);
  }
  std::vector<std::string> out(seen.begin(), seen.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string &a, const std::string &b) { return MatrixIndex(a) < MatrixIndex(b); });
  return out;
}

void ClassifyFailedCall(const std::string &last_line, Run *run) {
  // Only a run that exited 0 and is still ok can become a false success; a run already failing
  // keeps its outcome.
  if (run->exit_status != 0 || !run->ok) return;
  // "zmxsim: [M of ]K calls failed with EIO from: N PID PROGRAM CALL TARGET" or "zmxsim: call failed with EIO: ..."
  size_t failed = last_line.find(" failed with ");
  // The line must start with "zmxsim: ", hold " failed with ", and contain "call" before that
  // phrase; find returns npos when "call" is missing, which is never less than failed.
  if (last_line.rfind("zmxsim: ", 0) != 0 || failed == std::string::npos || last_line.find("call") > failed) return;
  // Fields begin after the first ": " past the errno, so "...with EIO: 12 345 upd fsync /data/x"
  // leaves "12 345 upd fsync /data/x".
  size_t colon = last_line.find(": ", failed);
  if (colon == std::string::npos) return;
  std::string rest = last_line.substr(colon + 2);
  std::string field[4];
  size_t pos = 0;
  // Reads N, PID, PROGRAM and CALL, each ended by a blank; a line with fewer returns with the run
  // unchanged. The target is everything after them and may hold blanks.
  for (auto &f : field) {
    size_t end = rest.find(' ', pos);
    if (end == std::string::npos) return;
    f = rest.substr(pos, end - pos);
    pos = end + 1;
  }
  const std::string &call = field[3], target = rest.substr(pos);
  bool loses_data = call == "fsync" || call == "fdatasync" || call == "syncfs" || call == "sync_file_range" || call == "close";
  bool bookkeeping = StartsWith(target, "/var/log") || target == "/tmp" || StartsWith(target, "/tmp/update.progress");
  // For example, fsync of /var/log/update.log leaves the run ok, while close of /volume1/x makes
  // it false-success.
  if (!loses_data || bookkeeping) return;
  run->outcome = "false-success";
  run->ok = false;
  run->why = "exit 0 after a failed " + call + " of " + target;
}

// Splits at '/' and ' ' and copies each separator back unchanged, so only components change. For
// example, "/tmp/#190 (deleted)" becomes "/tmp/#N (deleted)", but a lone "#" is kept.
std::string StableTarget(const std::string &target) {
  std::string out;
  size_t i = 0;
  // The loop runs while i <= size, so an empty component after a trailing separator is still
  // visited; i = end + 1 past the end stops it.
  while (i <= target.size()) {
    size_t end = target.find_first_of("/ ", i);
    if (end == std::string::npos) end = target.size();
    std::string component = target.substr(i, end - i);
    if (component.size() > 1 && component[0] == '#' &&
        std::all_of(component.begin() + 1, component.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      component = "#N";
    } else if (size_t n = RandomSuffixLength(component)) {
      component.replace(component.size() - n, n, std::string(n, 'X'));
    }
    out += component;
    if (end < target.size()) out += target[end];
    i = end + 1;
  }
  return out;
}

std::string StepOf(const std::string &call, const std::string &target) {
  // Rules are tried in order and the first match wins, so an ioctl counts as flash whatever its
  // target.
  if (call == "ioctl" || StartsWith(target, "/dev/mtd") || StartsWith(target, "/dev/zarnbios") || Has(target, "/g@izaf"))
    return "flash";
  if (StartsWith(target, "/tmp/bootmnt/") || Has(target, "/zarnb@ckup") || StartsWith(target, "/tmp/checksum.zarn.tmp"))
    return "boot images";
  if (StartsWith(target, "/tmpRoot/.zarn") || StartsWith(target, "/tmp/checksum.zarn.recover")) return "recover patch";
  // Staging needs both a /volume prefix and one of these names; other writes under /volume stay
  // bookkeeping.
  if (StartsWith(target, "/volume") &&
      (Has(target, "ZarnUpgrade") || Has(target, "/checksum.zarn") || Has(target, "sas_fw_upgrade_tool")))
    return "staging";
  if (StartsWith(target, "/sbin/") || StartsWith(target, "/usr/sbin/reboot") || StartsWith(target, "/usr/sbin/halt") ||
      StartsWith(target, "/usr/sbin/poweroff"))
    return "reboot replacement";
  return "";
}

// An action takes its own step when StepOf gives one; otherwise it carries the last step seen, so
// a progress write between two flash writes counts as flash. N is not checked for order or gaps.
// On a bad line the function returns false and leaves the actions parsed so far in *actions.
bool ParseActions(const std::string &text, std::vector<Action> *actions) {
  actions->clear();
  std::string step = "checks";
  for (const auto &line : SplitOn(text, '\n')) {
    if (line.empty()) continue;
    // N PID PROGRAM CALL TARGET: the target is the rest of the line and may hold blanks.
    size_t pos = 0;
    std::string field[4];
    for (auto &f : field) {
      size_t end = line.find(' ', pos);
      // A line with fewer than four blanks is malformed. field[1], the PID, is split off but not
      // stored.
      if (end == std::string::npos) return false;
      f = line.substr(pos, end - pos);
      pos = end + 1;
    }
    uint64_t n = 0;
    if (!ParseUint(field[0], &n)) return false;
    Action a;
    a.n = static_cast<long>(n);
    a.program = field[2];
    a.call = field[3];
    // The target is normalized before StepOf sees it; StepOf's prefix tests do not reach the
    // masked suffixes.
    a.target = StableTarget(line.substr(pos));
    std::string own = StepOf(a.call, a.target);
    if (!own.empty()) step = own;
    a.step = step;
    actions->push_back(std::move(a));
  }
  return true;
}

// Checks each action numbered in the closed range that has a step: it must be an in-place flash
// write (an ioctl or a /dev/mtd target) or a rename under /tmp/bootmnt/. Bookkeeping is skipped,
// so a range holding only progress records has no stepped action and returns false.
bool AcceptedSpan(const std::vector<Action> &actions, long open_action, long close_action) {
  bool any = false;
  for (const auto &a : actions) {
    if (a.n < open_action || a.n > close_action) continue;
    std::string own = StepOf(a.call, a.target);
    if (own.empty()) continue;
    // Flash-step actions that are neither an ioctl nor a /dev/mtd target reject the span.
    bool flash_in_place = own == "flash" && (a.call == "ioctl" || StartsWith(a.target, "/dev/mtd"));
    bool boot_set_rename = IsRename(a.call) && StartsWith(a.target, "/tmp/bootmnt/");
    if (!flash_in_place && !boot_set_rename) return false;
    any = true;
  }
  return any;
}

// Compares ids as strings only when matrix rank and seq tie, so "fail@10" comes before "fail@9"
// only in that case.
bool RunBefore(const Run &a, const Run &b) {
  long ma = MatrixIndex(a.matrix), mb = MatrixIndex(b.matrix);
  if (ma != mb) return ma < mb;
  if (a.seq != b.seq) return a.seq < b.seq;
  return a.id < b.id;
}

namespace {

// For kill and then cache, scans the runs in their current order and merges consecutive base cuts
// of one kind into a window. A run of another kind, or of no kind, closes it. Subset cuts (an id
// with '~') are skipped and do not break a window. Ranges count actions done: a cut before action
// N has N-1 done, and a cut after the last (action 0) has all done, so with 40 actions kill@0
// gives 40.
void FindWindows(Case *c) {
  c->windows.clear();
  const long total = c->actions.empty() ? 0 : c->actions.back().n;
  auto effective = [total](long action) { return action == 0 ? total + 1 : action; };
  for (const char *matrix : {"kill", "cache"}) {
    Window cur;
    // Width counts actions inclusively, e.g. 12..15 gives 4. Steps lists the distinct steps of the
    // actions in range in first-seen order, or "end" when no action falls in the range. Only an
    // unbootable window can be accepted.
    auto close = [&]() {
      if (cur.kind.empty()) return;
      cur.width = static_cast<int>(cur.close_action - cur.open_action + 1);
      std::vector<std::string> steps;
      for (const auto &a : c->actions)
        if (a.n >= cur.open_action && a.n <= cur.close_action &&
            std::find(steps.begin(), steps.end(), a.step) == steps.end())
          steps.push_back(a.step);
      for (const auto &s : steps) cur.steps += (cur.steps.empty() ? "" : ", ") + s;
      if (cur.steps.empty()) cur.steps = "end";
      cur.accepted = cur.kind == "unbootable" && AcceptedSpan(c->actions, cur.open_action, cur.close_action);
      c->windows.push_back(cur);
      cur = Window();
    };
    for (const auto &r : c->runs) {
      if (r.matrix != matrix || r.id.find('~') != std::string::npos) continue;
      std::string kind = WindowKind(r);
      // A change of kind closes the open window first; an empty kind closes the window and starts
      // no new one.
      if (kind != cur.kind) close();
      if (kind.empty()) continue;
      long done = effective(r.action) - 1;
      // The first cut of a window fixes its start; each later cut moves only its close.
      if (cur.kind.empty()) {
        cur.matrix = matrix;
        cur.kind = kind;
        cur.first_id = r.id;
        cur.open_action = done;
      }
      cur.last_id = r.id;
      cur.close_action = done;
      ++cur.cuts;
    }
    close();
  }
}

// The window a base cut belongs to.
const Window *WindowOf(const Case &c, const Run &r) {
  // Returns only an unbootable window of the run's own matrix whose done range holds this cut;
  // mixed and unclean windows are never returned.
  const long total = c.actions.empty() ? 0 : c.actions.back().n;
  long done = (r.action == 0 ? total + 1 : r.action) - 1;
  for (const auto &w : c.windows)
    if (w.matrix == r.matrix && w.kind == "unbootable" && done >= w.open_action && done <= w.close_action) return &w;
  return nullptr;
}

}  // namespace

// A base cut is ok when its window was accepted. A subset cut "X~k" is ok when base X was
// accepted, or when the single action just done passes AcceptedSpan by itself. base_accepted is
// filled as runs are scanned, so a subset cut met before its base finds no entry and relies on
// AcceptedSpan alone.
void JudgeCuts(Case *c) {
  FindWindows(c);
  const long total = c->actions.empty() ? 0 : c->actions.back().n;
  std::map<std::string, bool> base_accepted;
  for (auto &r : c->runs) {
    if (!IsCutMatrix(r.matrix)) continue;
    // Cuts that are not unbootable, such as mixed, unclean, old or new, are ok unless the outcome
    // is error.
    if (r.outcome != "unbootable") {
      r.ok = r.outcome != "error";
      continue;
    }
    size_t tilde = r.id.find('~');
    bool accepted;
    if (tilde == std::string::npos) {
      const Window *w = WindowOf(*c, r);
      accepted = w && w->accepted;
      base_accepted[r.id] = accepted;
    } else {
      long done = (r.action == 0 ? total + 1 : r.action) - 1;
      auto base = base_accepted.find(r.id.substr(0, tilde));
      accepted = (base != base_accepted.end() && base->second) || AcceptedSpan(c->actions, done, done);
    }
    r.ok = accepted;
    r.why = accepted ? "" : "does not boot, outside the accepted windows";
  }
}

void Summarize(Vet *vet) {
  // A vet with no cases does not pass.
  vet->pass = !vet->cases.empty();
  for (auto &c : vet->cases) {
    // Sorting comes before JudgeCuts because FindWindows merges cuts in the order of c.runs.
    std::stable_sort(c.runs.begin(), c.runs.end(), RunBefore);
    JudgeCuts(&c);
    // A shard may hold no run of a case; the plain run of every case is in one of the shards.
    c.pass = c.gaps.empty() && std::all_of(c.runs.begin(), c.runs.end(), [](const Run &r) { return r.ok; });
    vet->pass = vet->pass && c.pass;
  }
}

int CountOutcome(const Case &c, const std::string &matrix, const std::string &outcome) {
  return static_cast<int>(std::count_if(c.runs.begin(), c.runs.end(), [&](const Run &r) {
    return r.matrix == matrix && r.outcome == outcome;
  }));
}

int CountRuns(const Case &c, const std::string &matrix) {
  return static_cast<int>(
      std::count_if(c.runs.begin(), c.runs.end(), [&](const Run &r) { return r.matrix == matrix; }));
}

// Lists the distinct outcomes of the matrix ordered by Severity; unlisted outcomes come last,
// sorted by name among themselves.
std::vector<std::string> Outcomes(const Case &c, const std::string &matrix) {
  std::set<std::string> seen;
  for (const auto &r : c.runs)
    if (r.matrix == matrix) seen.insert(r.outcome);
  std::vector<std::string> out(seen.begin(), seen.end());
  std::sort(out.begin(), out.end(), [](const std::string &a, const std::string &b) {
    return Severity(a) != Severity(b) ? Severity(a) < Severity(b) : a < b;
  });
  return out;
}

std::string VerdictLine(const Case &c) {
  // INCOMPLETE is shown only for a failing case that has gaps.
  std::string line = c.model + " " + c.fixture + ": " + (c.pass ? "PASS" : c.gaps.empty() ? "FAIL" : "INCOMPLETE");
  for (const auto &m : MatricesOf(c)) {
    int n = CountRuns(c, m);
    // A matrix named only by a gap has no runs and is skipped here; its gap is listed at the end
    // of the line.
    if (n == 0) continue;
    line += Format(" | %s %d:", m.c_str(), n);
    for (const auto &o : Outcomes(c, m)) line += Format(" %s %d", o.c_str(), CountOutcome(c, m, o));
  }
  for (const auto &w : c.windows) {
    // Renders, for example, "kill unbootable window 12..15, 4 actions wide, 3 cuts, at boot images
    // (accepted)"; only unbootable windows carry an accepted mark.
    line += Format(" | %s %s window %ld..%ld, %d action%s wide, %d cut%s, at %s%s", w.matrix.c_str(), w.kind.c_str(),
                   w.open_action, w.close_action, w.width, w.width == 1 ? "" : "s", w.cuts, w.cuts == 1 ? "" : "s",
                   w.steps.c_str(), w.kind != "unbootable" ? "" : w.accepted ? " (accepted)" : " (NOT ACCEPTED)");
  }
  for (const auto &g : c.gaps) line += " | missing: " + g;
  return line;
}

}  // namespace zmxsim::vet
