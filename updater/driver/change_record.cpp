#include "change_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "corelib/file.h"
#include "corelib/log.h"
#include "corelib/proc.h"
#include "corelib/raii.h"
#include "corelib/shared_file.h"
#include "flash_update.h"
#include "flash_write.h"
#include "update_sequence_internal.h"
#include "staging.h"
#include "updater.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

constexpr mode_t kChecksumFileMode = 0644;

struct Entry {
  Entry(UPDTChange k, std::string f = {}, std::string t = {}) : kind(k), from(std::move(f)), to(std::move(t)) {}
  UPDTChange kind;
  std::string from, to;  // moves: patch-directory source and volume target; other paths: to
  const ZARN_FIS_ENTRY *list = nullptr;
  int n = 0;
  bool hadContent = false;  // volume checksum file: there was one, with content
  std::string content;
  bool undone = false;
};

std::vector<Entry> gEntries;

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool Remove(const std::string &path) {
  if (!Exists(path)) return true;
  return KLIBCExec("/bin/rm", "-rf", "--", path.c_str()) == 0;
}

// The file goes back where it came from. Where both exist the move did not finish and the source is
// whole, so the target is the copy that goes.
bool UndoMove(const Entry &e) {
  bool source = Exists(e.from), target = Exists(e.to);
  if (source) {
    if (target && !Remove(e.to)) {
      ZLOG(LOG_ERR, "fail to remove %s, %s is still in the patch directory", e.to.c_str(), e.from.c_str());
      return false;
    }
    return true;
  }
  if (!target) {
    ZLOG(LOG_ERR, "neither %s nor %s exists", e.from.c_str(), e.to.c_str());
    return false;
  }
  if (KLIBCExec("/bin/mv", "-f", "--", e.to.c_str(), e.from.c_str()) != 0) {
    ZLOG(LOG_ERR, "fail to move %s back to %s, it stays on the volume", e.to.c_str(), e.from.c_str());
    return false;
  }
  ZLOG(LOG_ERR, "moved %s back to %s", e.to.c_str(), e.from.c_str());
  return true;
}

bool UndoVolumeChecksum(const Entry &e) {
  if (!e.hadContent) {
    if (unlink(e.to.c_str()) == 0 || errno == ENOENT) return true;
    ZLOG(LOG_ERR, "fail to remove %s [%m]", e.to.c_str());
    return false;
  }
  if (KLIBCSharedFileReplace(e.to.c_str(), e.content.data(), e.content.size(), kChecksumFileMode) != 0) {
    ZLOG(LOG_ERR, "fail to put back the old %s", e.to.c_str());
    return false;
  }
  return true;
}

bool RemoveFlashDumps() {
  if (UPDTChangePending(UPDTChange::kFlashPartitions)) {
    // The dumps are the only copy of what the flash held.
    ZLOG(LOG_ERR, "flash not restored, its backup stays in %s/%s", gszPatchDir, SZ_FLASH_BACKUP_DIR);
    return false;
  }
  UPDTRemoveFlashBackup();
  return true;
}

bool Undo(const Entry &e) {
  switch (e.kind) {
    case UPDTChange::kBootPartitionImages:
      return UPDTRestoreBootPartitionImages() == 0;
    case UPDTChange::kEmmcImages:
      return UPDTRestoreEmmcImages() == 0;
    case UPDTChange::kFlashDumps:
      return RemoveFlashDumps();
    case UPDTChange::kFlashPartitions:
      if (UPDTRollBack(e.list, e.n) == 0) return true;
      ZLOG(LOG_ERR, "UPDTRollBack() fail");
      return false;
    case UPDTChange::kRebootReplaced:
      return UPDTRestoreReboot() == 0;
    case UPDTChange::kRecoverPatch:
      return UPDTRemoveRecoverPatch() == 0;
    case UPDTChange::kMovedToVolume:
      return UndoMove(e);
    case UPDTChange::kCreatedOnVolume:
      if (Remove(e.to)) return true;
      ZLOG(LOG_ERR, "remove %s fail", e.to.c_str());
      return false;
    case UPDTChange::kVolumeChecksum:
      return UndoVolumeChecksum(e);
  }
  return false;
}

void Add(Entry e) { gEntries.push_back(std::move(e)); }

}  // namespace

void UPDTRecordChange(UPDTChange kind) { Add(Entry(kind)); }

void UPDTRecordFlashPartitions(const ZARN_FIS_ENTRY *list, int n) {
  Entry e(UPDTChange::kFlashPartitions);
  e.list = list;
  e.n = n;
  Add(std::move(e));
}

void UPDTRecordMove(const std::string &szFrom, const std::string &szTo) {
  Add(Entry(UPDTChange::kMovedToVolume, szFrom, szTo));
}

void UPDTRecordCreated(const std::string &path) { Add(Entry(UPDTChange::kCreatedOnVolume, {}, path)); }

bool UPDTRecordVolumeChecksum(const std::string &path) {
  Entry e(UPDTChange::kVolumeChecksum, {}, path);
  UniqueFd fd(KLIBCSharedFileOpenRead(path.c_str(), 0));
  if (fd) {
    char buf[4096];
    ssize_t n;
    while ((n = KLIBIReadAll(fd.get(), buf, sizeof buf)) > 0) e.content.append(buf, static_cast<size_t>(n));
    if (n < 0) {
      ZLOG(LOG_ERR, "Failed to read %s [%m]", path.c_str());
      return false;
    }
    e.hadContent = true;
  } else if (errno != ENOENT && errno != ELOOP && errno != EPERM) {
    // A missing file, a link or a FIFO is replaced by the new file, and that is removed again on
    // failure; anything else (a directory, a read error) cannot be put back as it was.
    ZLOG(LOG_ERR, "Failed to read %s [%m]", path.c_str());
    return false;
  }
  Add(std::move(e));
  return true;
}

bool UPDTRollBackChanges() {
  bool all = true;
  for (auto it = gEntries.rbegin(); it != gEntries.rend(); ++it) {
    if (it->undone) continue;
    it->undone = Undo(*it);
    all = all && it->undone;
  }
  if (!all) ZLOG(LOG_ERR, "the roll-back could not undo every change");
  return all;
}

void UPDTUndoLatestChange(UPDTChange kind) {
  if (gEntries.empty() || gEntries.back().kind != kind || gEntries.back().undone) return;
  gEntries.back().undone = Undo(gEntries.back());
}

bool UPDTChangePending(UPDTChange kind) {
  for (const Entry &e : gEntries)
    if (e.kind == kind && !e.undone) return true;
  return false;
}

void UPDTClearChanges() { gEntries.clear(); }
