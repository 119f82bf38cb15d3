// Puts a copy of the updater in place of /sbin/reboot, so that the next reboot becomes a power cycle,
// and puts the system's programs back.
//
// The system's reboot program is never lost: it is only ever renamed (between /sbin/reboot and
// /sbin/reboot.bak), so after a failure or a kill at any point one of the two is that program.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "corelib/log.h"
#include "corelib/strutil.h"
#include "flash_update.h"
#include "reboot_internal.h"
#include "shell.h"
#include "updater.h"

static constexpr const char kLogUnit[] = "updater_reboot";

namespace {

bool Exists(const char *szPath) { return access(szPath, F_OK) == 0; }

// Removes szPath; one that is gone already counts as removed (an earlier step stopped half-way).
bool RemoveFile(const char *szPath) { return unlink(szPath) == 0 || errno == ENOENT; }

int RunFileCommand(const char *szFormat, const char *szFrom, const char *szTo) {
  std::string cmd = KLIBCShellCommand(szFormat, {szFrom, szTo});
  return UPDTShellExitCode(cmd.c_str());
}

}  // namespace

int UPDTReplaceReboot() {
  // With a backup in place the reboot program was replaced before and the backup is the system's own:
  // renaming over it would put a copy of the updater in its place for good.
  if (Exists(SZF_REBOOT_BACKUP)) {
    ZLOG(LOG_ERR, "%s already holds the original reboot, keeping it.", SZF_REBOOT_BACKUP);
  } else if (rename(SZF_REBOOT, SZF_REBOOT_BACKUP) != 0) {
    ZLOG(LOG_ERR, "failed to backup reboot binary.");
    return -1;
  }
  if (Exists(SZF_INITRD)) {
    // halt and poweroff are links to reboot: make them copies of the system's program.
    if (!RemoveFile(SZF_POWEROFF)) {
      ZLOG(LOG_ERR, "failed to remove original poweroff.");
      return -1;
    }
    if (!RemoveFile(SZF_HALT)) {
      ZLOG(LOG_ERR, "failed to remove original halt.");
      return -1;
    }
    if (int rc = RunFileCommand("/bin/cp -af %s %s", SZF_REBOOT_BACKUP, SZF_POWEROFF); rc != 0) {
      ZLOG(LOG_ERR, "failed to create new poweroff.");
      return rc;
    }
    if (int rc = RunFileCommand("/bin/cp -af %s %s", SZF_REBOOT_BACKUP, SZF_HALT); rc != 0) {
      ZLOG(LOG_ERR, "failed to create new halt.");
      return rc;
    }
  }
  // The updater of the patch directory, the working directory of the update.
  if (int rc = RunFileCommand("/bin/cp -af %s %s", "updater", SZF_REBOOT); rc != 0) {
    ZLOG(LOG_ERR, "failed to create new reboot.");
    return rc;
  }
  return 0;
}

int UPDTRestoreReboot() {
  if (!Exists(SZF_REBOOT_BACKUP)) {
    ZLOG(LOG_ERR, "backup file does not exist.");
    return -1;
  }
  // halt and poweroff first, while the backup still marks the restore as unfinished: stopped anywhere
  // before the last rename, the restore can simply be run again.
  if (Exists(SZF_INITRD)) {
    if (!RemoveFile(SZF_POWEROFF)) {
      ZLOG(LOG_ERR, "failed to remove replaced poweroff.");
      return -1;
    }
    if (!RemoveFile(SZF_HALT)) {
      ZLOG(LOG_ERR, "failed to remove replaced halt.");
      return -1;
    }
    if (int rc = RunFileCommand("/bin/ln -s %s %s", SZF_REBOOT, SZF_POWEROFF); rc != 0) {
      ZLOG(LOG_ERR, "failed to restore poweroff.");
      return rc;
    }
    if (int rc = RunFileCommand("/bin/ln -s %s %s", SZF_REBOOT, SZF_HALT); rc != 0) {
      ZLOG(LOG_ERR, "failed to restore halt.");
      return rc;
    }
  }
  // A replacement that stopped before its copy left no /sbin/reboot to remove.
  if (!RemoveFile(SZF_REBOOT)) {
    ZLOG(LOG_ERR, "failed to remove replaced reboot.");
    return -1;
  }
  if (rename(SZF_REBOOT_BACKUP, SZF_REBOOT) != 0) {
    ZLOG(LOG_ERR, "failed to restore reboot binary.");
    return -1;
  }
  return 0;
}
