// Parts of the version hooks exposed for tests: the table walk over any table and build.
#pragma once

#include "version_hooks.h"

// Walks table (ended by a null action) as UPDTRunHooks does for pre (true) or post (false).
int UPDTIRunHookTable(const UPDT_HOOK *table, bool pre, unsigned build);

// The running build number from a version record at szPath; 0 when it cannot be read or parsed.
unsigned UPDTIRunningBuild(const char *szPath);
