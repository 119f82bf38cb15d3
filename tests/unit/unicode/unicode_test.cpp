/*
 * Tests the corelib Unicode helpers. They cover case-insensitive UTF-8 comparison in the root
 * locale, which returns -1, 0 or 1 and -2 on failure, and a collator that is opened once and
 * shared across threads. They also cover UTF-8 upper-casing, which always reports the full result
 * length but writes only when the result fits, and UTF-16 upper-casing, which may reallocate the
 * caller's malloc'd buffer. Failures are read back through KLIBCErrGet and cleared by
 * ExpectFailure, so each check starts from a zero error code.
 */
#include "corelib/unicode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corelib/error.h"

namespace {

// Checks the code left by the last failing call and then resets it to 0, so a later expectation
// cannot pass on a stale code.
void ExpectFailure(int code) {
  EXPECT_EQ(KLIBCErrGet(), code);
  KLIBCErrSet(0, nullptr, 0);
}

struct CmpCase {
  const char *a;
  const char *b;
  int expected;
};

TEST(UnicodeCaseCmp, IgnoresCaseAndCollatesWithTheRootLocale) {
  const CmpCase cases[] = {
      {"abc", "ABC", 0},     {"a", "B", -1},        {"B", "a", 1},
      {"", "", 0},           {"", "a", -1},         {"straße", "STRASSE", 0},  // full case mapping: ß upper-cases to SS
      {"École", "ÉCOLE", 0}, {"école", "f", -1},  // collation, not byte order (é is 0xC3 0xA9)
      {"zebra", "Äpfel", 1}, {"ΣΟΦΙΑ", "σοφια", 0}, {"résumé", "resume", 1},  // accents still count after case is gone
  };
  // Streaming both strings names the failing pair, since one loop runs every case.
  for (const CmpCase &c : cases) EXPECT_EQ(KLIBCUnicodeUTF8StrCaseCmp(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST(UnicodeCaseCmp, FailuresGiveMinusTwo) {
  EXPECT_EQ(KLIBCUnicodeUTF8StrCaseCmp(nullptr, "a"), -2);
  ExpectFailure(ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCUnicodeUTF8StrCaseCmp("a", nullptr), -2);
  ExpectFailure(ERR_BAD_PARAMETERS);
  // Malformed UTF-8 fails with ERR_UNICODE_FAILED, which is kept apart from the null-argument
  // case: here a lone lead byte, and below a byte that never occurs in UTF-8.
  EXPECT_EQ(KLIBCUnicodeUTF8StrCaseCmp("a", "\xc3"), -2);
  ExpectFailure(ERR_UNICODE_FAILED);
  EXPECT_EQ(KLIBCUnicodeUTF8StrCaseCmp("\xff", "a"), -2);
  ExpectFailure(ERR_UNICODE_FAILED);
}

TEST(UnicodeCollator, OneSharedCollatorAlsoWhenThreadsRaceForIt) {
  std::vector<UCollator *> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot i, so the vector itself is never shared for writing.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = KLIBCUnicodeOpenCollator(); });
  for (std::thread &t : threads) t.join();
  // The set collapses equal pointers, so a size of 1 means every thread got the same collator.
  std::set<UCollator *> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_NE(*distinct.begin(), nullptr);
  // A later call from the main thread still returns that same instance.
  EXPECT_EQ(KLIBCUnicodeOpenCollator(), *distinct.begin());
}

struct UpperCase {
  const char *in;
  const char *out;
};

TEST(UnicodeUTF8Upper, UpperCasesIntoTheDestinationWhenItFits) {
  const UpperCase cases[] = {
      {"abc", "ABC"},
      {"", ""},
      {"straße", "STRASSE"},
      {"ǰ", "J\xcc\x8c"},                 // one code point becomes J and a combining caron
      {"ΐ", "\xce\x99\xcc\x88\xcc\x81"},  // one Greek letter becomes three code points
      {"ﬃ", "FFI"},
      {"déjà vu 123", "DÉJÀ VU 123"},
      {"istanbul", "ISTANBUL"},  // root locale: no dotted capital I
      {"ÄÖÜ", "ÄÖÜ"},
  };
  for (const UpperCase &c : cases) {
    // The destination has len + 2 bytes filled with '#', and len + 1 is passed as the capacity, so
    // the result and its terminator fit exactly; "straße" gives len 7, a 9-byte buffer and
    // capacity 8.
    int len = static_cast<int>(std::strlen(c.out));
    std::vector<char> dst(static_cast<size_t>(len) + 2, '#');
    EXPECT_EQ(KLIBCUnicodeUTF8StrUpper(c.in, dst.data(), len + 1), len) << c.in;
    EXPECT_STREQ(dst.data(), c.out);
    // The spare byte past the given capacity must still be '#', which shows nothing is written
    // beyond it.
    EXPECT_EQ(dst[static_cast<size_t>(len) + 1], '#');
  }
}

TEST(UnicodeUTF8Upper, ReportsTheFullLengthWhenTheDestinationIsTooSmall) {
  char dst[8];
  // A capacity of 4 holds "ABC" and its terminator; with 3 the length 3 is still returned, but dst
  // is left as an empty string.
  EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("abc", dst, 4), 3);
  EXPECT_STREQ(dst, "ABC");
  std::strcpy(dst, "junk");
  EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("abc", dst, 3), 3);
  EXPECT_STREQ(dst, "");
  // ǰ (2 bytes) upper-cases to J and a combining caron (3 bytes): the source would fit, the
  // result does not.
  std::strcpy(dst, "junk");
  EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("ǰ", dst, 3), 3);
  EXPECT_STREQ(dst, "");
  // A null destination with capacity 0 is a pure size query: "ßßß" is 6 bytes in and "SSSSSS" is 6
  // bytes out.
  EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("ßßß", nullptr, 0), 6);
}

TEST(UnicodeUTF8Upper, VeryLongText) {
  std::string in;
  // Each repetition is 6 bytes in and 6 bytes out, so both strings are 600000 bytes long and dst
  // is sized exactly 600001.
  for (int i = 0; i < 100000; ++i) in += "aß€";  // 1 + 2 + 3 bytes, upper-cased 1 + 2 + 3
  std::string expected;
  for (int i = 0; i < 100000; ++i) expected += "ASS€";
  std::vector<char> dst(expected.size() + 1);
  EXPECT_EQ(KLIBCUnicodeUTF8StrUpper(in.c_str(), dst.data(), static_cast<int>(dst.size())),
            static_cast<int>(expected.size()));
  EXPECT_EQ(std::string(dst.data()), expected);
}

TEST(UnicodeUTF8Upper, RefusesBadArgumentsAndBadText) {
  char dst[8];
  EXPECT_EQ(KLIBCUnicodeUTF8StrUpper(nullptr, dst, sizeof dst), -1);
  ExpectFailure(ERR_BAD_PARAMETERS);
  // A negative capacity is refused, and so is a null destination with a non-zero capacity.
  EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("a", dst, -1), -1);
  ExpectFailure(ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("a", nullptr, 4), -1);
  ExpectFailure(ERR_BAD_PARAMETERS);
  // Text that ends in an incomplete multibyte sequence fails the whole call, even though it starts
  // with valid text.
  EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("ok\xe2\x82", dst, sizeof dst), -1);
  ExpectFailure(ERR_UNICODE_FAILED);
}

// Buffers of the UTF-16 upper-casing come from malloc because it may reallocate them.
struct Utf16Buffer {
  char16_t *p;
  // The destructor frees whatever p holds when it runs, which may be a block the callee
  // reallocated through &buf.p.
  explicit Utf16Buffer(int units) : p(static_cast<char16_t *>(std::malloc(units * sizeof(char16_t)))) {}
  ~Utf16Buffer() { std::free(p); }
};

TEST(UnicodeUTF16Upper, GrowsAShortBufferThroughTheCallersPointer) {
  struct Case {
    const char16_t *in;
    int cap;
    std::u16string out;
  };
  const Case cases[] = {
      {u"abc", 8, u"ABC"}, {u"abc", 3, u"ABC"},  // fits only without its terminator
      {u"abc", 1, u"ABC"}, {u"ßßß", 4, u"SSSSSS"}, {u"", 1, u""},
  };
  for (const Case &c : cases) {
    Utf16Buffer buf(c.cap);
    // With a capacity of 3, "abc" fits only without its terminator, and "ßßß" needs 6 units plus
    // the terminator in a 4-unit buffer, so both calls must grow the buffer and return the full
    // length.
    EXPECT_EQ(KLIBCUnicodeUTF16StrUpper(c.in, &buf.p, c.cap), static_cast<int>(c.out.size()));
    EXPECT_EQ(std::u16string(buf.p), c.out);
  }
}

TEST(UnicodeUTF16Upper, RefusesBadArguments) {
  Utf16Buffer buf(4);
  char16_t *none = nullptr;
  EXPECT_EQ(KLIBCUnicodeUTF16StrUpper(nullptr, &buf.p, 4), -1);
  ExpectFailure(ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCUnicodeUTF16StrUpper(u"a", nullptr, 4), -1);
  ExpectFailure(ERR_BAD_PARAMETERS);
  // A pointer to a null buffer is refused, and so are the capacities 0 and -3 below.
  EXPECT_EQ(KLIBCUnicodeUTF16StrUpper(u"a", &none, 4), -1);
  ExpectFailure(ERR_BAD_PARAMETERS);
  for (int cap : {0, -3}) {
    EXPECT_EQ(KLIBCUnicodeUTF16StrUpper(u"a", &buf.p, cap), -1);
    ExpectFailure(ERR_BAD_PARAMETERS);
  }
}

}  // namespace
