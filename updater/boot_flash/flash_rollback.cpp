// The roll-back of the flash from the dumps of the backup: only what this run's writer changed, in an
// order that leaves as few partitions without a whole image as the layout allows, and with every request
// tried as often as the write tried its own.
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
#include "updater.h"

#define ROLLBACK_LOG_OP(fmt, ...) \
  KLIBCLogLine(LOG_ERR, KLIBCLogShape::kOperationLine, kRollBack, __LINE__, false, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr char kRollBack[] = "UPDTRollBack";
// A partition is written back up to five times (the update tries three); within each attempt every
// request is sent up to three times, so a device that refuses a few requests in a row does not end it.
constexpr int kRestoreAttempts = 5;
constexpr int kRequestTries = 3;
constexpr size_t kCompareChunk = 131072;

struct Range {
  uint32_t start, size;
};

bool Overlap(Range a, Range b) {
  return uint64_t{a.start} < uint64_t{b.start} + b.size && uint64_t{b.start} < uint64_t{a.start} + a.size;
}

// What this run's writer did, by row of gPatchInfo. touch: when the row was last touched (0: never).
struct Touched {
  std::vector<Range> changed;  // flash bytes erased or written
  bool geometry[UPDT_PATCH_INFO_ROWS];
  bool entry[UPDT_PATCH_INFO_ROWS];
  int touch[UPDT_PATCH_INFO_ROWS];
  int count;
};
Touched gTouched{};

void Touch(int row) {
  if (row >= 0 && row < UPDT_PATCH_INFO_ROWS) gTouched.touch[row] = ++gTouched.count;
}

// The name of a directory entry, terminated even when it fills all 16 bytes.
struct EntryName {
  explicit EntryName(const ZARN_FIS_ENTRY &entry) {
    KLIBCStrCopy(sz, sizeof sz, {entry.szName, strnlen(entry.szName, sizeof entry.szName)});
  }
  char sz[sizeof(ZARN_FIS_ENTRY::szName) + 1];
};

bool IsDirectoryRow(const UPDT_PATCH_INFO &row) {
  const char *szDevice = row.part ? SzUPDTGetDeviceByName(row.part) : nullptr;
  return szDevice != nullptr && std::strcmp(szDevice, gszDevMtdPartition) == 0;
}

// Sends a request up to kRequestTries times; true when one succeeded. Each failure is logged.
template <class Request>
bool Retry(Request request) {
  for (int i = 0; i < kRequestTries; ++i)
    if (request()) return true;
  return false;
}

// Whether szDevice starts with the whole content of the dump. Not UPDTVerifyFile: that one reports the
// write's progress, which a roll-back must not move.
bool MatchesDump(const std::string &dump, const char *szDevice) {
  UniqueFd src(open(dump.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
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

bool SetOldGeometry(const char *szDevice, const ZARN_FIS_ENTRY &old) {
  return Retry([&] {
    if (ZARNMTDModifyPartitionSize(szDevice, old.flashBase, old.size) == 0) return true;
    ZLOG_PLAIN(LOG_ERR, "%s: ZARNMTDModifyPartitionSize() fail", kRollBack);
    return false;
  });
}

// One attempt at writing the dump back onto szDevice: old window, unlock, erase, write, compare. The
// window is set first in every attempt: with a wrong one the write would land on the neighbours.
bool WriteBackOnce(const char *szDevice, const ZARN_FIS_ENTRY &old, const std::string &dump) {
  if (!SetOldGeometry(szDevice, old)) return false;
  if (!Retry([&] {
        if (ZARNMTDUnlock(szDevice) == 0) return true;
        ZLOG_PLAIN(LOG_ERR, "%s: unlock [%s] fail", kRollBack, szDevice);
        return false;
      }))
    return false;
  if (!Retry([&] {
        FLASH_LOG(kRollBack, "ZARNMTDErasePartition(%s)...", szDevice);
        if (ZARNMTDErasePartition(szDevice) == 0) return true;
        ZLOG_PLAIN(LOG_ERR, "%s: ZARNMTDErasePartition() fail", kRollBack);
        return false;
      }))
    return false;
  std::string cmd = KLIBCShellCommand("/bin/dd if=%s of=%s bs=131072", {dump, szDevice});
  ROLLBACK_LOG_OP(": command=[%s]", cmd.c_str());
  if (UPDTExecute(cmd.c_str()) != 0) return false;
  if (!MatchesDump(dump, szDevice)) {
    ZLOG_PLAIN(LOG_ERR, "%s: [%s] does not match %s after the write", kRollBack, szDevice, dump.c_str());
    return false;
  }
  return true;
}

// One partition to put back: its row, its entry as it was before the update, and what to undo.
struct Restore {
  int row;
  const ZARN_FIS_ENTRY *old;
  const char *szDevice;
  bool data, entry, geometry;
};

Range OldRange(const Restore &r) { return {r.old->flashBase, r.old->size}; }

// Where the boot loader finds the partition now: the planned window once its entry was sent.
Range LiveRange(const Restore &r, bool directoryRestored) {
  const UPDT_PATCH_INFO &row = gPatchInfo[r.row];
  if (r.entry && !directoryRestored) return {row.start, row.size};
  return OldRange(r);
}

bool RestoreEntry(const Restore &r) {
  EntryName name(*r.old);
  for (int attempt = 0; attempt < kRestoreAttempts; ++attempt) {
    if (Retry([&] {
          if (UPDTFlashRecordEntry(name.sz, r.old->flashBase, r.old->size, r.old->dataLength) == 0) return true;
          ZLOG_PLAIN(LOG_ERR, "%s: ZARNMTDModifyFISEntry() fail", kRollBack);
          return false;
        }))
      return true;
  }
  return false;
}

// Puts one partition back: its dump (old window, written and compared, up to five attempts), or only
// its old window where nothing of it was written; then its old directory entry where this run sent a
// new one and the directory itself was not written back. false (logged) when it could not.
bool RestorePartition(const Restore &r, bool directoryRestored) {
  EntryName name(*r.old);
  std::string dump = UPDTFlashDumpPath(name.sz);
  if (r.data) {
    bool written = false;
    for (int attempt = 0; attempt < kRestoreAttempts && !written; ++attempt)
      written = WriteBackOnce(r.szDevice, *r.old, dump);
    if (!written) {
      ZLOG_PLAIN(LOG_ERR, "%s: [%s] not restored, its dump is %s", kRollBack, r.szDevice, dump.c_str());
      return false;
    }
  } else if (r.geometry && !SetOldGeometry(r.szDevice, *r.old)) {
    return false;
  }
  // The directory's own dump holds its old entry.
  bool entryBack = directoryRestored || (r.data && IsDirectoryRow(gPatchInfo[r.row]));
  if (r.entry && !entryBack && !RestoreEntry(r)) return false;
  return true;
}

// The order of the restores. The directory partition first when it was written: its dump holds the old
// entries of every other partition, so none needs to be sent again. Then, one at a time, the partition
// whose old window covers the live window of the fewest partitions still to restore (erasing it breaks
// those), the one touched last (the write that failed, already broken) first among equals. Partitions
// with nothing written come last: they only get their window back.
std::vector<Restore> Ordered(std::vector<Restore> pending) {
  std::vector<Restore> order;
  bool directoryRestored = false;
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->data && IsDirectoryRow(gPatchInfo[it->row])) {
      order.push_back(*it);
      pending.erase(it);
      directoryRestored = true;
      break;
    }
  }
  while (!pending.empty()) {
    auto best = pending.end();
    int bestHits = 0;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (!it->data) continue;
      int hits = 0;
      for (const Restore &other : pending)
        if (&other != &*it && Overlap(OldRange(*it), LiveRange(other, directoryRestored))) ++hits;
      if (best == pending.end() || hits < bestHits ||
          (hits == bestHits && gTouched.touch[it->row] > gTouched.touch[best->row])) {
        best = it;
        bestHits = hits;
      }
    }
    if (best == pending.end()) best = pending.begin();
    order.push_back(*best);
    pending.erase(best);
  }
  return order;
}

}  // namespace

void UPDTFlashTouchReset() { gTouched = Touched{}; }

void UPDTFlashTouchGeometry(int row) {
  if (row < 0 || row >= UPDT_PATCH_INFO_ROWS) return;
  gTouched.geometry[row] = true;
  Touch(row);
}

void UPDTFlashTouchData(int row, uint32_t start, uint32_t size) {
  gTouched.changed.push_back({start, size});
  Touch(row);
}

void UPDTFlashTouchEntry(int row) {
  if (row < 0 || row >= UPDT_PATCH_INFO_ROWS) return;
  gTouched.entry[row] = true;
  Touch(row);
}

int UPDTRollBack(const ZARN_FIS_ENTRY *list, int n) {
  if (list == nullptr || n < 1) {
    ROLLBACK_LOG_OP(": parameter error ");
    return -1;
  }
  int result = 0;
  std::vector<Restore> pending;
  for (int i = 0; i < gPatchInfoCount; ++i) {
    const UPDT_PATCH_INFO &row = gPatchInfo[i];
    Restore r{i, nullptr, nullptr, false, gTouched.entry[i], gTouched.geometry[i]};
    if (row.fneedupdate) {
      int idx = GetIdxByName(row.part, list, n);
      if (idx < 0) {
        ROLLBACK_LOG_OP(": get idx of partition %d [%s] fail", i, row.part ? row.part : "(null)");
        result = -1;
        continue;
      }
      r.old = &list[idx];
      for (const Range &changed : gTouched.changed) r.data = r.data || Overlap(OldRange(r), changed);
    }
    // Only marked partitions are written; one that nothing of this run reached is left alone.
    if (!row.fneedupdate || (!r.data && !r.entry && !r.geometry)) {
      ZLOG_PLAIN(LOG_ERR, "%s: skip recoverying [%s]", kRollBack, row.part);
      continue;
    }
    r.szDevice = SzUPDTGetDeviceByName(row.part);
    if (r.szDevice == nullptr) {
      ROLLBACK_LOG_OP(": fail to get device path");
      result = -1;
      continue;
    }
    pending.push_back(r);
  }
  // A partition that cannot be restored does not stop the others.
  bool directoryRestored = false;
  for (const Restore &r : Ordered(std::move(pending))) {
    if (!RestorePartition(r, directoryRestored)) {
      result = -1;
      continue;
    }
    if (r.data && IsDirectoryRow(gPatchInfo[r.row])) directoryRestored = true;
  }
  if (result != 0) {
    ZLOG_PLAIN(LOG_ERR, "%s: the flash is not wholly restored, the dumps stay in %s", kRollBack,
               UPDTFlashBackupDir().c_str());
    UPDTKeepFlashDumps();
  }
  return result;
}
