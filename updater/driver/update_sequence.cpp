// The update run mode: enter the patch directory, analyse, update boot images and flash, stage the
// patch files, finish or roll back, and report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "capacity.h"
#include "change_record.h"
#include "corelib/file.h"
#include "corelib/log.h"
#include "corelib/proc.h"
#include "corelib/raii.h"
#include "corelib/strutil.h"
#include "leftovers.h"
#include "run_modes.h"
#include "staging.h"
#include "status_files.h"
#include "update_sequence_internal.h"
#include "version.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

constexpr char SZ_PATCH_DIR_FALLBACK[] = "%s/upd@te";
constexpr char SZ_MANUTIL[] = "updater_manutil";
constexpr char SZ_NO_FLASH_UPDATE[] = "noflashupdate";
constexpr char SZ_ROLLBACK_INCOMPLETE[] =
    "The update failed and the system could not be fully restored. Please contact technical support.";

// The directory of the program path, or "<volume>/upd@te" for a bare name; then the working
// directory and gszPatchDir. 0, or UPDT_ERR_ENTER_PATCH_DIR (also when the directory does not fit
// gszPatchDir).
int EnterPatchDirectory(const char *szArgv0) {
  std::string_view program = szArgv0 ? szArgv0 : "";
  std::size_t slash = program.rfind('/');
  if (slash == std::string_view::npos) {
    KLIBCStrFormat(gszPatchDir, sizeof gszPatchDir, SZ_PATCH_DIR_FALLBACK, gszVolumePath);
  } else if (!KLIBCStrCopy(gszPatchDir, sizeof gszPatchDir, program.substr(0, slash))) {
    // The directory is taken from the whole program path: a cut path would name another directory.
    ZLOG(LOG_ERR, "fail to chdir, errno = %d, %s", ENAMETOOLONG, std::strerror(ENAMETOOLONG));
    return UPDT_ERR_ENTER_PATCH_DIR;
  }
  // A program in "/" leaves an empty directory, which chdir refuses: the root directory is never taken
  // for a patch directory, whose files the update moves away.
  if (chdir(gszPatchDir) != 0) {
    ZLOG(LOG_ERR, "fail to chdir, errno = %d, %s", errno, std::strerror(errno));
    return UPDT_ERR_ENTER_PATCH_DIR;
  }
  if (getcwd(gszPatchDir, sizeof gszPatchDir) == nullptr) {
    ZLOG(LOG_ERR, "fail to chdir, errno = %d, %s", errno, std::strerror(errno));
    return UPDT_ERR_ENTER_PATCH_DIR;
  }
  return 0;
}

// Small update: the running system and the patch must carry the same "unique". 0 or 12.
int AnalyseSmallUpdate() {
  UPDT_SYS_VERSION sys{};
  int err = 0;
  bool ok = UPDTGetSysVersion("/", &sys, &err) == 0;
  if (ok) {
    std::string path = std::string(gszPatchDir) + "/" + SZF_PATCH_VERSION;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 || !(st.st_mode & S_IRUSR)) {
      ZLOG(LOG_ERR, "the file [%s] is not exist", path.c_str());
      ok = false;
    } else {
      char unique[129] = "";
      if (KLIBCFileGetKeyValue(path.c_str(), "unique", unique, sizeof unique, 0) < 1) {
        ZLOG(LOG_ERR, "Fail to Read Patch Unique");
        ok = false;
      } else {
        ok = UPDTCheckSameTarget(sys.szUnique, unique) == 0;
      }
    }
  }
  if (ok) return 0;
  ZLOG(LOG_ERR, "fail to analyze smallupdate Unique");
  return UPDT_ERR_UNIQUE_DIFFERS;
}

// 0, or the result code of the analysis.
int Analyse(UPDT_UPDATE_RUN *run) {
  if (run->opts->fSmallUpdate) return AnalyseSmallUpdate();
  if (gIsGroupUpdate) return 0;
  int rc = CheckPackageSize(gIsNetworkInstall, &run->patch);
  if (rc != 0) ZLOG(LOG_ERR, "fail to analyze, error = %d, %s", rc, std::strerror(errno));
  return rc;
}

// The patch's own tool; its failure is only logged.
void RunManutil() {
  if (access(SZ_MANUTIL, F_OK) != 0) return;
  ZLOG(LOG_ERR, "%s exist, execute %s", SZ_MANUTIL, SZ_MANUTIL);
  std::string path = std::string(gszPatchDir) + "/" + SZ_MANUTIL;
  if (KLIBCExec(path.c_str(), gszPatchDir, gszVolumePath) != 0) ZLOG(LOG_ERR, "Fail to execute %s", path.c_str());
}

// Undoes what the failed run changed. When something cannot be put back the result stays the
// failure's; the system log has one line per change left undone with where its saved copy stays, and
// the update log and the message file tell the user.
void RollBack(const UPDT_UPDATE_RUN &run) {
  if (UPDTRollBackChanges()) return;
  char line[128];
  KLIBCStrFormat(line, sizeof line, "The update failed (errno = %d) and could not undo all of its changes.", run.result);
  UPDTWriteLog(line);
  UPDTSetExtraMessage(SZ_ROLLBACK_INCOMPLETE);
}

void Fail(UPDT_UPDATE_RUN *run, int result, char stage) {
  run->result = result;
  run->stage = stage;
}

// Releases the driver buffer, frees the partition table and returns to the start directory; then
// the success record or the failure report. Returns the exit status.
int EndUpdate(UPDT_UPDATE_RUN *run, UniqueFd startDir) {
  if (UPDTMtdDriverBuffer(0) != 0) {
    int err = errno;
    ZLOG(LOG_ERR, "fail to malloc mtd driver buffer, error = %d, %s", err, std::strerror(err));
    if (err != ENOSYS) {
      UPDTSetExtraMessage("Please reboot the system and upgrade immediately.");
      run->result = UPDT_ERR_MTD_BUFFER;
    }
  }
  std::free(run->flash.pPartitions);
  run->flash.pPartitions = nullptr;
  run->flash.cPartitions = 0;
  if (fchdir(startDir.get()) != 0) {
    ZLOG(LOG_ERR, "fail to return to the start directory, errno = %d, %s", errno, std::strerror(errno));
    run->result = UPDT_ERR_RETURN_START_DIR;
    return UPDTReportFailure(run);
  }
  startDir.reset();
  if (run->result != 0) return UPDTReportFailure(run);
  UPDTSetProgress(run->stage, 0);
  return 0;
}

}  // namespace

int UPDTRunUpdate(const char *szArgv0, const UPDT_RUN_OPTIONS *opts) {
  UPDTClearChanges();
  UPDT_UPDATE_RUN run{};
  run.opts = opts;
  run.stage = UPDT_STAGE_ANALYSIS;

  UniqueFd startDir(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!startDir) {
    ZLOG(LOG_ERR, "fail to open current directory. errno=%d, %s", errno, std::strerror(errno));
    Fail(&run, UPDT_ERR_OPEN_START_DIR, UPDT_STAGE_ANALYSIS);
    return UPDTReportFailure(&run);
  }
  int rc = EnterPatchDirectory(szArgv0);
  // Before the analysis: a hidden archive left by a cut-off run takes the room this one needs.
  if (rc == 0) UPDTCleanUpLeftovers();
  if (rc == 0) rc = Analyse(&run);
  if (rc != 0) {
    Fail(&run, rc, UPDT_STAGE_ANALYSIS);
    return EndUpdate(&run, std::move(startDir));
  }
  RunManutil();

  if (access(SZ_NO_FLASH_UPDATE, F_OK) == 0) {
    ZLOG(LOG_ERR, "==== Skip flash update ====");
  } else if (!UPDTRunFlashUpdate(&run)) {
    RollBack(run);
    return EndUpdate(&run, std::move(startDir));
  }

  run.stage = UPDT_STAGE_STAGING;
  UPDTSetProgress(UPDT_STAGE_STAGING, 0);
  rc = UPDTStagePatch(opts, &run.patch);
  if (rc != 0) {
    Fail(&run, rc, UPDT_STAGE_STAGING);
    RollBack(run);
  } else if (!UPDTFinishUpdate(&run)) {
    RollBack(run);
  }
  return EndUpdate(&run, std::move(startDir));
}
