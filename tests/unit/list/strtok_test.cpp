/*
 * Tests the text helpers used with the string list. KLIBCStrTok splits text at any of a set of
 * delimiter bytes and appends each non-empty token to a list, growing it through the list pointer.
 * KLIBCStrTokNext cuts tokens in place by advancing a caller-held cursor. KLIBCStrTrimSpace strips
 * blanks and then one surrounding pair of quotes, into a destination or in place. Errors are read
 * through KLIBCErrGet and cleared with KLIBCErrSet between checks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corelib/error.h"
#include "corelib/list.h"

namespace {

std::vector<std::string> Items(const KLIBSZLIST *list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->nItem; ++i) items.emplace_back(KLIBCSzListGet(list, i));
  return items;
}

struct TokCase {
  const char *text;
  const char *delims;
  std::vector<std::string> tokens;
};

// Each list already holds "before", so tokens must be appended after existing items. The return
// counts only the new tokens. An empty delimiter set leaves the text as one token.
TEST(StrTok, AppendsOnlyNonEmptyTokens) {
  const TokCase cases[] = {
      {",,a,,b,", ",", {"a", "b"}},
      {"", ",", {}},
      {"7.1.2", ".", {"7", "1", "2"}},
      {"..", ".", {}},
      {"no delimiter", ",", {"no delimiter"}},
      {" /dev/md0\t/volume1  ext4\n", " \t\n", {"/dev/md0", "/volume1", "ext4"}},
      {"abc", "", {"abc"}},
  };
  for (const TokCase &c : cases) {
    UniqueSzList list(KLIBCSzListAlloc(32));
    KLIBCSzListPush(list.ref(), "before");
    EXPECT_EQ(KLIBCStrTok(c.text, c.delims, list.ref()), static_cast<int>(c.tokens.size())) << c.text;
    std::vector<std::string> expected{"before"};
    expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
    EXPECT_EQ(Items(list.get()), expected) << c.text;
  }
}

// 2000 tokens far exceed a minimum-sized block, so the list must grow many times during one call.
TEST(StrTok, ManyTokensGrowTheList) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += std::to_string(i) + ",";
  UniqueSzList list(KLIBCSzListAlloc(32));
  EXPECT_EQ(KLIBCStrTok(text.c_str(), ",", list.ref()), 2000);
  EXPECT_STREQ(KLIBCSzListGet(list.get(), 1999), "1999");
}

TEST(StrTok, RefusesBadArguments) {
  UniqueSzList list(KLIBCSzListAlloc(32));
  KLIBSZLIST *nullList = nullptr;
  EXPECT_EQ(KLIBCStrTok(nullptr, ",", list.ref()), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
  KLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(KLIBCStrTok("a", nullptr, list.ref()), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
  KLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(KLIBCStrTok("a", ",", nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
  KLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(KLIBCStrTok("a", ",", &nullList), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
  // None of the refused calls appended anything.
  EXPECT_EQ(list->nItem, 0);
}

TEST(StrTokNext, CutsTokensInPlaceAndEndsWithNull) {
  char text[] = "::a:b::c:";
  char *cursor = text;
  EXPECT_STREQ(KLIBCStrTokNext(&cursor, ":"), "a");
  EXPECT_STREQ(KLIBCStrTokNext(&cursor, ":"), "b");
  char *last = KLIBCStrTokNext(&cursor, ":");
  EXPECT_STREQ(last, "c");
  // Tokens are pointers into the caller's buffer: "c" is at offset 7 of "::a:b::c:".
  EXPECT_EQ(last, text + 7);
  EXPECT_EQ(KLIBCStrTokNext(&cursor, ":"), nullptr);
  // Once the text is used up, the cursor is set to null, and later calls keep returning null.
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(KLIBCStrTokNext(&cursor, ":"), nullptr);

  char other[] = "x";
  cursor = other;
  EXPECT_EQ(KLIBCStrTokNext(nullptr, ":"), nullptr);
  EXPECT_EQ(KLIBCStrTokNext(&cursor, nullptr), nullptr);
  // A null cursor pointer or null delimiters return null without moving the cursor.
  EXPECT_EQ(cursor, other);
}

struct TrimCase {
  const char *in;
  const char *out;
};

// Space, tab, CR and LF are trimmed, but form feed and vertical tab are not. A quote pair is
// removed only when both ends are quotes after trimming, and only one pair, so four quotes leave
// two. The return is the result length.
TEST(StrTrimSpace, TrimsBlanksThenOnePairOfQuotes) {
  const TrimCase cases[] = {
      {"\t \"x\"\n", "x"},
      {"\"", "\""},
      {"   ", ""},
      {"", ""},
      {"\fx\v", "\fx\v"},
      {"\"\"", ""},
      {"\"\"\"\"", "\"\""},
      {"\r\n  a  b \r\n", "a  b"},
      {"\"a", "\"a"},
      {"a\"", "a\""},
      {" \" padded \" ", " padded "},
      {"plain", "plain"},
  };
  for (const TrimCase &c : cases) {
    std::string in(c.in);
    std::vector<char> src(in.begin(), in.end());
    src.push_back('\0');
    std::vector<char> dst(src.size(), '#');
    EXPECT_EQ(KLIBCStrTrimSpace(src.data(), dst.data()), static_cast<int>(strlen(c.out))) << c.in;
    EXPECT_STREQ(dst.data(), c.out);
    EXPECT_STREQ(src.data(), c.in);  // copying leaves the source alone

    // A null destination trims in place. Passing the same buffer as source and destination must
    // give the same result.
    EXPECT_EQ(KLIBCStrTrimSpace(src.data(), nullptr), static_cast<int>(strlen(c.out)));
    EXPECT_STREQ(src.data(), c.out);
    std::vector<char> again(in.begin(), in.end());
    again.push_back('\0');
    EXPECT_EQ(KLIBCStrTrimSpace(again.data(), again.data()), static_cast<int>(strlen(c.out)));
    EXPECT_STREQ(again.data(), c.out);
  }
}

// The destination may start at the source or before it, since the result is copied forward. A
// destination from just after the source start up to its NUL is refused with ERR_BAD_PARAMETERS,
// and the source is not touched.
TEST(StrTrimSpace, DestinationMayOverlapOnlyBeforeTheSource) {
  char buf[] = "xx  ab  ";
  EXPECT_EQ(KLIBCStrTrimSpace(buf + 2, buf), 2);
  EXPECT_STREQ(buf, "ab");

  char text[] = " abc ";
  for (char *dst : {text + 1, text + 3, text + 5}) {
    EXPECT_EQ(KLIBCStrTrimSpace(text, dst), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
    KLIBCErrSet(0, nullptr, 0);
  }
  EXPECT_STREQ(text, " abc ");
  EXPECT_EQ(KLIBCStrTrimSpace(nullptr, text), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

}  // namespace
