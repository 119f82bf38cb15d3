// Version records of the running system and of a patch, and the rule for replacing one by the other.
#pragma once

#include "updater.h"

// Fills rec from etc.defaults/VERSION and etc.defaults/zarninfo.conf under szRoot ("/" or
// "/tmpRoot"). Returns 0, or -1 with *pErr = UPDT_ERR_SYS_VERSION or UPDT_ERR_SYS_UNIQUE.
int UPDTGetSysVersion(const char *szRoot, UPDT_SYS_VERSION *rec, int *pErr);

// Fills rec from VERSION in szDir. Returns 0, or -1 with *pErr = UPDT_ERR_PATCH_VERSION or
// UPDT_ERR_PATCH_UNIQUE.
int UPDTGetPatchVersion(const char *szDir, UPDT_PATCH_VERSION *rec, int *pErr);

// The upgrade rule. Returns 0 when sys may be replaced by patch, else -1 with *pErr =
// UPDT_ERR_MAJOR_TOO_OLD, UPDT_ERR_INTERMEDIATE_RELEASE (the sentence goes to the message file) or
// UPDT_ERR_BUILD_NOT_NEWER. Success writes the "Upgrade from version" line to the update log.
int UPDTCheckVersion(const UPDT_SYS_VERSION *sys, const UPDT_PATCH_VERSION *patch, int isNetworkInstall,
                     int allowSameBuild, int *pErr);
// The same, writing the update log line and the message sentence to the given files.
int UPDTCheckVersionTo(const char *szLogPath, const char *szMessagePath, const UPDT_SYS_VERSION *sys,
                       const UPDT_PATCH_VERSION *patch, int isNetworkInstall, int allowSameBuild, int *pErr);

// The release a too old running system must be updated to first, as the sentence shown to the user.
const char *UPDTIntermediateReleaseSentence(const UPDT_SYS_VERSION *sys);

// Same target: the first UPDT_UNIQUE_COMPARE_LEN characters of both "unique" values are equal.
bool UPDTIsSameTarget(const char *szSysUnique, const char *szPatchUnique);
// Same-target test as the analysis runs it: logs both values when they differ. Returns 0 or
// UPDT_ERR_UNIQUE_DIFFERS.
int UPDTCheckSameTarget(const char *szSysUnique, const char *szPatchUnique);
