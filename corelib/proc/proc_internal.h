// Helpers shared by the process units of the library; not part of the public interface.
#pragma once

#include <sys/types.h>

#include <cstdarg>

// waitpid(pid, status, 0) retried while interrupted. Result and errno as waitpid.
pid_t KLIBIProcWaitPid(pid_t pid, int *status);

// Child side: /dev/null opened read-write onto descriptors 0, 1 and 2. Nothing changes when it cannot
// be opened.
void KLIBIProcDevNullStdio();

// Argument vector path, the strings of args up to a null one, null. Allocated with malloc (free with
// std::free); null when the allocation fails.
char **KLIBIProcArgv(const char *path, va_list args);
