/*
 * Runs the update's version hooks: UPDTRunHooks reads the running build number, picks the pre or
 * post table and walks it row by row. UPDTExecHookAction skips a row that does not apply to that
 * build, and UPDTForkAction runs the row's action in a forked child and turns the child's wait
 * status into a code. The table walk decides what a failure means: in the pre table a hard row
 * stops the walk, a soft row is passed over, and in the post table every failure is only logged.
 */
#include "version_hooks.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "cluster_hooks.h"
#include "corelib/file.h"
#include "corelib/log.h"
#include "corelib/proc.h"
#include "key_vault.h"
#include "updater.h"
#include "version_hooks_internal.h"

static constexpr const char kLogUnit[] = "updater_hook";

int HookNoAction() { return 0; }

// Rows run in table order. The row with version 23722 runs only on builds up to 23722 and the
// 25000 row only on builds up to 25000; the rows with 0 run on every build. The last row's null
// action ends the walk.
const UPDT_HOOK gPreUpdateHooks[] = {
    {0, HookNoAction, HOOK_TYPE_HARD},
    {0, HAPrepareRemoteUpdate, HOOK_TYPE_HARD},
    {0, HAReplacePatchCheck, HOOK_TYPE_HARD},
    {0, HACopyRemoteInfo, HOOK_TYPE_HARD},
    {23722, UpdateZarnPKIVaultKey, HOOK_TYPE_SOFT},
    {25000, HASyncKPTISetting, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

const UPDT_HOOK gPostUpdateHooks[] = {
    {0, HookNoAction, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

int UPDTForkAction(UPDT_HOOK_ACTION action) {
  pid_t pid = KLIBCProcForkCloseIO();
  if (pid < 0) {
    ZLOG(LOG_ERR, "fork failed");
    return -1;
  }
  // The child leaves at once: no exit handlers, no flushing of buffers it shares with the parent.
  if (pid == 0) _exit(action());

  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited < 0) {
    ZLOG(LOG_ERR, "failed to wait for the hook action [%m]");
    return -1;
  }
  if (WIFSIGNALED(status)) {
    // An action that never finished did not do its work: a failure, numbered as a shell numbers it.
    ZLOG(LOG_ERR, "hook action ended by signal %d", WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  // The same as WEXITSTATUS: the exit code is in the second byte of the wait status, so a child
  // that called _exit(3) gives 3.
  return (status >> 8) & 0xff;
}

int UPDTExecHookAction(const UPDT_HOOK *row, unsigned build) {
  if (row == nullptr) {
    ZLOG(LOG_ERR, "bad parameter");
    return -1;
  }
  if (row->version != 0) {
    // A row runs when build <= version. With version 23722, build 25000 skips the row and build
    // 23000 runs it. A skipped row counts as success.
    if (row->version < build) return 0;
    ZLOG(LOG_ERR, "execute hook action for version: %d", static_cast<int>(row->version));
  }
  int rc = UPDTForkAction(row->action);
  if (rc != 0) {
    ZLOG(LOG_ERR, "failed to execute action: %d", static_cast<int>(row->version));
    return rc;
  }
  return 0;
}

// A soft pre row that fails is dropped without a log line, and the walk goes on to the next row.
// For post tables the walk never stops early.
int UPDTIRunHookTable(const UPDT_HOOK *table, bool pre, unsigned build) {
  for (const UPDT_HOOK *row = table; row->action != nullptr; ++row) {
    int rc = UPDTExecHookAction(row, build);
    if (rc == 0) continue;
    if (!pre) {
      ZLOG(LOG_ERR, "post-hook of version %d failed, err=%d", static_cast<int>(row->version), rc);
    } else if (row->type == HOOK_TYPE_HARD) {
      ZLOG(LOG_ERR, "upgrade flow is interruptted by hard type pre-hook, err=%d", rc);
      return rc;
    }
  }
  return 0;
}

unsigned UPDTIRunningBuild(const char *szPath) {
  char buf[16] = {};
  if (KLIBCFileGetKeyValue(szPath, "buildnumber", buf, sizeof buf, 0) < 0) {
    ZLOG(LOG_ERR, "Failed to get buildnum from %s", szPath);
  }
  // Leading decimal digits; none (an empty or garbled value) give 0, so every versioned row runs.
  unsigned build = 0;
  // A build number too large for unsigned gives result_out_of_range and leaves build at 0.
  std::from_chars(buf, buf + std::strlen(buf), build);
  return build;
}

int UPDTRunHooks(int mode) {
  unsigned build = UPDTIRunningBuild(SZF_SYS_VERSION);
  return mode == 1 ? UPDTIRunHookTable(gPreUpdateHooks, true, build)
                   : UPDTIRunHookTable(gPostUpdateHooks, false, build);
}
