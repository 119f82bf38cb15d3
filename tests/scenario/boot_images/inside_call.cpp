/*
 * Runs one boot-lock or boot-image operation inside a simulated appliance, chosen by
 * ZMX_BOOT_CALL, and prints what it saw as NAME=VALUE lines for the tests to parse. Branch sets
 * the updater's globals from the machine's facts and the environment, fills the patch tables, runs
 * the boot-partition or eMMC branch, rolls back if asked to or after a failure, and then reports
 * the lock value, the install flag and the mount state. Hold and Acquire let two processes compete
 * for the boot lock.
 */
#include "inside_call.h"

#include <sys/sem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "change_record.h"
#include "corelib/boot.h"
#include "corelib/facts.h"
#include "corelib/strutil.h"
#include "corelib/volume.h"
#include "flash_update.h"
#include "patch_tables.h"
#include "updater.h"

namespace {

std::string ReadSmall(const char *path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int SemValue() {
  int id = semget(ZARN_BOOT_SEM_KEY, 1, 0666);
  // Returns -1 when no semaphore set exists under the key. Otherwise it returns the current value
  // of semaphore 0.
  return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

bool HasFlag(const std::string &flags, const char *flag) {
  // Wrapping in commas matches whole names only. "group,rollback" becomes ",group,rollback,",
  // which contains ",rollback," but not ",roll,".
  std::string all = "," + flags + ",";
  return all.find(std::string(",") + flag + ",") != std::string::npos;
}

int Branch() {
  const char *patch = std::getenv("ZMX_BOOT_PATCH");
  const char *flagsEnv = std::getenv("ZMX_BOOT_FLAGS");
  std::string flags = flagsEnv ? flagsEnv : "";
  gHasBootPartitions = KLIBCManutilIsUsbBoot();
  gIsEmmcBoot = KLIBCConfDefaultIsYes("support_emmc_boot");
  gIsGroupUpdate = HasFlag(flags, "group");
  KLIBCStrCopy(gszPatchDir, sizeof gszPatchDir, patch ? patch : "");
  // The branch's commands name patch files relatively, such as checksum.zarn in its grep, so they
  // have to run inside the patch directory.
  if (chdir(gszPatchDir) != 0) {
    std::printf("error=chdir\n");
    return 1;
  }
  UPDTClearPatchTables();
  if (gHasBootPartitions) {
    gPatchInfoCount = UPDTFillBootImageRows(gPatchInfo, UPDT_PATCH_INFO_ROWS);
  } else {
    gEmmcPatchInfoCount = UPDTFillBootImageRows(gEmmcPatchInfo, UPDT_EMMC_PATCH_INFO_ROWS);
    UPDTFillFlashRows();
  }
  UPDT_FLASH_RUN run{HasFlag(flags, "small") ? 1 : 0, nullptr, 0};
  int rc = gHasBootPartitions ? UPDTFlashUpdateBootPartitions(&run) : UPDTFlashUpdateEmmc(&run);
  int recorded = UPDTChangePending(gHasBootPartitions ? UPDTChange::kBootPartitionImages : UPDTChange::kEmmcImages);
  // As the update does after any failure, or as a later step's failure would.
  int rb = rc != 0 || HasFlag(flags, "rollback") ? (UPDTRollBackChanges() ? 0 : -1) : 0;
  FS_INFO *info = nullptr;
  int mounted = FSInfoGet(SZD_BOOT_MOUNT, &info) == 1 ? 1 : 0;
  FSInfoFree(info);
  std::string flag = ReadSmall(SZF_INSTALL_FLAG);
  while (!flag.empty() && flag.back() == '\n') flag.pop_back();
  std::printf("result=%d\nrecorded=%d\nrollback=%d\nsem=%d\nflag=%s\nmounted=%d\n", rc, recorded, rb, SemValue(),
              flag.c_str(), mounted);
  return 0;
}

int Hold() {
  int rc = ZARNBootPartitionUnlock();
  std::printf("held=%d sem=%d\n", rc, SemValue());
  std::fflush(stdout);
  while (access("/tmp/release", F_OK) != 0) usleep(20 * 1000);
  ZARNBootPartitionLock();
  std::printf("released\n");
  return 0;
}

int Acquire() {
  int rc = ZARNBootSemWait();
  std::printf("acquired=%d\n", rc);
  std::fflush(stdout);
  return ZARNBootSemSignal() ? 0 : 1;
}

}  // namespace

int BootInsideCall() {
  const char *call = std::getenv("ZMX_BOOT_CALL");
  if (call == nullptr) return 0;
  std::string what = call;
  // An unknown call name exits with 2.
  int rc = what == "branch" ? Branch() : what == "hold" ? Hold() : what == "acquire" ? Acquire() : 2;
  std::fflush(stdout);
  // Stdout is flushed first, because _Exit skips static destructors and atexit handlers. The test
  // main never runs in this process.
  std::_Exit(rc);
}
