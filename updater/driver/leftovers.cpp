#include "leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "corelib/cksum.h"
#include "corelib/log.h"
#include "corelib/proc.h"
#include "corelib/raii.h"
#include "corelib/shared_file.h"
#include "reboot_internal.h"
#include "staging.h"
#include "staging_internal.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

constexpr std::size_t kTempChars = 6;  // mkostemp's XXXXXX
constexpr char kAsideSuffix[] = ".aside";
constexpr int kRemoveTries = 5;

bool IsTempChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string Folder(const std::string &path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

void SyncFolder(const std::string &dir) {
  // The folders are the updater's own places (a volume, /sbin, which may be a link to /usr/sbin).
  UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d || fsync(d.get()) != 0) ZLOG(LOG_ERR, "failed to sync %s [%m]", dir.c_str());
}

// The temporary-name stem of a file written beside name, by the updater's own writers and by files
// replaced through a temporary file (such as the checksum file) alike.
std::string HiddenStem(const char *name) { return std::string(".") + name + "."; }

// The staged archive, in either form, and its checksum file go back together: a cut-off run that set
// aside an earlier archive and never put its own in place leaves the volume with no archive, and the
// earlier one with its own line is what the machine held. When the cut-off run did put an archive in
// place, the copies it set aside are only leftovers.
void SettleStagedArchive() {
  const std::string tar = UPDTVolumeTarget(SZ_STAGED_ARCHIVE_TAR), gz = UPDTVolumeTarget(SZ_STAGED_ARCHIVE_GZ),
                    cksum = UPDTVolumeTarget(SZ_CKSUM_FILE_NAME);
  bool putBack = false;
  if (!Exists(tar) && !Exists(gz)) {
    putBack = UPDTSettleAside(UPDTAsideName(tar), tar);
    putBack = UPDTSettleAside(UPDTAsideName(gz), gz) || putBack;
  } else {
    UPDTRemoveOwn(UPDTAsideName(tar));
    UPDTRemoveOwn(UPDTAsideName(gz));
  }
  std::string cksumAside = UPDTAsideName(cksum);
  if (!putBack) {
    UPDTRemoveOwn(cksumAside);
  } else if (UPDTIsOwnFileOrFolder(cksumAside)) {
    if (rename(cksumAside.c_str(), cksum.c_str()) != 0)
      ZLOG(LOG_ERR, "failed to put back %s from %s [%m]", cksum.c_str(), cksumAside.c_str());
    else
      ZLOG(LOG_ERR, "put back %s left aside by an earlier update", cksum.c_str());
  }
}

// The length the patch's checksum file gives for name, or -1 when it has no line for it.
long long ListedLength(const char *name) {
  std::ifstream sums(std::string(gszPatchDir) + "/" + SZ_CKSUM_FILE_NAME);
  std::string crc, length, listed, rest;
  while (sums >> crc >> length >> listed && std::getline(sums, rest)) {
    if (listed == name) return std::strtoll(length.c_str(), nullptr, 10);
  }
  return -1;
}

// The move branch moves the patch's archive to a hidden temporary name on the volume before it gets
// its staged name: a run cut there left the patch without it. It goes back into the patch directory
// when it is whole and of the size the patch lists for it (another patch's would not be).
void ReclaimMovedArchive(const std::string &volume) {
  std::string source = std::string(gszPatchDir) + "/" + SZ_SYSTEM_ARCHIVE;
  if (Exists(source)) return;
  long long listed = ListedLength(SZ_SYSTEM_ARCHIVE);
  if (listed < 0) return;
  UniqueDir d(opendir(volume.c_str()));
  if (!d) return;
  std::string stem = HiddenStem(SZ_STAGED_ARCHIVE_GZ);
  while (const dirent *e = readdir(d.get())) {
    std::string temp = volume + "/" + e->d_name;
    struct stat st;
    if (!UPDTIsTempName(e->d_name, stem) || !UPDTIsOwnFileOrFolder(temp) || lstat(temp.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size != listed)
      continue;
    // mv copies where the patch directory is on another file system.
    if (KLIBCExec("/bin/mv", "-f", "--", temp.c_str(), source.c_str()) == 0) {
      ZLOG(LOG_ERR, "moved %s back to %s, left by an update that was cut off", temp.c_str(), source.c_str());
      SyncFolder(gszPatchDir);
      return;
    }
  }
}

}  // namespace

std::string UPDTAsideName(const std::string &path) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return dir + "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + kAsideSuffix;
}

bool UPDTIsTempName(std::string_view name, std::string_view stem) {
  if (name.size() != stem.size() + kTempChars || name.substr(0, stem.size()) != stem) return false;
  for (char c : name.substr(stem.size()))
    if (!IsTempChar(c)) return false;
  return true;
}

bool UPDTIsOwnFileOrFolder(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && st.st_uid == geteuid();
}

bool UPDTRemoveTree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return KLIBCSharedFileRemove(AT_FDCWD, path.c_str()) == 0;
  // rm goes on past a file it cannot remove; a second run finds what the first left.
  for (int i = 0; i < kRemoveTries; ++i) {
    if (KLIBCExec("/bin/rm", "-rf", "--", path.c_str()) == 0) return true;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
  }
  return false;
}

bool UPDTRemoveOwn(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!UPDTIsOwnFileOrFolder(path)) return true;
  bool removed = UPDTRemoveTree(path);
  if (!removed) ZLOG(LOG_ERR, "fail to remove %s", path.c_str());
  return removed;
}

void UPDTRemoveTempLeftovers(const std::string &dir, std::initializer_list<std::string_view> stems) {
  UniqueDir d(opendir(dir.c_str()));
  if (!d) return;
  std::vector<std::string> found;
  while (const dirent *e = readdir(d.get())) {
    for (std::string_view stem : stems)
      if (UPDTIsTempName(e->d_name, stem)) found.push_back(dir + "/" + e->d_name);
  }
  d.reset();
  for (const std::string &path : found) {
    if (!UPDTIsOwnFileOrFolder(path)) continue;
    if (UPDTRemoveOwn(path)) ZLOG(LOG_ERR, "removed %s, left by an update that was cut off", path.c_str());
  }
}

bool UPDTSettleAside(const std::string &aside, const std::string &path) {
  if (!UPDTIsOwnFileOrFolder(aside)) return false;
  if (Exists(path)) {
    UPDTRemoveOwn(aside);
    return false;
  }
  if (rename(aside.c_str(), path.c_str()) != 0) {
    ZLOG(LOG_ERR, "failed to put back %s from %s [%m]", path.c_str(), aside.c_str());
    return false;
  }
  ZLOG(LOG_ERR, "put back %s left aside by an earlier update", path.c_str());
  SyncFolder(Folder(path));
  return true;
}

void UPDTCleanUpLeftovers() {
  const std::string volume = gszVolumePath;
  ReclaimMovedArchive(volume);
  UPDTRemoveTempLeftovers(volume, {HiddenStem(SZ_STAGED_ARCHIVE_TAR), HiddenStem(SZ_STAGED_ARCHIVE_GZ),
                                   HiddenStem(SZ_CKSUM_FILE_NAME),
                                   HiddenStem(UPDTAsideName(SZ_CKSUM_FILE_NAME).c_str())});
  SettleStagedArchive();
  for (const char *name : {SZ_STAGED_PACKAGES, SZ_STAGED_INDEXDB, SZ_STAGED_HDPACK, SZ_FW_TOOL}) {
    std::string path = UPDTVolumeTarget(name);
    UPDTSettleAside(UPDTAsideName(path), path);
  }
  UPDTRemoveTempLeftovers("/sbin", {HiddenStem("reboot"), HiddenStem("halt"), HiddenStem("poweroff")});
  UPDTSettleAside(UPDTAsideName(SZF_REBOOT), SZF_REBOOT);
}
