// Line reading and trimming shared by the settings-file operations.
#pragma once

#include <stdio_ext.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "corelib/error.h"
#include "corelib/raii.h"
#include "corelib/shared_file.h"

namespace klibi {

// The blanks that settings-file keys and values are trimmed of (not vertical tab or form feed).
inline constexpr std::string_view kBlanks = " \t\r\n";

// Reads lines of any length (getline), reusing one buffer. A line keeps its newline and may hold NULs.
class LineReader {
 public:
  // The stream is used by this thread only while it is read, so stdio's per-call locking is dropped.
  explicit LineReader(std::FILE *file) : file_(file) { __fsetlocking(file_, FSETLOCKING_BYCALLER); }
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;
  ~LineReader() { std::free(buf_); }

  // False at end of file or on a read error (tell them apart with failed()).
  bool Next(std::string_view *line) {
    ssize_t n = getline(&buf_, &cap_, file_);
    if (n < 0) return false;
    *line = std::string_view(buf_, static_cast<std::size_t>(n));
    return true;
  }
  bool failed() const { return std::ferror(file_) != 0; }

 private:
  std::FILE *file_;
  char *buf_ = nullptr;
  std::size_t cap_ = 0;
};

// The text of a line as C string operations see it: up to its first NUL.
inline std::string_view TextOf(std::string_view line) {
  std::size_t nul = line.find('\0');
  return nul == std::string_view::npos ? line : line.substr(0, nul);
}

// Opens a file to be read line by line; records ERR_OPEN_FAILED when it cannot or when it is not a regular
// file: a FIFO planted in a shared directory must not block the reader.
inline UniqueFile OpenForReading(const char *path) {
  UniqueFd fd(KLIBCSharedFileOpenRead(path, KLIBC_SHARED_FOLLOW_LINK));
  if (!fd) return nullptr;
  UniqueFile file(fdopen(fd.get(), "r"));
  if (!file) {
    KLIBC_ERR(ERR_OPEN_FAILED);
    return nullptr;
  }
  fd.release();
  return file;
}

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace klibi
