// `zmxsim check-patch PATCH [--flash-size SIZE] [--erase-size SIZE] [--flash-part NAME=SIZE[@START]]...`
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "patch_check.h"
#include "subcommands.h"
#include "util.h"

namespace zmxsim {
namespace {

constexpr char kUsage[] =
    "usage: zmxsim check-patch PATCH [--flash-size SIZE] [--erase-size SIZE] [--flash-part NAME=SIZE[@START]]...\n"
    "Lists what would make the unpacked patch directory PATCH fail or misbehave on an appliance, one\n"
    "finding a line: PATCH/FILE: what is wrong. The flash options describe the flash layout the images\n"
    "must fit (default: that of `zmxsim create --model flash`). Exit status: 0 clean, 1 findings, 2 bad usage.\n";

// A patch directory holds at least one of these.
constexpr const char *kPatchMarkers[] = {"VERSION", "checksum.zarn", "hda1.tgz", "updater"};

}  // namespace

// Parses the arguments and checks that the single positional one names a readable directory
// holding a patch marker. It then prints each finding of CheckPatch. Every usage problem returns
// kExitUsage before any check runs.
int CmdCheckPatch(int argc, char **argv) {
  std::string dir;
  FlashCreateOptions flash;
  for (int i = 0; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "-h" || opt == "--help") {
      fputs(kUsage, stdout);
      return 0;
    }
    // When false, an option needing a value fails without advancing i, since || short-circuits
    // before argv[++i].
    bool has_value = i + 1 < argc;
    uint64_t n = 0;
    if (opt == "--flash-size" || opt == "--erase-size") {
      if (!has_value || !ParseSize(std::string(argv[++i]), &n)) {
        Error("check-patch: bad or missing size for %s", opt.c_str());
        return kExitUsage;
      }
      (opt == "--flash-size" ? flash.flash_size : flash.erase_size) = n;
    } else if (opt == "--flash-part") {
      if (!has_value) {
        Error("check-patch: missing value for --flash-part");
        return kExitUsage;
      }
      // Each --flash-part is kept in order and left unparsed here; repeats add more parts.
      flash.part_specs.push_back(argv[++i]);
    } else if (!opt.empty() && opt[0] == '-') {
      Error("check-patch: unknown option '%s' (see zmxsim check-patch --help)", opt.c_str());
      return kExitUsage;
    } else if (dir.empty()) {
      dir = opt;
    } else {
      Error("check-patch: more than one patch directory given");
      return kExitUsage;
    }
  }
  if (dir.empty()) {
    Error("check-patch: missing patch directory (see zmxsim check-patch --help)");
    return kExitUsage;
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    Error("check-patch: %s: %s", dir.c_str(), strerror(errno));
    return kExitUsage;
  }
  if (!S_ISDIR(st.st_mode)) {
    Error("check-patch: %s: not a directory", dir.c_str());
    return kExitUsage;
  }
  // stat alone does not show that the directory can be listed, so opening it checks read access
  // too.
  if (DIR *d = opendir(dir.c_str())) {
    closedir(d);
  } else {
    Error("check-patch: %s: %s", dir.c_str(), strerror(errno));
    return kExitUsage;
  }
  bool marked = false;
  // The || stops probing once one marker is found.
  for (const char *name : kPatchMarkers) marked = marked || PathExists(dir + "/" + name);
  if (!marked) {
    Error("check-patch: %s is not a patch directory (no VERSION, checksum.zarn, hda1.tgz or updater)", dir.c_str());
    return kExitUsage;
  }

  std::vector<PatchFinding> findings;
  CheckPatch(dir, flash, &findings);
  for (const auto &f : findings) {
    // A finding on file "." concerns the directory itself and prints just PATCH.
    std::string where = f.file == "." ? dir : dir + "/" + f.file;
    printf("%s: %s\n", where.c_str(), f.text.c_str());
  }
  // Any finding makes the status 1, as the usage text states.
  return findings.empty() ? 0 : 1;
}

}  // namespace zmxsim
