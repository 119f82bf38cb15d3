// `zmxsim fixture list` and `zmxsim fixture make NAME --model M --out DIR [--patch PATCH] [--seed N]
// [--updater FILE]`: the fixture table, and an appliance prepared as one row of it says.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fixture_make.h"
#include "fixtures.h"
#include "subcommands.h"
#include "util.h"

namespace zmxsim {
namespace {

constexpr char kUsage[] =
    "usage: zmxsim fixture list\n"
    "       zmxsim fixture make NAME --model x86|emmc|flash --out DIR [--patch PATCH] [--seed N] [--updater FILE]\n"
    "list: one line per fixture, NAME<TAB>MODELS<TAB>USER_PATCH<TAB>DESCRIPTION (USER_PATCH yes: it takes any\n"
    "patch; no: it builds the patch it needs).\n"
    "make: creates DIR (new or empty) with app/ (the appliance, the patch placed in /volume1/upd@te), patch/\n"
    "(the patch as placed) and fixture.conf (name, model, patch_inside, command, run_options, no_staging,\n"
    "description). Without --patch the fixture builds its patch with `zmxsim mkpatch` (--seed N for it,\n"
    "--updater FILE instead of the build's updater).\n"
    "Exit status: 0 made; 1 the fixture cannot be made (the reason on standard error); 2 bad usage, or a\n"
    "fixture that does not apply to the model or to a given patch.\n";

// E.g. {"x86", "emmc"} with ',' gives "x86,emmc"; an empty list gives "".
std::string Join(const std::vector<std::string> &words, char separator) {
  std::string out;
  for (const auto &w : words) {
    if (!out.empty()) out += separator;
    out += w;
  }
  return out;
}

int List() {
  for (const auto &f : Fixtures())
    printf("%s\t%s\t%s\t%s\n", f.name, Join(f.models, ',').c_str(), f.user_patch ? "yes" : "no", f.description);
  return 0;
}

// Options and the single fixture name may come in any order; after the loop it checks the required
// fields, the model, whether the fixture applies, and the patch and updater, storing both as
// absolute paths. Returns 0, or kExitUsage after printing the reason.
int ParseMake(int argc, char **argv, MakeRequest *r) {
  for (int i = 0; i < argc; ++i) {
    std::string opt = argv[i];
    // Advancing i makes the loop skip the consumed value; an empty value counts as missing.
    auto value = [&](std::string *out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return !out->empty();
    };
    bool ok = true;
    uint64_t n = 0;
    if (opt == "--model") {
      ok = value(&r->model);
    } else if (opt == "--out") {
      ok = value(&r->dir);
    } else if (opt == "--patch") {
      ok = value(&r->user_patch);
    } else if (opt == "--updater") {
      ok = value(&r->updater);
    } else if (opt == "--seed") {
      std::string v;
      // The seed must be below 2^31; a bad value leaves ok false, so the usage error is returned
      // before the stored seed is used.
      ok = value(&v) && ParseUint(v, &n) && n < (1ULL << 31);
      r->seed = static_cast<unsigned>(n);
    } else if (!opt.empty() && opt[0] == '-') {
      Error("fixture make: unknown option '%s' (see zmxsim fixture --help)", opt.c_str());
      return kExitUsage;
    } else if (r->fixture == nullptr) {
      r->fixture = FindFixture(opt);
      if (r->fixture == nullptr) {
        Error("fixture make: no fixture '%s' (zmxsim fixture list)", opt.c_str());
        return kExitUsage;
      }
    } else {
      Error("fixture make: more than one fixture named");
      return kExitUsage;
    }
    if (!ok) {
      Error("fixture make: bad or missing value for %s", opt.c_str());
      return kExitUsage;
    }
  }
  if (r->fixture == nullptr || r->model.empty() || r->dir.empty()) {
    Error("fixture make: needs NAME, --model and --out (see zmxsim fixture --help)");
    return kExitUsage;
  }
  if (r->model != "x86" && r->model != "emmc" && r->model != "flash") {
    Error("fixture make: unknown model '%s' (x86, emmc or flash)", r->model.c_str());
    return kExitUsage;
  }
  if (!AppliesTo(*r->fixture, r->model)) {
    Error("fixture make: %s does not apply to the %s model", r->fixture->name, r->model.c_str());
    return kExitUsage;
  }
  if (!r->user_patch.empty()) {
    if (!r->fixture->user_patch) {
      Error("fixture make: %s builds its own patch and takes none", r->fixture->name);
      return kExitUsage;
    }
    if (!r->updater.empty()) {
      Error("fixture make: --updater is for the patches the fixture builds, not with --patch");
      return kExitUsage;
    }
    char real[4096];
    // realpath needs the path to exist; the patch must then be a directory holding an executable
    // "updater".
    if (!realpath(r->user_patch.c_str(), real) || !IsDir(real) || access((std::string(real) + "/updater").c_str(), X_OK) != 0) {
      Error("fixture make: %s is not a patch directory (no executable updater in it)", r->user_patch.c_str());
      return kExitUsage;
    }
    r->user_patch = real;
  }
  if (!r->updater.empty()) {
    char real[4096];
    if (!realpath(r->updater.c_str(), real) || access(real, X_OK) != 0) {
      Error("fixture make: %s is not an executable file", r->updater.c_str());
      return kExitUsage;
    }
    r->updater = real;
  }
  return 0;
}

// Makes DIR, new or empty, and resolves it. existed: it was there (empty) before.
bool PrepareOut(MakeRequest *r, bool *existed) {
  struct stat st;
  *existed = stat(r->dir.c_str(), &st) == 0;
  if (*existed && (!S_ISDIR(st.st_mode) || rmdir(r->dir.c_str()) != 0)) {
    Error("fixture make: %s exists and is not an empty directory", r->dir.c_str());
    return false;
  }
  if (!MkdirP(r->dir)) {
    Error("fixture make: cannot create %s: %s", r->dir.c_str(), strerror(errno));
    return false;
  }
  char real[4096];
  // Resolved only after creation because realpath needs an existing path.
  if (!realpath(r->dir.c_str(), real)) {
    Error("fixture make: cannot resolve %s", r->dir.c_str());
    return false;
  }
  r->dir = real;
  return true;
}

}  // namespace

int CmdFixture(int argc, char **argv) {
  // With no arguments sub is "", which falls through to the expected 'list' or 'make' error.
  std::string sub = argc > 0 ? argv[0] : "";
  if (sub == "-h" || sub == "--help") {
    fputs(kUsage, stdout);
    return 0;
  }
  // "list" with extra words is not matched here and gets the usage error below.
  if (sub == "list" && argc == 1) return List();
  if (sub != "make") {
    Error("fixture: expected 'list' or 'make' (see zmxsim fixture --help)");
    return kExitUsage;
  }
  // Root is checked before the options are parsed, so without root even a bad command line gets
  // this message.
  if (geteuid() != 0) {
    Error("fixture make: needs root (the appliance uses namespaces, loop devices and FUSE)");
    return kExitUsage;
  }
  MakeRequest r;
  // Skips argv[0], the word "make".
  if (int rc = ParseMake(argc - 1, argv + 1, &r); rc != 0) return rc;
  bool existed = false;
  if (!PrepareOut(&r, &existed)) return kExitUsage;
  std::string error;
  if (!MakeFixture(r, &error)) {
    Error("fixture make: %s: %s", r.fixture->name, error.c_str());
    // The partly made output is removed whole; a directory that existed before is recreated empty
    // with mode 0755.
    RemoveTree(r.dir);
    if (existed) mkdir(r.dir.c_str(), 0755);
    return 1;
  }
  return 0;
}

}  // namespace zmxsim
