// Tokenisers and the blank trimmer used by the settings-file readers and version comparisons.
#include <cstdlib>
#include <cstring>

#include "corelib/error.h"
#include "corelib/list.h"

namespace {

// Only tab, newline, carriage return and space count as blanks, independent of locale.
bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace

// strsep writes a terminator over each delimiter and moves the cursor past it, so the string under
// the cursor is modified; empty tokens are skipped, so "a,,b" with "," yields "a" then "b".
char *KLIBCStrTokNext(char **pcursor, const char *szDelims) {
  if (pcursor == nullptr || *pcursor == nullptr || szDelims == nullptr) return nullptr;
  while (char *token = strsep(pcursor, szDelims)) {
    if (*token != '\0') return token;
  }
  return nullptr;
}

// Appends to the existing list and returns the number of tokens added; if a push fails it returns
// -1, and tokens pushed before the failure stay in the list.
int KLIBCStrTok(const char *text, const char *szDelims, KLIBSZLIST **plist) {
  if (text == nullptr || szDelims == nullptr || plist == nullptr || *plist == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  // strsep modifies the string it walks, so it works on a heap copy of the caller's const text.
  char *copy = strdup(text);
  if (copy == nullptr) {
    KLIBC_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
  int cTokens = 0;
  char *cursor = copy;
  while (char *token = KLIBCStrTokNext(&cursor, szDelims)) {
    if (KLIBCSzListPush(plist, token) < 0) {
      cTokens = -1;
      break;
    }
    ++cTokens;
  }
  std::free(copy);
  return cTokens;
}

int KLIBCStrTrimSpace(char *src, char *dst) {
  if (src == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  std::size_t len = std::strlen(src);
  // A destination starting inside the source would be overwritten before it is read.
  if (dst > src && dst <= src + len) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  // With no destination the result is written back over src; a destination starting at src itself
  // is also allowed, because the memmove copies forward.
  if (dst == nullptr) dst = src;

  const char *begin = src;
  while (IsBlank(*begin)) ++begin;
  const char *end = src + len;  // one past the last kept character
  while (end > begin && IsBlank(end[-1])) --end;
  // Strips one pair of enclosing quotes only after the blanks are trimmed, so "  \"x\" " gives x;
  // blanks inside the quotes are kept, and a lone quote is left as it is.
  if (end - begin > 1 && *begin == '"' && end[-1] == '"') {
    ++begin;
    --end;
  }
  std::size_t cb = static_cast<std::size_t>(end - begin);
  std::memmove(dst, begin, cb);
  dst[cb] = '\0';
  return static_cast<int>(cb);
}
