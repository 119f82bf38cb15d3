// Directory entries: listing with a name filter, the name matcher, existence test and marker files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "corelib/error.h"
#include "corelib/file.h"
#include "corelib/log.h"
#include "corelib/raii.h"
#include "corelib/shared_file.h"
#include "corelib/unicode.h"

namespace {

using UniqueText = std::unique_ptr<char[]>;

constexpr mode_t kMarkerMode = 0644;

// Upper-cased copy of text, or null (the reason recorded). Full case mapping can lengthen a text, so a
// first guess of three bytes per byte is checked against the length the mapping reports.
UniqueText UpperCopy(const char *text) {
  std::size_t cb = std::strlen(text) * 3 + 1;
  for (int round = 0; round < 2; ++round) {
    if (cb > INT_MAX) break;
    UniqueText copy(new (std::nothrow) char[cb]);
    if (!copy) {
      KLIBC_ERR(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    int length = KLIBCUnicodeUTF8StrUpper(text, copy.get(), static_cast<int>(cb));
    if (length < 0) return nullptr;
    if (static_cast<std::size_t>(length) < cb) return copy;
    cb = static_cast<std::size_t>(length) + 1;
  }
  KLIBC_ERR(ERR_UNICODE_FAILED);
  return nullptr;
}

bool Matches(std::string_view text, std::string_view pattern, int flags) {
  if ((flags & KLIBC_MATCH_PREFIX) != 0) return text.substr(0, pattern.size()) == pattern;
  if ((flags & KLIBC_MATCH_SUFFIX) != 0) {
    // The end is the last newline, so a line read with its newline still matches.
    std::size_t newline = text.rfind('\n');
    std::string_view body = newline == std::string_view::npos ? text : text.substr(0, newline);
    return body.size() >= pattern.size() && body.substr(body.size() - pattern.size()) == pattern;
  }
  return text.find(pattern) != std::string_view::npos;
}

}  // namespace

int KLIBCFileLineMatch(const char *text, const char *pattern, int flags) {
  if (text == nullptr || pattern == nullptr || flags < 0) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return 0;
  }
  if (text[0] == ';' || text[0] == '#') return 0;
  if ((flags & KLIBC_MATCH_IGNORE_CASE) == 0) return Matches(text, pattern, flags) ? 1 : 0;
  UniqueText upperText = UpperCopy(text);
  if (!upperText) return 0;
  UniqueText upperPattern = UpperCopy(pattern);
  if (!upperPattern) return 0;
  return Matches(upperText.get(), upperPattern.get(), flags) ? 1 : 0;
}

int KLIBCFileEnumDir(const char *directory, const char *pattern, KLIBSZLIST **list, int flags) {
  if (directory == nullptr || list == nullptr || *list == nullptr || flags < 0) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  UniqueDir dir(opendir(directory));
  if (!dir) {
    KLIBC_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  bool wantDirs = (flags & KLIBC_ENUM_DIRS) != 0, wantFiles = (flags & KLIBC_ENUM_FILES) != 0;
  if (!wantDirs && !wantFiles) wantDirs = wantFiles = true;
  const int dirFd = dirfd(dir.get());
  while (const dirent *entry = readdir(dir.get())) {
    const char *name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    // Relative to the open directory: no path to build or cut, links followed.
    struct stat st;
    if (fstatat(dirFd, name, &st, 0) != 0) continue;
    if (!(S_ISDIR(st.st_mode) ? wantDirs : S_ISREG(st.st_mode) && wantFiles)) continue;
    if (pattern != nullptr && !KLIBCFileLineMatch(name, pattern, flags)) continue;
    KLIBCSzListPush(list, name);
  }
  return (*list)->nItem;
}

int KLIBCFileExist(const char *path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int KLIBCFileTouch(const char *path) {
  static constexpr const char kLogUnit[] = "file_touch";
  if (path == nullptr) {
    ZLOG(LOG_ERR, "Bad parameters");
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  // Markers live in "/tmp": what another user planted at the name (a link, a FIFO, a file of theirs) is
  // replaced, never written through or taken as the marker.
  if (KLIBCSharedFileTouch(path, kMarkerMode) != 0) {
    ZLOG(LOG_ERR, "file exist: %s, errno=%m", path);
    return -1;
  }
  return 0;
}
