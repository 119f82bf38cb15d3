// Puts a copy of the updater in place of /sbin/reboot, so that the next reboot becomes a power cycle,
// and puts the system's programs back.
//
// The system's reboot program is never lost: it is only ever renamed (between /sbin/reboot and
// /sbin/reboot.bak), so after a failure or a kill at any point one of the two is that program. Every
// new program file is first made whole and synced under a temporary name beside its place
// (".NAME.XXXXXX") and then renamed over it, so no name ever holds a partial copy.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "corelib/log.h"
#include "corelib/raii.h"
#include "corelib/strutil.h"
#include "flash_update.h"
#include "reboot_internal.h"
#include "shell.h"
#include "updater.h"

static constexpr const char kLogUnit[] = "updater_reboot";

namespace {

constexpr char SZD_SBIN[] = "/sbin";

bool Exists(const char *szPath) { return access(szPath, F_OK) == 0; }

// Removes szPath; one that is gone already counts as removed (an earlier step stopped half-way).
bool RemoveFile(const char *szPath) { return unlink(szPath) == 0 || errno == ENOENT; }

int RunFileCommand(const char *szFormat, const char *szFrom, const char *szTo) {
  std::string cmd = KLIBCShellCommand(szFormat, {szFrom, szTo});
  return UPDTShellExitCode(cmd.c_str());
}

bool SyncFile(const char *szPath) {
  UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return fd && fsync(fd.get()) == 0;
}

// /sbin itself may be a link (to /usr/sbin, on a merged system), which the renames in it follow too.
bool SyncSbin() {
  UniqueFd fd(open(SZD_SBIN, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd && fsync(fd.get()) == 0) return true;
  ZLOG(LOG_ERR, "failed to sync %s [%m]", SZD_SBIN);
  return false;
}

// A program file made whole beside its place and removed again unless it was put there.
class NewProgram {
 public:
  NewProgram() = default;
  NewProgram(const NewProgram &) = delete;
  NewProgram &operator=(const NewProgram &) = delete;
  ~NewProgram() {
    if (!temp_.empty()) unlink(temp_.c_str());
  }

  // A synced copy of szFrom (with its mode) under ".NAME.XXXXXX" beside szTo. 0; cp's exit code when
  // the copy failed; -1 when the temporary file cannot be made or synced.
  int Make(const char *szFrom, const char *szTo) {
    std::string to = szTo;
    std::string path = to.substr(0, to.rfind('/') + 1) + "." + to.substr(to.rfind('/') + 1) + ".XXXXXX";
    UniqueFd fd(mkostemp(path.data(), O_CLOEXEC));
    if (!fd) return -1;
    temp_ = path;
    fd.reset();
    if (int rc = RunFileCommand("/bin/cp -af %s %s", szFrom, temp_.c_str()); rc != 0) return rc;
    return SyncFile(temp_.c_str()) ? 0 : -1;
  }

  // Renames the copy over szTo. false with errno when the rename failed.
  bool Put(const char *szTo) {
    if (rename(temp_.c_str(), szTo) != 0) return false;
    temp_.clear();
    return true;
  }

 private:
  std::string temp_;
};

}  // namespace

int UPDTReplaceReboot() {
  // With a backup in place the reboot program was replaced before and the backup is the system's own:
  // renaming over it would put a copy of the updater in its place for good.
  bool keepBackup = Exists(SZF_REBOOT_BACKUP);
  const char *system = keepBackup ? SZF_REBOOT_BACKUP : SZF_REBOOT;
  bool links = Exists(SZF_INITRD);

  // The updater of the patch directory, the working directory of the update.
  NewProgram reboot, poweroff, halt;
  if (int rc = reboot.Make("updater", SZF_REBOOT); rc != 0) {
    ZLOG(LOG_ERR, "failed to create new reboot.");
    return rc;
  }
  // halt and poweroff are links to reboot: they become copies of the system's program.
  if (links) {
    if (int rc = poweroff.Make(system, SZF_POWEROFF); rc != 0) {
      ZLOG(LOG_ERR, "failed to create new poweroff.");
      return rc;
    }
    if (int rc = halt.Make(system, SZF_HALT); rc != 0) {
      ZLOG(LOG_ERR, "failed to create new halt.");
      return rc;
    }
  }

  if (keepBackup) {
    ZLOG(LOG_ERR, "%s already holds the original reboot, keeping it.", SZF_REBOOT_BACKUP);
  } else if (rename(SZF_REBOOT, SZF_REBOOT_BACKUP) != 0) {
    ZLOG(LOG_ERR, "failed to backup reboot binary.");
    return -1;
  }
  if (links) {
    if (!poweroff.Put(SZF_POWEROFF)) {
      ZLOG(LOG_ERR, "failed to remove original poweroff.");
      return -1;
    }
    if (!halt.Put(SZF_HALT)) {
      ZLOG(LOG_ERR, "failed to remove original halt.");
      return -1;
    }
  }
  if (!reboot.Put(SZF_REBOOT)) {
    ZLOG(LOG_ERR, "failed to create new reboot.");
    return -1;
  }
  if (!SyncSbin()) return -1;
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
  if (!SyncSbin()) return -1;
  return 0;
}
