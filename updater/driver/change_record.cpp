#include "change_record.h"

#include <fcntl.h>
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
#include "leftovers.h"
#include "reboot_internal.h"
#include "update_sequence_internal.h"
#include "staging.h"
#include "updater.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

constexpr mode_t kChecksumFileMode = 0644;
// Undo steps on files get as many tries as a flash write: a device failing for a few requests.
constexpr int kFileUndoTries = 3;

struct Entry {
  Entry(UPDTChange k, std::string f = {}, std::string t = {}) : kind(k), from(std::move(f)), to(std::move(t)) {}
  UPDTChange kind;
  std::string from, to;  // moves: patch-directory source and volume target; other paths: to
  const ZARN_FIS_ENTRY *list = nullptr;
  int n = 0;
  bool existed = false;  // volume checksum file: there was one, copied aside; reboot: reboot.bak was there
  bool undone = false;
};

std::vector<Entry> gEntries;

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The file goes back where it came from. Where both exist the move did not finish and the source is
// whole, so the target is the copy that goes.
bool UndoMove(const Entry &e) {
  bool source = Exists(e.from), target = Exists(e.to);
  if (source) {
    if (target && !UPDTRemoveTree(e.to)) {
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

std::string Folder(const std::string &path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// A rename in dir is on the disk once dir is synced. false (logged) when the sync fails.
bool SyncFolder(const std::string &dir) {
  // The folders are the updater's own places (a volume, /sbin, which may be a link to /usr/sbin).
  UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d && fsync(d.get()) == 0) return true;
  ZLOG(LOG_ERR, "failed to sync %s [%m]", dir.c_str());
  return false;
}

// The copy set aside from path goes back under its name, in place of what this run put there (which
// its own, newer entries have taken away already: anything still there is not overwritten).
bool PutBack(const std::string &path, const std::string &aside) {
  if (!Exists(aside)) {
    if (Exists(path)) return true;  // an earlier try put it back
    ZLOG(LOG_ERR, "fail to put back %s, its copy %s is gone", path.c_str(), aside.c_str());
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    ZLOG(LOG_ERR, "fail to put back %s, it is taken; the earlier one stays in %s", path.c_str(), aside.c_str());
    return false;
  }
  // A file this run left there is replaced in the one rename.
  if (rename(aside.c_str(), path.c_str()) != 0) {
    ZLOG(LOG_ERR, "fail to put back %s [%m], the earlier one stays in %s", path.c_str(), aside.c_str());
    return false;
  }
  if (!SyncFolder(Folder(path))) return false;
  ZLOG(LOG_ERR, "put back the earlier %s", path.c_str());
  return true;
}

bool UndoVolumeChecksum(const Entry &e) {
  if (e.existed) return PutBack(e.to, UPDTAsideName(e.to));
  if (KLIBCSharedFileRemove(AT_FDCWD, e.to.c_str()) == 0) return true;
  ZLOG(LOG_ERR, "fail to remove %s", e.to.c_str());
  return false;
}

// The replacement renames /sbin/reboot to reboot.bak first of all: without a reboot.bak of its own
// it changed nothing. When an earlier update's reboot.bak was there, the system's program stays in it
// and the earlier copy of /sbin/reboot, set aside before, is put back by its own entry.
bool UndoRebootReplaced(const Entry &e) {
  if (e.existed || !Exists(SZF_REBOOT_BACKUP)) return true;
  if (UPDTRestoreReboot() == 0) return true;
  ZLOG(LOG_ERR, "fail to put back %s, the system's program stays in %s", SZF_REBOOT, SZF_REBOOT_BACKUP);
  return false;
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
      return UndoRebootReplaced(e);
    case UPDTChange::kRecoverPatch:
      return UPDTUndoRecoverPatch() == 0;
    case UPDTChange::kMovedToVolume:
      return UndoMove(e);
    case UPDTChange::kCreatedOnVolume:
      if (UPDTRemoveTree(e.to)) return true;
      ZLOG(LOG_ERR, "remove %s fail", e.to.c_str());
      return false;
    case UPDTChange::kVolumeChecksum:
      return UndoVolumeChecksum(e);
    case UPDTChange::kSetAside:
      return PutBack(e.from, e.to);
  }
  return false;
}

bool IsFileSide(UPDTChange kind) {
  switch (kind) {
    case UPDTChange::kBootPartitionImages:
    case UPDTChange::kEmmcImages:
    case UPDTChange::kFlashDumps:
    case UPDTChange::kFlashPartitions:
      return false;  // these retry inside their own steps
    default:
      return true;
  }
}

bool UndoWithTries(const Entry &e) {
  int tries = IsFileSide(e.kind) ? kFileUndoTries : 1;
  for (int i = 0; i < tries; ++i)
    if (Undo(e)) return true;
  return false;
}

void Add(Entry e) { gEntries.push_back(std::move(e)); }

}  // namespace

void UPDTRecordChange(UPDTChange kind) {
  Entry e(kind);
  if (kind == UPDTChange::kRebootReplaced) e.existed = Exists(SZF_REBOOT_BACKUP);
  Add(std::move(e));
}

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
    std::string content;
    char buf[4096];
    ssize_t n;
    while ((n = KLIBIReadAll(fd.get(), buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
    if (n < 0) {
      ZLOG(LOG_ERR, "Failed to read %s [%m]", path.c_str());
      return false;
    }
    // A copy on the disk, not in memory: a roll-back that cannot write still leaves it to be found.
    std::string aside = UPDTAsideName(path);
    if (KLIBCSharedFileReplace(aside.c_str(), content.data(), content.size(), kChecksumFileMode) != 0) {
      ZLOG(LOG_ERR, "Failed to keep a copy of %s in %s", path.c_str(), aside.c_str());
      return false;
    }
    e.existed = true;
  } else if (errno != ENOENT && errno != ELOOP && errno != EPERM) {
    // A missing file, a link or a FIFO is replaced by the new file, and that is removed again on
    // failure; anything else (a directory, a read error) cannot be put back as it was.
    ZLOG(LOG_ERR, "Failed to read %s [%m]", path.c_str());
    return false;
  }
  Add(std::move(e));
  return true;
}

bool UPDTSetAside(const std::string &path, bool keepName) {
  if (!Exists(path)) return true;
  std::string aside = UPDTAsideName(path);
  // A copy an earlier run left there was settled at the start of this one; what is still there now
  // is not the updater's to replace.
  if (Exists(aside) && (!UPDTIsOwnFileOrFolder(aside) || !UPDTRemoveOwn(aside))) {
    ZLOG(LOG_ERR, "fail to set %s aside, %s is taken", path.c_str(), aside.c_str());
    return false;
  }
  if (!(keepName && link(path.c_str(), aside.c_str()) == 0) && rename(path.c_str(), aside.c_str()) != 0) {
    ZLOG(LOG_ERR, "fail to set %s aside as %s [%m]", path.c_str(), aside.c_str());
    return false;
  }
  Add(Entry(UPDTChange::kSetAside, path, aside));
  return true;
}

bool UPDTRollBackChanges() {
  bool all = true;
  for (auto it = gEntries.rbegin(); it != gEntries.rend(); ++it) {
    if (it->undone) continue;
    it->undone = UndoWithTries(*it);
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

void UPDTCommitChanges() {
  for (const Entry &e : gEntries) {
    if (e.undone) continue;
    if (e.kind == UPDTChange::kSetAside || (e.kind == UPDTChange::kVolumeChecksum && e.existed)) {
      std::string aside = e.kind == UPDTChange::kSetAside ? e.to : UPDTAsideName(e.to);
      if (!UPDTRemoveOwn(aside)) ZLOG(LOG_ERR, "fail to remove %s, the next update removes it", aside.c_str());
    } else if (e.kind == UPDTChange::kRecoverPatch) {
      UPDTDropEarlierRecoverPatch();
    }
  }
  gEntries.clear();
}

void UPDTClearChanges() { gEntries.clear(); }
