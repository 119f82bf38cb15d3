// -a: verification of the recover patch kept on the system partition.
#include "corelib/cksum.h"
#include "corelib/log.h"
#include "corelib/strutil.h"
#include "run_modes.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

constexpr const char kRecoverPatchDir[] = "/.zarn/patch";
constexpr std::size_t kRecoverPathMax = 1024;

}  // namespace

int UPDTRunRecoverPatchCheck(const char *szRoot) {
  char path[kRecoverPathMax];
  KLIBCStrFormat(path, sizeof path, "%s%s", szRoot ? szRoot : "", kRecoverPatchDir);
  if (ZARNBootVerifyPatch(path) == 0) return 0;
  ZLOG(LOG_ERR, "fail to verify recover patch at %s", path);
  return -1;
}
