// Start-up of the updater: reboot name, system facts, options, and the choice of run mode.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "corelib/facts.h"
#include "corelib/log.h"
#include "corelib/strutil.h"
#include "command_line.h"
#include "run_modes.h"
#include "shell.h"
#include "status_files.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

constexpr char kOptionString[] = "hgxspv:ir:d:a:f:b:k:l:";
// Both failure codes are 255. The second one is returned when -d is given on an installed system
// rather than in the install environment.
constexpr int kExitInvalidOption = 255;
constexpr int kExitNotInstallEnvironment = 255;
// Only for an eMMC model: a group update stages into /tmp.
constexpr char kGroupUpdateEmmcVolume[] = "/tmp";

}  // namespace

void UPDTPrintUsage() {
  std::printf("ZMX updater: applies an operating-system update from an unpacked patch directory.\n");
  std::printf("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n");
  std::printf(" -g: for group update\n");
  std::printf(" -v: specify an avaible volume for upgrade task.\n");
  std::printf(" -x: decompress hda1.tgz to ZarnUpgrade.tar, default to mv hda1.tgz to ZarnUpgrade.tar.gz\n");
  std::printf(" -d: specify an upd@ter path and check version of system on disk.\n");
  std::printf(" -a: check the recover patch is available or not.\n");
  std::printf(" -k: execute pre/post hook\n");
}

UPDTParseResult UPDTParseCommandLine(int argc, char **argv, UPDT_COMMAND_LINE *cl) {
  KLIBCStrCopy(gszLang, sizeof gszLang, SZ_DEFAULT_LANG);
  KLIBCStrCopy(gszVolumePath, sizeof gszVolumePath, SZ_DEFAULT_VOLUME);
  // The defaults are set again on each call. Together with optind = 0, this means a second parse
  // starts from the same state as the first.
  gIsGroupUpdate = 0;
  *cl = UPDT_COMMAND_LINE{};

  // 0 makes the parser start over, so the command line can be parsed more than once.
  optind = 0;
  int opt;
  while ((opt = getopt(argc, argv, kOptionString)) != -1) {
    switch (opt) {
      case 'h':
        return UPDTParseResult::kHelp;
      case 'g':
        gIsGroupUpdate = 1;
        // The order of options matters here. On an eMMC model, -g overwrites the volume set by an
        // earlier -v, so "-v /vol -g" ends with /tmp. A -v, -r or -d placed after -g replaces it
        // again.
        if (gIsEmmcBoot) KLIBCStrCopy(gszVolumePath, sizeof gszVolumePath, kGroupUpdateEmmcVolume);
        break;
      case 'x':
        cl->run.fDecompress = 1;
        break;
      case 's':
        cl->run.fSuccessStageS = 1;
        break;
      case 'p':
        // The updater path is taken from argv[0], not from an option argument.
        KLIBCStrCopy(gszUpdaterPath, sizeof gszUpdaterPath, argv[0]);
        cl->fCompatibilityCheck = 1;
        break;
      case 'v':
        KLIBCStrCopy(gszVolumePath, sizeof gszVolumePath, optarg);
        break;
      case 'i':
        cl->run.fMigrationBackup = 1;
        break;
      case 'r':
        KLIBCStrCopy(gszVolumePath, sizeof gszVolumePath, optarg);
        cl->run.fSmallUpdate = 1;
        break;
      case 'd':
        KLIBCStrCopy(gszVolumePath, sizeof gszVolumePath, optarg);
        cl->fDiskCheck = 1;
        break;
      case 'a':
        // szRecoverRoot holds 32 bytes, so a longer -a argument is cut.
        KLIBCStrCopy(cl->szRecoverRoot, sizeof cl->szRecoverRoot, optarg);
        cl->fRecoverCheck = 1;
        break;
      case 'k':
        // Both -k pre and -k post can be set in one parse. RunInstalledSystem tests pre first, so
        // only the pre hooks run.
        if (std::strcmp(optarg, "pre") == 0) {
          cl->fHookPre = 1;
        } else if (std::strcmp(optarg, "post") == 0) {
          cl->fHookPost = 1;
        } else {
          ZLOG(LOG_ERR, "updater: invalid option for -k [pre/post]");
          return UPDTParseResult::kInvalid;
        }
        break;
      case 'l':
        // An empty -l argument keeps the default language set above.
        if (optarg[0] != '\0') KLIBCStrCopy(gszLang, sizeof gszLang, optarg);
        break;
      default:  // '?' from the parser, and -f, -b, which are accepted but never handled
        ZLOG(LOG_ERR, "updater: invalid option [%c]", opt);
        return UPDTParseResult::kInvalid;
    }
  }
  return UPDTParseResult::kRun;
}

namespace {

// Only one mode runs, chosen in this order: -d (refused), -a, -p, -k pre, -k post, and otherwise
// the update.
int RunInstalledSystem(const UPDT_COMMAND_LINE &cl, const char *szArgv0) {
  if (cl.fDiskCheck) {
    ZLOG(LOG_ERR, "Bad parameters: is network install: %d", gIsNetworkInstall);
    return kExitNotInstallEnvironment;
  }
  if (cl.fRecoverCheck) return UPDTRunRecoverPatchCheck(cl.szRecoverRoot);
  if (cl.fCompatibilityCheck) return UPDTCompatibilityCheck();
  if (cl.fHookPre) return UPDTRunHooks(1);
  if (cl.fHookPost) return UPDTRunHooks(0);
  return UPDTRunUpdate(szArgv0, &cl.run);
}

int RunInstallEnvironment(const UPDT_COMMAND_LINE &cl, const char *szArgv0) {
  // The NCQ script runs only when it exists. Its exit code decides only whether "done" is logged;
  // it never stops the run.
  if (access(SZF_DISABLE_NCQ_SCRIPT, F_OK) == 0 && UPDTShellExitCode(SZF_DISABLE_NCQ_SCRIPT) == 0) {
    ZLOG(LOG_ERR, "Disable NCQ done");
  }
  // In the install environment, -p and -k have no effect: -d, -a or the update runs.
  if (cl.fDiskCheck) return UPDTRunDiskVersionCheck(gszVolumePath);
  if (cl.fRecoverCheck) return UPDTRunRecoverPatchCheck(cl.szRecoverRoot);
  return UPDTRunUpdate(szArgv0, &cl.run);
}

}  // namespace

int UPDTMain(int argc, char **argv) {
  // A missing argv[0] becomes "". UPDTActAsReboot gives -1 for it, so the updater still runs.
  const char *szArgv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  // Only 0 (acted as reboot) ends the process here. The return values 1 and -1 both go on to the
  // update.
  if (UPDTActAsReboot(szArgv0) == 0) return 0;

  // Both facts must be known before parsing, because -g reads gIsEmmcBoot.
  gHasBootPartitions = KLIBCManutilIsUsbBoot();
  gIsEmmcBoot = KLIBCConfDefaultIsYes("support_emmc_boot");

  ZLOG(LOG_ERR, "Start of the updater...");
  UPDTWriteLog("Start of the update...");

  UPDT_COMMAND_LINE cl;
  switch (UPDTParseCommandLine(argc, argv, &cl)) {
    case UPDTParseResult::kHelp:
      UPDTPrintUsage();
      return 0;
    case UPDTParseResult::kInvalid:
      UPDTSetProgress(UPDT_STAGE_ANALYSIS, UPDT_PROGRESS_BAD_OPTION);
      return kExitInvalidOption;
    case UPDTParseResult::kRun:
      break;
  }

  // When SZF_INITRD is absent, the install-environment modes are chosen; when it is present, the
  // installed-system modes are chosen.
  gIsNetworkInstall = access(SZF_INITRD, F_OK) != 0 ? 1 : 0;
  return gIsNetworkInstall ? RunInstallEnvironment(cl, szArgv0) : RunInstalledSystem(cl, szArgv0);
}
