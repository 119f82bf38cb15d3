/*
 * Bounded string copying and formatting that report truncation, and building shell command lines
 * by single-quoting arguments into a template.
 */
#include "corelib/strutil.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Copies at most cb-1 bytes and always terminates; true only if all of src fit, e.g. "hello" into
// cb=4 gives "hel" and false.
bool KLIBCStrCopy(char *dst, std::size_t cb, std::string_view src) {
  if (dst == nullptr || cb == 0) return false;
  std::size_t n = src.size() < cb ? src.size() : cb - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
  return n == src.size();
}

bool KLIBCStrFormat(char *dst, std::size_t cb, const char *fmt, ...) {
  if (dst == nullptr || cb == 0) return false;
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(dst, cb, fmt, args);
  va_end(args);
  return n >= 0 && static_cast<std::size_t>(n) < cb;
}

std::string KLIBCShellQuote(std::string_view value) {
  std::string quoted;
  quoted.reserve(value.size() + 2);
  quoted.push_back('\'');
  for (char c : value) {
    // it's becomes 'it'\''s': close the quote, add an escaped quote, reopen.
    if (c == '\'')
      quoted.append("'\\''");
    else
      quoted.push_back(c);
  }
  quoted.push_back('\'');
  return quoted;
}

// %% yields %, and each %s yields the next argument quoted; a missing or leftover argument returns
// an empty string.
std::string KLIBCShellCommand(std::string_view templ, std::initializer_list<std::string_view> args) {
  std::string line;
  auto next = args.begin();
  for (std::size_t i = 0; i < templ.size(); ++i) {
    if (templ[i] == '%' && i + 1 < templ.size()) {
      if (templ[i + 1] == '%') {
        line.push_back('%');
        ++i;
        continue;
      }
      if (templ[i + 1] == 's') {
        // A "%s" without its argument would silently drop a word of the command.
        if (next == args.end()) return std::string();
        line += KLIBCShellQuote(*next++);
        ++i;
        continue;
      }
    }
    line.push_back(templ[i]);
  }
  return next == args.end() ? line : std::string();
}
