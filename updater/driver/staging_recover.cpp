// The recover patch: the patch directory's small files and their checksum lines, kept on the system
// partition for a later recovery ("System Migration").
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "corelib/facts.h"
#include "corelib/log.h"
#include "corelib/proc.h"
#include "corelib/raii.h"
#include "corelib/shared_file.h"
#include "corelib/strutil.h"
#include "leftovers.h"
#include "shell.h"
#include "staging.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

constexpr char SZ_PATCH_CHECKSUM_FILE[] = "checksum.zarn";
// Kept out of the recover patch: the large archives, the checksum file (rebuilt for the copy), the
// signature and the flash boot loader.
constexpr const char *kExcludedFiles[] = {"hda1.tgz",      "indexdb.txz",   "zarnhdpack_img.txz",
                                          "checksum.zarn", "Zarnworks.sig", "RedBoot.msys"};
constexpr unsigned kCopyOptions =
    KLIB_FORK_DEVNULL_STDIO | KLIB_FORK_CLOSE_LOCKS | KLIB_FORK_CLEAN_ENV | KLIB_FORK_SETSID | KLIB_FORK_RESET_PRIORITY;
constexpr int kPatchFileSlots = static_cast<int>(UPDT_PATCH_FILE_LIST_SIZE / UPDT_PATCH_FILE_SLOT);
// The recover patch is built under this stem and six random characters, beside its place.
constexpr char kStagingStem[] = ".patch.";
constexpr int kRemoveTries = 5;

bool IsRecoverPatchEntry(const dirent *e) {
  if (e->d_type == DT_DIR) return std::strcmp(e->d_name, SZ_FW_TOOL) == 0;
  if (e->d_type != DT_REG) return false;
  for (const char *excluded : kExcludedFiles)
    if (std::strcmp(e->d_name, excluded) == 0) return false;
  return true;
}

// Logs what the listed files leave free on the recover patch's file system; the copies themselves
// find out whether they fit. false when the file system cannot be examined at all.
bool EstimateSpace(const char (*names)[UPDT_PATCH_FILE_SLOT], int count) {
  struct statfs fs;
  if (statfs(SZD_TMP_ROOT, &fs) != 0) {
    ZLOG(LOG_ERR, "failed to statfs %s", SZD_TMP_ROOT);
    ZLOG(LOG_ERR, "not enough space for backup zarn image.");
    return false;
  }
  long long cbFree = static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_bsize);
  for (int i = 0; i < count; ++i) {
    struct stat st;
    if (stat(names[i], &st) != 0) {
      ZLOG(LOG_ERR, "can't stat file %s", names[i]);
      return true;
    }
    cbFree -= static_cast<long long>(st.st_blocks) * 512;
  }
  if (cbFree < 0) ZLOG(LOG_ERR, "not enough space.");
  return true;
}

// A private file for the collected checksum lines: /tmp is shared, so a fixed name could be a link
// or a file of someone else.
std::string MakeChecksumTemp() {
  char path[] = "/tmp/checksum.zarn.recover.XXXXXX";
  UniqueFd fd(mkstemp(path));
  // The recover patch's checksum file is copied with its mode: readable like the patch's own.
  if (!fd || fchmod(fd.get(), 0644) != 0) {
    ZLOG(LOG_ERR, "failed to create a temporary file in /tmp [%m]");
    if (fd) (void)KLIBCSharedFileRemove(AT_FDCWD, path);
    return "";
  }
  return path;
}

// Copies the listed files and their checksum lines into szRecover. false after logging the failure.
bool CopyRecoverFiles(const char (*names)[UPDT_PATCH_FILE_SLOT], int count, const char *szRecover) {
  std::string temp = MakeChecksumTemp();
  if (temp.empty()) return false;
  ScopeExit removeTemp([&] { (void)KLIBCSharedFileRemove(AT_FDCWD, temp.c_str()); });
  for (int i = 0; i < count; ++i) {
    if (KLIBCExecl("/bin/cp", kCopyOptions, "-rf", "--", names[i], szRecover, static_cast<const char *>(nullptr)) !=
        0) {
      ZLOG(LOG_ERR, "fail to backup image files. file(%s), to path(%s)", names[i], szRecover);
      return false;
    }
    // The name is a plain string, not a pattern: "rd.bin" must not match "rdXbin".
    std::string grep =
        KLIBCShellCommand("/bin/grep -i -F -e %s %s >> %s", {names[i], SZ_PATCH_CHECKSUM_FILE, temp});
    int rc = UPDTShellExitCode(grep.c_str());
    if (rc != 0) {
      ZLOG(LOG_ERR, "failed to get checksum, file(%s), Error[%d]", names[i], rc);
      return false;
    }
  }
  char checksum[1024];
  KLIBCStrFormat(checksum, sizeof checksum, "%s/%s", szRecover, SZ_PATCH_CHECKSUM_FILE);
  if (KLIBCExecl("/bin/cp", kCopyOptions, "-af", "--", temp.c_str(), checksum, static_cast<const char *>(nullptr)) !=
      0) {
    ZLOG(LOG_ERR, "failed to update recover patch checksum");
    return false;
  }
  return true;
}

// fsync of every file under dir (the firmware tool's folder included), then of the folders themselves, so
// that a rename that puts dir in place can only reach the disk after its content. false on any failure.
bool SyncTree(const std::string &dir) {
  UniqueDir list(opendir(dir.c_str()));
  if (!list) return false;
  bool ok = true;
  while (const dirent *e = readdir(list.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string path = dir + "/" + e->d_name;
    if (e->d_type == DT_DIR) {
      ok = SyncTree(path) && ok;
      continue;
    }
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    ok = fd && fsync(fd.get()) == 0 && ok;
  }
  UniqueFd self(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return self && fsync(self.get()) == 0 && ok;
}

// What this run did to the recover patch, for its undo and for the success.
struct RecoverPatchState {
  bool placed = false;    // a new recover patch is in place
  bool setAside = false;  // the earlier one waits under its set-aside name
};
RecoverPatchState gRecoverPatch;

std::string ParentOf(const char *path) { return std::string(path, std::strrchr(path, '/') - path); }

bool SyncFolder(const std::string &dir) {
  UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d && fsync(d.get()) == 0) return true;
  ZLOG(LOG_ERR, "failed to sync %s [%m]", dir.c_str());
  return false;
}

// Takes path off its name first (a rename to a fresh staging name beside it, the parent synced), then
// removes it: a removal that fails half-way never leaves a recover patch without its checksum file, only
// a staging leftover that the next backup removes. A path under a staging name already is only removed.
// true when path is gone from its name (what stays under the staging name is then only logged); false
// when it still holds a recover patch, or the parent could not be synced after the rename.
bool RemoveTree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return true;
  std::string parent = ParentOf(path.c_str()), doomed = path;
  if (!UPDTIsTempName(path.substr(parent.size() + 1), kStagingStem)) {
    char hidden[1024];
    KLIBCStrFormat(hidden, sizeof hidden, "%s/%sXXXXXX", parent.c_str(), kStagingStem);
    // An empty folder holds the fresh name; the rename replaces it.
    if (mkdtemp(hidden) == nullptr) {
      ZLOG(LOG_ERR, "fail to clear zarn boot folder (%s) [%m].", path.c_str());
      return false;
    }
    bool moved = false, gone = false;
    for (int i = 0; i < kRemoveTries && !moved && !gone; ++i) {
      moved = rename(path.c_str(), hidden) == 0;
      gone = !moved && errno == ENOENT;
    }
    if (!moved) {
      if (rmdir(hidden) != 0) ZLOG(LOG_ERR, "fail to remove %s, the next update removes it", hidden);
      if (gone) return true;
      ZLOG(LOG_ERR, "fail to clear zarn boot folder (%s).", path.c_str());
      return false;
    }
    doomed = hidden;
  }
  bool synced = doomed == path || SyncFolder(parent);
  if (!UPDTRemoveTree(doomed)) ZLOG(LOG_ERR, "fail to remove %s, the next update removes it", doomed.c_str());
  return synced;
}

// Puts the complete copy staging in place of recover, the earlier one set aside: swapped in one step
// where the file system can, so that there is a recover patch at every moment; the parent folder synced
// so that the new name is on the disk. false when the new one is not in place (the earlier one is then
// where it was) or the sync failed.
bool PutInPlace(const char *staging, const char *recover, const std::string &aside) {
  struct stat st;
  if (lstat(recover, &st) != 0) {
    if (rename(staging, recover) != 0) return false;
  } else if (renameat2(AT_FDCWD, staging, AT_FDCWD, recover, RENAME_EXCHANGE) == 0) {
    // The earlier one is under the staging name now.
    if (rename(staging, aside.c_str()) != 0) {
      ZLOG(LOG_ERR, "fail to set the earlier %s aside [%m]", recover);
      if (renameat2(AT_FDCWD, staging, AT_FDCWD, recover, RENAME_EXCHANGE) != 0)
        ZLOG(LOG_ERR, "the earlier recover patch stays in %s", staging);
      return false;
    }
    gRecoverPatch.setAside = true;
  } else if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return false;
  } else {
    // No exchange on this file system: a cut between the two renames leaves the earlier one aside,
    // where the next run finds it and puts it back.
    if (rename(recover, aside.c_str()) != 0) return false;
    gRecoverPatch.setAside = true;
    if (rename(staging, recover) != 0) {
      if (rename(aside.c_str(), recover) == 0) gRecoverPatch.setAside = false;
      return false;
    }
  }
  gRecoverPatch.placed = true;
  return SyncFolder(ParentOf(recover));
}

std::string RecoverPath() {
  char recover[1024];
  KLIBCStrFormat(recover, sizeof recover, "%s%s", SZD_TMP_ROOT, SZ_RECOVER_PATCH_DIR);
  return recover;
}

bool MountSystemPartition() {
  char device[32];
  KLIBCDiskSysDevicePathGet(device, sizeof device);
  if (UPDTMountRoot(device) == 0) return true;
  ZLOG(LOG_ERR, "fail to mount root partition at %s", SZD_TMP_ROOT);
  return false;
}

}  // namespace

int UPDTGetPatchFileList(const char *szDir, char (*rgszPathInfo)[UPDT_PATCH_FILE_SLOT], std::size_t cbPathInfo,
                         int *pCount) {
  if (szDir == nullptr || rgszPathInfo == nullptr || pCount == nullptr || cbPathInfo == 0) {
    ZLOG(LOG_ERR, "parameter cannot be NULL");
    return -1;
  }
  UniqueDir dir(opendir(szDir));
  if (!dir) {
    ZLOG(LOG_ERR, "failed to open %s directory", szDir);
    return -5;
  }
  *pCount = 0;
  while (const dirent *e = readdir(dir.get())) {
    if (!IsRecoverPatchEntry(e)) continue;
    if (static_cast<std::size_t>(*pCount) * UPDT_PATCH_FILE_SLOT >= cbPathInfo) {
      ZLOG(LOG_ERR, "not enough space for rgszPathInfo[][]");
      return -7;
    }
    KLIBCStrCopy(rgszPathInfo[*pCount], UPDT_PATCH_FILE_SLOT, e->d_name);
    ++*pCount;
  }
  return 0;
}

int UPDTBackupForMigration() {
  gRecoverPatch = {};
  std::string recoverPath = RecoverPath();
  const char *recover = recoverPath.c_str();
  ScopeExit unmount([] { UPDTUmount(SZD_TMP_ROOT); });

  char names[kPatchFileSlots][UPDT_PATCH_FILE_SLOT];
  int count = 0;
  if (UPDTGetPatchFileList(".", names, sizeof names, &count) != 0) {
    ZLOG(LOG_ERR, "fail to get system patch file names");
    return -1;
  }
  if (!MountSystemPartition()) return -1;
  if (!EstimateSpace(names, count)) return -1;

  // Built whole beside its place, synced, then put in place: a power cut at any moment leaves the old
  // recover patch or the whole new one, never files without their checksum lines.
  std::string parent = ParentOf(recover), aside = UPDTAsideName(recoverPath);
  UPDTRemoveTempLeftovers(parent, {kStagingStem});
  UPDTSettleAside(aside, recoverPath);
  char staging[1024];
  KLIBCStrFormat(staging, sizeof staging, "%s/%sXXXXXX", parent.c_str(), kStagingStem);
  std::string make = KLIBCShellCommand("/bin/mkdir -p -m 0755 %s", {parent});
  int rc = UPDTShellExitCode(make.c_str());
  if (rc != 0 || mkdtemp(staging) == nullptr || chmod(staging, 0755) != 0) {
    ZLOG(LOG_ERR, "fail to create zarn boot folder (%s). WEXITSTATUS()=%d", staging, rc);
    ZLOG(LOG_ERR, "fail to make zarn boot folder (%s).", recover);
    return -1;
  }
  if (!CopyRecoverFiles(names, count, staging) || !SyncTree(staging) || !PutInPlace(staging, recover, aside)) {
    ZLOG(LOG_ERR, "fail to back up image to %s", recover);
    // Only this run's copy goes; an earlier recover patch stays (or is put back by the roll-back).
    RemoveTree(staging);
    return -1;
  }
  ZLOG(LOG_ERR, "successfully backup image for System Migration in path (%s).", recover);
  return 0;
}

int UPDTUndoRecoverPatch() {
  if (!gRecoverPatch.placed) return 0;
  std::string recover = RecoverPath(), aside = UPDTAsideName(recover);
  ScopeExit unmount([] { UPDTUmount(SZD_TMP_ROOT); });
  if (!MountSystemPartition()) {
    if (gRecoverPatch.setAside) ZLOG(LOG_ERR, "the earlier recover patch stays in %s", aside.c_str());
    return -1;
  }
  if (!gRecoverPatch.setAside) {
    if (!RemoveTree(recover)) return -1;
    gRecoverPatch.placed = false;
    return 0;
  }
  if (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, recover.c_str(), RENAME_EXCHANGE) == 0) {
    gRecoverPatch.placed = false;
    // This run's one is under the set-aside name now.
    gRecoverPatch.setAside = !RemoveTree(aside);
  } else if (!RemoveTree(recover) || rename(aside.c_str(), recover.c_str()) != 0) {
    ZLOG(LOG_ERR, "fail to put back the earlier recover patch, it stays in %s", aside.c_str());
    return -1;
  } else {
    gRecoverPatch = {};
  }
  if (!SyncFolder(ParentOf(recover.c_str()))) return -1;
  ZLOG(LOG_ERR, "put back the earlier recover patch in %s", recover.c_str());
  return 0;
}

void UPDTDropEarlierRecoverPatch() {
  // Without a new one in place the earlier one is the only recover patch, wherever it is.
  if (!gRecoverPatch.setAside || !gRecoverPatch.placed) return;
  ScopeExit unmount([] { UPDTUmount(SZD_TMP_ROOT); });
  if (MountSystemPartition() && RemoveTree(UPDTAsideName(RecoverPath()))) gRecoverPatch = {};
}
