// Bounded copies and formatting into fixed buffers, and shell quoting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <initializer_list>

// Copies src into dst of cb bytes, cutting what does not fit; dst is always terminated (cb > 0).
// Returns true when the whole value fitted.
bool KLIBCStrCopy(char *dst, std::size_t cb, std::string_view src);

// snprintf into dst of cb bytes; a too-long result is cut. Returns true when it fitted.
bool KLIBCStrFormat(char *dst, std::size_t cb, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Quotes value for /bin/sh as one word: single quotes, embedded single quotes written as '\''.
std::string KLIBCShellQuote(std::string_view value);

// Builds a shell command line from a printf-like template in which every %s is replaced by a
// quoted argument. Only %s and %% are understood; arguments are not formatted otherwise.
// Returns an empty string when the number of %s differs from the number of arguments (a word of the
// command would be lost or an argument ignored); the shell runners refuse an empty command line.
// Example: KLIBCShellCommand("/bin/mkdir -p %s", {dir})
std::string KLIBCShellCommand(std::string_view templ, std::initializer_list<std::string_view> args);
