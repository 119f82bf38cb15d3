// The dumps of the flash partitions taken before writing, and their folder in the patch directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "boot_image_files.h"
#include "corelib/log.h"
#include "corelib/raii.h"
#include "corelib/strutil.h"
#include "flash_write.h"
#include "patch_tables.h"
#include "shell.h"
#include "status_files.h"
#include "updater.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

// The entry's name, terminated even when it fills all 16 bytes.
struct EntryName {
  explicit EntryName(const ZARN_FIS_ENTRY &entry) {
    KLIBCStrCopy(sz, sizeof sz, {entry.szName, strnlen(entry.szName, sizeof entry.szName)});
  }
  char sz[sizeof(ZARN_FIS_ENTRY::szName) + 1];
};

// Makes the dumps and their folder durable: they are the only copy of the flash once it is written.
bool SyncDumps(const ZARN_FIS_ENTRY *list, int n) {
  UniqueFd dir(open(UPDTFlashBackupDir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return false;
  for (int i = 0; i < n; ++i) {
    EntryName name(list[i]);
    UniqueFd dump = UPDTOpenRegularFile(dir.get(), (std::string("mtd_") + name.sz).c_str(), false);
    if (!dump || fsync(dump.get()) != 0) return false;
  }
  UniqueFd patch(open(gszPatchDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fsync(dir.get()) == 0 && patch && fsync(patch.get()) == 0;
}

}  // namespace

std::string UPDTFlashBackupDir() { return std::string(gszPatchDir) + "/" + SZ_FLASH_BACKUP_DIR; }

std::string UPDTFlashDumpPath(const char *szName) { return UPDTFlashBackupDir() + "/mtd_" + szName; }

bool UPDTFlashDumpsKept() { return UPDTCopiesKept(gszPatchDir, SZ_FLASH_BACKUP_DIR); }

void UPDTKeepFlashDumps() {
  UniqueFd dir(open(UPDTFlashBackupDir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  int err = dir ? UPDTMarkCopiesKept(dir.get(), "the flash could not be restored from the dumps in this folder")
                : errno;
  if (err != 0)
    ZLOG(LOG_ERR, "fail to mark %s as kept: %s", UPDTFlashBackupDir().c_str(), std::strerror(err));
}

int UPDTBackupOldPartition(const ZARN_FIS_ENTRY *list, int n) {
  if (list == nullptr || n < 1) {
    ZLOG_OP(LOG_ERR, ": parameter error ");
    return -1;
  }
  std::string dir = UPDTFlashBackupDir();
  // The dumps of a failed restore are never replaced (the update is refused before this point).
  if (UPDTFlashDumpsKept()) {
    ZLOG(LOG_ERR, "%s holds the dumps of a failed restore, not replacing them", dir.c_str());
    return -1;
  }
  std::string cmd = KLIBCShellCommand("/bin/rm -rf %s; /bin/mkdir -p %s", {dir, dir});
  ZLOG_PLAIN(LOG_ERR, "szCmd=[%s]", cmd.c_str());
  if (UPDTExecute(cmd.c_str()) != 0) return -1;
  for (int i = 0; i < n; ++i) {
    EntryName name(list[i]);
    const char *szDevice = SzUPDTGetDeviceByName(name.sz);
    if (szDevice == nullptr) {
      ZLOG_OP(LOG_ERR, ": fail to get device path");
      return -1;
    }
    cmd = KLIBCShellCommand("/bin/dd if=%s of=%s bs=16384", {szDevice, UPDTFlashDumpPath(name.sz)});
    ZLOG_OP(LOG_ERR, ": command=[%s]", cmd.c_str());
    if (UPDTExecute(cmd.c_str()) != 0) return -1;
    UPDTSetProgress('P', 30 + 5 * i);
  }
  if (!SyncDumps(list, n)) {
    ZLOG(LOG_ERR, "fail to sync the dumps in %s [%m]", dir.c_str());
    return -1;
  }
  return 0;
}
