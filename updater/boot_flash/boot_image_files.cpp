/*
 * Helpers that copy boot image files through directory descriptors, so names resolve under an
 * opened, checked directory, and links are refused wherever O_NOFOLLOW is passed. UPDTOpenRootDir
 * and UPDTOpenRegularFile check what they open. UPDTCopyToTemp writes a synced hidden copy, which
 * UPDTCopyReplacing renames over the target. UPDTCopyInPlace instead overwrites an existing target
 * after checking it. UPDTRemoveTempLeftovers recognises the hidden names that UPDTCopyToTemp
 * creates and removes those left behind. UPDTMarkCopiesKept and UPDTCopiesKept write and test for
 * the SZ_KEPT_MARKER file.
 */
#include "boot_image_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "corelib/log.h"
#include "corelib/proc.h"
#include "corelib/shared_file.h"
#include "corelib/strutil.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

// The write bits for group and others, which the root directory and every copy lose.
constexpr mode_t kGroupOtherWrite = S_IWGRP | S_IWOTH;
// Random names tried before giving up with EEXIST; only an existing file of exactly that name
// causes another try.
constexpr int kTempTries = 16;
constexpr size_t kTempTagDigits = 8;

// Copies from the start of in to out. 0, or an errno value.
int CopyData(int in, int out) {
  // Rewinds first, so a descriptor already read once, as after a failed attempt, is copied from
  // its start.
  if (lseek(in, 0, SEEK_SET) < 0) return errno;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = KLIBIReadAll(in, buf, sizeof buf);
    // errno may be 0 on such a failure; EIO is returned then, so a failure never comes back as 0.
    if (n < 0) return errno ? errno : EIO;
    if (n == 0) return 0;
    if (KLIBIWriteAll(out, buf, static_cast<size_t>(n)) != n) return errno ? errno : EIO;
    // A read shorter than the buffer ends the copy without one more read.
    if (static_cast<size_t>(n) < sizeof buf) return 0;
  }
}

// Whether szName is ".NAME.XXXXXXXX" (eight hex digits), as UPDTCopyToTemp names its files.
bool IsTempName(const char *szName, const char *szFor) {
  size_t cchFor = std::strlen(szFor);
  // For szFor "img" the name must start ".img."; the tag begins two characters past the name,
  // after both dots.
  if (szName[0] != '.' || std::strncmp(szName + 1, szFor, cchFor) != 0 || szName[1 + cchFor] != '.') return false;
  const char *tag = szName + 2 + cchFor;
  // Exactly eight lowercase hex digits, as %08x produces: ".img.0a1b2c3d" matches, while
  // ".img.0A1B2C3D" and ".img.abc" do not.
  if (std::strlen(tag) != kTempTagDigits) return false;
  for (const char *p = tag; *p; ++p)
    if (!std::isxdigit(static_cast<unsigned char>(*p)) || std::isupper(static_cast<unsigned char>(*p))) return false;
  return true;
}

mode_t CopyMode(int srcFd) {
  struct stat st {};
  // Falls back to 0644 when the source cannot be stat'ed.
  if (fstat(srcFd, &st) != 0) return 0644;
  // Permission bits only, so setuid, setgid and sticky are dropped; without group/other write,
  // 0775 becomes 0755.
  return (st.st_mode & 0777) & ~kGroupOtherWrite;
}

}  // namespace

UniqueFd UPDTOpenRootDir(const char *szDir, const char *szName, bool fCreate) {
  if (szDir == nullptr || szName == nullptr) {
    errno = EINVAL;
    return UniqueFd();
  }
  UniqueFd parent(open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return UniqueFd();
  if (fCreate) {
    if (mkdirat(parent.get(), szName, 0755) == 0) {
      // The saved copies that will go in it are worth only what its own entry is.
      if (fsync(parent.get()) != 0) return UniqueFd();
    } else if (errno != EEXIST) {
      return UniqueFd();
    }
  }
  // O_NOFOLLOW makes a symlink at szName fail instead of being followed.
  UniqueFd dir(openat(parent.get(), szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return UniqueFd();
  struct stat st {};
  if (fstat(dir.get(), &st) != 0) return UniqueFd();
  // The owner is checked on the opened descriptor, so the directory checked is the one returned.
  if (st.st_uid != 0) {
    errno = EPERM;
    return UniqueFd();
  }
  // A file system without permissions (vfat) refuses the change; its mode is then what the mount says.
  if (st.st_mode & kGroupOtherWrite) (void)fchmod(dir.get(), st.st_mode & 0777 & ~kGroupOtherWrite);
  return dir;
}

UniqueFd UPDTOpenRegularFile(int dirFd, const char *szName, bool fFollowLink) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file check below then
  // rejects.
  UniqueFd fd(openat(dirFd, szName, O_RDONLY | (fFollowLink ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return UniqueFd();
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode)) {
    // Directories get EISDIR; devices, FIFOs and sockets get EINVAL.
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return UniqueFd();
  }
  return fd;
}

int UPDTCopyToTemp(int srcFd, int dstDirFd, const char *szDstName, char *szTemp, size_t cbTemp) {
  UniqueFd out;
  // O_EXCL makes an existing name fail with EEXIST instead of being reused, and the loop then
  // draws another tag.
  for (int i = 0; i < kTempTries && !out; ++i) {
    unsigned int tag = 0;
    if (getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag)) return errno ? errno : EIO;
    // A false from the formatter is reported as ENAMETOOLONG.
    if (!KLIBCStrFormat(szTemp, cbTemp, ".%s.%08x", szDstName, tag)) return ENAMETOOLONG;
    out.reset(openat(dstDirFd, szTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, CopyMode(srcFd)));
    if (!out && errno != EEXIST) return errno;
  }
  if (!out) return EEXIST;
  int err = CopyData(srcFd, out.get());
  // Sync, then close, before success is reported, since close can report a deferred write error.
  if (err == 0 && fsync(out.get()) != 0) err = errno;
  if (err == 0 && out.close() != 0) err = errno;
  // The partly written file is removed on any failure, so a temporary name left behind means an
  // interrupted run.
  if (err != 0) (void)KLIBCSharedFileRemove(dstDirFd, szTemp);
  return err;
}

int UPDTCopyReplacing(int srcFd, int dstDirFd, const char *szDstName) {
  char temp[300];
  int err = UPDTCopyToTemp(srcFd, dstDirFd, szDstName, temp, sizeof temp);
  // renameat replaces the target atomically: the name holds the old file or the complete new one.
  if (err == 0 && renameat(dstDirFd, temp, dstDirFd, szDstName) != 0) {
    err = errno;
    (void)KLIBCSharedFileRemove(dstDirFd, temp);
  }
  // The directory sync makes the rename itself durable.
  if (err == 0 && fsync(dstDirFd) != 0) err = errno;
  return err;
}

int UPDTCopyInPlace(int srcFd, const char *szDstPath) {
  // An existing file is opened as it is, a missing one created exclusively; truncated only after the
  // check: a file that is not a plain file of ours is refused untouched.
  UniqueFd out(open(szDstPath, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Only a missing file is created; any other open error, such as one for a link, is returned.
  if (!out && errno == ENOENT)
    out.reset(open(szDstPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, CopyMode(srcFd)));
  if (!out) return errno;
  struct stat st {};
  if (fstat(out.get(), &st) != 0) return errno;
  // Refuses anything but a regular file owned by the effective user, with one link and no
  // group/other write; a second hard link gives nlink 2 and is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return EINVAL;
  if (ftruncate(out.get(), 0) != 0) return errno;
  int err = CopyData(srcFd, out.get());
  if (err == 0 && fsync(out.get()) != 0) err = errno;
  if (err == 0 && out.close() != 0) err = errno;
  return err;
}

void UPDTRemoveTempLeftovers(int dirFd, const char *szDirPath, const char *const *szNames, int n) {
  // A separate descriptor for the listing: fdopendir takes over the one it is given, and closing
  // the stream would otherwise close dirFd.
  UniqueFd listFd(openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueDir dir(listFd ? fdopendir(listFd.get()) : nullptr);
  if (!dir) return;
  (void)listFd.release();  // the stream owns it now
  std::vector<std::string> leftovers;
  while (const dirent *e = readdir(dir.get())) {
    for (int i = 0; i < n; ++i)
      if (IsTempName(e->d_name, szNames[i])) leftovers.push_back(e->d_name);
  }
  // Names are collected and the stream closed before any unlink, so removals do not disturb
  // readdir.
  dir.reset();
  for (const std::string &name : leftovers) {
    struct stat st {};
    // Checked again without following links; only root's regular files are removed.
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) continue;
    int rc = unlinkat(dirFd, name.c_str(), 0);
    // Logged whether or not the removal worked, with errno only on failure.
    ZLOG(LOG_ERR, "removing leftover %s/%s of an interrupted update, result[%d]", szDirPath, name.c_str(),
         rc == 0 ? 0 : errno);
  }
}

int UPDTMarkCopiesKept(int dirFd, const char *szWhy) {
  // O_EXCL makes an existing marker count as success and keeps its first reason.
  UniqueFd out(openat(dirFd, SZ_KEPT_MARKER, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return errno == EEXIST ? 0 : errno;
  std::string line = std::string(szWhy) + "\n";
  int err = 0;
  if (KLIBIWriteAll(out.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) err = errno ? errno : EIO;
  if (err == 0 && fsync(out.get()) != 0) err = errno;
  if (err == 0 && out.close() != 0) err = errno;
  // Syncing the directory makes the new entry itself durable.
  if (err == 0 && fsync(dirFd) != 0) err = errno;
  return err;
}

bool UPDTCopiesKept(const char *szDir, const char *szFolder) {
  std::string path = std::string(szDir) + "/" + szFolder + "/" + SZ_KEPT_MARKER;
  struct stat st {};
  // lstat succeeds for any kind of entry, a dangling link included; any failure, not only ENOENT,
  // reads as false.
  return lstat(path.c_str(), &st) == 0;
}
