#include <sys/wait.h>

#include <cstring>

#include "corelib/file.h"
#include "corelib/ha.h"
#include "corelib/proc.h"
#include "corelib/shared_file.h"

int KLIBIHAIsActive(int isRunning, const char *szRoleActiveMarker) {
  // Anybody can create a name in "/tmp", and an active node edits and pushes its peer's message
  // handler: only the cluster component's own marker (root's, never through a link) makes this node active.
  return isRunning == 1 && KLIBCSharedFileIsOwn(szRoleActiveMarker) ? 1 : 0;
}

int KLIBHAIsActive() { return KLIBIHAIsActive(KLIBHAIsRunning(), SZF_HA_ROLE_ACTIVE_MARKER); }

int KLIBHAComponentIsPackage() { return KLIBCFileExist(SZF_HA_PACKAGE_INFO) ? 1 : 0; }

const char *KLIBHAZarnhaPath() {
  return KLIBHAComponentIsPackage() ? SZF_HA_ZARNHA_PACKAGE : SZF_HA_ZARNHA_SYSTEM;
}

int KLIBIHAHasPassive(const char *szZarnha) {
  FILE *out = KLIBCPopen(szZarnha, "r", "--remote-name", nullptr);
  if (!out) return -1;
  char line[1024] = {};
  bool named = KLIBCProcFgets(line, sizeof line, out) && line[0] != '\n' && line[0] != '\0';
  // Drain the rest so the command never blocks on a full pipe before it can exit.
  while (KLIBCProcFgets(line, sizeof line, out)) {
  }
  int status = KLIBCPclose(out);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return named ? 1 : 0;
}

int KLIBHAHasPassive() { return KLIBIHAHasPassive(KLIBHAZarnhaPath()); }
