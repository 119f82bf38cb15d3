// Files under fixed names in directories other users can write to: trusted reuse, replacement by rename,
// non-blocking reads and private scratch files.
#include "corelib/shared_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "corelib/error.h"
#include "corelib/proc.h"
#include "corelib/raii.h"
#include "corelib/strutil.h"

namespace {

constexpr char kTempSuffix[] = ".XXXXXX";
// Rounds of "look, then create" before a name that keeps changing under us is given up.
constexpr int kCreateAttempts = 8;
// Tries of a removal before the file is left for the next run.
constexpr int kRemoveTries = 5;

bool IsTrusted(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool SetBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

std::string ParentOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

// Makes a completed rename durable; the rename already succeeded, so a failure here is not reported.
void SyncParentDirectory(const char *path) {
  UniqueFd fd(open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) fsync(fd.get());
}

// The descriptor of path when it is a trusted file, else -1 with errno telling why: EISDIR for a
// directory (which cannot be replaced), ENOENT when missing, EPERM for anything else not to be reused.
int OpenTrusted(const char *path, int accessMode) {
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  // Only a regular file is opened at all: opening a device can have effects of its own.
  if (!IsTrusted(st)) {
    errno = EPERM;
    return -1;
  }
  // The name may have changed since lstat: the open itself refuses links and FIFOs, fstat decides.
  UniqueFd fd(open(path, accessMode | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return -1;
  if (fstat(fd.get(), &st) != 0 || !IsTrusted(st) || !SetBlocking(fd.get())) {
    errno = EPERM;
    return -1;
  }
  return fd.release();
}

// A new file at a missing name, or -1 (EEXIST when something is there by now). Writers that find the
// name missing at the same moment must end up in one file: a file renamed over the name would take
// it from whoever created it a moment before, with what they wrote.
int CreateExclusively(const char *path, mode_t mode) {
  UniqueFd fd(open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode & 07777));
  if (!fd) return -1;
  // The exact mode, whatever the umask. Other writers may have the file open already, so it stays
  // even when this fails: the umask only ever takes permissions away.
  fchmod(fd.get(), mode & 07777);
  if (!SetBlocking(fd.get())) return -1;
  SyncParentDirectory(path);
  return fd.release();
}

}  // namespace

int KLIBCSharedFileIsOwn(const char *path) {
  struct stat st;
  return path != nullptr && lstat(path, &st) == 0 && IsTrusted(st) ? 1 : 0;
}

int KLIBCSharedFileInSharedDir(const char *path) {
  struct stat st;
  if (path == nullptr || stat(ParentOf(path).c_str(), &st) != 0) return 0;
  return (st.st_mode & (S_IWGRP | S_IWOTH | S_ISVTX)) != 0 ? 1 : 0;
}

int KLIBCSharedFileOpenRead(const char *path, int flags) {
  if (path == nullptr) {
    errno = ENOENT;
    KLIBC_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  const int follow = (flags & KLIBC_SHARED_FOLLOW_LINK) != 0 ? 0 : O_NOFOLLOW;
  UniqueFd fd(open(path, O_RDONLY | follow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (fd && fstat(fd.get(), &st) != 0) {
    fd.reset();
  } else if (fd && !S_ISREG(st.st_mode)) {
    fd.reset();
    errno = S_ISDIR(st.st_mode) ? EISDIR : EPERM;
  }
  if (!fd || !SetBlocking(fd.get())) {
    KLIBC_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  return fd.release();
}

int KLIBCSharedFileOpenWrite(const char *path, mode_t mode) {
  if (path == nullptr) {
    KLIBC_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    int fd = OpenTrusted(path, O_RDWR);
    if (fd >= 0) return fd;
    if (errno == EISDIR) break;
    if (errno != ENOENT) {
      // Something not to be reused is at the name: replaced as a name, never written through.
      ReplacingFile fresh;
      if (!fresh.Open(path) || !fresh.Commit(mode)) return -1;
      return fresh.Release();
    }
    fd = CreateExclusively(path, mode);
    if (fd >= 0) return fd;
    // EEXIST: another writer created the name first; its file is looked at like any other.
    if (errno != EEXIST) break;
  }
  KLIBC_ERR(ERR_OPEN_FAILED);
  return -1;
}

int KLIBCSharedFileTouch(const char *path, mode_t mode) {
  if (KLIBCSharedFileIsOwn(path)) return 0;
  UniqueFd fd(KLIBCSharedFileOpenWrite(path, mode));
  return fd ? 0 : -1;
}

int KLIBCSharedFileReplace(const char *path, const void *data, std::size_t size, mode_t mode) {
  if (path == nullptr || (data == nullptr && size != 0)) {
    KLIBC_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  ReplacingFile fresh;
  if (!fresh.Open(path) || !fresh.Write(data, size) || !fresh.Commit(mode)) return -1;
  return 0;
}

int KLIBCSharedFileScratch(const char *dir) {
  if (dir == nullptr) {
    KLIBC_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = std::string(dir) + "/.scratch" + kTempSuffix;
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    KLIBC_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  unlink(name.c_str());
  return fd;
}

int KLIBCSharedFileRemove(int dirFd, const char *name) {
  int err = 0;
  for (int i = 0; i < kRemoveTries; ++i) {
    if (unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) return 0;
    err = errno;
  }
  return err;
}

ReplacingFile::~ReplacingFile() { Discard(); }

void ReplacingFile::Discard() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    fd_ = -1;
  } else if (fd_ >= 0) {
    close(fd_);
  }
  stream_ = nullptr;
  fd_ = -1;
  if (tempPath_ != nullptr) (void)KLIBCSharedFileRemove(AT_FDCWD, tempPath_);
  std::free(tempPath_);
  std::free(path_);
  tempPath_ = path_ = nullptr;
}

bool ReplacingFile::Open(const char *path) {
  Discard();
  std::size_t length = path != nullptr ? std::strlen(path) : 0;
  // The temporary file is hidden beside path, ".NAME.XXXXXX": a cut-off write leaves nothing a user of
  // the folder sees, and its name is one that only this writer makes.
  std::string_view whole(path != nullptr ? path : "", length);
  std::size_t slash = whole.rfind('/');
  std::size_t nameAt = slash == std::string_view::npos ? 0 : slash + 1;
  std::string temp = std::string(whole.substr(0, nameAt)) + "." + std::string(whole.substr(nameAt)) + kTempSuffix;
  if (nameAt == length || temp.size() >= PATH_MAX) {
    KLIBC_ERR(ERR_OPEN_FAILED);
    return false;
  }
  path_ = strdup(path);
  tempPath_ = strdup(temp.c_str());
  if (path_ == nullptr || tempPath_ == nullptr) {
    std::free(tempPath_);
    tempPath_ = nullptr;
    Discard();
    KLIBC_ERR(ERR_OUT_OF_MEMORY);
    return false;
  }
  fd_ = mkostemp(tempPath_, O_CLOEXEC);
  if (fd_ < 0) {
    std::free(tempPath_);
    tempPath_ = nullptr;
    Discard();
    KLIBC_ERR(ERR_OPEN_FAILED);
    return false;
  }
  return true;
}

std::FILE *ReplacingFile::Stream() {
  if (stream_ == nullptr && fd_ >= 0) {
    stream_ = fdopen(fd_, "w");
    if (stream_ == nullptr) KLIBC_ERR(ERR_OPEN_FAILED);
  }
  return stream_;
}

bool ReplacingFile::Write(const void *data, std::size_t size) {
  bool written = fd_ >= 0 && (stream_ != nullptr ? std::fwrite(data, 1, size, stream_) == size
                                                 : KLIBIWriteAll(fd_, data, size) >= 0);
  if (!written) KLIBC_ERR(ERR_WRITE_FAILED);
  return written;
}

bool ReplacingFile::Commit(mode_t mode, uid_t uid, gid_t gid) {
  if (fd_ < 0 || tempPath_ == nullptr) {
    KLIBC_ERR(ERR_WRITE_FAILED);
    return false;
  }
  bool ownerKept = uid == static_cast<uid_t>(-1) && gid == static_cast<gid_t>(-1);
  if ((stream_ != nullptr && std::fflush(stream_) != 0) || fsync(fd_) != 0 ||
      (!ownerKept && fchown(fd_, uid, gid) != 0) || fchmod(fd_, mode & 07777) != 0) {
    KLIBC_ERR(ERR_WRITE_FAILED);
    Discard();
    return false;
  }
  if (rename(tempPath_, path_) != 0) {
    KLIBC_ERR(ERR_RENAME_FAILED);
    Discard();
    return false;
  }
  SyncParentDirectory(path_);
  std::free(tempPath_);
  tempPath_ = nullptr;
  return true;
}

int ReplacingFile::Release() {
  if (tempPath_ != nullptr || stream_ != nullptr) return -1;
  return std::exchange(fd_, -1);
}
