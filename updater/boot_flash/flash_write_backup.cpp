// The dumps of the flash partitions taken before writing, and the roll-back from them.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "corelib/proc.h"
#include "corelib/raii.h"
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

constexpr char kRollBack[] = "UPDTRollBack";
constexpr int kRestoreAttempts = 3;
constexpr size_t kCompareChunk = 131072;

std::string BackupDir() { return std::string(gszPatchDir) + "/" + SZ_FLASH_BACKUP_DIR; }
std::string DumpPath(const char *szName) { return BackupDir() + "/mtd_" + szName; }

bool IsDirectoryRow(const UPDT_PATCH_INFO &row) {
  const char *szDevice = row.part ? SzUPDTGetDeviceByName(row.part) : nullptr;
  return szDevice != nullptr && std::strcmp(szDevice, gszDevMtdPartition) == 0;
}

// Whether szDevice starts with the whole content of the dump. Not UPDTVerifyFile: that one reports the
// write's progress, which a roll-back must not move.
bool MatchesDump(const std::string &dump, const char *szDevice) {
  UniqueFd src(open(dump.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd dst(open(szDevice, O_RDONLY | O_CLOEXEC));
  if (!src || !dst) return false;
  std::vector<unsigned char> expect(kCompareChunk), found(kCompareChunk);
  for (;;) {
    ssize_t n = KLIBIReadAll(src.get(), expect.data(), expect.size());
    if (n < 0) return false;
    if (n == 0) return true;
    if (KLIBIReadAll(dst.get(), found.data(), static_cast<size_t>(n)) != n) return false;
    if (std::memcmp(expect.data(), found.data(), static_cast<size_t>(n)) != 0) return false;
  }
}

// One attempt at writing the dump back onto szDevice: unlock, erase, write, compare.
bool WriteBackOnce(const char *szDevice, const std::string &dump) {
  if (ZARNMTDUnlock(szDevice) != 0) {
    ZLOG_PLAIN(LOG_ERR, "%s: unlock [%s] fail", kRollBack, szDevice);
    return false;
  }
  FLASH_LOG(kRollBack, "ZARNMTDErasePartition(%s)...", szDevice);
  if (ZARNMTDErasePartition(szDevice) != 0) {
    ZLOG_PLAIN(LOG_ERR, "%s: ZARNMTDErasePartition() fail", kRollBack);
    return false;
  }
  std::string cmd = KLIBCShellCommand("/bin/dd if=%s of=%s bs=131072", {dump, szDevice});
  ZLOG_OP(LOG_ERR, ": command=[%s]", cmd.c_str());
  if (UPDTExecute(cmd.c_str()) != 0) return false;
  if (!MatchesDump(dump, szDevice)) {
    ZLOG_PLAIN(LOG_ERR, "%s: [%s] does not match %s after the write", kRollBack, szDevice, dump.c_str());
    return false;
  }
  return true;
}

// Puts row i of gPatchInfo back from its dump: old geometry, the dump written back (up to three
// attempts), and, with fEntry, its old directory entry. false (logged) when it could not be restored.
bool RestorePartition(int i, const ZARN_FIS_ENTRY *list, int n, bool fEntry) {
  const UPDT_PATCH_INFO &row = gPatchInfo[i];
  int idx = GetIdxByName(row.part, list, n);
  if (idx < 0) {
    ZLOG_OP(LOG_ERR, ": get idx of partition %d [%s] fail", i, row.part ? row.part : "(null)");
    return false;
  }
  const ZARN_FIS_ENTRY &entry = list[idx];
  EntryName name(entry);
  const char *szDevice = SzUPDTGetDeviceByName(row.part);
  if (szDevice == nullptr) {
    ZLOG_OP(LOG_ERR, ": fail to get device path");
    return false;
  }
  // With a wrong geometry the write would land on the neighbours: this partition is given up.
  if (ZARNMTDModifyPartitionSize(szDevice, entry.flashBase, entry.size) != 0) {
    ZLOG_PLAIN(LOG_ERR, "%s: ZARNMTDModifyPartitionSize() fail", kRollBack);
    return false;
  }
  std::string dump = DumpPath(name.sz);
  bool written = false;
  for (int attempt = 0; attempt < kRestoreAttempts && !written; ++attempt) written = WriteBackOnce(szDevice, dump);
  if (!written) {
    ZLOG_PLAIN(LOG_ERR, "%s: [%s] not restored, its dump is %s", kRollBack, szDevice, dump.c_str());
    return false;
  }
  if (!fEntry) return true;
  for (int attempt = 0; attempt < kRestoreAttempts; ++attempt) {
    if (UPDTFlashRecordEntry(name.sz, entry.flashBase, entry.size, entry.dataLength) == 0) return true;
    ZLOG_PLAIN(LOG_ERR, "%s: ZARNMTDModifyFISEntry() fail", kRollBack);
  }
  return false;
}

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
  // The directory partition goes back first: every entry request goes through it, and its dump holds
  // the old entries of all the others, so once it is back no entry needs to be sent again.
  std::vector<int> order;
  for (int i = 0; i < gPatchInfoCount; ++i) {
    if (!gPatchInfo[i].fneedupdate) {
      ZLOG_PLAIN(LOG_ERR, "%s: skip recoverying [%s]", kRollBack, gPatchInfo[i].part);
      continue;
    }
    if (IsDirectoryRow(gPatchInfo[i]))
      order.insert(order.begin(), i);
    else
      order.push_back(i);
  }
  int result = 0;
  bool directoryRestored = false;
  for (int i : order) {
    const bool directory = IsDirectoryRow(gPatchInfo[i]);
    if (!RestorePartition(i, list, n, !directoryRestored && !directory)) {
      result = -1;
      continue;
    }
    if (directory) directoryRestored = true;
  }
  if (result != 0) ZLOG_PLAIN(LOG_ERR, "%s: the flash is not wholly restored, the dumps stay in %s", kRollBack,
                              BackupDir().c_str());
  return result;
}
