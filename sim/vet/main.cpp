// zmxsim-vet, run as `zmxsim vet`: every failure and power cut of a patch's update on each model and fixture,
// a verdict per model and fixture, and report.html, results.json and junit.xml (see vet_options.cpp).
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "util.h"
#include "vet_json.h"
#include "vet_junit.h"
#include "vet_options.h"
#include "vet_process.h"
#include "vet_report.h"
#include "vet_runner.h"
#include "vet_text.h"

namespace zmxsim::vet {
namespace {

// Set by the signal thread in main; once RunVet is back, Vetting returns 128 plus this value, so
// SIGINT (2) gives 130.
volatile sig_atomic_t gStopSignal = 0;

int UsageError(const std::string &text) {
  Error("vet: %s (see zmxsim vet --help)", text.c_str());
  return kExitUsage;
}

// Writes through a temporary file beside path, renamed over it.
bool WriteOutput(const std::string &path, const std::string &text) {
  // mkstemp makes a unique name beside path with mode 0600, hence the chmod to 0644 before the
  // rename; on failure the temporary file is removed and path is left untouched.
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  close(fd);
  if (!WriteFile(tmp, text) || chmod(tmp.c_str(), 0644) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// out is made together with its parents first; errno from the failed step goes into the message.
bool WriteOutputs(const Vet &vet, const std::string &out) {
  if (!MkdirP(out)) {
    Error("vet: cannot make %s: %s", out.c_str(), strerror(errno));
    return false;
  }
  // The map orders the writes as junit.xml, report.html, results.json; the first failure stops the
  // rest, and files already written stay in place.
  for (const auto &[name, text] : std::map<std::string, std::string>{
           {"results.json", ToJson(vet)}, {"junit.xml", ToJunit(vet)}, {"report.html", ToHtml(vet)}}) {
    if (!WriteOutput(out + "/" + name, text)) {
      Error("vet: cannot write %s/%s: %s", out.c_str(), name.c_str(), strerror(errno));
      return false;
    }
  }
  return true;
}

void PrintVerdicts(const Vet &vet, const std::string &out, bool rows) {
  if (rows) fputs(TextRows(vet).c_str(), stdout);
  for (const auto &n : vet.notes) printf("note: %s\n", n.c_str());
  for (const auto &c : vet.cases) {
    printf("%s\n", VerdictLine(c).c_str());
    for (const auto &n : c.notes) printf("    note: %s\n", n.c_str());
  }
  if (rows) fputs(TextFindings(vet).c_str(), stdout);
  // A result with no cases prints NOTHING VETTED before pass or fail is looked at.
  printf("%s: report %s/report.html, results %s/results.json, junit %s/junit.xml\n",
         vet.cases.empty() ? "NOTHING VETTED" : vet.pass ? "PASS" : "FAIL", out.c_str(), out.c_str(), out.c_str());
}

// Joins shard folders. Each must hold a readable results.json that agrees with the first on patch,
// updater, seed, stride, errno, calls and subsets; otherwise the merge stops with kExitUsage
// before anything is written.
int Merge(const Options &o) {
  Vet merged;
  std::map<std::string, size_t> index;  // "model fixture" -> case
  std::map<std::string, bool> seen_run;
  for (const auto &dir : o.merge) {
    std::string text, error;
    Vet part;
    if (!ReadFile(dir + "/results.json", &text) || !FromJson(text, &part, &error)) {
      Error("vet: %s/results.json: %s", dir.c_str(), error.empty() ? strerror(errno) : error.c_str());
      return kExitUsage;
    }
    // Until a shard has supplied a patch or cases, the next shard's settings are taken as the
    // reference.
    if (merged.cases.empty() && merged.patch.empty()) {
      merged.patch = part.patch;
      merged.seed = part.seed;
      merged.stride = part.stride;
      merged.updater = part.updater;
      merged.errno_name = part.errno_name;
      merged.calls = part.calls;
      merged.subsets = part.subsets;
    } else if (part.patch != merged.patch || part.seed != merged.seed || part.stride != merged.stride ||
               part.updater != merged.updater || part.errno_name != merged.errno_name || part.calls != merged.calls ||
               part.subsets != merged.subsets) {
      Error("vet: %s is a shard of another vet (patch, updater, seed, stride, errno, calls or subsets differ)", dir.c_str());
      return kExitUsage;
    }
    for (const auto &n : part.notes)
      if (std::find(merged.notes.begin(), merged.notes.end(), n) == merged.notes.end()) merged.notes.push_back(n);
    // Cases are keyed by "model fixture"; a new key takes the whole case and marks all its runs as
    // seen.
    for (auto &c : part.cases) {
      std::string key = c.model + " " + c.fixture;
      auto it = index.find(key);
      if (it == index.end()) {
        index[key] = merged.cases.size();
        for (const auto &r : c.runs) seen_run[key + " " + r.matrix + " " + r.id] = true;
        merged.cases.push_back(std::move(c));
        continue;
      }
      Case &into = merged.cases[it->second];
      // Differing action counts are kept as a note rather than refused.
      if (into.actions.size() != c.actions.size())
        merged.notes.push_back(Format("%s: the shards counted %zu and %zu writing actions", key.c_str(),
                                      into.actions.size(), c.actions.size()));
      // Runs count as duplicates by key, matrix and id, so a run present in two shards is kept
      // once.
      for (auto &r : c.runs)
        if (!seen_run[key + " " + r.matrix + " " + r.id]) {
          seen_run[key + " " + r.matrix + " " + r.id] = true;
          into.runs.push_back(std::move(r));
        }
      // Notes and gaps are joined the same way, each entry kept once, and the first non-empty
      // description wins.
      for (auto *list : {&c.notes, &c.gaps}) {
        auto &target = list == &c.notes ? into.notes : into.gaps;
        for (auto &n : *list)
          if (std::find(target.begin(), target.end(), n) == target.end()) target.push_back(n);
      }
      if (into.description.empty()) into.description = c.description;
    }
  }
  Summarize(&merged);
  if (!WriteOutputs(merged, o.out)) return kExitUsage;
  PrintVerdicts(merged, o.out, o.rows);
  return merged.pass ? 0 : 1;
}

std::string MakeWorkFolder() {
  const char *tmp = getenv("TMPDIR");
  // TMPDIR is used only when it is absolute; otherwise /dev/shm when writable, else /var/tmp. An
  // empty result means mkdtemp failed, with errno set.
  std::string base = tmp && *tmp == '/' ? tmp : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/var/tmp";
  std::string path = base + "/zmxsim-vet.XXXXXX";
  return mkdtemp(path.data()) ? path : "";
}

void PrintTiming(FILE *f, const Timing &t, int jobs) {
  fprintf(f, "time: %.1f s wall, %d jobs; summed over jobs:\n", t.wall, jobs);
  fprintf(f, "  setup (fixtures, counted plain updates) %8.1f s\n", t.setup);
  fprintf(f, "  restore of appliance and patch          %8.1f s  %d restores\n", t.restore, t.restores);
  // The averages print 0.00 when a count is zero instead of dividing by it.
  fprintf(f, "  update runs (boot, update, shutdown)    %8.1f s  %d runs, %.2f s each\n", t.update, t.updates,
          t.updates ? t.update / t.updates : 0.0);
  fprintf(f, "  boot-check after a failed action        %8.1f s  %d checks, %.2f s each\n", t.check, t.checks,
          t.checks ? t.check / t.checks : 0.0);
  fprintf(f, "  recorded updates of the cut matrices    %8.1f s\n", t.record);
  fprintf(f, "  cut-states (build, check, re-run cuts)  %8.1f s  %d matrices\n", t.cuts, t.cut_matrices);
}

int Vetting(Options &o) {
  char real[4096];
  struct stat st;
  const std::string zmxsim = SelfDir() + "/zmxsim";
  std::string findings;
  int checked = 0;
  // With --updater the fixtures build their own patches, so no patch directory and no check-patch
  // are needed; otherwise the patch directory is resolved and checked.
  if (!o.updater.empty()) {
    // Each fixture builds its default patch around this updater.
    if (!realpath(o.updater.c_str(), real) || stat(real, &st) != 0 || !S_ISREG(st.st_mode) || access(real, X_OK) != 0)
      return UsageError("--updater " + o.updater + " is not an executable file");
    o.updater = real;
  } else {
    if (!realpath(o.patch.c_str(), real) || stat(real, &st) != 0 || !S_ISDIR(st.st_mode))
      return UsageError(o.patch + " is not a directory");
    o.patch = real;
    if (access((o.patch + "/updater").c_str(), X_OK) != 0)
      return UsageError(o.patch + " is not a patch directory (no executable updater in it)");
    checked = SpawnCapture({zmxsim, "check-patch", o.patch}, &findings);
    // check-patch exits 0 when clean and 1 with findings; findings only become a note, and any
    // other status rejects the patch.
    if (checked != 0 && checked != 1) {
      Error("vet: %s is not a patch: %s", o.patch.c_str(), Trim(findings).c_str());
      return kExitUsage;
    }
  }
  // The root check comes after the arguments, so bad paths are reported even without root.
  if (geteuid() != 0) {
    Error("vet: needs root (the appliances use namespaces, loop devices and FUSE)");
    return kExitUsage;
  }
  RunnerConfig config;
  config.zmxsim = zmxsim;
  config.work = MakeWorkFolder();
  if (config.work.empty()) {
    Error("vet: cannot make a work folder: %s", strerror(errno));
    return kExitUsage;
  }
  // Set before RunVet, so the processes it starts inherit the work folder as their TMPDIR.
  setenv("TMPDIR", config.work.c_str(), 1);  // cut-states' scratch beside the appliances
  config.patch = o.patch;
  config.models = o.models;
  config.fixtures = o.fixtures;
  config.matrices = o.matrices;
  config.at = o.at;
  config.repeats = o.repeats;
  config.errno_name = o.errno_name;
  config.calls = o.calls;
  config.updater = o.updater;
  config.subsets = o.subsets;
  config.jobs = o.jobs;
  config.timeout_s = o.timeout_s;
  config.stride = o.stride;
  config.seed = o.seed;
  config.shard = o.shard;
  config.shards = o.shards;
  config.progress_bar = isatty(2);

  Vet vet;
  Timing timing;
  std::string error;
  bool ran = RunVet(config, &vet, &timing, &error);
  // The work folder is removed before any return, including the one after a signal.
  RemoveTree(config.work);
  if (gStopSignal) return 128 + gStopSignal;
  if (!ran) return UsageError(error);
  if (checked == 1) {
    // Only the first line of the findings goes into the note.
    std::string first = Trim(findings).substr(0, Trim(findings).find('\n'));
    vet.notes.push_back("zmxsim check-patch has findings, the first: " + first);
  }
  if (o.shards > 1) printf("shard %d of %d: join the shards' folders with zmxsim vet --merge\n", o.shard, o.shards);
  Summarize(&vet);
  if (!WriteOutputs(vet, o.out)) return kExitUsage;
  PrintVerdicts(vet, o.out, o.rows);
  PrintTiming(stderr, timing, o.jobs);
  // Every model and fixture asked for was not applicable (the notes say why): nothing was vetted.
  if (vet.cases.empty()) return UsageError("nothing to vet: no fixture given applies to the models given");
  return vet.pass ? 0 : 1;
}

}  // namespace
}  // namespace zmxsim::vet

int main(int argc, char **argv) {
  using namespace zmxsim::vet;
  Options o;
  std::string error;
  if (!ParseOptions(argc - 1, argv + 1, &o, &error)) return UsageError(error);
  if (o.help) {
    fputs(kUsage, stdout);
    return 0;
  }
  // --help and --merge return before the signal thread exists; merging starts no appliances.
  if (!o.merge.empty()) return Merge(o);
  // Signals go to one thread that stops the running appliances; the jobs then finish at once.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  // The mask is blocked before any other thread exists, so the signal thread and every thread
  // RunVet starts inherit it, and these signals are taken only through sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // set is copied into the lambda; the detached thread ends after one signal, so a second one
  // stays pending.
  std::thread([set] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) {
      gStopSignal = sig;
      StopAllChildren();
    }
  }).detach();
  return Vetting(o);
}
