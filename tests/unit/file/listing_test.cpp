/*
 * Checks the functions that read section headers, lines or directory entries into a KLIBSZLIST.
 * The list is passed by the address UniqueSzList::ref gives. Results are appended after any items
 * already there, and items pushed before a failure are kept. Items copies the strings out for
 * comparison, and Sorted removes the directory order, which is not fixed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corelib/error.h"
#include "corelib/file.h"
#include "corelib/list.h"
#include "file_fixture.h"

namespace {

using namespace std::string_literals;
using ListingTest = FileTest;

// Uses nItem and KLIBCSzListGet for each index, so it sees exactly the list's current length.
std::vector<std::string> Items(const KLIBSZLIST *list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->nItem; ++i) items.emplace_back(KLIBCSzListGet(list, i));
  return items;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(ListingTest, EnumSectionListsHeaderLines) {
  std::string path = Write("conf",
                           "[global]\n"
                           "key=1\n"
                           "[ a b ]\n"
                           "[trailing] \t\r\n"
                           " [indented]\n"
                           "[x] y\n"
                           "[a]b]\n"
                           "[]\n"
                           "[global]\n"
                           "#[comment]\n"
                           "[no newline]"s);
  UniqueSzList list(KLIBCSzListAlloc(32));
  ASSERT_EQ(KLIBCSzListPush(list.ref(), "before"), 0);
  // The 8 counts the whole list, including the earlier before item, so seven headers were taken. A
  // header must start the line and have only blanks after its last bracket. Inner blanks are kept,
  // the last ] closes so [a]b] gives a]b, [] gives an empty name, and duplicates are listed again.
  EXPECT_EQ(KLIBCFileEnumSection(path.c_str(), list.ref()), 8);
  EXPECT_EQ(Items(list.get()),
            (std::vector<std::string>{"before", "global", " a b ", "trailing", "a]b", "", "global", "no newline"}));
}

TEST_F(ListingTest, EnumSectionFailures) {
  UniqueSzList list(KLIBCSzListAlloc(32));
  KLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(KLIBCFileEnumSection(Path("missing").c_str(), list.ref()), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_OPEN_FAILED);
  EXPECT_EQ(KLIBCFileEnumSection(nullptr, list.ref()), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCFileEnumSection(Path("missing").c_str(), nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);

  // A section line that does not fit the line buffer ends the listing; long key lines do not matter.
  std::string ok = Write("ok", "k=" + std::string(5000, 'v') + "\n[s]\n");
  // Counts run on the same list: [s] makes 1, and the failing file below still pushes a before
  // returning -1.
  EXPECT_EQ(KLIBCFileEnumSection(ok.c_str(), list.ref()), 1);
  std::string longest = "[" + std::string(1021, 's') + "]\n";  // 1024 bytes with its newline
  std::string tooLong = Write("long", "[a]\n" + longest + "[b]\n");
  // The 1024-byte line fails the whole call, even though [b] follows it.
  EXPECT_EQ(KLIBCFileEnumSection(tooLong.c_str(), list.ref()), -1);
  std::string fits = Write("fits", "[" + std::string(1020, 's') + "]\n");
  // The header is 1022 bytes, 1023 with its newline, so it fits and brings the list to 3.
  EXPECT_EQ(KLIBCFileEnumSection(fits.c_str(), list.ref()), 3);
}

// Lines longer than the buffer come out in pieces of 1023 bytes: 2500 = 1023 + 1023 + 454, with
// the newline on the last piece only. Success returns 0, not a count. A NUL ends the text kept
// from its line, so ab, NUL, cd gives ab.
TEST_F(ListingTest, ReadLinesSplitsLongLinesAndKeepsNewlines) {
  const std::string longLine(2500, 'x');
  std::string path = Write("lines", "a\n\n" + longLine + "\nlast"s);
  UniqueSzList list(KLIBCSzListAlloc(32));
  ASSERT_EQ(KLIBCFileReadLines(path.c_str(), list.ref()), 0);
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"a\n", "\n", std::string(1023, 'x'), std::string(1023, 'x'),
                                                         std::string(454, 'x') + "\n", "last"}));

  std::string nul = Write("nul", "ab\0cd\nef\n"s);
  UniqueSzList withNul(KLIBCSzListAlloc(32));
  ASSERT_EQ(KLIBCFileReadLines(nul.c_str(), withNul.ref()), 0);
  EXPECT_EQ(Items(withNul.get()), (std::vector<std::string>{"ab", "ef\n"}));
}

// A null list pointer and the address of a default-constructed UniqueSzList are both refused as
// bad parameters. The /tmp rows show the list is checked before the path is opened.
TEST_F(ListingTest, ReadLinesFailures) {
  UniqueSzList list(KLIBCSzListAlloc(32));
  UniqueSzList none;
  struct Case {
    const char *path;
    KLIBSZLIST **list;
    int code;
  } cases[] = {
      {nullptr, list.ref(), ERR_BAD_PARAMETERS},
      {"/tmp", nullptr, ERR_BAD_PARAMETERS},
      {"/tmp", none.ref(), ERR_BAD_PARAMETERS},
      {"/nonexistent/file", list.ref(), ERR_OPEN_FAILED},
  };
  for (const Case &c : cases) {
    KLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCFileReadLines(c.path, c.list), -1);
    EXPECT_EQ(KLIBCErrGet(), c.code);
  }
  // A directory given as the file is refused too; no error code is checked here.
  EXPECT_EQ(KLIBCFileReadLines(dir_.c_str(), list.ref()), -1) << "reading a directory fails";
}

// The directory holds two plain files, two with comment-like names, a directory, a link to a file,
// a dangling link and a FIFO. Flags 0 act as files plus directories. The link to a file counts as
// a file, while the dangling link and the FIFO are never listed.
TEST_F(ListingTest, EnumDirFiltersByKindAndName) {
  Write("a.conf", "");
  Write("b.txt", "");
  Write("#x.conf", "");
  Write(";y.conf", "");
  ASSERT_EQ(mkdir(Path("sub.conf").c_str(), 0755), 0);
  ASSERT_EQ(symlink(Path("a.conf").c_str(), Path("link.conf").c_str()), 0);
  ASSERT_EQ(symlink(Path("gone").c_str(), Path("dangling.conf").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("fifo.conf").c_str(), 0600), 0);

  struct Case {
    const char *pattern;
    int flags;
    std::vector<std::string> names;
  } cases[] = {
      {nullptr, 0, {"#x.conf", ";y.conf", "a.conf", "b.txt", "link.conf", "sub.conf"}},
      {nullptr, KLIBC_ENUM_DIRS | KLIBC_ENUM_FILES, {"#x.conf", ";y.conf", "a.conf", "b.txt", "link.conf", "sub.conf"}},
      {nullptr, KLIBC_ENUM_DIRS, {"sub.conf"}},
      {nullptr, KLIBC_ENUM_FILES, {"#x.conf", ";y.conf", "a.conf", "b.txt", "link.conf"}},
      {".conf", KLIBC_MATCH_SUFFIX, {"a.conf", "link.conf", "sub.conf"}},
      {".CONF", KLIBC_MATCH_SUFFIX | KLIBC_ENUM_FILES | KLIBC_MATCH_IGNORE_CASE, {"a.conf", "link.conf"}},
      {"txt", 0, {"b.txt"}},
      {"", 0, {"a.conf", "b.txt", "link.conf", "sub.conf"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.pattern ? c.pattern : "(null)") + " " + std::to_string(c.flags));
    UniqueSzList list(KLIBCSzListAlloc(32));
    // A null pattern lists every kept entry, the #x and ;y names included. Any pattern, even the
    // empty one, drops names starting with # or ;, as KLIBCFileLineMatch does for lines.
    int n = KLIBCFileEnumDir(dir_.c_str(), c.pattern, list.ref(), c.flags);
    EXPECT_EQ(n, static_cast<int>(c.names.size()));
    EXPECT_EQ(Sorted(Items(list.get())), c.names);
  }

  UniqueSzList list(KLIBCSzListAlloc(32));
  KLIBCErrSet(0, nullptr, 0);
  // A regular file given as the directory fails to open, and flags -1 are refused before anything
  // is listed. A null directory or a null list also returns -1.
  EXPECT_EQ(KLIBCFileEnumDir(Path("a.conf").c_str(), nullptr, list.ref(), 0), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_OPEN_FAILED);
  EXPECT_EQ(KLIBCFileEnumDir(dir_.c_str(), nullptr, list.ref(), -1), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCFileEnumDir(nullptr, nullptr, list.ref(), 0), -1);
  EXPECT_EQ(KLIBCFileEnumDir(dir_.c_str(), nullptr, nullptr, 0), -1);
}

// Without a mode flag the pattern may sit anywhere. The suffix check stops at the first newline,
// so a.conf followed by a newline and b still ends in .conf. Case folding goes past ASCII: Straße
// starts with STRASSE. Text starting with # or ; never matches, but one blank in front makes it
// ordinary text. Errors return 0 like a miss, so only the cleared, then set, error code tells them
// apart.
TEST(LineMatch, Modes) {
  struct Case {
    const char *text, *pattern;
    int flags, result;
  } cases[] = {
      {"package.conf", "pack", KLIBC_MATCH_PREFIX, 1},
      {"package.conf", "age", KLIBC_MATCH_PREFIX, 0},
      {"package.conf", ".conf", KLIBC_MATCH_SUFFIX, 1},
      {"package.conf\n", ".conf", KLIBC_MATCH_SUFFIX, 1},
      {"a.conf\nb", ".conf", KLIBC_MATCH_SUFFIX, 1},
      {"conf", ".conf", KLIBC_MATCH_SUFFIX, 0},
      {"package.conf", "kage", 0, 1},
      {"package.conf", "Kage", 0, 0},
      {"package.conf", "KAGE", KLIBC_MATCH_IGNORE_CASE, 1},
      {"Straße", "STRASSE", KLIBC_MATCH_IGNORE_CASE | KLIBC_MATCH_PREFIX, 1},
      {"#package", "pack", 0, 0},
      {";package", "pack", 0, 0},
      {" #package", "pack", 0, 1},
      {"", "", 0, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(KLIBCFileLineMatch(c.text, c.pattern, c.flags), c.result) << c.text << " / " << c.pattern;
  }
  KLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(KLIBCFileLineMatch("a", nullptr, 0), 0);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
  KLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(KLIBCFileLineMatch("a", "a", -1), 0);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

}  // namespace
