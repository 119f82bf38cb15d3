// The images of the patch checked against the patch's checksum file before anything is written.
#include <unistd.h>

#include <cstring>

#include "corelib/cksum.h"
#include "corelib/error.h"
#include "corelib/log.h"
#include "patch_tables.h"
#include "updater.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

// false (logged) when the image file of a row is in the patch directory, has an entry line and does
// not match it.
bool RowsIntact(const UPDT_PATCH_INFO *table, int n) {
  for (int i = 0; i < n; ++i) {
    const char *file = table[i].file;
    if (file == nullptr || access(file, F_OK) != 0) continue;
    // The working directory is the patch directory; its path may be too long to join with a name.
    int rc = KLIBCCksumCheckEntry(".", file);
    if (rc == 0 || rc == ERR_KEY_NOT_FOUND || rc == ERR_FILE_NOT_EXIST) continue;
    ZLOG(LOG_ERR, "image %s of the patch does not match its line in %s [0x%04X]", file, SZ_CKSUM_FILE_NAME, rc);
    return false;
  }
  return true;
}

// false (logged) when the flash image of a row for which written(row) holds cannot be checked against
// its own line in the patch's checksum file, or does not match it.
template <class Written>
bool FlashImagesChecked(Written written) {
  for (int i = 0; i < gPatchInfoCount; ++i) {
    const UPDT_PATCH_INFO &row = gPatchInfo[i];
    if (row.file == nullptr || !written(row)) continue;
    // A line's fields are separated by blanks: no line can name such a file.
    if (std::strpbrk(row.file, " \t") != nullptr) {
      ZLOG(LOG_ERR, "image [%s] cannot be listed in %s (its name has a blank), the flash is not written", row.file,
           SZ_CKSUM_FILE_NAME);
      return false;
    }
    int rc = KLIBCCksumCheckEntry(".", row.file);
    if (rc == 0) continue;
    if (rc == ERR_FILE_NOT_EXIST)
      ZLOG(LOG_ERR, "the patch has no %s to check image %s against, the flash is not written", SZ_CKSUM_FILE_NAME,
           row.file);
    else if (rc == ERR_KEY_NOT_FOUND)
      ZLOG(LOG_ERR, "image %s has no line in %s, the flash is not written", row.file, SZ_CKSUM_FILE_NAME);
    else
      ZLOG(LOG_ERR, "image %s of the patch does not match its line in %s [0x%04X]", row.file, SZ_CKSUM_FILE_NAME, rc);
    return false;
  }
  return true;
}

}  // namespace

bool UPDTPatchImagesIntact() {
  bool intact = RowsIntact(gPatchInfo, gPatchInfoCount) && RowsIntact(gEmmcPatchInfo, gEmmcPatchInfoCount);
  // On flash machines every image the patch brings is written, except a boot loader the plan may pass
  // over (checked once the plan is made): the flash images are checked before the eMMC images change.
  if (intact && !gHasBootPartitions) {
    intact = FlashImagesChecked([](const UPDT_PATCH_INFO &row) {
      return std::strcmp(row.file, SZ_BOOT_LOADER_FILE) != 0 && access(row.file, F_OK) == 0;
    });
  }
  if (!intact) ZLOG(LOG_ERR, "fail to initialize patch info ");
  return intact;
}

bool UPDTPlannedFlashImagesChecked() {
  return FlashImagesChecked([](const UPDT_PATCH_INFO &row) { return row.fneedupdate != 0; });
}

