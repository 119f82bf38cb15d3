// What a patch directory is made of, and the builder that lays it out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mkpatch {

// A part of the patch: nothing, a host file or directory taken as it is, or generated data of a size.
struct Source {
  enum class Kind { kNone, kPath, kGenerated } kind = Kind::kNone;
  std::string path;
  std::uint64_t bytes = 0;
};

struct PatchSpec {
  std::string outDir;
  std::string model = "x86";
  // VERSION: keys in the order written; values without quotes.
  std::vector<std::pair<std::string, std::string>> version;
  std::set<std::string> omitKeys;
  // KiB overrides of the four unpacked sizes (otherwise measured).
  std::optional<long long> extractSize, packageExtractSize, indexdbExtractSize, hdpackExtractSize;

  Source system;    // unpacked system archive: a tar file, a directory, or generated KiB
  std::vector<std::pair<std::string, Source>> images;  // boot images by file name, in the order given
  Source packages;  // a directory, or one generated package
  Source indexdb;   // indexdb.txz: an .txz file as it is, or generated
  Source hdpack;    // zarnhdpack_img.txz
  Source fwTool;    // sas_fw_upgrade_tool directory
  std::vector<std::pair<std::string, std::string>> files;  // further files: name in the patch, host file
  std::string updater;                                      // program copied as "updater", empty for none
  bool noFlashUpdate = false;
  // Sample patch tools ("updater_manutil", "uboot_do_upd.sh"): shell scripts that record each call in
  // /.zmxsim/records/patch_tools.log and exit with the given status.
  std::vector<std::pair<std::string, int>> sampleTools;

  bool trailer = true;
  std::set<std::string> checksumSkip;
  std::string cksumTool;
  std::string xzTool = "/usr/bin/xz";
  std::string tarTool = "/bin/tar";
  std::uint32_t seed = 0;
};

// Sets the VERSION defaults for spec.model (a newer build of the simulator's default appliance).
void DefaultVersion(PatchSpec *spec);

// Sets or replaces one VERSION key, keeping its place.
void SetVersionKey(PatchSpec *spec, const std::string &key, const std::string &value);

// Builds spec.outDir (which must not exist or be empty). False with *error on any failure.
bool BuildPatch(const PatchSpec &spec, std::string *error);

}  // namespace mkpatch
