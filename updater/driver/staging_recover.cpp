// The recover patch: the patch directory's small files and their checksum lines, kept on the system
// partition for a later recovery ("System Migration").
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "corelib/facts.h"
#include "corelib/log.h"
#include "corelib/proc.h"
#include "corelib/raii.h"
#include "corelib/strutil.h"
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
    if (fd) unlink(path);
    return "";
  }
  return path;
}

// Copies the listed files and their checksum lines into szRecover. false after logging the failure.
bool CopyRecoverFiles(const char (*names)[UPDT_PATCH_FILE_SLOT], int count, const char *szRecover) {
  std::string temp = MakeChecksumTemp();
  if (temp.empty()) return false;
  ScopeExit removeTemp([&] { unlink(temp.c_str()); });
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
  char recover[1024];
  KLIBCStrFormat(recover, sizeof recover, "%s%s", SZD_TMP_ROOT, SZ_RECOVER_PATCH_DIR);
  ScopeExit unmount([] { UPDTUmount(SZD_TMP_ROOT); });

  char names[kPatchFileSlots][UPDT_PATCH_FILE_SLOT];
  int count = 0;
  if (UPDTGetPatchFileList(".", names, sizeof names, &count) != 0) {
    ZLOG(LOG_ERR, "fail to get system patch file names");
    return -1;
  }
  char device[32];
  KLIBCDiskSysDevicePathGet(device, sizeof device);
  if (UPDTMountRoot(device) != 0) {
    ZLOG(LOG_ERR, "fail to mount root partition at %s", SZD_TMP_ROOT);
    return -1;
  }
  if (!EstimateSpace(names, count)) return -1;

  std::string clear = KLIBCShellCommand("/bin/rm -rf %s", {recover});
  int rc = UPDTShellExitCode(clear.c_str());
  if (rc != 0) ZLOG(LOG_ERR, "fail to clear zarn boot folder (%s). WEXITSTATUS()=%d", recover, rc);
  std::string make = KLIBCShellCommand("/bin/mkdir -p -m 0755 %s", {recover});
  rc = UPDTShellExitCode(make.c_str());
  if (rc != 0) {
    ZLOG(LOG_ERR, "fail to create zarn boot folder (%s). WEXITSTATUS()=%d", recover, rc);
    ZLOG(LOG_ERR, "fail to make zarn boot folder (%s).", recover);
    return -1;
  }
  if (!CopyRecoverFiles(names, count, recover)) {
    ZLOG(LOG_ERR, "fail to back up image to %s", recover);
    // A partial copy without its checksum lines is no recover patch; leave none rather than half of one.
    if (KLIBCExec("/bin/rm", "-rf", recover) != 0) ZLOG(LOG_ERR, "fail to clear zarn boot folder (%s).", recover);
    return -1;
  }
  ZLOG(LOG_ERR, "successfully backup image for System Migration in path (%s).", recover);
  return 0;
}

int UPDTRemoveRecoverPatch() {
  char recover[1024];
  KLIBCStrFormat(recover, sizeof recover, "%s%s", SZD_TMP_ROOT, SZ_RECOVER_PATCH_DIR);
  ScopeExit unmount([] { UPDTUmount(SZD_TMP_ROOT); });
  char device[32];
  KLIBCDiskSysDevicePathGet(device, sizeof device);
  if (UPDTMountRoot(device) != 0) {
    ZLOG(LOG_ERR, "fail to mount root partition at %s", SZD_TMP_ROOT);
    return -1;
  }
  if (KLIBCExec("/bin/rm", "-rf", "--", recover) != 0) {
    ZLOG(LOG_ERR, "fail to clear zarn boot folder (%s).", recover);
    return -1;
  }
  return 0;
}
