// Small helpers shared by the launcher's subcommands.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zmxsim {

// Exit status for every launcher failure and bad input.
inline constexpr int kExitUsage = 2;

// Prints "zmxsim: <message>" on standard error.
void Error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

bool ReadFile(const std::string &path, std::string *out);
bool WriteFile(const std::string &path, const std::string &data, mode_t mode = 0644);
bool MkdirP(const std::string &path, mode_t mode = 0755);
bool RemoveTree(const std::string &path);
bool CopyFile(const std::string &from, const std::string &to, mode_t mode);
// All of data to fd, or the rest of from to to (both retried on EINTR). False on a failed read or write.
bool WriteAll(int fd, const char *data, size_t size);
bool CopyFd(int from, int to);
bool PathExists(const std::string &path);
bool IsDir(const std::string &path);

// Runs argv without a shell and waits; returns the exit status, 128 + N when signal N ended it (as a shell
// reports it), 127 when it could not be started (with a line saying why in the output), or -1 when no
// process could be made. Its output is collected into *output when given (standard output and error
// together).
int RunProgram(const std::vector<std::string> &argv, std::string *output = nullptr, const std::string *input = nullptr);

// "64M", "512K", "1G", "4096" (bytes).
bool ParseSize(const std::string &text, uint64_t *bytes);
bool ParseUint(const std::string &text, uint64_t *value);
std::vector<std::string> SplitWords(const std::string &line);
// The pieces between separators, empty ones included; a separator at the very end adds no empty piece.
std::vector<std::string> SplitOn(const std::string &text, char separator);
std::string Trim(const std::string &text);
// Directory of the running zmxsim executable.
std::string SelfDir();
// The running zmxsim executable as a path its children can exec: the very program running, also after
// a rebuild has replaced (or is still writing) the file in SelfDir().
std::string SelfExe();

}  // namespace zmxsim
