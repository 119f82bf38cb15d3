// Starting programs without a shell, reading their output through pipes, and small process helpers.
//
// Programs are always run by their full path with an explicit argument vector whose element 0 is the
// path itself; there is no shell and no PATH search. Failures set the last error (corelib/error.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// Options of KLIBCProcFork, applied in the child in this order: priority, environment, lock files,
// standard streams, descriptors, detach, session, directory.
inline constexpr unsigned KLIB_FORK_DEVNULL_STDIO = 0x01;       // /dev/null on descriptors 0, 1 and 2
inline constexpr unsigned KLIB_FORK_CLOSE_LOCKS = 0x02;         // close the held named file locks
inline constexpr unsigned KLIB_FORK_CLOSE_FDS = 0x04;           // as CLOSE_LOCKS, then close descriptors >= 3
inline constexpr unsigned KLIB_FORK_CLEAN_ENV = 0x08;           // empty environment, PATH kept if it was set
inline constexpr unsigned KLIB_FORK_CHDIR_ROOT = 0x10;          // working directory "/"
inline constexpr unsigned KLIB_FORK_SETSID = 0x20;              // new session
inline constexpr unsigned KLIB_FORK_DETACH = 0x40;              // double fork; the caller reaps the middle child
inline constexpr unsigned KLIB_FORK_RESET_PRIORITY = 0x80;      // priority 0
inline constexpr unsigned KLIB_EXEC_OWNER_CREDENTIALS = 0x100;  // KLIBCExecl only: run as the file's owner

// The option set of KLIBCExec: priority, session, root directory, clean environment, lock files, /dev/null.
inline constexpr unsigned KLIB_EXEC_DEFAULT_OPTIONS = 0xbb;

// Flushes all output streams and forks. Parent: the child's id (with KLIB_FORK_DETACH: 1 when the
// middle child exited with 0, else -1). Child: 0. -1 with ERR_FORK_FAILED when fork fails.
pid_t KLIBCProcFork(unsigned options);

// Forks; the child gets /dev/null on descriptors 0, 1 and 2. The child's id, 0 in the child, or -1.
pid_t KLIBCProcForkCloseIO();

// Runs path with the arguments that follow (ended by nullptr) and waits for it.
// Returns its exit code (255 when it could not be executed), or -1 with ERR_EXEC_FAILED when it could not
// be started or waited for, or was ended by a signal. With KLIB_FORK_DETACH: 0 once the middle child
// ended well. A caller's ignored SIGCHLD or SA_NOCLDWAIT is lifted for the wait and restored after it.
int KLIBCExecl(const char *path, unsigned options, ...) __attribute__((sentinel));

// KLIBCExecl with KLIB_EXEC_DEFAULT_OPTIONS and up to four arguments; a null argument ends the list.
int KLIBCExec(const char *path, const char *arg1 = nullptr, const char *arg2 = nullptr, const char *arg3 = nullptr,
              const char *arg4 = nullptr);

// Starts path with the arguments that follow (ended by nullptr) and returns a stream on a pipe to it.
// Mode: exactly one of 'r' (read its standard output) or 'w' (write its standard input), plus
// 'E' (read standard error instead), 'B' (read both), 'e' (keep the caller's end close-on-exec),
// 'p' (the child runs as the program file's owner). Null on failure. Close with KLIBCPclose.
FILE *KLIBCPopen(const char *path, const char *mode, ...) __attribute__((sentinel));

// As KLIBCPopen with a ready argument vector (argv[0] is the program's name, null-terminated).
FILE *KLIBCPopenV(const char *path, const char *mode, char *const argv[]);

// Closes a stream from KLIBCPopen/KLIBCPopenV and reaps its child. Returns the raw wait status, 0 when
// the child was already reaped elsewhere, or -1: ERR_BAD_PARAMETERS for null, ERR_CHILD_WAIT for a
// stream not opened by KLIBCPopen (left open) or a failed wait.
int KLIBCPclose(FILE *stream);

// fgets, read and write, each retried up to three times while interrupted by a signal. A short result is
// returned as it is. errno is the same after the call as before it.
char *KLIBCProcFgets(char *buf, int size, FILE *stream);
ssize_t KLIBCProcRead(int fd, void *buf, size_t count);
ssize_t KLIBCProcWrite(int fd, const void *buf, size_t count);

// Reads until count bytes arrived or end of file; interruptions and short reads are retried.
// Returns the bytes read (less than count only at end of file), or -1 with ERR_READ_FAILED
// (ERR_BAD_PARAMETERS for a negative fd or a null buffer). errno tells the cause of a failure.
ssize_t KLIBIReadAll(int fd, void *buf, size_t count);

// Writes all count bytes; interruptions and short writes are retried. Returns count, or -1 with
// ERR_WRITE_FAILED (ERR_BAD_PARAMETERS for a negative fd or a null buffer). errno tells the cause.
ssize_t KLIBIWriteAll(int fd, const void *buf, size_t count);

// 1 when a process with this id exists (also when it may not be signalled by the caller), else 0.
// Ids below 1 name process groups, not a process, and give 0.
int KLIBCProcAlive(pid_t pid);

// Reads the process id at the start of a pid file. 0 when the file does not start with a valid id,
// -1 when path is null (ERR_BAD_PARAMETERS) or the file cannot be opened (ERR_OPEN_FAILED).
pid_t KLIBCProcPidFileGet(const char *path);

// Gives the calling process the credentials of the owner of the file at path (its account's groups,
// primary group and user). true when they were changed. Failures are written to the system log.
bool ResetCredentialsByExecutable(const char *path, bool followLinks);
