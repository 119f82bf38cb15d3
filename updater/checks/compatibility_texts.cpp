// The strings file of the update and the reason file read by the user interface.
#include <string>
#include <string_view>

#include "compatibility.h"
#include "corelib/error.h"
#include "corelib/file.h"
#include "corelib/log.h"
#include "corelib/strutil.h"

static constexpr const char kLogUnit[] = "updater_util";

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The key-value reader trims blanks and one pair of enclosing quotes; such a value is written inside
// quotes of its own so that it reads back unchanged.
bool NeedsQuotes(std::string_view value) {
  if (value.empty()) return false;
  if (IsBlank(value.front()) || IsBlank(value.back())) return true;
  return value.size() >= 2 && value.front() == '"' && value.back() == '"';
}

}  // namespace

void UPDTCompatReadText(const char *szStringsPath, const char *szKey, char *buf, std::size_t cb) {
  buf[0] = '\0';
  if (KLIBCFileGetKeyValue(szStringsPath, szKey, buf, static_cast<int>(cb), 0) <= 0) {
    buf[0] = '\0';
    ZLOG_LIBERR(LOG_ERR, "Failed to find key");
  }
}

void UPDTCompatFormatText(const char *szKey, const char *szFormat, std::initializer_list<std::string_view> args,
                          char *buf, std::size_t cb) {
  std::string expanded;
  if (!KLIBCStrExpandStrings(szFormat, args, &expanded)) {
    ZLOG(LOG_ERR, "Text of key [%s] holds a conversion it is not given, not used", szKey);
    buf[0] = '\0';
    return;
  }
  KLIBCStrCopy(buf, cb, expanded);
}

void UPDTCompatSetReason(const char *szKey, const char *szValue) {
  const char *format = NeedsQuotes(szValue) ? "%s=\"%s\"\n" : nullptr;
  if (KLIBCFileSetKeyValue(SZF_CUSTOMIZED_REASON, szKey, szValue, format) != 1)
    ZLOG_LIBERR(LOG_ERR, "Failed to set key value");
}
