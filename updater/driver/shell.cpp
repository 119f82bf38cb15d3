/*
 * Runs command lines through std::system, turns the wait status into exit codes, and mounts or
 * unmounts the system partition with such commands. RunShell is the one place that decodes the
 * status. The public runners map its -1 to 255 or to a logged -1. UPDTMountRoot creates the mount
 * point, checks UPDTIsMountedFrom, then mounts.
 */
#include "shell.h"

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "corelib/log.h"
#include "corelib/strutil.h"
#include "corelib/volume.h"
#include "updater.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

// Also the highest value WEXITSTATUS gives, so a command that really exits 255 looks the same.
constexpr int kShellFailed = 255;

// An empty line is what KLIBCShellCommand answers for a template whose arguments do not match.
bool IsRunnable(const char *szCmd) { return szCmd != nullptr && szCmd[0] != '\0'; }

// Exit code of the command, or -1 when the shell could not run or the command died of a signal.
int RunShell(const char *szCmd) {
  if (!IsRunnable(szCmd)) return -1;
  int status = std::system(szCmd);
  // std::system gives -1 when no shell could start; a child killed by a signal has no exit status.
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

bool UPDTIsMountedFrom(const char *szDir, const char *szDevice) {
  FS_INFO *info = nullptr;
  // The device is compared only after a lookup that succeeded and produced info.
  bool mounted = FSInfoGet(szDir, &info) == 1 && info != nullptr && std::strcmp(info->szDevice, szDevice) == 0;
  FSInfoFree(info);
  return mounted;
}

int UPDTShellExitCode(const char *szCmd) {
  if (szCmd == nullptr) return kShellFailed;
  int code = RunShell(szCmd);
  return code < 0 ? kShellFailed : code;
}

// The wait status is not decoded, so a nonzero exit still counts as started.
bool UPDTShellStarted(const char *szCmd) { return IsRunnable(szCmd) && std::system(szCmd) != -1; }

int UPDTExecute(const char *szCmd) {
  int ret = szCmd == nullptr ? -1 : RunShell(szCmd);
  if (ret != 0) {
    ZLOG(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, szCmd ? szCmd : "(null)",
         ret);
    return -1;
  }
  return 0;
}

int UPDTMountRoot(const char *szDevice) {
  if (szDevice == nullptr) return kShellFailed;
  // With -p, mkdir also succeeds when the mount point already exists.
  std::string mkdirCmd = KLIBCShellCommand("/bin/mkdir -p %s > /dev/null 2>&1", {SZD_TMP_ROOT});
  int rc = UPDTShellExitCode(mkdirCmd.c_str());
  if (rc != 0) {
    ZLOG(LOG_ERR, "fail to make directory :%s", SZD_TMP_ROOT);
    return rc;
  }

  // Returning 0 here keeps a repeated call from stacking a second mount on the same point.
  if (UPDTIsMountedFrom(SZD_TMP_ROOT, szDevice)) {
    ZLOG(LOG_ERR, "already mounted. dev=%s, path=%s", szDevice, SZD_TMP_ROOT);
    return 0;
  }

  std::string mountCmd = KLIBCShellCommand("/bin/mount %s %s", {szDevice, SZD_TMP_ROOT});
  rc = UPDTShellExitCode(mountCmd.c_str());
  if (rc != 0) ZLOG(LOG_ERR, "mount root partition failed. devPath=%s, path=%s", szDevice, SZD_TMP_ROOT);
  return rc;
}

int UPDTUmount(const char *szPath) {
  if (szPath == nullptr) return kShellFailed;
  std::string cmd = KLIBCShellCommand(gIsNetworkInstall ? "/bin/umount -f %s" : "/bin/umount -R %s", {szPath});
  return UPDTShellExitCode(cmd.c_str());
}
