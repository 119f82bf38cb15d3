// Version hooks: two fixed tables of actions that run before (pre) and after (post) an update, each
// action in a child process of its own.
#pragma once

#include <cstdint>

inline constexpr uint32_t HOOK_TYPE_SOFT = 1;  // a failure is logged and passed over
inline constexpr uint32_t HOOK_TYPE_HARD = 2;  // a failure of a pre-update row stops the update

using UPDT_HOOK_ACTION = int (*)();

// One row of a hook table. The row runs when the running build is at most `version` (0: every build).
// A table ends with a row whose action is null.
struct UPDT_HOOK {
  uint32_t version;
  UPDT_HOOK_ACTION action;
  uint32_t type;
};

extern const UPDT_HOOK gPreUpdateHooks[];
extern const UPDT_HOOK gPostUpdateHooks[];

// Runs the pre-update table for mode 1, the post-update table for any other mode, against the build
// number of the running system. Pre: 0, or the code of the first hard row that failed (the rows after
// it do not run). Post: always 0.
int UPDTRunHooks(int mode);

// Runs one row for the running build. 0 when the row does not apply or its action succeeded, the
// action's code when it failed, -1 for a null row or a failed fork.
[[nodiscard]] int UPDTExecHookAction(const UPDT_HOOK *row, unsigned build);

// Runs action in a child process (standard streams on /dev/null) and returns its exit code (0-255).
// A child ended by a signal gives 128 + the signal's number. -1 when no child could be started or
// waited for.
[[nodiscard]] int UPDTForkAction(UPDT_HOOK_ACTION action);

// Does nothing and succeeds; the first row of both tables.
int HookNoAction();
