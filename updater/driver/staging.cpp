// Staging of the system archive, its companions and the firmware tool on the target volume, and the
// removal of staged files after a failed update. The volume may be a relative path beginning with
// "-": every command ends its options with "--".
#include "staging.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <string>

#include "change_record.h"
#include "checksum_writer.h"
#include "corelib/cksum.h"
#include "corelib/facts.h"
#include "corelib/log.h"
#include "corelib/proc.h"
#include "corelib/raii.h"
#include "corelib/strutil.h"
#include "shell.h"
#include "staging_internal.h"
#include "status_files.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

constexpr int kProgressArchiveStaged = 70;

enum class ArchiveAction { kMove, kDecompress };

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

std::string PatchSource(const char *szName) { return std::string(gszPatchDir) + "/" + szName; }

// Decompress when the volume has room for everything the patch unpacks plus the reserve, else move.
ArchiveAction ChooseArchiveAction(const UPDT_PATCH_VERSION *patch) {
  int64_t needed =
      patch->extractSize + patch->packageExtractSize + patch->indexdbExtractSize + patch->hdpackImgExtractSize;
  if (needed <= 0) {
    ZLOG(LOG_ERR, "Bad parameters %lld", static_cast<long long>(needed));
    return ArchiveAction::kMove;
  }
  struct statfs fs;
  if (statfs(gszVolumePath, &fs) != 0) {
    ZLOG(LOG_ERR, "Failed to statfs %s [%m]", gszVolumePath);
    return ArchiveAction::kMove;
  }
  uint64_t freeKB = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize) / 1024;
  uint64_t wanted = static_cast<uint64_t>(needed) + 10239;
  if (freeKB > wanted) return ArchiveAction::kDecompress;
  ZLOG(LOG_ERR, "Require %llu KB > free space %llu KB", static_cast<unsigned long long>(wanted + 1),
       static_cast<unsigned long long>(freeKB));
  return ArchiveAction::kMove;
}

// Writes the checksum line of the staged archive, read from file (its copy about to take its name).
// false after logging.
bool WriteArchiveChecksum(const std::string &file, const std::string &staged) {
  std::string listed = staged.substr(staged.rfind('/') + 1);
  if (!UPDTRecordVolumeChecksum(UPDTVolumeTarget(SZ_CKSUM_FILE_NAME)) ||
      !UPDTWriteFileChecksum(file.c_str(), listed.c_str())) {
    ZLOG(LOG_ERR, "Failed to write checksum of %s under %s", staged.c_str(), gszVolumePath);
    return false;
  }
  return true;
}

// An archive an earlier update staged, in either form, is set aside: staging ends with exactly the one
// archive it made.
bool SetAsideArchives() {
  return UPDTSetAside(UPDTVolumeTarget(SZ_STAGED_ARCHIVE_TAR)) && UPDTSetAside(UPDTVolumeTarget(SZ_STAGED_ARCHIVE_GZ));
}

// The archive, whole and synced under the hidden name temp beside staged, gets its checksum line and
// then its name, so no cut finds it under its name without its line.
bool PutArchiveInPlace(const std::string &temp, const std::string &staged) {
  if (!SetAsideArchives() || !WriteArchiveChecksum(temp, staged)) return false;
  UPDTRecordMove(temp, staged);  // undone by a rename back, before the temporary name's own entry
  return UPDTPutArchiveInPlace(temp.c_str(), staged.c_str()) == 0;
}

// Puts the system archive on the volume with its checksum line. false when the update must end with
// UPDT_ERR_STAGE_ARCHIVE.
bool StageSystemArchive(const UPDT_RUN_OPTIONS *opts, const UPDT_PATCH_VERSION *patch) {
  std::string source = PatchSource(SZ_SYSTEM_ARCHIVE), temp;
  if (opts->fDecompress || ChooseArchiveAction(patch) == ArchiveAction::kDecompress) {
    ZLOG(LOG_ERR, "Decompress hda1.tgz to ZarnUpgrade.tar");
    std::string staged = UPDTVolumeTarget(SZ_STAGED_ARCHIVE_TAR);
    if (UPDTDecompressArchive(source.c_str(), staged.c_str(), patch->extractSize, &temp) != 0) return false;
    UPDTRecordCreated(temp);
    return PutArchiveInPlace(temp, staged);
  }
  ZLOG(LOG_ERR, "Move hda1.tgz to %s", SZ_STAGED_ARCHIVE_GZ);
  std::string staged = UPDTVolumeTarget(SZ_STAGED_ARCHIVE_GZ);
  {
    UniqueFd reserved = UPDTCreateTempBeside(staged, &temp);
    if (!reserved) return false;
  }
  std::string cmd = KLIBCShellCommand("/bin/mv -f -- %s %s", {source, temp});
  UPDTRecordMove(source, temp);
  if (UPDTExecute(cmd.c_str()) != 0) {
    ZLOG(LOG_ERR, "UPDTExecute(%s) fail.", cmd.c_str());
    return false;
  }
  // mv leaves a copy made across file systems unsynced.
  if (!UPDTSyncFile(temp)) return false;
  return PutArchiveInPlace(temp, staged);
}

// Companion archives: source in the patch directory, target on the volume.
struct Companion {
  const char *source;
  const char *target;
};

constexpr Companion kCompanions[] = {
    {"packages", SZ_STAGED_PACKAGES},
    {"indexdb.txz", SZ_STAGED_INDEXDB},
    {"zarnhdpack_img.txz", SZ_STAGED_HDPACK},
};

// What an earlier update left under a companion's name is set aside, so the new one takes its place
// rather than a place inside it. false (logged) when one cannot be moved.
bool StageCompanions() {
  for (const Companion &c : kCompanions) {
    std::string source = PatchSource(c.source);
    if (!Exists(source)) continue;
    std::string target = UPDTVolumeTarget(c.target);
    if (!UPDTSetAside(target)) return false;
    std::string cmd = KLIBCShellCommand("/bin/mv -f -- %s %s", {source, target});
    UPDTRecordMove(source, target);
    if (UPDTExecute(cmd.c_str()) != 0) {
      ZLOG(LOG_ERR, "mv %s to %s/%s fail.", c.source, gszVolumePath, c.target);
      return false;
    }
  }
  return true;
}

// Moves (full update) or copies (small update) the firmware tool in place of an older one, which is set
// aside. false (logged) when it cannot be moved or copied whole.
bool StageFirmwareTool(bool copy) {
  if (access(PatchSource(SZ_FW_TOOL).c_str(), X_OK) != 0) return true;
  std::string target = UPDTVolumeTarget(SZ_FW_TOOL);
  if (!UPDTSetAside(target)) return false;
  std::string cmd = KLIBCShellCommand(copy ? "/bin/cp -rf -- %s %s" : "/bin/mv -f -- %s %s", {PatchSource(SZ_FW_TOOL), target});
  if (copy)
    UPDTRecordCreated(target);
  else
    UPDTRecordMove(PatchSource(SZ_FW_TOOL), target);
  if (UPDTExecute(cmd.c_str()) == 0) return true;
  ZLOG(LOG_ERR, "%s fail.", cmd.c_str());
  return false;
}

// Everything staged on the volume is on its disk before the update reports success. false (logged)
// when the volume's file system cannot be synced.
bool SyncStaged() {
  if (!UPDTChangePending(UPDTChange::kMovedToVolume) && !UPDTChangePending(UPDTChange::kCreatedOnVolume)) return true;
  UniqueFd volume(open(gszVolumePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (volume && syncfs(volume.get()) == 0) return true;
  ZLOG(LOG_ERR, "failed to sync %s [%m]", gszVolumePath);
  return false;
}

// The recover patch, unless the machine is a USB station. 0, or UPDT_ERR_MIGRATION_BACKUP on a
// dual-head machine whose backup failed (elsewhere the failure is only logged).
int StageRecoverPatch() {
  if (KLIBCConfIsUsbStation()) return 0;
  UPDTRecordChange(UPDTChange::kRecoverPatch);
  if (UPDTBackupForMigration() == 0) return 0;
  if (!KLIBCConfSupportDualHead()) return 0;
  ZLOG(LOG_ERR, "Failed to backup image");
  return UPDT_ERR_MIGRATION_BACKUP;
}

// What was staged is undone by the roll-back that follows.
int FailArchive() {
  ZLOG(LOG_ERR, "Fail to move/extract hda1 and packages!!");
  return UPDT_ERR_STAGE_ARCHIVE;
}

}  // namespace

std::string UPDTVolumeTarget(const char *szName) { return std::string(gszVolumePath) + "/" + szName; }

int UPDTStagePatch(const UPDT_RUN_OPTIONS *opts, const UPDT_PATCH_VERSION *patch) {
  if (opts->fSmallUpdate) {
    if (!gIsGroupUpdate && opts->fMigrationBackup) {
      int rc = StageRecoverPatch();
      if (rc != 0) return rc;
    }
    return StageFirmwareTool(true) && SyncStaged() ? 0 : FailArchive();
  }
  if (gIsGroupUpdate) return 0;

  int rc = StageRecoverPatch();
  if (rc != 0) return rc;
  if (Exists(PatchSource(SZ_SYSTEM_ARCHIVE)) && !StageSystemArchive(opts, patch)) return FailArchive();
  UPDTSetProgress(UPDT_STAGE_STAGING, kProgressArchiveStaged);
  if (!StageCompanions() || !StageFirmwareTool(false) || !SyncStaged()) return FailArchive();
  return 0;
}
