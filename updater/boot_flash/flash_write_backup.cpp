// The dumps of the flash partitions taken before writing, and the roll-back from them.
#include <cstring>
#include <string>

#include "corelib/strutil.h"
#include "flash_update.h"
#include "flash_write.h"
#include "flash_write_internal.h"
#include "patch_tables.h"
#include "shell.h"
#include "status_files.h"
#include "updater.h"

namespace {

// The entry's name, terminated even when it fills all 16 bytes.
struct EntryName {
  explicit EntryName(const ZARN_FIS_ENTRY &entry) { KLIBCStrCopy(sz, sizeof sz, {entry.szName, strnlen(entry.szName, sizeof entry.szName)}); }
  char sz[sizeof(ZARN_FIS_ENTRY::szName) + 1];
};

std::string BackupDir() { return std::string(gszPatchDir) + "/" + SZ_FLASH_BACKUP_DIR; }
std::string DumpPath(const char *szName) { return BackupDir() + "/mtd_" + szName; }

}  // namespace

int UPDTBackupOldPartition(const ZARN_FIS_ENTRY *list, int n) {
  if (list == nullptr || n < 1) {
    ZLOG_OP(LOG_ERR, ": parameter error ");
    return -1;
  }
  std::string dir = BackupDir();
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
    cmd = KLIBCShellCommand("/bin/dd if=%s of=%s bs=16384", {szDevice, DumpPath(name.sz)});
    ZLOG_OP(LOG_ERR, ": command=[%s]", cmd.c_str());
    if (UPDTExecute(cmd.c_str()) != 0) return -1;
    UPDTSetProgress('P', 30 + 5 * i);
  }
  return 0;
}

int UPDTRollBack(const ZARN_FIS_ENTRY *list, int n) {
  if (list == nullptr || n < 1) {
    ZLOG_OP(LOG_ERR, ": parameter error ");
    return -1;
  }
  for (int i = 0; i < gPatchInfoCount; ++i) {
    const UPDT_PATCH_INFO &row = gPatchInfo[i];
    if (!row.fneedupdate) {
      ZLOG_PLAIN(LOG_ERR, "%s: skip recoverying [%s]", __func__, row.part);
      continue;
    }
    int idx = GetIdxByName(row.part, list, n);
    if (idx < 0) {
      ZLOG_OP(LOG_ERR, ": get idx of partition %d [%s] fail", i, row.part ? row.part : "(null)");
      return -1;
    }
    const ZARN_FIS_ENTRY &entry = list[idx];
    EntryName name(entry);
    const char *szDevice = SzUPDTGetDeviceByName(row.part);
    if (szDevice == nullptr) {
      ZLOG_OP(LOG_ERR, ": fail to get device path");
      return -1;
    }
    if (ZARNMTDModifyPartitionSize(szDevice, entry.flashBase, entry.size) != 0) {
      ZLOG_PLAIN(LOG_ERR, "%s: ZARNMTDModifyPartitionSize() fail", __func__);
      return -1;
    }
    if (ZARNMTDUnlock(szDevice) != 0) {
      ZLOG_PLAIN(LOG_ERR, "%s: unlock [%s] fail", __func__, szDevice);
      return -1;
    }
    FLASH_LOG(__func__, "ZARNMTDErasePartition(%s)...", szDevice);
    if (ZARNMTDErasePartition(szDevice) != 0) {
      ZLOG_PLAIN(LOG_ERR, "%s: ZARNMTDErasePartition() fail", __func__);
      return -1;
    }
    std::string cmd = KLIBCShellCommand("/bin/dd if=%s of=%s bs=131072", {DumpPath(name.sz), szDevice});
    ZLOG_OP(LOG_ERR, ": command=[%s]", cmd.c_str());
    if (UPDTExecute(cmd.c_str()) != 0) return -1;
    if (UPDTFlashRecordEntry(name.sz, entry.flashBase, entry.size, entry.dataLength) != 0) {
      ZLOG_PLAIN(LOG_ERR, "%s: ZARNMTDModifyFISEntry() fail", __func__);
      return -1;
    }
  }
  return 0;
}
