// The report of a failed update.
#include "corelib/file.h"
#include "corelib/log.h"
#include "corelib/strutil.h"
#include "status_files.h"
#include "update_sequence_internal.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

// The one build whose package services keep the upgrade reason after a failed update.
constexpr char SZ_RESET_REASON_BUILD[] = "7135";

}  // namespace

int UPDTReportFailure(const UPDT_UPDATE_RUN *run) {
  char build[16] = "";
  // A build number that cannot be read only skips the reason reset; the failure report below still
  // goes out.
  if (KLIBCFileGetKeyValue(SZF_SYS_VERSION, "buildnumber", build, sizeof build, 0) < 1) {
    ZLOG_LIBERR(LOG_ERR, "Failed to get build number");
  } else if (std::string_view(build) == SZ_RESET_REASON_BUILD) {
    ZLOG(LOG_ERR, "Start reset reason for v.%s", build);
    UPDTResetUpgradeReason();
  } else {
    ZLOG(LOG_ERR, "No need to reset reason for v.%s", build);
  }

  char message[128];
  KLIBCStrFormat(message, sizeof message, "Failed to accomplish the update! (errno = %d)", run->result);
  ZLOG(LOG_ERR, "%s", message);
  UPDTWriteLog(message);
  // The negated result marks failure in the progress record: result 12 in the analysis stage "A"
  // gives "A:-12:      ", since only values above 100 are capped.
  UPDTSetProgress(run->stage, -run->result);
  return run->result;
}

// Only logs; no service's custom list is read or changed here.
void UPDTResetUpgradeReason() {
  ZLOG(LOG_ERR, "reset of the upgrade reason is not available in this build");
}
