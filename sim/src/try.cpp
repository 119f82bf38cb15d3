// `zmxsim try PATCH [--model x86|emmc|flash]... [--timeout SECONDS] [--keep] [-- CREATE_OPTION...]`:
// runs the patch's own updater in a fresh throwaway appliance of each model and prints one table.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "patch_room.h"
#include "subcommands.h"
#include "try_snapshot.h"
#include "util.h"

namespace zmxsim {
namespace {

constexpr char kUsage[] =
    "usage: zmxsim try PATCH [--model x86|emmc|flash]... [--timeout SECONDS] [--keep] [-- CREATE_OPTION...]\n"
    "Runs PATCH/updater in a fresh appliance of each model (all three by default), each on its own copy of\n"
    "the patch, and prints one table: model, exit status, final progress record, wall time, and what changed\n"
    "on the boot partition, the flash directory and the volumes (+ added, - removed, ~ changed).\n"
    "  --timeout SECONDS  time limit of each run (default 600); then the run is stopped\n"
    "  --keep             keep the appliances and patch copies (their folder is printed)\n"
    "  -- OPTION...       further `zmxsim create` options for every appliance (e.g. --build 7000)\n"
    "Each appliance takes the patch's \"unique\" and room for its unpacked sizes unless the create options\n"
    "say otherwise. Exit status: 0 when every run exits 0, 1 when one does not, 2 for bad usage.\n";

// The accepted --model values, and the order of the runs when no --model is given.
constexpr const char *kModels[] = {"x86", "emmc", "flash"};
// RunUpdater checks the child, redraws the bar and tests the time limit once per poll.
constexpr int kPollMs = 100;
// Seconds between the SIGTERM sent at the limit and the SIGKILL that follows if the launcher has
// not ended.
constexpr int kStopGraceS = 15;

// Set by the handler to the signal's number; it stops the running updater, skips the remaining
// models and makes CmdTry exit with 128 plus that number.
volatile sig_atomic_t gStop = 0;
void OnStopSignal(int sig) { gStop = sig; }

struct TryOptions {
  std::string patch;
  std::vector<std::string> models;
  int timeout_s = 600;
  bool keep = false;
  std::vector<std::string> create_args;
};

// One table row and its notes; boot, flash and volume stay "?" when no after-run snapshot was
// compared.
struct RunResult {
  std::string model;
  std::string status;    // "0", "16", "killed by signal 11", "timed out", ...
  bool success = false;
  std::string progress;  // "R:0", "P:-21", "-"
  double seconds = 0;
  std::string boot = "?", flash = "?", volume = "?";
  std::vector<std::string> notes;  // shown under the table
};

// Monotonic, so run times and the time limit do not move with changes to the system clock.
double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Returns 0 to go on, -1 after printing the help (CmdTry then exits 0) and kExitUsage on bad
// usage; all words after "--" are kept unparsed for zmxsim create.
int ParseOptions(int argc, char **argv, TryOptions *o) {
  for (int i = 0; i < argc; ++i) {
    std::string opt = argv[i];
    uint64_t n = 0;
    if (opt == "-h" || opt == "--help") {
      fputs(kUsage, stdout);
      return -1;
    } else if (opt == "--") {
      o->create_args.assign(argv + i + 1, argv + argc);
      break;
    } else if (opt == "--model") {
      if (i + 1 >= argc || std::find(std::begin(kModels), std::end(kModels), std::string(argv[i + 1])) ==
                               std::end(kModels)) {
        Error("try: --model needs x86, emmc or flash");
        return kExitUsage;
      }
      o->models.push_back(argv[++i]);
    } else if (opt == "--timeout") {
      // The upper bound of one day also keeps the cast to int in range.
      if (i + 1 >= argc || !ParseUint(argv[i + 1], &n) || n == 0 || n > 86400) {
        Error("try: --timeout needs a number of seconds from 1 to 86400");
        return kExitUsage;
      }
      o->timeout_s = static_cast<int>(n);
      ++i;
    } else if (opt == "--keep") {
      o->keep = true;
    } else if (!opt.empty() && opt[0] == '-') {
      Error("try: unknown option '%s' (see zmxsim try --help)", opt.c_str());
      return kExitUsage;
    } else if (o->patch.empty()) {
      o->patch = opt;
    } else {
      Error("try: more than one patch directory given");
      return kExitUsage;
    }
  }
  if (o->patch.empty()) {
    Error("try: missing patch directory (see zmxsim try --help)");
    return kExitUsage;
  }
  if (o->models.empty()) o->models.assign(std::begin(kModels), std::end(kModels));
  return 0;
}

// Compares whole arguments only, so a name counts only when given as a separate word.
bool Mentions(const std::vector<std::string> &args, std::initializer_list<const char *> names) {
  for (const auto &a : args)
    for (const char *n : names)
      if (a == n) return true;
  return false;
}

// Options that give the appliance the patch's target and room for its unpacked sizes, placed before the
// user's own so that theirs win where they say something else.
std::vector<std::string> SizingArgs(const TryOptions &o) {
  std::vector<std::string> args;
  PatchRoom room = RoomForPatch(o.patch);
  if (!Mentions(o.create_args, {"--unique"}) && !room.unique.empty()) args.insert(args.end(), {"--unique", room.unique});
  // Nothing is added for 262144 system sectors or fewer, or for a volume of 64 MiB or less; a room
  // of 300 MiB adds "--volume 300M".
  if (room.sys_sectors > 262144 && !Mentions(o.create_args, {"--sys-sectors"}))
    args.insert(args.end(), {"--sys-sectors", std::to_string(room.sys_sectors)});
  if (room.volume_mib > 64 && !Mentions(o.create_args, {"--volume", "--no-volume"}))
    args.insert(args.end(), {"--volume", std::to_string(room.volume_mib) + "M"});
  return args;
}

// "R:0:      " -> "R:0"; "-" when there is none.
std::string ProgressRecord(const std::string &app) {
  std::string text;
  // The updater's progress file as it sits in the appliance's state folder, read both during and
  // after the run.
  if (!ReadFile(app + "/state/tmp/update.progress", &text)) return "-";
  size_t first = text.find(':');
  size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  // A record without two colons reads as "?".
  if (second == std::string::npos) return "?";
  return text.substr(0, second);
}

// Share of the whole update that a progress record stands for: checks, boot and flash, staging.
double ProgressFraction(const std::string &record, double last) {
  // Records shorter than "X:N" (the "-" and "?" placeholders among them) and negative values keep
  // the previous fraction, so the bar does not fall back; "P:50" gives 0.10 + 0.40 * 50 / 100 =
  // 0.30.
  if (record.size() < 3) return last;
  int value = std::atoi(record.c_str() + 2);
  if (value < 0) return last;
  // Values over 100 count as 100, so no record fills more than its share.
  value = std::min(value, 100);
  switch (record[0]) {
    case 'A': return 0.10 * value / 100;
    case 'P': return 0.10 + 0.40 * value / 100;
    case 'C': return 0.50 + 0.50 * value / 100;
    // A record starting with R or S fills the whole bar.
    case 'R':
    case 'S': return 1.0;
  }
  return last;
}

void DrawBar(const std::string &model, double fraction, const std::string &record, double seconds, bool final) {
  constexpr int kWidth = 30;
  // Rounded to the nearest cell: a fraction of 0.30 over 30 cells fills 9.
  int filled = static_cast<int>(fraction * kWidth + 0.5);
  std::string bar(filled, '#');
  bar.resize(kWidth, '.');
  // The carriage return redraws the same stderr line on each poll; the final draw ends it with a
  // newline so the next model's bar starts below.
  fprintf(stderr, "\r%-6s [%s] %-7s %6.1fs%s", model.c_str(), bar.c_str(), record.c_str(), seconds, final ? "\n" : "");
  fflush(stderr);
}

std::string SignalName(int sig) {
  // sigabbrev_np gives the name without its SIG prefix, or null for a number it does not know.
  const char *abbrev = sigabbrev_np(sig);
  return abbrev ? Format("SIG%s", abbrev) : Format("signal %d", sig);
}

std::vector<std::string> LastLines(const std::string &path, size_t count) {
  std::string text;
  if (!ReadFile(path, &text)) return {};
  std::vector<std::string> lines;
  for (auto &line : SplitOn(text, '\n'))
    if (!line.empty()) lines.push_back(std::move(line));
  // Keeps only the last count non-empty lines.
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
  return lines;
}

// Starts `zmxsim run` of the patch copy's updater, its output into log; draws the bar while it runs and
// stops it at the time limit. Fills status, progress and time.
void RunUpdater(const std::string &zmxsim, const std::string &app, const std::string &patch, const std::string &log,
                const TryOptions &o, RunResult *r) {
  std::vector<std::string> argv = {zmxsim, "run", app, "--keep-tmp", "--bind", patch, "--cwd", patch, "--",
                                   patch + "/updater"};
  // The char* array is built before fork, so the child only opens, duplicates and execs.
  std::vector<char *> args;
  for (auto &a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  double start = Now();
  pid_t pid = fork();
  if (pid < 0) {
    r->status = Format("cannot start: %s", strerror(errno));
    return;
  }
  if (pid == 0) {
    // In the child stdin is /dev/null and stdout and stderr both go to the log; the O_CLOEXEC
    // originals close at exec while the duplicates stay open. A failure here exits 127, which the
    // parent shows as an ordinary exit status.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || null < 0 || dup2(null, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
    execv(args[0], args.data());
    _exit(127);
  }
  // The bar is drawn only when stderr is a terminal.
  bool tty = isatty(2);
  bool timed_out = false, interrupted = false;
  double fraction = 0, stop_sent = 0;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // EINTR comes from the stop signals, whose handler is set without SA_RESTART, and just leads
    // to another poll.
    if (done < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    double elapsed = Now() - start;
    std::string record = ProgressRecord(app);
    fraction = ProgressFraction(record, fraction);
    if (tty) DrawBar(r->model, fraction, record, elapsed, false);
    // A stop signal is reported as interrupted rather than timed out even when the limit has also
    // passed; a stop_sent of 0 means no SIGTERM yet.
    if (!stop_sent && (elapsed > o.timeout_s || gStop)) {
      timed_out = !gStop;
      interrupted = gStop;
      kill(pid, SIGTERM);  // the launcher takes the appliance down with it
      stop_sent = Now();
    } else if (stop_sent && Now() - stop_sent > kStopGraceS) {
      kill(pid, SIGKILL);
    }
    usleep(kPollMs * 1000);
  }
  r->seconds = Now() - start;
  r->progress = ProgressRecord(app);
  if (tty) DrawBar(r->model, ProgressFraction(r->progress, fraction), r->progress, r->seconds, true);
  if (timed_out) {
    r->status = Format("timed out after %d s", o.timeout_s);
  } else if (interrupted) {
    r->status = "interrupted";
  } else if (status < 0 || !WIFEXITED(status)) {
    r->status = "launcher died";
  } else {
    int code = WEXITSTATUS(status);
    r->success = code == 0;
    // Codes from 129 to 159 are shown with the signal of the code minus 128: 139 gives "139
    // (SIGSEGV)".
    r->status = code > 128 && code < 128 + 32 ? Format("%d (%s)", code, SignalName(code - 128).c_str())
                                               : std::to_string(code);
  }
  // Only the launcher's own "zmxsim: " lines among the log's last 50 become notes.
  for (const auto &line : LastLines(log, 50)) {
    if (line.rfind("zmxsim: ", 0) == 0) r->notes.push_back(line);
  }
}

// Each model works in WORK/MODEL with its own appliance, patch copy and log; a failure before the
// run returns with just a status and a note.
RunResult TryModel(const std::string &zmxsim, const std::string &work, const std::string &model,
                   const TryOptions &o, const std::vector<std::string> &sizing) {
  RunResult r;
  r.model = model;
  r.progress = "-";
  std::string base = work + "/" + model;
  std::string app = base + "/appliance", patch = base + "/patch", log = base + "/run.log";
  if (!MkdirP(base)) {
    r.status = "cannot make " + base;
    return r;
  }
  std::vector<std::string> create = {zmxsim, "create", app, "--model", model};
  create.insert(create.end(), sizing.begin(), sizing.end());
  create.insert(create.end(), o.create_args.begin(), o.create_args.end());
  std::string out;
  if (RunProgram(create, &out) != 0) {
    r.status = "no appliance";
    r.notes.push_back(Trim(out));
    return r;
  }
  // Each model gets its own copy, so what one updater changes in its patch folder never reaches
  // the next run; --reflink=auto shares blocks where the filesystem can.
  if (RunProgram({"/bin/cp", "-a", "--reflink=auto", "--", o.patch, patch}, &out) != 0) {
    r.status = "no patch copy";
    r.notes.push_back(Trim(out));
    return r;
  }
  // The snapshots before and after the run are what the boot, flash and volume columns compare.
  Snapshot before = TakeSnapshot(zmxsim, app, model);
  if (!before.ok) {
    r.status = "no snapshot";
    r.notes.push_back(before.error);
    return r;
  }
  RunUpdater(zmxsim, app, patch, log, o, &r);
  Snapshot after = TakeSnapshot(zmxsim, app, model);
  if (!after.ok) {
    r.notes.push_back(after.error);
  } else {
    // A flash appliance has no boot partition and an x86 one no flash directory, so those columns
    // read "n/a".
    r.boot = model == "flash" ? "n/a" : DescribeChanges(before.boot, after.boot);
    r.flash = model == "x86" ? "n/a" : DescribeChanges(before.flash, after.flash);
    r.volume = DescribeChanges(before.volume, after.volume);
  }
  // A failed run adds the update log's last line and the last three syslog lines to its notes.
  if (!r.success) {
    for (const auto &line : LastLines(app + "/state/var/log/zarnupdate.log", 1)) r.notes.push_back("update log: " + line);
    for (const auto &line : LastLines(app + "/syslog.log", 3)) r.notes.push_back("syslog: " + line);
  }
  return r;
}

void PrintTable(const std::vector<RunResult> &results) {
  std::vector<std::vector<std::string>> rows = {
      {"MODEL", "EXIT", "PROGRESS", "TIME", "BOOT PARTITION", "FLASH DIRECTORY", "VOLUME"}};
  for (const auto &r : results)
    rows.push_back({r.model, r.status, r.progress, Format("%.1fs", r.seconds), r.boot, r.flash, r.volume});
  // Column widths cover the header and every row; columns are separated by at least two spaces and
  // the last one is not padded.
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto &row : rows)
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  for (const auto &row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    printf("%s\n", line.c_str());
  }
  // Notes come after the whole table, each prefixed with its model.
  for (const auto &r : results)
    for (const auto &note : r.notes) printf("%s: %s\n", r.model.c_str(), note.c_str());
}

}  // namespace

int CmdTry(int argc, char **argv) {
  TryOptions o;
  // A help request (-1) exits 0; a usage error returns its status.
  if (int rc = ParseOptions(argc, argv, &o); rc != 0) return rc < 0 ? 0 : rc;
  char real[4096];
  struct stat st;
  // The patch is resolved to an absolute real path before use, and every later step works from
  // that path.
  if (!realpath(o.patch.c_str(), real) || stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
    Error("try: %s is not a directory", o.patch.c_str());
    return kExitUsage;
  }
  o.patch = real;
  if (access((o.patch + "/updater").c_str(), X_OK) != 0) {
    Error("try: %s is not a patch directory (no executable updater in it)", o.patch.c_str());
    return kExitUsage;
  }
  if (geteuid() != 0) {
    Error("try: needs root (the appliances use namespaces, loop devices and FUSE)");
    return kExitUsage;
  }
  // TMPDIR is used only when it is an absolute path; otherwise /var/tmp.
  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp == '/' ? tmp : "/var/tmp") + "/zmxsim-try.XXXXXX";
  // mkdtemp rewrites the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    Error("try: cannot make a work folder %s: %s", tmpl.c_str(), strerror(errno));
    return kExitUsage;
  }
  std::string work = buf.data();

  // The handlers are set after the work folder exists, so an interrupt still ends with the table
  // and the folder's removal; sa_flags stays zero, leaving out SA_RESTART.
  struct sigaction sa = {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_int, old_term, old_hup;
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);
  sigaction(SIGHUP, &sa, &old_hup);

  // The appliances are made and run by the zmxsim binary in the same folder as this program.
  std::string zmxsim = SelfDir() + "/zmxsim";
  // Sizing is worked out once from the original patch and shared by every model.
  std::vector<std::string> sizing = SizingArgs(o);
  std::vector<RunResult> results;
  for (const auto &model : o.models) {
    // A stop signal between models ends the loop, so results can be shorter than the requested
    // models.
    if (gStop) break;
    results.push_back(TryModel(zmxsim, work, model, o, sizing));
  }
  PrintTable(results);
  if (o.keep) {
    printf("kept: %s (MODEL/appliance, MODEL/patch, MODEL/run.log)\n", work.c_str());
  } else {
    RemoveTree(work);
  }
  // A stop takes precedence: exit 128 plus the signal, so 130 for SIGINT.
  if (gStop) return 128 + gStop;
  // Success needs a result for every requested model and each of them to have exited 0.
  bool all_ok = results.size() == o.models.size() &&
                std::all_of(results.begin(), results.end(), [](const RunResult &r) { return r.success; });
  return all_ok ? 0 : 1;
}

}  // namespace zmxsim
