/*
 * Parses the arguments of `zmxsim vet` into Options in one pass, then checks combinations and
 * fills in defaults. A value option takes the next argument only when one exists; otherwise the
 * flag falls through to the unknown-option error. Repeated --model, --fixture, --matrix and
 * --repeat values are stored once each, while --at keeps every value given. --merge turns bare
 * arguments into shard folders, and merge mode returns before the patch check, the defaults and
 * the --calls check.
 */
#include "vet_options.h"

#include <unistd.h>

#include <algorithm>

#include "util.h"

namespace zmxsim::vet {

// Help text. Its defaults (stride 16, subsets 2, timeout 120, repeats 1,3) match those set in
// Options and at the end of ParseOptions.
const char kUsage[] =
    "usage: zmxsim vet PATCH|--updater FILE [--model M]... [--fixture F]... [--matrix error|kill|cache|rerun|rollback]...\n"
    "                  [--at N,...] [--repeat K,...] [--errno NAME] [--calls KIND,...] [--subsets K] [--rows]\n"
    "                  [--jobs J] [--out DIR] [--seed S] [--stride K] [--shard I/N] [--timeout SECONDS]\n"
    "       zmxsim vet --merge DIR... [--out DIR]\n"
    "Runs PATCH's update on each model (x86, emmc, flash by default) and fixture (fresh by default): the plain\n"
    "update, the error matrix (each writing action failing, for 1 and for 3 actions), the kill and cache cut\n"
    "matrices and the second run after a sample of kill cuts. Prints a verdict line per model and fixture and\n"
    "writes DIR/report.html, DIR/results.json and DIR/junit.xml (DIR: ./vet).\n"
    "  --stride K    runs of equal actions (one program, call and target) are sampled: first, last, every K-th (16)\n"
    "                fail, and only the cuts before them are checked; 1 fails and cuts every action; about 32\n"
    "                of the kill cuts checked get a second run\n"
    "  --matrix M    only these matrices (repeatable; all but rollback by default); rerun is the kill matrix\n"
    "                with the second runs; rollback cuts in cache mode, from the failed action on, the roll-backs\n"
    "                of error1's runs that ended old (per step of the update: first, last, every K-th of --stride)\n"
    "  --at N,...    the error matrix only at these actions (calls, with --calls)\n"
    "  --repeat K,...  the error matrices: K actions in a row fail, one matrix per K (1,3)\n"
    "  --errno NAME  the error the failed actions or calls return (EIO; a name or a number)\n"
    "  --calls KIND,...  fail the N-th call of these kinds instead (sync, mkdir, create, link, symlink, chmod,\n"
    "                chown, read, close: zmxsim run --fail-call), numbered on their own\n"
    "  --updater FILE  no PATCH: each fixture's default patch (zmxsim fixture make) with FILE as its updater\n"
    "  --subsets K   random subsets of the cached writes at each cache cut (2)\n"
    "  --rows        a text row per run before the verdicts, every finding in full after them\n"
    "  --shard I/N   only the I-th of N equal parts of the runs; --merge joins the parts' folders\n"
    "  --timeout S   time limit of one update (120)\n"
    "Exit status: 0 when every failed action ends old or new with the patch intact, every cut boots outside the\n"
    "accepted windows (a roll-back's: of its own run) and every second run ends new; 1 otherwise; 2 for bad\n"
    "usage, a PATCH that is not a patch, or nothing to vet (no fixture given applies to the models given).\n";

namespace {

// Accepted --model values, and in this order the default model list.
constexpr const char *kModels[] = {"x86", "emmc", "flash"};
// Accepted --matrix values; rollback is valid but is not among the defaults.
constexpr const char *kMatrixNames[] = {"error", "kill", "cache", "rerun", "rollback"};
// A vet without --matrix runs these; the roll-backs are cut only when asked for.
constexpr const char *kDefaultMatrices[] = {"error", "kill", "cache", "rerun"};
// Accepted kinds in a --calls list.
constexpr const char *kCallKinds[] = {"sync", "mkdir", "create", "link", "symlink", "chmod", "chown", "read", "close"};

// An errno name (EIO, ENOSPC) or a number: what `zmxsim run --fail-at` takes.
bool ErrnoWord(const std::string &w) {
  // Accepts at most 16 characters: either all digits, or 'E' followed by at least one capital or
  // digit. "EIO" and "5" pass; "E" and "eio" fail. Whether the name is a real errno is not checked
  // here.
  if (w.empty() || w.size() > 16) return false;
  bool digits = std::all_of(w.begin(), w.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  bool name = w.size() > 1 && w[0] == 'E' &&
              std::all_of(w.begin(), w.end(), [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'); });
  return digits || name;
}

// Parses with ParseUint and bounds both ends inclusively; *v is left unchanged on failure.
bool Number(const char *text, long lo, long hi, long *v) {
  uint64_t n = 0;
  if (!ParseUint(text, &n) || static_cast<long>(n) < lo || static_cast<long>(n) > hi) return false;
  *v = static_cast<long>(n);
  return true;
}

}  // namespace

bool ParseOptions(int argc, char **argv, Options *o, std::string *error) {
  bool merging = false;
  // argv holds only the arguments after "vet", so scanning starts at index 0.
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    // has is false on the last argument, so a trailing "--out" with no value reaches the '-'
    // branch and is reported as missing a value.
    bool has = i + 1 < argc;
    long n = 0;
    // Help returns at once, ignoring later arguments and skipping every check below.
    if (a == "-h" || a == "--help") {
      o->help = true;
      return true;
    } else if (a == "--merge") {
      merging = true;
    } else if (a == "--model" && has) {
      std::string m = argv[++i];
      if (std::find(std::begin(kModels), std::end(kModels), m) == std::end(kModels)) {
        *error = "--model needs x86, emmc or flash";
        return false;
      }
      if (std::find(o->models.begin(), o->models.end(), m) == o->models.end()) o->models.push_back(m);
    } else if (a == "--fixture" && has) {
      std::string f = argv[++i];
      // Fixture names are not checked against a list here.
      if (std::find(o->fixtures.begin(), o->fixtures.end(), f) == o->fixtures.end()) o->fixtures.push_back(f);
    } else if (a == "--matrix" && has) {
      std::string m = argv[++i];
      if (std::find(std::begin(kMatrixNames), std::end(kMatrixNames), m) == std::end(kMatrixNames)) {
        *error = "--matrix needs error, kill, cache, rerun or rollback";
        return false;
      }
      if (std::find(o->matrices.begin(), o->matrices.end(), m) == o->matrices.end()) o->matrices.push_back(m);
    } else if (a == "--at" && has) {
      // Each comma-separated value must be between 1 and 1000000000; values keep their given
      // order, duplicates included.
      for (const auto &piece : SplitOn(argv[++i], ',')) {
        if (!Number(piece.c_str(), 1, 1000000000, &n)) {
          *error = "--at needs action numbers from 1, separated by commas";
          return false;
        }
        o->at.push_back(n);
      }
    } else if (a == "--repeat" && has) {
      for (const auto &piece : SplitOn(argv[++i], ',')) {
        if (!Number(piece.c_str(), 1, 1000, &n)) {
          *error = "--repeat needs numbers of actions from 1 to 1000, separated by commas";
          return false;
        }
        // Duplicate counts are dropped; the list is sorted once parsing ends.
        if (std::find(o->repeats.begin(), o->repeats.end(), n) == o->repeats.end()) o->repeats.push_back(static_cast<int>(n));
      }
    } else if (a == "--errno" && has) {
      o->errno_name = argv[++i];
      if (!ErrnoWord(o->errno_name)) {
        *error = "--errno needs an error name (EIO, ENOSPC, ...) or a number";
        return false;
      }
    } else if (a == "--calls" && has) {
      // The raw comma list is stored as given; each piece must be one of kCallKinds.
      o->calls = argv[++i];
      for (const auto &kind : SplitOn(o->calls, ','))
        if (std::find(std::begin(kCallKinds), std::end(kCallKinds), kind) == std::end(kCallKinds)) {
          *error = "--calls needs kinds of sync, mkdir, create, link, symlink, chmod, chown, read, close";
          return false;
        }
    } else if (a == "--updater" && has) {
      o->updater = argv[++i];
    } else if (a == "--subsets" && has) {
      // 0 is within range and asks for no random subsets.
      if (!Number(argv[++i], 0, 64, &n)) {
        *error = "--subsets needs a number from 0 to 64";
        return false;
      }
      o->subsets = static_cast<int>(n);
    } else if (a == "--rows") {
      o->rows = true;
    } else if (a == "--jobs" && has) {
      // 0 is not accepted here; it is kept only as the default that later means one job per
      // processor.
      if (!Number(argv[++i], 1, 256, &n)) {
        *error = "--jobs needs a number from 1 to 256";
        return false;
      }
      o->jobs = static_cast<int>(n);
    } else if (a == "--out" && has) {
      o->out = argv[++i];
    } else if (a == "--seed" && has) {
      uint64_t s = 0;
      // Any value ParseUint accepts is taken as the seed, with no range limit.
      if (!ParseUint(argv[++i], &s)) {
        *error = "--seed needs a number";
        return false;
      }
      o->seed = s;
    } else if (a == "--stride" && has) {
      if (!Number(argv[++i], 1, 1000000, &n)) {
        *error = "--stride needs a number from 1";
        return false;
      }
      o->stride = static_cast<int>(n);
    } else if (a == "--timeout" && has) {
      if (!Number(argv[++i], 1, 86400, &n)) {
        *error = "--timeout needs a number of seconds from 1 to 86400";
        return false;
      }
      o->timeout_s = static_cast<int>(n);
    } else if (a == "--shard" && has) {
      // "2/4" selects part 2 of 4; "0/4", "5/4" and "2" are rejected.
      auto parts = SplitOn(argv[++i], '/');
      long si = 0, sn = 0;
      if (parts.size() != 2 || !Number(parts[0].c_str(), 1, 100000, &si) || !Number(parts[1].c_str(), 1, 100000, &sn) ||
          si > sn) {
        *error = "--shard needs I/N with 1 <= I <= N";
        return false;
      }
      o->shard = static_cast<int>(si);
      o->shards = static_cast<int>(sn);
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option or missing value: " + a;
      return false;
    } else if (merging) {
      o->merge.push_back(a);
    } else if (o->patch.empty()) {
      o->patch = a;
    } else {
      *error = "more than one patch directory given";
      return false;
    }
  }
  if (merging) {
    if (o->merge.empty() || !o->patch.empty()) {
      *error = "--merge takes shard folders and no patch";
      return false;
    }
    return true;
  }
  // Exactly one of PATCH and --updater must be given: both empty or both set is an error.
  if (o->patch.empty() == o->updater.empty()) {
    *error = o->patch.empty() ? "missing patch directory (or --updater FILE for the default patches)"
                              : "--updater FILE makes the default patches: give no PATCH with it";
    return false;
  }
  if (o->models.empty()) o->models.assign(std::begin(kModels), std::end(kModels));
  if (o->fixtures.empty()) o->fixtures.push_back("fresh");
  if (o->repeats.empty()) o->repeats = {1, 3};
  // Sorted ascending, so --repeat 3,1 gives 1,3.
  std::sort(o->repeats.begin(), o->repeats.end());
  if (o->matrices.empty()) o->matrices.assign(std::begin(kDefaultMatrices), std::end(kDefaultMatrices));
  // Checked after the defaults are filled; rollback is not a default, so this fails only when
  // rollback was asked for.
  if (!o->calls.empty() && std::find(o->matrices.begin(), o->matrices.end(), "rollback") != o->matrices.end()) {
    *error = "--matrix rollback cuts the roll-backs of failed actions: not with --calls";
    return false;
  }
  // 0 means the number of online processors, and at least 1 even when sysconf fails and returns
  // -1.
  if (o->jobs == 0) o->jobs = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  return true;
}

}  // namespace zmxsim::vet
