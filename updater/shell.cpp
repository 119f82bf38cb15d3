/*
 * Runs shell commands for the updater and mounts and unmounts partitions with them. RunShell turns
 * the wait status of std::system into an exit code. UPDTShellExitCode folds every failure into
 * 255, and UPDTExecute folds every non-zero result into -1. UPDTMountRoot reads /proc/mounts
 * first, so a partition already at SZD_TMP_ROOT is not mounted again.
 */
#include "shell.h"

#include <mntent.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "corelib/log.h"
#include "corelib/strutil.h"
#include "updater.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

constexpr int kShellFailed = 255;

// Exit code of the command, or -1 when the shell could not run or the command died of a signal.
int RunShell(const char *szCmd) {
  // std::system gives -1 when no shell could be started. A command killed by a signal has no exit
  // code.
  int status = std::system(szCmd);
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The device /proc/mounts shows at szDir; the first entry for the directory wins.
bool MountedDeviceAt(const char *szDir, std::string *device) {
  FILE *mounts = setmntent("/proc/mounts", "re");
  if (mounts == nullptr) return false;
  struct mntent entry {};
  char buf[4096];
  bool found = false;
  // getmntent_r places the entry's strings in buf.
  while (!found && getmntent_r(mounts, &entry, buf, sizeof buf) != nullptr) {
    if (std::strcmp(entry.mnt_dir, szDir) == 0) {
      *device = entry.mnt_fsname;
      found = true;
    }
  }
  endmntent(mounts);
  return found;
}

}  // namespace

int UPDTShellExitCode(const char *szCmd) {
  if (szCmd == nullptr) return kShellFailed;
  int code = RunShell(szCmd);
  // A command that itself exits with 255 cannot be told apart from a failure to run it.
  return code < 0 ? kShellFailed : code;
}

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
  std::string mkdirCmd = KLIBCShellCommand("/bin/mkdir -p %s > /dev/null 2>&1", {SZD_TMP_ROOT});
  int rc = UPDTShellExitCode(mkdirCmd.c_str());
  if (rc != 0) {
    ZLOG(LOG_ERR, "fail to make directory :%s", SZD_TMP_ROOT);
    return rc;
  }

  std::string mounted;
  // A different device already mounted there does not stop the mount: the new mount goes over it.
  if (MountedDeviceAt(SZD_TMP_ROOT, &mounted) && mounted == szDevice) {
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
  // The installation environment forces the unmount. Elsewhere -R also unmounts everything mounted
  // below szPath.
  std::string cmd = KLIBCShellCommand(gIsNetworkInstall ? "/bin/umount -f %s" : "/bin/umount -R %s", {szPath});
  return UPDTShellExitCode(cmd.c_str());
}
