// Taking on the identity of a program file's owner before running it.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "corelib/log.h"
#include "corelib/proc.h"

namespace {

constexpr int kAuthError = LOG_AUTH | LOG_ERR;
// Used when sysconf gives no limit and returns -1 or 0.
constexpr long kDefaultAccountBufferSize = 16384;
// Programs of this group keep the caller's real ids and change only the effective ones.
constexpr gid_t kEffectiveOnlyGroup = 1;

// The group ids change before the user ids, because once the user id is no longer privileged,
// changing the group id is normally refused.
bool SwitchIds(const struct passwd &account, gid_t fileGroup) {
  if (fileGroup == kEffectiveOnlyGroup) {
    if (getegid() != account.pw_gid && setegid(account.pw_gid) != 0) {
      ZLOG_PLAIN(kAuthError, "ERROR: setegid(%d) [%s]", static_cast<int>(account.pw_gid), strerror(errno));
      return false;
    }
    if (geteuid() != account.pw_uid && seteuid(account.pw_uid) != 0) {
      ZLOG_PLAIN(kAuthError, "ERROR: seteuid(%d) [%s]", static_cast<int>(account.pw_uid), strerror(errno));
      return false;
    }
    return true;
  }
  // Sets the real, effective and saved ids together, so the process cannot switch back to its
  // earlier ids afterwards.
  if (setresgid(account.pw_gid, account.pw_gid, account.pw_gid) != 0) {
    ZLOG_PLAIN(kAuthError, "ERROR: setresgid(%d) [%s]", static_cast<int>(account.pw_gid), strerror(errno));
    return false;
  }
  if (setresuid(account.pw_uid, account.pw_uid, account.pw_uid) != 0) {
    ZLOG_PLAIN(kAuthError, "ERROR: setresuid(%d) [%s]", static_cast<int>(account.pw_uid), strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

bool ResetCredentialsByExecutable(const char *path, bool followLinks) {
  if (path == nullptr) {
    ZLOG_PLAIN(kAuthError, "ERROR: path shall NOT be NULL");
    return false;
  }
  struct stat st {};
  // When followLinks is false, a symbolic link's own owner is used rather than its target's.
  if ((followLinks ? stat(path, &st) : lstat(path, &st)) != 0) {
    ZLOG_PLAIN(kAuthError, "ERROR: stat(%s) [%s]", path, strerror(errno));
    return false;
  }

  long cb = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (cb <= 0) cb = kDefaultAccountBufferSize;
  char *buffer = static_cast<char *>(std::malloc(static_cast<size_t>(cb)));
  if (buffer == nullptr) {
    ZLOG_PLAIN(kAuthError, "ERROR: malloc(%ld) [%s]", cb, strerror(errno));
    return false;
  }
  // Frees the buffer on every return; account's strings point into it, so it has to outlive
  // initgroups.
  struct BufferFree {
    char *p;
    ~BufferFree() { std::free(p); }
  } bufferOwner{buffer};

  struct passwd account {};
  struct passwd *found = nullptr;
  // getpwuid_r returns 0 with found left null when the uid has no entry, so found and not rc
  // decides failure.
  int rc = getpwuid_r(st.st_uid, &account, buffer, static_cast<size_t>(cb), &found);
  if (found == nullptr) {
    ZLOG_PLAIN(kAuthError, "ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
               rc != 0 ? strerror(rc) : "UID not found");
    return false;
  }
  // Supplementary groups are set from the owner's name while the process still has the privilege
  // to do so, before SwitchIds gives it up.
  if (initgroups(account.pw_name, account.pw_gid) != 0) {
    ZLOG_PLAIN(kAuthError, "ERROR: initgroups(%s, %d) [%s]", account.pw_name, static_cast<int>(account.pw_gid),
               strerror(errno));
    return false;
  }
  // The group of the file, not the owner's primary group, decides whether only the effective ids
  // change.
  return SwitchIds(account, st.st_gid);
}
