// The compatibility check's strings file: reading its texts, filling a text that carries conversions
// only when it holds nothing but "%%" and plain "%s", and writing the reason file, which must give every
// value back exactly to a reader of the key-value syntax.
//
// Input: the strings file, a NUL byte, then the text that fills its "%s" (its first line only, like the
// release names and package lists the check passes). The reason file has a fixed name in "/tmp": the
// target runs in a private mount namespace with a fresh "/tmp"; without one (not root) the reason file
// is left out.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compatibility.h"
#include "corelib/file.h"
#include "corelib/strutil.h"
#include "fuzz_files.h"
#include "private_namespace.h"

namespace {

bool gPrivate = false;

constexpr const char *kKeys[] = {"not_enough_version", "not_supported_pkg_for_jfx", "full_volume_desc",
                                 "must_read_description_short", "incompatible_desc", "never_support_desc"};

// Sets key in the reason file and reads it back.
void CheckReason(const char *key, const char *value) {
  UPDTCompatSetReason(key, value);
  static char back[16384];
  std::memset(back, 0, sizeof back);
  int got = KLIBCFileGetKeyValue(SZF_CUSTOMIZED_REASON, key, back, sizeof back, 0);
  if (value[0] == '\0' ? got > 1 : (got < 1 || std::strcmp(back, value) != 0)) {
    std::fprintf(stderr, "reason [%s] set to [%s], read back (%d) [%s]\n", key, value, got, back);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::string why = EnterPrivateMounts({});
  gPrivate = why.empty();
  if (!gPrivate) std::fprintf(stderr, "compat_strings: %s; the reason file is left out\n", why.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<std::string> parts = fuzz::SplitAtNul(data, size, 2);
  const std::string strings = fuzz::WriteFile("strings", parts[0]);
  std::string arg = parts.size() > 1 ? parts[1] : "";
  arg = arg.substr(0, arg.find_first_of(std::string_view("\n\0", 2)));

  if (gPrivate) unlink(SZF_CUSTOMIZED_REASON);
  for (const char *key : kKeys) {
    char text[512];
    std::memset(text, '?', sizeof text);
    UPDTCompatReadText(strings.c_str(), key, text, sizeof text);
    if (std::memchr(text, '\0', sizeof text) == nullptr) std::abort();

    char reason[8192];
    UPDTCompatFormatText(key, text, {arg}, reason, sizeof reason);
    if (std::memchr(reason, '\0', sizeof reason) == nullptr) std::abort();
    // A text that is used expands to exactly what printf would make of it with the argument.
    std::string expanded;
    if (KLIBCStrExpandStrings(text, {arg}, &expanded)) {
      if (expanded.compare(0, sizeof reason - 1, reason) != 0) std::abort();
      if (std::strchr(text, '%') == nullptr && expanded != text) std::abort();
    } else if (reason[0] != '\0') {
      std::abort();
    }
    if (!gPrivate) continue;
    char block[8192];
    KLIBCStrFormat(block, sizeof block, "%s<br>[%s]", reason, arg.c_str());
    CheckReason(SZK_REASON_TEXT, block);
    CheckReason(SZK_REASON_LEADING_NOTE, text);
  }
  if (gPrivate) CheckReason(SZK_REASON_CAN_CONTINUE, "yes");
  return 0;
}
