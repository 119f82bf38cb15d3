#include "patch_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "checksum_file.h"
#include "run_tool.h"

namespace mkpatch {
namespace {

constexpr const char kChecksumFile[] = "checksum.zarn";
constexpr const char kFwToolDir[] = "sas_fw_upgrade_tool";

bool Fail(std::string *error, const std::string &text) {
  *error = text;
  return false;
}

bool WriteAll(int fd, const char *p, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteText(const std::string &path, const std::string &text, mode_t mode, std::string *error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(error, path + ": " + std::strerror(errno));
  bool ok = WriteAll(fd, text.data(), text.size());
  if (::close(fd) != 0) ok = false;
  return ok || Fail(error, path + ": write failed");
}

enum class Fill { kRandom, kCompressible };

// Pseudo-random bytes from a seed, reproducible. Images are random throughout; archive payloads
// are a quarter random and compress about as well as a system does, which also keeps xz quick.
bool WriteGenerated(const std::string &path, std::uint64_t bytes, std::uint32_t seed, std::string *error,
                    Fill fill = Fill::kRandom) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(error, path + ": " + std::strerror(errno));
  std::mt19937 rng(seed);
  std::vector<char> buf(1 << 16);
  bool ok = true;
  while (ok && bytes > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, buf.size()));
    for (std::size_t i = 0; i < n; i += 4) {
      std::uint32_t r = fill == Fill::kCompressible && (i & 4095) >= 1024 ? 0 : rng();
      std::memcpy(&buf[i], &r, std::min<std::size_t>(4, n - i));
    }
    ok = WriteAll(fd, buf.data(), n);
    bytes -= n;
  }
  if (::close(fd) != 0) ok = false;
  return ok || Fail(error, path + ": write failed");
}

std::uint32_t SeedFor(std::uint32_t seed, const std::string &name) {
  std::uint32_t h = seed ^ 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  return h;
}

bool IsDir(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::uint64_t FileSize(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Total bytes of the regular files below path (or of path itself).
std::uint64_t TreeBytes(const std::string &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  std::uint64_t total = 0;
  DIR *d = ::opendir(path.c_str());
  if (!d) return 0;
  while (dirent *e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    total += TreeBytes(path + "/" + e->d_name);
  }
  ::closedir(d);
  return total;
}

long long KiB(std::uint64_t bytes) { return static_cast<long long>((bytes + 1023) / 1024); }

bool Copy(const std::string &from, const std::string &to, std::string *error) {
  if (RunTool({"/bin/cp", "-a", "--", from, to}) != 0) return Fail(error, "cannot copy " + from + " to " + to);
  return true;
}

class ScratchDir {
 public:
  explicit ScratchDir(const std::string &outDir) {
    std::string tmpl = outDir + "/.mkpatch.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) path_ = buf.data();
  }
  ~ScratchDir() {
    if (!path_.empty()) RunTool({"/bin/rm", "-rf", "--", path_});
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Packs dir into a tar file, with fixed owner and times so equal inputs give equal archives.
bool Tar(const PatchSpec &spec, const std::string &dir, const std::string &tarFile, std::string *error) {
  if (RunTool({spec.tarTool, "--sort=name", "--owner=0", "--group=0", "--numeric-owner", "--mtime=@0", "-C", dir,
               "-cf", tarFile, "."}) != 0)
    return Fail(error, "tar of " + dir + " failed");
  return true;
}

bool Xz(const PatchSpec &spec, const std::string &in, const std::string &out, std::string *error) {
  if (RunTool({spec.xzTool, "-c", "-1", "-T1", "--check=crc64"}, {}, in, out) != 0)
    return Fail(error, "xz of " + in + " failed");
  return true;
}

// Unpacked size of an xz stream, by decompressing it.
bool XzUnpackedBytes(const PatchSpec &spec, const std::string &file, const std::string &scratch, std::uint64_t *bytes,
                     std::string *error) {
  std::string out = scratch + "/unpacked";
  if (RunTool({spec.xzTool, "-dc"}, {}, file, out) != 0) return Fail(error, file + " is not a valid xz stream");
  *bytes = FileSize(out);
  ::unlink(out.c_str());
  return true;
}

// The unpacked archive as a tar file in scratch: a tar given as is, a directory packed, or a
// generated tree holding the new version record and a payload of the wanted size.
bool SystemTar(const PatchSpec &spec, const std::string &scratch, const std::string &versionText, std::string *tarFile,
               std::string *error) {
  const Source &s = spec.system;
  if (s.kind == Source::Kind::kPath && !IsDir(s.path)) {
    *tarFile = s.path;
    return true;
  }
  std::string tree = s.kind == Source::Kind::kPath ? s.path : scratch + "/system";
  if (s.kind == Source::Kind::kGenerated) {
    if (::mkdir(tree.c_str(), 0755) != 0 || ::mkdir((tree + "/etc.defaults").c_str(), 0755) != 0)
      return Fail(error, "cannot make " + tree);
    if (!WriteText(tree + "/etc.defaults/VERSION", versionText, 0644, error) ||
        !WriteGenerated(tree + "/system.img", s.bytes, SeedFor(spec.seed, "hda1"), error, Fill::kCompressible))
      return false;
  }
  *tarFile = scratch + "/hda1.tar";
  return Tar(spec, tree, *tarFile, error);
}

// A .txz companion: the given file as it is, or a generated tar of the wanted size, xz-packed.
bool Companion(const PatchSpec &spec, const Source &s, const std::string &name, const std::string &scratch,
               std::uint64_t *unpacked, std::string *error) {
  std::string target = spec.outDir + "/" + name;
  if (s.kind == Source::Kind::kPath) {
    return Copy(s.path, target, error) && XzUnpackedBytes(spec, target, scratch, unpacked, error);
  }
  std::string tree = scratch + "/" + name + ".d";
  std::string tarFile = scratch + "/" + name + ".tar";
  if (::mkdir(tree.c_str(), 0755) != 0) return Fail(error, "cannot make " + tree);
  if (!WriteGenerated(tree + "/" + name + ".data", s.bytes, SeedFor(spec.seed, name), error, Fill::kCompressible) ||
      !Tar(spec, tree, tarFile, error) || !Xz(spec, tarFile, target, error))
    return false;
  *unpacked = FileSize(tarFile);
  return true;
}

std::string VersionText(const PatchSpec &spec) {
  std::string text;
  for (const auto &[key, value] : spec.version) {
    if (!spec.omitKeys.count(key)) text += key + "=\"" + value + "\"\n";
  }
  return text;
}

// The line recorded is the script's name as started and its arguments, separated by tabs.
std::string SampleToolScript(int status) {
  return "#!/bin/sh\n"
         "# Sample patch tool made by zmxsim mkpatch: records this call, then exits with a fixed status.\n"
         "{ printf '%s' \"$0\"; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; }"
         " >> /.zmxsim/records/patch_tools.log\n"
         "exit " + std::to_string(status) + "\n";
}

bool PrepareOutDir(const std::string &dir, std::string *error) {
  if (RunTool({"/bin/mkdir", "-p", "--", dir}) != 0 || !IsDir(dir)) return Fail(error, "cannot make " + dir);
  DIR *d = ::opendir(dir.c_str());
  if (!d) return Fail(error, dir + ": " + std::strerror(errno));
  bool empty = true;
  while (dirent *e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
  }
  ::closedir(d);
  return empty || Fail(error, dir + " is not empty");
}

// Regular files of dir/sub (sub "" for dir itself), by their paths relative to dir; with recurse, also
// those of its subdirectories.
void CollectFiles(const std::string &dir, const std::string &sub, bool recurse, std::vector<std::string> *names) {
  std::string here = sub.empty() ? dir : dir + "/" + sub;
  DIR *d = ::opendir(here.c_str());
  if (!d) return;
  while (dirent *e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string rel = sub.empty() ? name : sub + "/" + name;
    struct stat st;
    if (::lstat((dir + "/" + rel).c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) names->push_back(rel);
    if (S_ISDIR(st.st_mode) && recurse) CollectFiles(dir, rel, true, names);
  }
  ::closedir(d);
}

// The files a checksum line is made for, sorted: the regular files at the top of the patch
// directory, and those inside the firmware tool by their relative paths
// ("sas_fw_upgrade_tool/NAME"), so that the recover patch, which picks its lines by name, finds them.
std::vector<std::string> ChecksumFiles(const std::string &dir) {
  std::vector<std::string> names;
  CollectFiles(dir, "", false, &names);
  CollectFiles(dir, kFwToolDir, true, &names);
  std::sort(names.begin(), names.end());
  return names;
}

bool WriteChecksumFile(const PatchSpec &spec, std::string *error) {
  std::mt19937 rng(SeedFor(spec.seed, kChecksumFile));
  std::vector<ChecksumEntry> entries;
  for (const auto &name : ChecksumFiles(spec.outDir)) {
    if (name == kChecksumFile || spec.checksumSkip.count(name)) continue;
    // A line's fields are separated by blanks, so such a name cannot be listed ("RedBoot Config").
    if (name.find_first_of(" \t") != std::string::npos) continue;
    std::string out;
    // Run in the patch directory with the bare name, so the tool's third field is the relative name.
    if (RunToolOutput({spec.cksumTool, "-o", "3", "--", name}, spec.outDir, &out) != 0)
      return Fail(error, spec.cksumTool + " failed on " + name);
    std::size_t nl = out.find('\n');
    if (nl == std::string::npos || nl + 1 != out.size()) return Fail(error, "unexpected checksum tool output: " + out);
    ChecksumEntry e;
    e.toolLine = out.substr(0, nl);
    if (!SampleFile(spec.outDir + "/" + name, rng, &e.sample, error)) return false;
    entries.push_back(e);
  }
  return WriteText(spec.outDir + "/" + kChecksumFile, FormatChecksumFile(entries, spec.trailer), 0644, error);
}

}  // namespace

void SetVersionKey(PatchSpec *spec, const std::string &key, const std::string &value) {
  for (auto &kv : spec->version) {
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  }
  spec->version.emplace_back(key, value);
}

void DefaultVersion(PatchSpec *spec) {
  SetVersionKey(spec, "majorversion", "7");
  SetVersionKey(spec, "minorversion", "0");
  SetVersionKey(spec, "productversion", "7.0");
  SetVersionKey(spec, "buildphase", "0");
  SetVersionKey(spec, "buildnumber", "9000");
  SetVersionKey(spec, "builddate", "2026/12/01");
  SetVersionKey(spec, "unique", "zarn_" + spec->model + "_zmx1019");
}

bool BuildPatch(const PatchSpec &spec, std::string *error) {
  if (!PrepareOutDir(spec.outDir, error)) return false;
  ScratchDir scratch(spec.outDir);
  if (scratch.path().empty()) return Fail(error, "cannot make a scratch directory in " + spec.outDir);
  const std::string &out = spec.outDir;

  for (const auto &[name, src] : spec.images) {
    bool ok = src.kind == Source::Kind::kPath ? Copy(src.path, out + "/" + name, error)
                                               : WriteGenerated(out + "/" + name, src.bytes, SeedFor(spec.seed, name), error);
    if (!ok) return false;
  }

  std::uint64_t packageBytes = 0, indexdbBytes = 0, hdpackBytes = 0;
  if (spec.packages.kind == Source::Kind::kPath) {
    if (!Copy(spec.packages.path, out + "/packages", error)) return false;
    packageBytes = TreeBytes(out + "/packages");
  } else if (spec.packages.kind == Source::Kind::kGenerated) {
    if (::mkdir((out + "/packages").c_str(), 0755) != 0) return Fail(error, "cannot make packages");
    if (!WriteGenerated(out + "/packages/zmxsim-package.zpk", spec.packages.bytes, SeedFor(spec.seed, "packages"), error))
      return false;
    packageBytes = spec.packages.bytes;
  }
  if (spec.indexdb.kind != Source::Kind::kNone &&
      !Companion(spec, spec.indexdb, "indexdb.txz", scratch.path(), &indexdbBytes, error))
    return false;
  if (spec.hdpack.kind != Source::Kind::kNone &&
      !Companion(spec, spec.hdpack, "zarnhdpack_img.txz", scratch.path(), &hdpackBytes, error))
    return false;
  if (spec.fwTool.kind == Source::Kind::kPath && !Copy(spec.fwTool.path, out + "/" + kFwToolDir, error))
    return false;
  for (const auto &[name, from] : spec.files) {
    std::string target = out + "/" + name;
    std::string parent = target.substr(0, target.rfind('/'));
    if (RunTool({"/bin/mkdir", "-p", "--", parent}) != 0 || !Copy(from, target, error)) return false;
  }
  if (!spec.updater.empty() && !Copy(spec.updater, out + "/updater", error)) return false;
  if (spec.noFlashUpdate && !WriteText(out + "/noflashupdate", "", 0644, error)) return false;
  for (const auto &[name, status] : spec.sampleTools) {
    if (!WriteText(out + "/" + name, SampleToolScript(status), 0755, error)) return false;
  }

  // The system archive last among the data, since its record carries the sizes of all the others.
  PatchSpec final = spec;
  if (!final.packageExtractSize) final.packageExtractSize = KiB(packageBytes);
  if (!final.indexdbExtractSize) final.indexdbExtractSize = KiB(indexdbBytes);
  if (!final.hdpackExtractSize) final.hdpackExtractSize = KiB(hdpackBytes);
  std::uint64_t systemBytes = 0;
  if (spec.system.kind != Source::Kind::kNone) {
    // The record inside the archive is the one of the new system; its own size is not known yet,
    // so the packed record carries the sizes as far as they are given.
    SetVersionKey(&final, "extractsize", std::to_string(final.extractSize.value_or(0)));
    SetVersionKey(&final, "packageextractsize", std::to_string(*final.packageExtractSize));
    SetVersionKey(&final, "indexdbextractsize", std::to_string(*final.indexdbExtractSize));
    SetVersionKey(&final, "zarnhdpackimgextractsize", std::to_string(*final.hdpackExtractSize));
    std::string tarFile;
    if (!SystemTar(final, scratch.path(), VersionText(final), &tarFile, error) ||
        !Xz(final, tarFile, out + "/hda1.tgz", error))
      return false;
    systemBytes = FileSize(tarFile);
  }
  if (!final.extractSize) final.extractSize = KiB(systemBytes);
  SetVersionKey(&final, "extractsize", std::to_string(*final.extractSize));
  SetVersionKey(&final, "packageextractsize", std::to_string(*final.packageExtractSize));
  SetVersionKey(&final, "indexdbextractsize", std::to_string(*final.indexdbExtractSize));
  SetVersionKey(&final, "zarnhdpackimgextractsize", std::to_string(*final.hdpackExtractSize));
  if (!WriteText(out + "/VERSION", VersionText(final), 0644, error)) return false;
  return WriteChecksumFile(final, error);
}

}  // namespace mkpatch
