#include "vet_options.h"

#include <unistd.h>

#include <algorithm>

#include "util.h"

namespace zmxsim::vet {

const char kUsage[] =
    "usage: zmxsim vet PATCH [--model M]... [--fixture F]... [--matrix error|kill|cache]... [--at N,...]\n"
    "                  [--jobs J] [--out DIR] [--seed S] [--stride K] [--shard I/N] [--timeout SECONDS]\n"
    "       zmxsim vet --merge DIR... [--out DIR]\n"
    "Runs PATCH's update on each model (x86, emmc, flash by default) and fixture (fresh by default): the plain\n"
    "update, the error matrix (each writing action failing, for 1 and for 3 actions), the kill and cache cut\n"
    "matrices and the second run after a sample of kill cuts. Prints a verdict line per model and fixture and\n"
    "writes DIR/report.html, DIR/results.json and DIR/junit.xml (DIR: ./vet).\n"
    "  --stride K    runs of equal actions (one program, call and target) are sampled: first, last, every K-th (16);\n"
    "                1 runs every action; the second runs take every K-th kill cut (fewer: about 32 at most)\n"
    "  --at N,...    the error matrix only at these actions\n"
    "  --shard I/N   only the I-th of N equal parts of the runs; --merge joins the parts' folders\n"
    "  --timeout S   time limit of one update (120)\n"
    "Exit status: 0 when every failed action ends old or new with the patch intact, every cut boots outside the\n"
    "accepted windows and every second run ends new; 1 otherwise; 2 for bad usage or a PATCH that is not a patch.\n";

namespace {

constexpr const char *kModels[] = {"x86", "emmc", "flash"};
constexpr const char *kMatrixNames[] = {"error", "kill", "cache"};

bool Number(const char *text, long lo, long hi, long *v) {
  uint64_t n = 0;
  if (!ParseUint(text, &n) || static_cast<long>(n) < lo || static_cast<long>(n) > hi) return false;
  *v = static_cast<long>(n);
  return true;
}

}  // namespace

bool ParseOptions(int argc, char **argv, Options *o, std::string *error) {
  bool merging = false;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    bool has = i + 1 < argc;
    long n = 0;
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
      if (std::find(o->fixtures.begin(), o->fixtures.end(), f) == o->fixtures.end()) o->fixtures.push_back(f);
    } else if (a == "--matrix" && has) {
      std::string m = argv[++i];
      if (std::find(std::begin(kMatrixNames), std::end(kMatrixNames), m) == std::end(kMatrixNames)) {
        *error = "--matrix needs error, kill or cache";
        return false;
      }
      if (std::find(o->matrices.begin(), o->matrices.end(), m) == o->matrices.end()) o->matrices.push_back(m);
    } else if (a == "--at" && has) {
      for (const auto &piece : SplitOn(argv[++i], ',')) {
        if (!Number(piece.c_str(), 1, 1000000000, &n)) {
          *error = "--at needs action numbers from 1, separated by commas";
          return false;
        }
        o->at.push_back(n);
      }
    } else if (a == "--jobs" && has) {
      if (!Number(argv[++i], 1, 256, &n)) {
        *error = "--jobs needs a number from 1 to 256";
        return false;
      }
      o->jobs = static_cast<int>(n);
    } else if (a == "--out" && has) {
      o->out = argv[++i];
    } else if (a == "--seed" && has) {
      uint64_t s = 0;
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
  if (o->patch.empty()) {
    *error = "missing patch directory";
    return false;
  }
  if (o->models.empty()) o->models.assign(std::begin(kModels), std::end(kModels));
  if (o->fixtures.empty()) o->fixtures.push_back("fresh");
  if (o->matrices.empty()) o->matrices.assign(std::begin(kMatrixNames), std::end(kMatrixNames));
  if (o->jobs == 0) o->jobs = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  return true;
}

}  // namespace zmxsim::vet
