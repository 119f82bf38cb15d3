// -d: from the installation environment, may the system on the disk be updated by a patch?
#include "corelib/facts.h"
#include "corelib/log.h"
#include "run_modes.h"
#include "shell.h"
#include "version.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

// The verdict on the mounted system; "/tmpRoot" stays mounted.
int CheckMountedSystem(const char *szDir) {
  UPDT_SYS_VERSION sys{};
  UPDT_PATCH_VERSION patch{};
  int err = 0;
  // A disk without a readable version record holds no system to protect.
  if (UPDTGetSysVersion(SZD_TMP_ROOT, &sys, &err) != 0) return UPDT_OK;
  if (UPDTGetPatchVersion(szDir, &patch, &err) != 0) return err;
  if (UPDTCheckVersion(&sys, &patch, 1, 1, &err) != 0) return err;
  return UPDT_OK;
}

}  // namespace

int UPDTRunDiskVersionCheck(const char *szDir) {
  char szDevice[32] = {};
  int result;
  if (KLIBCDiskSysDevicePathGet(szDevice, sizeof szDevice) != 0 || UPDTMountRoot(szDevice) != 0) {
    ZLOG(LOG_ERR, "fail to mount root partition at %s", SZD_TMP_ROOT);
    result = UPDT_ERR_MOUNT_ROOT;
  } else {
    result = CheckMountedSystem(szDir);
  }
  UPDTUmount(SZD_TMP_ROOT);
  return result;
}
