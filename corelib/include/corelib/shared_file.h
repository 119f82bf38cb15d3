// Files that root creates, rewrites or reads under a fixed name in a place other users can write to
// ("/tmp", the volumes). Every such file goes through these operations and nothing else:
//
// - no symbolic link is followed (O_NOFOLLOW, lstat);
// - no open blocks: a FIFO planted at the name is opened non-blocking, seen by fstat and refused;
// - a missing name is created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW); when another writer creates it
//   first, that file is looked at like any existing one, so writers starting together share one file;
// - an existing file is reused only when it is trusted (KLIBCSharedFileIsOwn): a regular file with one
//   link, owned by the effective user and writable by neither group nor others. Anything else (a link,
//   a FIFO, a foreign file) is replaced as a name, never written through: a temporary file beside the
//   name (mkostemp) renamed over it;
// - a directory at the name cannot be replaced and is refused.
//
// Failures record ERR_OPEN_FAILED (the name cannot be opened or created, or holds what is refused),
// ERR_WRITE_FAILED (writing, flushing or syncing failed) or ERR_RENAME_FAILED (the rename failed).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// 1 when path itself (no link followed) is a trusted file: regular, one link, owned by the effective user,
// no group or other write permission. Else 0. Never records an error. A marker whose presence is a fact
// counts only when this holds: another user can create any name in "/tmp".
int KLIBCSharedFileIsOwn(const char *path);

// 1 when the directory holding path is a shared place: writable by group or others, or sticky (links in
// path's directory part followed). Else 0, also when it cannot be examined. Never records an error.
int KLIBCSharedFileInSharedDir(const char *path);

// KLIBCSharedFileOpenRead flag: a symbolic link at path is followed (settings files an administrator
// may have linked); the file reached must still be a regular file.
inline constexpr int KLIBC_SHARED_FOLLOW_LINK = 0x1;

// Opens path for reading without blocking: returns a descriptor (blocking mode restored, close-on-exec)
// of a regular file, else -1 with ERR_OPEN_FAILED and errno ENOENT (missing), ELOOP (a link, unless
// KLIBC_SHARED_FOLLOW_LINK), EISDIR (a directory) or EPERM (a FIFO, device or socket).
[[nodiscard]] int KLIBCSharedFileOpenRead(const char *path, int flags);

// Opens path for reading and writing in place (descriptor, close-on-exec). A trusted file is reused as it
// is (not truncated); a missing name is created exclusively with the given mode (or, when another
// writer was first, that writer's file is taken as found); anything else but a directory (a link, a
// FIFO, a file of another owner, a group- or other-writable or hard-linked file) is replaced by a new
// empty file of the given mode, created as a temporary file and renamed over path. Returns -1
// (ERR_OPEN_FAILED, ERR_RENAME_FAILED) on failure, leaving path as it was.
[[nodiscard]] int KLIBCSharedFileOpenWrite(const char *path, mode_t mode);

// Makes path a trusted empty file unless it is one already (its content is then kept). Returns 0, or -1
// as KLIBCSharedFileOpenWrite.
[[nodiscard]] int KLIBCSharedFileTouch(const char *path, mode_t mode);

// Replaces path by a new file holding exactly size bytes of data, with the given mode: temporary file
// beside path, written, fsynced, renamed over path, directory synced. Returns 0, or -1 (ERR_OPEN_FAILED,
// ERR_WRITE_FAILED, ERR_RENAME_FAILED) with path left as it was and no temporary file remaining.
[[nodiscard]] int KLIBCSharedFileReplace(const char *path, const void *data, std::size_t size, mode_t mode);

// Removes dirFd/name (not a folder; AT_FDCWD: name is a path), tried again where the device refuses: a
// temporary file a failed step gives up must not stay because one request failed. Returns 0 (also when
// it is gone already), or the errno value of the last try.
[[nodiscard]] int KLIBCSharedFileRemove(int dirFd, const char *name);

// A private scratch file in directory dir: no name at all (O_TMPFILE) where the file system allows it,
// else a mkostemp name unlinked at once. Nobody else can open it; it vanishes when closed. Returns a
// read-write descriptor (close-on-exec), or -1 (ERR_OPEN_FAILED).
[[nodiscard]] int KLIBCSharedFileScratch(const char *dir);

// A file written in full and then put in place of path, for writers that stream their content. Open
// creates the temporary file beside path, hidden as ".NAME.XXXXXX" (NAME: path's last component); Commit flushes, syncs, sets mode (and owner, when given) and
// renames it over path. Destroying an uncommitted one removes the temporary file, so path is either the
// old file or the whole new one.
class ReplacingFile {
 public:
  ReplacingFile() = default;
  ReplacingFile(const ReplacingFile &) = delete;
  ReplacingFile &operator=(const ReplacingFile &) = delete;
  ~ReplacingFile();

  // false with ERR_OPEN_FAILED when the temporary file cannot be made (path too long or ending in '/',
  // directory missing or not writable), ERR_OUT_OF_MEMORY.
  [[nodiscard]] bool Open(const char *path);
  int fd() const { return fd_; }
  // A stdio stream over fd(), owned by this object; null with ERR_OPEN_FAILED when it cannot be made.
  std::FILE *Stream();
  // Writes all of data (through the stream when one was asked for). false with ERR_WRITE_FAILED.
  [[nodiscard]] bool Write(const void *data, std::size_t size);
  // uid/gid of -1 keep the effective user's. false with ERR_WRITE_FAILED or ERR_RENAME_FAILED (the
  // temporary file removed, path untouched).
  [[nodiscard]] bool Commit(mode_t mode, uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1));
  // After Commit, without Stream(): hands the descriptor of the file now at path to the caller. Else -1.
  [[nodiscard]] int Release();

 private:
  void Discard();

  char *path_ = nullptr;
  char *tempPath_ = nullptr;
  int fd_ = -1;
  std::FILE *stream_ = nullptr;
};
