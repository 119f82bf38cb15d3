// mkdir -p with an exact mode and an owner for what it creates.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "corelib/error.h"
#include "corelib/log.h"
#include "corelib/raii.h"
#include "corelib/volume.h"

static constexpr const char kLogUnit[] = "fs_mkdir_p";

namespace {

bool IsDirectory(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const char *path) {
  struct stat st {};
  return lstat(path, &st) == 0;
}

}  // namespace

// Creates each missing component of path in turn and returns 0, or -1 with errno set. failPos, if
// given, points into path at the end of the component being handled, and at the end of path on
// success. Mode -1 keeps 0777 under the umask; any other mode is applied exactly, with the umask
// cleared until return. replace unlinks a non-directory in the way. A uid or gid of -1 means the
// effective id, and ownership is set only on directories this call creates.
int ZARNFSMkdirP(const char *path, const char **failPos, int replace, int uid, int gid, int mode) {
  if (path == nullptr || path[0] == '\0') {
    ZLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", path == nullptr ? "NULL == szPath" : "'\\0' == szPath[0]", 0);
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  char *copy = strdup(path);
  if (copy == nullptr) {
    KLIBC_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
  ScopeExit freeCopy([copy] { std::free(copy); });

  mode_t createMode = 0777;
  bool exactMode = mode != -1;
  mode_t savedUmask = 0;
  if (exactMode) {
    createMode = static_cast<mode_t>(mode) & 07777;
    savedUmask = umask(0);
  }
  ScopeExit restoreUmask([&] {
    if (exactMode) umask(savedUmask);
  });
  bool setOwner = !(uid == -1 && gid == -1);
  uid_t owner = uid == -1 ? geteuid() : static_cast<uid_t>(uid);
  gid_t group = gid == -1 ? getegid() : static_cast<gid_t>(gid);

  std::size_t len = std::strlen(copy);
  std::size_t pos = 0;
  while (copy[pos] == '/') ++pos;  // the root itself always exists
  while (pos < len) {
    std::size_t end = pos;
    while (end < len && copy[end] != '/') ++end;
    // For "/a/b/", the component b ends at index 4 and only slashes follow it, so it is the last.
    bool last = std::strspn(copy + end, "/") == len - end;  // a trailing slash ends the walk
    char saved = copy[end];
    copy[end] = '\0';
    if (failPos != nullptr) *failPos = path + end;

    int code = 0;
    if (!IsDirectory(copy)) {
      bool created = false;
      if (Exists(copy)) {
        if (!replace) {
          // EEXIST when the final component is a non-directory, ENOTDIR when an intermediate one
          // is.
          errno = last ? EEXIST : ENOTDIR;
          code = last ? ERR_ALREADY_EXISTS : ERR_NOT_DIRECTORY;
        } else if (unlink(copy) != 0 || mkdir(copy, createMode) != 0) {
          code = ERR_MKDIR_FAILED;
        } else {
          created = true;
        }
      } else if (mkdir(copy, createMode) == 0) {
        created = true;
      } else if (!(errno == EEXIST && IsDirectory(copy))) {
        // A mkdir that loses a race to another creator of the same directory is not an error.
        code = ERR_MKDIR_FAILED;
      }
      if (code != 0) {
        // Keeps the errno from mkdir or unlink for the caller across recording the error code.
        int savedErrno = errno;
        KLIBC_ERR(code);
        errno = savedErrno;
        return -1;
      }
      if (created && setOwner && chown(copy, owner, group) != 0) {
        // Ownership is best effort: the directory itself is what callers need.
      }
    }
    copy[end] = saved;
    if (last) break;
    pos = end;
    while (copy[pos] == '/') ++pos;
  }
  if (failPos != nullptr) *failPos = path + len;
  return 0;
}
