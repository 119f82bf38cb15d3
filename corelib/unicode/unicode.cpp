// Upper-casing and case-insensitive comparison of UTF-8 text through ICU's root locale.
#include "corelib/unicode.h"

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "corelib/error.h"
#include "unicode_raii.h"

static_assert(sizeof(UChar) == sizeof(char16_t), "ICU's UTF-16 unit is char16_t");

namespace {

// Opened once and kept for the life of the process; read-only after it is published.
std::atomic<UCollator *> gCollator{nullptr};

// Largest UTF-8 length whose working buffers (6 bytes per UTF-16 unit, after case mapping
// that can triple the units) still have int32 sizes.
constexpr std::size_t kMaxUTF8Length = (INT32_MAX - 1) / 18;

UniqueUTF16 AllocUTF16(std::int32_t cUnits) {
  return UniqueUTF16(static_cast<char16_t *>(std::malloc(static_cast<std::size_t>(cUnits) * sizeof(char16_t))));
}

struct UpperUTF16 {
  UniqueUTF16 buf;
  std::int32_t len = -1;  // -1: failed, the reason is recorded
};

// sz converted to UTF-16 and upper-cased with the root locale's full case mapping.
UpperUTF16 UpperFromUTF8(const char *sz) {
  UpperUTF16 result;
  std::size_t len = std::strlen(sz);
  if (len > kMaxUTF8Length) {
    KLIBC_ERR(ERR_OUT_OF_MEMORY);
    return result;
  }
  auto cUnits = static_cast<std::int32_t>(2 * (len + 1) - 1);
  UniqueUTF16 src = AllocUTF16(cUnits);
  UniqueUTF16 upper = AllocUTF16(cUnits);
  if (!src || !upper) {
    KLIBC_ERR(ERR_OUT_OF_MEMORY);
    return result;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t cSrc = 0;
  u_strFromUTF8(reinterpret_cast<UChar *>(src.get()), cUnits, &cSrc, sz, static_cast<std::int32_t>(len), &status);
  if (U_FAILURE(status)) {
    KLIBC_ERR(ERR_UNICODE_FAILED);
    return result;
  }
  char16_t *raw = upper.release();
  result.len = KLIBCUnicodeUTF16StrUpper(src.get(), &raw, cUnits);
  result.buf.reset(raw);
  return result;
}

}  // namespace

UCollator *KLIBCUnicodeOpenCollator() {
  UCollator *shared = gCollator.load(std::memory_order_acquire);
  if (shared != nullptr) return shared;
  UErrorCode status = U_ZERO_ERROR;
  UniqueCollator fresh(ucol_open("", &status));
  if (U_FAILURE(status) || !fresh) {
    KLIBC_ERR(ERR_OPEN_FAILED);
    return nullptr;
  }
  // Two threads may open one each on first use; the loser closes its own.
  if (gCollator.compare_exchange_strong(shared, fresh.get(), std::memory_order_acq_rel)) return fresh.release();
  return shared;
}

int KLIBCUnicodeUTF16StrUpper(const char16_t *src, char16_t **pbuf, int cap) {
  if (src == nullptr || pbuf == nullptr || *pbuf == nullptr || cap <= 0) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  auto usrc = reinterpret_cast<const UChar *>(src);
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t len = u_strToUpper(reinterpret_cast<UChar *>(*pbuf), cap, usrc, -1, "", &status);
  // A result that exactly fills the buffer is not terminated; it is grown like a short buffer.
  if (U_SUCCESS(status) && len < cap) return len;
  if ((U_FAILURE(status) && len < cap) || len >= INT32_MAX) {
    KLIBC_ERR(ERR_UNICODE_FAILED);
    return -1;
  }
  auto *grown = static_cast<char16_t *>(std::realloc(*pbuf, (static_cast<std::size_t>(len) + 1) * sizeof(char16_t)));
  if (grown == nullptr) {
    KLIBC_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
  *pbuf = grown;
  status = U_ZERO_ERROR;
  len = u_strToUpper(reinterpret_cast<UChar *>(*pbuf), len + 1, usrc, -1, "", &status);
  if (U_FAILURE(status)) {
    KLIBC_ERR(ERR_UNICODE_FAILED);
    return -1;
  }
  return len;
}

int KLIBCUnicodeUTF8StrUpper(const char *src, char *dst, int cb) {
  if (src == nullptr || cb < 0 || (cb > 0 && dst == nullptr)) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  if (*src == '\0') {
    if (cb > 0) *dst = '\0';
    return 0;
  }
  UpperUTF16 upper = UpperFromUTF8(src);
  if (upper.len < 0) return -1;
  std::int64_t cbOut64 = 6 * static_cast<std::int64_t>(upper.len) + 1;
  if (cbOut64 > INT32_MAX) {
    KLIBC_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
  auto cbOut = static_cast<std::int32_t>(cbOut64);
  std::unique_ptr<char, MallocFreer> out(static_cast<char *>(std::malloc(static_cast<std::size_t>(cbOut))));
  if (!out) {
    KLIBC_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t len = 0;
  u_strToUTF8(out.get(), cbOut, &len, reinterpret_cast<const UChar *>(upper.buf.get()), upper.len, &status);
  if (U_FAILURE(status)) {
    KLIBC_ERR(ERR_UNICODE_FAILED);
    return -1;
  }
  if (cb > 0) {
    if (len < cb)
      std::memcpy(dst, out.get(), static_cast<std::size_t>(len) + 1);
    else
      *dst = '\0';
  }
  return len;
}

int KLIBCUnicodeUTF8StrCaseCmp(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -2;
  }
  UCollator *collator = KLIBCUnicodeOpenCollator();
  if (collator == nullptr) return -2;
  UpperUTF16 ua = UpperFromUTF8(a);
  if (ua.len < 0) return -2;
  UpperUTF16 ub = UpperFromUTF8(b);
  if (ub.len < 0) return -2;
  UCollationResult order = ucol_strcoll(collator, reinterpret_cast<const UChar *>(ua.buf.get()), ua.len,
                                        reinterpret_cast<const UChar *>(ub.buf.get()), ub.len);
  return order == UCOL_LESS ? -1 : order == UCOL_EQUAL ? 0 : 1;
}
