/*
 * Examines a patch directory the way an appliance's updater would and appends one finding, a file
 * name and a message, for each problem, instead of stopping at the first one. CheckPatch runs the
 * stages in a fixed order: the VERSION record, whose well-formed decimal values feed the
 * comparison of declared and measured unpacked sizes; the checksum file, whose lines and entry
 * names feed the check of which files the boot-image verification and the recover patch can find;
 * the files the models need; and a flash plan against the layout built from the given options.
 * CheckChecksumDirectory runs the checksum-file stage alone.
 */
#include "patch_check.h"

#include <dirent.h>
#include <limits.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "cksum_crc.h"
#include "corelib/cksum.h"
#include "corelib/error.h"
#include "corelib/file.h"
#include "util.h"

namespace zmxsim {
namespace {

constexpr char kVersionFile[] = "VERSION";
constexpr char kFirmwareTool[] = "sas_fw_upgrade_tool";
// The recover patch leaves these out and has 32 name slots for the rest.
constexpr const char *kRecoverExcluded[] = {"hda1.tgz",      "indexdb.txz",  "zarnhdpack_img.txz",
                                            "checksum.zarn", "Zarnworks.sig", "RedBoot.msys"};
// CheckListedFiles compares the number of files the recover patch takes against this count.
constexpr size_t kRecoverSlots = 32;
// Boot images that x86 and eMMC appliances cannot update without.
constexpr const char *kRequiredBootImages[] = {"zImage", "rd.bin"};
// A missing checksum line for one of these files is reported even when a grep match on another
// line would satisfy the recover patch.
constexpr const char *kImageFiles[] = {"zImage", "rd.bin", "vendor", "RedBoot.msys"};

using Findings = std::vector<PatchFinding>;

void Add(Findings *f, const std::string &file, const std::string &text) { f->push_back({file, text}); }

// At most 18 digits, so the later strtoll can never overflow: 18 nines stay below 2^63. Signs and
// blanks are refused.
bool IsDecimal(const std::string &text) {
  return !text.empty() && text.size() <= 18 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- Version record --------------------------------------------------------------------------------

enum class Kind { kText, kDecimal };
struct VersionKey {
  const char *key;
  // The buffer counts the terminating byte, so "buildnumber" with 9 holds at most 8 digits, as the
  // too-long message shows.
  int buffer;  // bytes the updater reads the value into
  Kind kind;
  bool required;
};
// As the updater reads the patch's record; "buildphase" may be any text (a non-number counts as 0).
constexpr VersionKey kVersionKeys[] = {
    {"unique", 129, Kind::kText, true},
    {"productversion", 33, Kind::kText, false},
    {"majorversion", 5, Kind::kDecimal, true},
    {"minorversion", 5, Kind::kDecimal, true},
    {"buildphase", 17, Kind::kText, true},
    {"buildnumber", 9, Kind::kDecimal, true},
    {"extractsize", 128, Kind::kDecimal, true},
    {"packageextractsize", 128, Kind::kDecimal, true},
    {"indexdbextractsize", 128, Kind::kDecimal, true},
    {"zarnhdpackimgextractsize", 128, Kind::kDecimal, true},
};

// Good decimal values of the record, by key.
using VersionValues = std::map<std::string, long long>;

// Returns early only when the file is missing or unreadable. Otherwise each key is judged on its
// own, and only values that pass every test reach *values.
void CheckVersion(const std::string &dir, Findings *f, VersionValues *values) {
  std::string path = dir + "/" + kVersionFile;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    Add(f, kVersionFile, "missing: the updater refuses the patch (code 7)");
    return;
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0 || (st.st_mode & S_IRUSR) == 0) {
    Add(f, kVersionFile, "not a non-empty regular file readable by its owner: the updater refuses the patch (code 7)");
    return;
  }
  for (const VersionKey &k : kVersionKeys) {
    // The value is read into a buffer far larger than the updater's, so an over-long value can be
    // measured against k.buffer instead of being cut short. A too-small-buffer error is treated as
    // too long as well, not as a read failure.
    char buf[4096] = {};
    int n = KLIBCFileGetKeyValue(path.c_str(), k.key, buf, sizeof buf, 0);
    if (n < 0 && KLIBCErrGet() != ERR_BUFFER_TOO_SMALL) {
      Add(f, kVersionFile, Format("cannot be read (error 0x%04X)", KLIBCErrGet()));
      return;
    }
    if (n == 0) {
      if (k.required)
        Add(f, kVersionFile,
            Format("key \"%s\" is missing or empty: the updater refuses the patch (code %d)", k.key,
                   std::strcmp(k.key, "unique") == 0 ? 9 : 7));
      continue;
    }
    if (n < 0 || n > k.buffer) {
      Add(f, kVersionFile,
          Format("value of \"%s\" is longer than the %d characters the updater reads", k.key, k.buffer - 1));
      continue;
    }
    // Text keys are only checked for length. Decimal keys are also parsed and stored, for the
    // version tests below and for CheckSizes.
    if (k.kind == Kind::kDecimal) {
      if (!IsDecimal(buf)) {
        Add(f, kVersionFile, Format("value of \"%s\" is not a decimal number: \"%s\"", k.key, buf));
        continue;
      }
      (*values)[k.key] = std::strtoll(buf, nullptr, 10);
    }
  }
  auto get = [&](const char *key) -> std::optional<long long> {
    auto it = values->find(key);
    return it == values->end() ? std::nullopt : std::optional<long long>(it->second);
  };
  auto major = get("majorversion"), minor = get("minorversion"), build = get("buildnumber");
  if (major && *major <= 1) Add(f, kVersionFile, Format("majorversion %lld is below 2: the updater refuses it (code 13)", *major));
  // The minor version counts modulo 100. Since IsDecimal rules out negatives, this can fire only
  // with major 0: major 0 and minor 5 make 5, and both this finding and the code 13 one appear.
  if (major && minor && *major * 100 + *minor % 100 <= 99)
    Add(f, kVersionFile, "majorversion and minorversion make a version of 99 or less: the updater refuses it (code 7)");
  if (build && *build == 0) Add(f, kVersionFile, "buildnumber is 0: the updater refuses it (code 7)");
}

// ---- Unpacked sizes --------------------------------------------------------------------------------

struct Archive {
  const char *name;
  const char *key;
  bool directory;  // a tree that is moved as it is, measured by its files
};
// Each archive's key names the VERSION value that must cover its unpacked size. A missing archive
// is not a finding here.
constexpr Archive kArchives[] = {
    {"hda1.tgz", "extractsize", false},
    {"packages", "packageextractsize", true},
    {"indexdb.txz", "indexdbextractsize", false},
    {"zarnhdpack_img.txz", "zarnhdpackimgextractsize", false},
};

// Bytes of the regular files under path, links not followed.
uint64_t TreeBytes(const std::string &path) {
  // lstat does not follow links, so a symbolic link counts 0 bytes and a directory that cannot be
  // opened counts 0.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  uint64_t total = 0;
  if (DIR *d = opendir(path.c_str())) {
    while (dirent *e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        total += TreeBytes(path + "/" + e->d_name);
    }
    closedir(d);
  }
  return total;
}

// The unpacked size that the xz stream's index records. False with the tool's complaint otherwise.
bool XzUnpackedBytes(const std::string &path, uint64_t *bytes, std::string *why) {
  std::string out;
  // In robot mode xz prints tab-separated rows, and the row starting with "totals" carries the
  // uncompressed size in its fifth column. If xz fails, its first output line becomes the reason.
  if (RunProgram({"/usr/bin/xz", "--robot", "--list", "--", path}, &out) != 0) {
    *why = Trim(out.substr(0, out.find('\n')));
    return false;
  }
  for (const auto &line : SplitOn(out, '\n')) {
    auto cols = SplitOn(line, '\t');
    if (cols.size() > 4 && cols[0] == "totals" && ParseUint(cols[4], bytes)) return true;
  }
  *why = "xz --list printed no total";
  return false;
}

void CheckSizes(const std::string &dir, const VersionValues &values, Findings *f) {
  // A path that does not exist is skipped. A directory-type entry that is not a directory is
  // skipped as well, while a file-type entry must be a regular file holding an xz stream.
  for (const Archive &a : kArchives) {
    std::string path = dir + "/" + a.name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    uint64_t bytes = 0;
    if (a.directory) {
      if (!S_ISDIR(st.st_mode)) continue;
      bytes = TreeBytes(path);
    } else {
      std::string why;
      if (!S_ISREG(st.st_mode) || !XzUnpackedBytes(path, &bytes, &why)) {
        Add(f, a.name, "not a readable xz stream, which the appliance cannot unpack" + (why.empty() ? "" : " (" + why + ")"));
        continue;
      }
    }
    auto it = values.find(a.key);
    if (it == values.end()) continue;  // already reported with the record
    // Rounded up to whole KiB, so 1025 bytes count as 2.
    long long measured = static_cast<long long>((bytes + 1023) / 1024);
    long long declared = it->second;
    if (declared < measured) {
      Add(f, a.name,
          Format("unpacks to %lld KiB but VERSION says %s=%lld: the space checks would pass a volume that cannot "
                 "hold it",
                 measured, a.key, declared));
    } else if (declared > 2 * measured + 1024) {
      Add(f, a.name,
          Format("unpacks to %lld KiB but VERSION says %s=%lld: the space checks would refuse volumes that can "
                 "hold it",
                 measured, a.key, declared));
    }
  }
}

// ---- Checksum file ---------------------------------------------------------------------------------

std::vector<std::string> Fields(const std::string &line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\0') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
    if (i < line.size() && line[i] == '\0') break;
  }
  return out;
}

// What the checksum tool prints for path (first two fields), as the directory check computes them.
bool ToolFields(const std::string &path, const struct stat &st, std::string *crc, std::string *length,
                std::string *why) {
  // FIFOs and devices are given checksum 0 and length 0 without being read. A symbolic link gives
  // checksum 0 and the length lstat reports for the link itself.
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    *crc = "0", *length = "0";
    return true;
  }
  if (S_ISLNK(st.st_mode)) {
    *crc = "0", *length = std::to_string(st.st_size);
    return true;
  }
  CksumResult r;
  if (int err = CksumPath(path.c_str(), &r); err != 0) {
    *why = std::strerror(err);
    return false;
  }
  *crc = std::to_string(r.crc);
  *length = std::to_string(r.length);
  return true;
}

// present is set once the file is read, so a patch with no checksum file is not reported a second
// time for each unlisted name.
struct ChecksumLines {
  bool present = false;
  std::vector<std::string> lines;  // as read, for the recover patch's name search
  std::set<std::string> names;     // names of the entry lines
};

// One entry line. Returns false (after adding the finding) when it fails the directory check.
bool CheckEntry(const std::string &dir, const std::string &realdir, int lineno, const std::vector<std::string> &fld,
                long long totals[3], Findings *f, std::set<std::string> *names) {
  // The fields are, in order: checksum, length, name, position and sample. The name is recorded
  // before any content test, so an entry that fails still counts as listed for CheckListedFiles.
  std::string where = Format("checksum.zarn line %d", lineno);
  if (fld.size() < 5) {
    Add(f, fld.size() >= 3 ? fld[2] : "checksum.zarn", where + ": fewer than five fields");
    return false;
  }
  const std::string &name = fld[2];
  names->insert(name);
  const int limits[5] = {CKSUM_NUMBER_FIELD_MAX, CKSUM_NUMBER_FIELD_MAX, CKSUM_NAME_FIELD_MAX, CKSUM_NUMBER_FIELD_MAX,
                         CKSUM_NUMBER_FIELD_MAX};
  for (int i = 0; i < 5; ++i) {
    if (static_cast<int>(fld[i].size()) > limits[i]) {
      Add(f, name, Format("%s: field %d is longer than %d characters", where.c_str(), i + 1, limits[i]));
      return false;
    }
  }
  std::string path = dir + "/" + name;
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real)) {
    Add(f, name, where + ": names a file that does not exist (" + std::strerror(errno) + ")");
    return false;
  }
  // Compares the resolved path against the resolved patch directory as a prefix.
  if (std::strncmp(real, realdir.c_str(), realdir.size()) != 0) {
    Add(f, name, where + ": names a file outside the patch directory");
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    Add(f, name, where + ": cannot be examined (" + std::strerror(errno) + ")");
    return false;
  }
  std::string crc, length, why;
  if (!ToolFields(path, st, &crc, &length, &why)) {
    Add(f, name, where + ": cannot be read (" + why + ")");
    return false;
  }
  // The position is parsed without validation and narrowed to int for the sampling call.
  long long position = std::strtoll(fld[3].c_str(), nullptr, 10);
  int offset = static_cast<int>(position), sum = 0, size = 0;
  int rc = KLIBCCksumSample(path.c_str(), &offset, &sum, &size);
  if (rc == ERR_CKSUM_BAD_POSITION) {
    Add(f, name, Format("%s: position %s is smaller than the file's size", where.c_str(), fld[3].c_str()));
    return false;
  }
  if (rc != 0) {
    Add(f, name, Format("%s: the file cannot be sampled (error 0x%04X)", where.c_str(), rc));
    return false;
  }
  // Length and sample are compared first, with the sampler's size. The full checksum and the
  // tool's length come last, so one entry gets at most one finding.
  if (fld[1] != std::to_string(size)) {
    Add(f, name, Format("%s: length %s does not match the file's %d bytes", where.c_str(), fld[1].c_str(), size));
    return false;
  }
  if (fld[4] != std::to_string(sum)) {
    Add(f, name, Format("%s: sample %s at position %s does not match the file (it has %d)", where.c_str(),
                        fld[4].c_str(), fld[3].c_str(), sum));
    return false;
  }
  if (fld[0] != crc || fld[1] != length) {
    Add(f, name, Format("%s: checksum %s and length %s do not match the file (checksum %s, length %s)", where.c_str(),
                        fld[0].c_str(), fld[1].c_str(), crc.c_str(), length.c_str()));
    return false;
  }
  // Only entries that passed every test add to the totals, which the trailer line must repeat in
  // the order size, position, sample.
  totals[0] += size;
  totals[1] += position;
  totals[2] += sum;
  return true;
}

// Checks every line as the appliance's directory check would (which stops at the first bad one).
void CheckChecksumFile(const std::string &dir, Findings *f, ChecksumLines *out) {
  std::string text;
  std::string path = dir + "/" + SZ_CKSUM_FILE_NAME;
  if (!PathExists(path)) {
    Add(f, SZ_CKSUM_FILE_NAME, "missing: boot images and the recover patch cannot be verified");
    return;
  }
  if (!ReadFile(path, &text)) {
    Add(f, SZ_CKSUM_FILE_NAME, std::string("cannot be read: ") + std::strerror(errno));
    return;
  }
  // Set before any line is judged, so CheckListedFiles knows the file exists even when every line
  // in it is bad.
  out->present = true;
  char realdir[PATH_MAX];
  if (!realpath(dir.c_str(), realdir)) return;
  long long totals[3] = {0, 0, 0};
  bool all_good = true, entries = false;
  int lineno = 0;
  for (const auto &line : SplitOn(text, '\n')) {
    ++lineno;
    // Every line is kept, bad ones included, because the recover patch greps the raw file.
    out->lines.push_back(line);
    std::string where = Format("checksum.zarn line %d", lineno);
    if (static_cast<int>(line.size()) > CKSUM_LINE_MAX) {
      Add(f, SZ_CKSUM_FILE_NAME, Format("line %d is longer than %d characters", lineno, CKSUM_LINE_MAX));
      all_good = false;
      continue;
    }
    if (line.empty() || line[0] == '\0') {
      Add(f, SZ_CKSUM_FILE_NAME, Format("line %d is empty, which fails the check", lineno));
      all_good = false;
      continue;
    }
    // Only a comment whose first word is the trailer word is allowed. Its totals are compared only
    // while every earlier line was good, since any bad line has already failed the check.
    if (line[0] == '#') {
      auto fld = Fields(line.substr(1));
      if (fld.empty() || fld[0] != SZ_CKSUM_TRAILER_WORD) {
        Add(f, SZ_CKSUM_FILE_NAME, Format("line %d is a comment, which fails the check", lineno));
        all_good = false;
        continue;
      }
      bool match = fld.size() >= 4;
      for (int i = 0; match && i < 3; ++i) match = fld[i + 1] == std::to_string(totals[i]);
      if (all_good && !match)
        Add(f, SZ_CKSUM_FILE_NAME,
            Format("line %d: the totals do not match the entries above (%lld %lld %lld)", lineno, totals[0], totals[1],
                   totals[2]));
      // Lines after the trailer are neither judged nor recorded.
      break;  // the check reads no further
    }
    entries = true;
    if (!CheckEntry(dir, realdir, lineno, Fields(line), totals, f, &out->names)) all_good = false;
  }
  // A file holding only a trailer or comments also fails.
  if (!entries) Add(f, SZ_CKSUM_FILE_NAME, "lists no file, which fails the check");
}

// The recover patch copies the lines that `grep -i NAME` finds in the patch's checksum file.
bool AnyLineMatches(const std::vector<std::string> &lines, const std::string &name) {
  regex_t re;
  // The name is used as a case-insensitive basic regular expression, as grep -i would read it, so
  // "zImage" also matches a line naming "zimage.old". A name that is not a valid pattern counts as
  // no match.
  if (regcomp(&re, name.c_str(), REG_ICASE | REG_NOSUB) != 0) return false;
  bool found = std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &l) { return regexec(&re, l.c_str(), 0, nullptr, 0) == 0; });
  regfree(&re);
  return found;
}

// Gathers the directory's regular files, and the files the recover patch takes: the regular files
// not excluded plus the firmware tool folder. Both lists are sorted so findings come out in name
// order.
void CheckListedFiles(const std::string &dir, const ChecksumLines &sums, Findings *f) {
  std::vector<std::string> recover;  // what the recover patch takes, in name order
  std::vector<std::string> regular;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      struct stat st;
      if (name == "." || name == ".." || lstat((dir + "/" + name).c_str(), &st) != 0) continue;
      bool excluded = std::find(std::begin(kRecoverExcluded), std::end(kRecoverExcluded), name) !=
                      std::end(kRecoverExcluded);
      if (S_ISREG(st.st_mode)) {
        regular.push_back(name);
        if (!excluded) recover.push_back(name);
      } else if (S_ISDIR(st.st_mode) && name == kFirmwareTool) {
        recover.push_back(name);
      }
    }
    closedir(d);
  }
  std::sort(regular.begin(), regular.end());
  std::sort(recover.begin(), recover.end());
  auto in = [](const std::vector<std::string> &v, const std::string &s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  // A file that concerns neither the boot images nor the recover patch needs no line. Images need
  // an entry with their exact name, while other files are satisfied by any grep match.
  for (const auto &name : regular) {
    if (name == SZ_CKSUM_FILE_NAME) continue;
    bool image = std::find(std::begin(kImageFiles), std::end(kImageFiles), name) != std::end(kImageFiles);
    std::string effect = in(recover, name) ? "the recover patch (backup for system migration) fails at it" : "";
    if (image) effect = "the boot images cannot be verified" + (effect.empty() ? "" : "; " + effect);
    if (effect.empty()) continue;
    // A blank in a name is reported before the lookup, since Fields would split such a name apart.
    if (name.find_first_of(" \t") != std::string::npos) {
      Add(f, name, "its name holds a blank, which no checksum.zarn line can hold: " + effect);
    } else if (sums.present && !sums.names.count(name) && (image || !AnyLineMatches(sums.lines, name))) {
      Add(f, name, "no line in checksum.zarn: " + effect);
    }
  }
  if (sums.present && in(recover, kFirmwareTool) && !AnyLineMatches(sums.lines, kFirmwareTool))
    Add(f, kFirmwareTool, "no line in checksum.zarn mentions it: the recover patch fails at it");
  // The count includes the firmware tool folder.
  if (recover.size() > kRecoverSlots)
    Add(f, ".",
        Format("%zu files for the recover patch, which lists at most %zu: the backup for system migration fails",
               recover.size(), kRecoverSlots));
}

// ---- Files the models need -------------------------------------------------------------------------

void CheckRequiredFiles(const std::string &dir, Findings *f) {
  for (const char *name : kRequiredBootImages) {
    if (!PathExists(dir + "/" + name))
      Add(f, name, "missing: x86 and eMMC appliances stop the update (a boot image they require)");
  }
  // Any entry that is executable passes, even a directory.
  if (access((dir + "/updater").c_str(), X_OK) != 0)
    Add(f, "updater", "missing or not executable: the patch brings no updater to run");
}

// ---- Flash layout ----------------------------------------------------------------------------------

struct FlashRow {
  const char *part;
  const char *file;
  bool movable;
};
// Only the first three rows are movable: movable rows can borrow and lend erase blocks. Fixed rows
// can do neither.
constexpr FlashRow kFlashRows[] = {
    {"RedBoot", "RedBoot.msys", true}, {"zImage", "zImage", true},
    {"rd.gz", "rd.bin", true},         {"vendor", "vendor", false},
    {"RedBoot Config", "RedBoot Config", false}, {"FIS directory", "FIS directory", false},
};

// Plans the images onto the layout as the updater does: a written image needs whole erase blocks; a
// partition short of blocks borrows them one at a time from the movable partition with the most to spare
// (never from the boot loader's); fixed partitions cannot grow at all.
void CheckFlash(const std::string &dir, const FlashCreateOptions &options, Findings *f) {
  FlashConf conf;
  std::vector<FisEntry> entries;
  std::string err;
  if (!FlashLayout(options, &conf, &entries, &err)) {
    Add(f, ".", "the flash layout to check against is not valid: " + err);
    return;
  }
  const long long e = conf.erase_size;
  struct Row {
    const FlashRow *def;
    const FisEntry *entry;
    long long balance;
    long long blocks;  // needed by a written image
    uint64_t bytes;
    bool written;
  };
  std::vector<Row> rows;
  long long total = 0;
  const FisEntry *redboot = nullptr, *fis = nullptr;
  for (const FlashRow &def : kFlashRows) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const FisEntry &x) { return x.name == def.part; });
    if (it == entries.end()) continue;
    if (it->name == "RedBoot") redboot = &*it;
    if (it->name == "FIS directory") fis = &*it;
    Row r{&def, &*it, 0, 0, 0, false};
    struct stat st;
    // The boot loader is written only on one old model; elsewhere its partition is kept.
    r.written = std::strcmp(def.file, "RedBoot.msys") != 0 && stat((dir + "/" + def.file).c_str(), &st) == 0;
    if (r.written) {
      r.bytes = static_cast<uint64_t>(st.st_size);
      // Written images are rounded up to whole erase blocks. With 128 KiB blocks, a 300000-byte
      // image needs 3.
      r.blocks = static_cast<long long>((r.bytes + e - 1) / e);
      // balance is the partition's blocks minus the blocks needed, so a negative value is a
      // shortfall. For a kept image, the partition's current data length is used instead.
      r.balance = it->size / e - r.blocks;
      total += r.blocks;
    } else {
      r.balance = it->size / e - (it->data_length + e - 1) / e;
    }
    rows.push_back(r);
  }
  // Without both the boot-loader and directory entries the flash's span cannot be computed, so no
  // plan is checked.
  if (!redboot || !fis) return;
  // The span runs from the start of the boot loader's partition to the end of the FIS directory,
  // in erase blocks.
  long long flash_blocks = (static_cast<long long>(fis->flash_base) + fis->size - redboot->flash_base) / e;
  if (total > flash_blocks) {
    Add(f, ".",
        Format("the images need %lld erase blocks of %lld KiB, more than the %lld of the flash model's flash", total,
               e / 1024, flash_blocks));
    return;
  }
  // Rows borrow in table order, one block at a time, from the movable row with the most to spare;
  // on a tie, the earliest one. An earlier row can therefore drain the donors a later row would
  // need.
  for (auto &r : rows) {
    long long short_by = -r.balance;
    while (r.balance < 0) {
      Row *donor = nullptr;
      for (auto &d : rows) {
        if (&d == &r || !d.def->movable || std::strcmp(d.def->file, "RedBoot.msys") == 0) continue;
        if (!donor || d.balance > donor->balance) donor = &d;
      }
      if (!donor || donor->balance < 1) break;
      --donor->balance;
      ++r.balance;
    }
    // short_by is taken before borrowing, so only rows that started short can be reported. A
    // movable row that borrowed enough stays silent.
    if (short_by <= 0) continue;
    std::string what = r.written ? Format("%llu bytes need %lld erase blocks of %lld KiB", (unsigned long long)r.bytes,
                                          r.blocks, e / 1024)
                                 : "the kept image";
    // A short fixed row is reported even if it borrowed, since a fixed partition cannot be
    // resized.
    if (!r.def->movable) {
      Add(f, r.def->file,
          Format("%s; the flash model's fixed partition \"%s\" has %lld and cannot grow: writing it fails",
                 what.c_str(), r.def->part, static_cast<long long>(r.entry->size / e)));
    } else if (r.balance < 0) {
      Add(f, r.def->file,
          Format("%s; the flash model's partition \"%s\" has %lld and is still %lld short after borrowing what "
                 "the other movable partitions spare: the flash plan fails",
                 what.c_str(), r.def->part, static_cast<long long>(r.entry->size / e), -r.balance));
    }
  }
}

}  // namespace

// Runs only the checksum-file stage. The collected lines and names are dropped once it returns.
void CheckChecksumDirectory(const std::string &dir, std::vector<PatchFinding> *findings) {
  ChecksumLines lines;
  CheckChecksumFile(dir, findings, &lines);
}

// VERSION comes first because CheckSizes needs its values, and the checksum file comes before
// CheckListedFiles, which uses its lines and names.
void CheckPatch(const std::string &dir, const FlashCreateOptions &flash, std::vector<PatchFinding> *findings) {
  VersionValues values;
  CheckVersion(dir, findings, &values);
  CheckSizes(dir, values, findings);
  ChecksumLines sums;
  CheckChecksumFile(dir, findings, &sums);
  CheckListedFiles(dir, sums, findings);
  CheckRequiredFiles(dir, findings);
  CheckFlash(dir, flash, findings);
}

}  // namespace zmxsim
