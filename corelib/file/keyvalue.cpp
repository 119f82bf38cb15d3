// Key-value settings files: reading, comparing and atomically rewriting one key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "corelib/error.h"
#include "corelib/file.h"
#include "corelib/log.h"
#include "corelib/raii.h"
#include "corelib/shared_file.h"
#include "corelib/strutil.h"
#include "text_line.h"

namespace {

using klibi::LineReader;
using klibi::TextOf;
using klibi::Trim;

constexpr const char kDefaultLineFormat[] = "%s=%s\n";
constexpr mode_t kNewFileMode = 0644;
constexpr int kCheckValueSize = 512;

std::string_view Unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

bool IsComment(std::string_view text) { return !text.empty() && (text[0] == ';' || text[0] == '#'); }

// The value of a key line, trimmed but with its quotes still on; empty when the line has no value (two
// quotes are a value: the empty one).
std::string_view QuotedValueOf(std::string_view text) {
  std::size_t eq = text.find('=');
  return eq == std::string_view::npos ? std::string_view() : Trim(text.substr(eq + 1));
}

// Only the part before the first '=' is searched for a NUL: the key test runs on every line of a file.
bool LineHasKey(std::string_view line, std::string_view key) {
  std::string_view keyPart = line.substr(0, line.find('='));
  std::size_t nul = keyPart.find('\0');
  if (nul != std::string_view::npos) keyPart = keyPart.substr(0, nul);
  return !IsComment(keyPart) && Unquote(Trim(keyPart)) == key;
}

bool AsciiCaseEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The line format is caller-supplied printf text; only "%s" (key, then value) and "%%" are accepted, so a
// stray conversion can never read arguments that are not there.
bool ExpandLineFormat(const char *format, std::string_view key, std::string_view value, std::string *out) {
  std::string_view args[] = {key, value};
  std::size_t used = 0;
  out->clear();
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out->push_back(*p);
      continue;
    }
    ++p;
    if (*p == '%') {
      out->push_back('%');
    } else if (*p == 's' && used < 2) {
      out->append(args[used++]);
    } else {
      return false;
    }
  }
  return true;
}

// Copies in to a new file that replaces path, with key's line replaced (or appended). On any failure the
// temporary file is removed and path is untouched. The owner and mode are carried over, except from a file
// of another user in a shared directory (corelib/shared_file.h): that file may have been planted, and the
// new one is ours, without group or other write permission.
int RewriteFile(std::FILE *in, const char *path, std::string_view key, std::string_view line) {
  struct stat st;
  if (fstat(fileno(in), &st) != 0) {
    KLIBC_ERR(ERR_STAT_FAILED);
    return -1;
  }
  ReplacingFile out;
  if (!out.Open(path) || out.Stream() == nullptr) return -1;

  LineReader reader(in);
  std::string_view current;
  bool replaced = false;
  bool lastLineOpen = false;  // the last line read has text but no newline
  while (reader.Next(&current)) {
    lastLineOpen = current.back() != '\n';
    if (LineHasKey(current, key)) {
      if (replaced) continue;
      replaced = true;
      current = line;
    }
    if (!out.Write(current.data(), current.size())) return -1;
  }
  if (reader.failed()) {
    KLIBC_ERR(ERR_WRITE_FAILED);
    return -1;
  }
  if (!replaced && ((lastLineOpen && !out.Write("\n", 1)) || !out.Write(line.data(), line.size()))) return -1;
  const bool keepOwner = st.st_uid == geteuid() || !KLIBCSharedFileInSharedDir(path);
  const mode_t mode = keepOwner ? st.st_mode : st.st_mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
  bool committed = keepOwner ? out.Commit(mode, st.st_uid, st.st_gid) : out.Commit(mode);
  return committed ? 1 : -1;
}

}  // namespace

int KLIBCFileLineKeyMatch(const char *line, const char *key) {
  if (line == nullptr || key == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return 0;
  }
  return LineHasKey(line, key) ? 1 : 0;
}

int KLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int cb, int flags) {
  if (flags < 0 || path == nullptr || key == nullptr || (buf == nullptr && cb != 0)) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  UniqueFile file = klibi::OpenForReading(path);
  if (!file) return -1;
  // The deciding line is the first line of the key, or with KLIBC_KEY_LAST_WINS its last line that has a
  // value. The value is only copied out once it is known to decide, so a miss leaves buf untouched.
  const bool lastWins = (flags & KLIBC_KEY_LAST_WINS) != 0;
  bool found = false;
  std::string value;
  LineReader reader(file.get());
  const std::string_view wanted(key);
  std::string_view line;
  while (reader.Next(&line)) {
    if (!LineHasKey(line, wanted)) continue;
    std::string_view quoted = QuotedValueOf(TextOf(line));
    if (!quoted.empty()) {
      found = true;
      value.assign(Unquote(quoted));
    }
    if (!lastWins) break;
  }
  // A file that cannot be read (a directory, an I/O error) is a failure, not an absent key.
  if (reader.failed()) {
    KLIBC_ERR(ERR_READ_FAILED);
    return -1;
  }
  if (!found) {
    KLIBC_ERR(ERR_KEY_NOT_FOUND);
    return 0;
  }
  const std::size_t need = value.size() + 1;
  // A negative size holds no value at all.
  if ((buf != nullptr && (cb < 0 || need > static_cast<std::size_t>(cb))) || need > static_cast<std::size_t>(INT_MAX)) {
    KLIBC_ERR(ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  if (buf != nullptr) std::memcpy(buf, value.c_str(), need);
  return static_cast<int>(need);
}

int KLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format) {
  if (path == nullptr || key == nullptr || value == nullptr || std::strpbrk(key, "=\n") != nullptr ||
      std::strchr(value, '\n') != nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string line;
  if (!ExpandLineFormat(format != nullptr ? format : kDefaultLineFormat, key, value, &line)) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  // A link at path is not followed: settings files such as the message file live in "/tmp", where a
  // planted link must not make root copy another file's content. Like a missing file, a FIFO or a
  // socket, it is replaced by a new file holding the line alone.
  UniqueFd fd(KLIBCSharedFileOpenRead(path, 0));
  if (!fd) {
    if (errno != ENOENT && errno != ELOOP && errno != EPERM) return -1;
    return KLIBCSharedFileReplace(path, line.data(), line.size(), kNewFileMode) == 0 ? 1 : -1;
  }
  UniqueFile in(fdopen(fd.get(), "r"));
  if (!in) {
    KLIBC_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  fd.release();
  return RewriteFile(in.get(), path, key, line);
}

int KLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected, int fallback) {
  static constexpr const char kLogUnit[] = "file_check_key_value";
  if (path == nullptr || key == nullptr || expected == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return 0;
  }
  char value[kCheckValueSize] = {};
  int found = KLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
  if (found < 0) {
    ZLOG_LIBERR(LOG_DEBUG, "KLIBCFileGetKeyValue(%s) failed", key);
    return 0;
  }
  if (found == 0) return fallback;
  return AsciiCaseEqual(value, expected) ? 1 : 0;
}
