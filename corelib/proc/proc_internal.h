// Helpers shared by the process units of the library; not part of the public interface.
#pragma once

#include <sys/types.h>

// waitpid(pid, status, 0) retried while interrupted. Result and errno as waitpid.
pid_t KLIBIProcWaitPid(pid_t pid, int *status);

// Child side: /dev/null opened read-write onto descriptors 0, 1 and 2. Nothing changes when it cannot
// be opened.
void KLIBIProcDevNullStdio();
