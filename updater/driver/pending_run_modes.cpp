// Entry points whose work is not built yet. Each one reports that it is unavailable and fails, so that
// a caller never takes an unfinished step for a successful one.
#include "corelib/log.h"
#include "flash_update.h"
#include "run_modes.h"

static constexpr const char kLogUnit[] = "updater";

