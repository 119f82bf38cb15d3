// Entry points of the updater's run modes. The command line (UPDTMain) picks one of them.
#pragma once

#include "updater.h"

// The whole program: start-up, option parsing, choice of run mode. Returns the exit status.
int UPDTMain(int argc, char **argv);

// Acts as the reboot program when argv0 names "reboot". Returns 1 when it does not, 0 after acting
// as reboot, -1 for an empty argv0.
int UPDTActAsReboot(const char *szArgv0);
// Waits for envmond and schedules the next power-on. 0 or -1.
int UPDTSetNextPowerOn();

// Default run mode: the update from the patch directory of szArgv0. Returns the result code.
int UPDTRunUpdate(const char *szArgv0, const UPDT_RUN_OPTIONS *opts);
// -d: may the system on the disk be updated by the VERSION in szDir? 0, 5 or a version code.
int UPDTRunDiskVersionCheck(const char *szDir);
// -a: verify the recover patch under szRoot. 0, or -1 when it does not verify.
int UPDTRunRecoverPatchCheck(const char *szRoot);
// -p: compatibility pre-check. 0, or 62 when the update must not go on.
int UPDTCompatibilityCheck();
// -k: 1 runs the pre-update hook table, any other value the post-update table.
int UPDTRunHooks(int mode);
