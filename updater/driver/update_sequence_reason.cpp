// Reset of the upgrade reason of the package services after a failed update.
#include "corelib/list.h"
#include "corelib/log.h"
#include "corelib/raii.h"
#include "corelib/service.h"
#include "update_sequence_internal.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

constexpr int kListBlock = 1024;
constexpr char SZ_UPGRADE_REASON[] = "zmx-upgrade";

}  // namespace

void UPDTResetUpgradeReason() {
  KLIBSZLIST *services = KLIBCSzListAlloc(kListBlock);
  KLIBSZLIST *reasons = KLIBCSzListAlloc(kListBlock);
  // Frees both lists on every return below, so the early exits after a failed allocation or
  // enumeration need no cleanup of their own.
  ScopeExit freeLists([&] {
    KLIBCSzListFree(services);
    KLIBCSzListFree(reasons);
  });
  if (services == nullptr || reasons == nullptr) {
    ZLOG_LIBERR(LOG_ERR, "Failed to alloc list");
    return;
  }
  if (KLIBCServiceEnum(&services) != 0) {
    ZLOG_LIBERR(LOG_ERR, "Failed to enum service");
    return;
  }
  for (int i = 0; i < services->nItem; ++i) {
    const char *service = KLIBCSzListGet(services, i);
    if (!KLIBCServiceIsPackage(service)) continue;
    // The reasons list is reused for each service and emptied first, so entries read for one
    // service never carry over into the next.
    KLIBCSzListRemoveAll(reasons);
    // A service whose custom list cannot be read is skipped, and the loop goes on with the rest.
    if (KLIBCServiceCfgConfigInfoGet(service, KLIBC_SERVICE_INFO_CUSTOM, &reasons) != 0) {
      ZLOG_LIBERR(LOG_ERR, "Failed to get info of %s", service);
      continue;
    }
    int index = KLIBCSzListFind(reasons, SZ_UPGRADE_REASON);
    // Services whose list lacks the reason are not written back; otherwise the entry at the index
    // found is removed and the shortened list saved.
    if (index < 0) continue;
    if (KLIBCSzListRemove(reasons, index) == nullptr ||
        KLIBCServiceCfgConfigInfoSet(service, KLIBC_SERVICE_INFO_CUSTOM, reasons) != 0)
      ZLOG_LIBERR(LOG_ERR, "Failed to reset %s", service);
  }
}
