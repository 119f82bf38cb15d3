/*
 * Tests the KLIBSZLIST string list. The list is one block: a 24-byte header, then one int offset
 * slot per item growing upward, with the strings packed downward from the block's end. The block's
 * last byte is a NUL that filler slots share as their empty string. Helpers read the slots
 * directly and recheck the header's bookkeeping after each operation. The tests cover allocation,
 * insert and push with growth by doubling, remove, remove-all, expand, find in unsorted and sorted
 * modes, and join. Failures are read through KLIBCErrGet, and ExpectFailure clears the error
 * before the next check. Inserting functions take `list.ref()`, a pointer to the owning pointer,
 * because growth can move the block.
 */
#include "corelib/list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "corelib/error.h"

namespace {

// The slot array starts right after the header struct, so `list + 1` is slot 0. Each slot is a
// byte offset from the block's start, not a pointer, so slots stay valid when the block is moved.
const int *Slots(const KLIBSZLIST *list) { return reinterpret_cast<const int *>(list + 1); }

// The block's bookkeeping must always add up, whatever was done to it.
void ExpectConsistent(const KLIBSZLIST *list) {
  ASSERT_NE(list, nullptr);
  // offEmpty is always the block's last byte and always holds a NUL, which filler slots share.
  EXPECT_EQ(list->offEmpty, list->cbBlock - 1);
  EXPECT_EQ(reinterpret_cast<const char *>(list)[list->offEmpty], '\0');
  int cbStrings = list->cbBlock - list->offStrTop;
  // Every byte is the header, a 4-byte slot, the string area from offStrTop to the end, or free.
  // For a fresh 512-byte block: 512 - 24 - 0 - 0 = 488.
  EXPECT_EQ(list->cbFree, list->cbBlock - 24 - 4 * list->nItem - cbStrings);
  EXPECT_GE(list->cbFree, 0);
  for (int i = 0; i < list->nItem; ++i) {
    int off = Slots(list)[i];
    // A slot points either at the shared empty byte or into the string area, never into the header
    // or slot array.
    EXPECT_TRUE(off == list->offEmpty || (off >= list->offStrTop && off < list->cbBlock)) << "item " << i;
  }
}

// Items reads through the public getter, so filler slots come back as "".
std::vector<std::string> Items(const KLIBSZLIST *list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->nItem; ++i) items.emplace_back(KLIBCSzListGet(list, i));
  return items;
}

// Checks the code and that a source file was recorded, then zeroes the error so a later check
// cannot see a stale code.
void ExpectFailure(int code) {
  EXPECT_EQ(KLIBCErrGet(), code);
  EXPECT_NE(KLIBCErrorGetFile(), nullptr);
  KLIBCErrSet(0, nullptr, 0);
}

// Any request up to 512, including negative ones, gets the 512-byte minimum, with 488 bytes free
// after the 24-byte header. A larger request such as 1024 is used as given. Freeing null is
// accepted.
TEST(SzListAlloc, SmallRequestsGetTheMinimumBlock) {
  for (int request : {-1, 0, 32, 511, 512}) {
    UniqueSzList list(KLIBCSzListAlloc(request));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->cbBlock, 512);
    EXPECT_EQ(list->cbFree, 488);
    EXPECT_EQ(list->nItem, 0);
    EXPECT_EQ(list->nSortMode, KLIBSZLIST_SORT_NONE);
    EXPECT_EQ(list->offStrTop, 512);
    ExpectConsistent(list.get());
  }
  UniqueSzList big(KLIBCSzListAlloc(1024));
  EXPECT_EQ(big->cbBlock, 1024);
  EXPECT_EQ(big->cbFree, 1000);
  KLIBCSzListFree(nullptr);
}

TEST(SzListInsert, PushAppendsPrivateCopiesAndChargesTheirBytes) {
  UniqueSzList list(KLIBCSzListAlloc(32));
  char text[] = "alpha";
  EXPECT_EQ(KLIBCSzListPush(list.ref(), text), 0);
  // Changing the caller's buffer after the push must not change the item, which shows the list
  // stored a copy.
  text[0] = 'X';
  EXPECT_EQ(KLIBCSzListPush(list.ref(), "beta"), 1);
  // Each item costs a 4-byte slot plus its length and NUL: "alpha" costs 4+6 and "beta" 4+5,
  // leaving 488 - 10 - 9 = 469.
  EXPECT_EQ(list->cbFree, 488 - (4 + 6) - (4 + 5));
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"alpha", "beta"}));
  ExpectConsistent(list.get());
}

TEST(SzListInsert, IndexBelowCountShiftsTheRestUp) {
  UniqueSzList list(KLIBCSzListAlloc(512));
  for (const char *s : {"a", "c"}) KLIBCSzListPush(list.ref(), s);
  EXPECT_EQ(KLIBCSzListInsert(list.ref(), 1, "b"), 1);
  EXPECT_EQ(KLIBCSzListInsert(list.ref(), 0, "first"), 0);
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"first", "a", "b", "c"}));
  ExpectConsistent(list.get());
}

TEST(SzListInsert, IndexPastTheEndFillsTheGapWithTheSharedEmptyString) {
  UniqueSzList list(KLIBCSzListAlloc(512));
  // Inserting at index 5 into an empty list creates filler slots 0 to 4 and returns 5. The cost is
  // 6 slots plus 5 bytes for "five", with no string bytes for the fillers: 488 - 5 - 24 = 459.
  EXPECT_EQ(KLIBCSzListInsert(list.ref(), 5, "five"), 5);
  EXPECT_EQ(list->nItem, 6);
  EXPECT_EQ(list->cbFree, 488 - 5 - 4 * 6);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Slots(list.get())[i], list->offEmpty);
    EXPECT_STREQ(KLIBCSzListGet(list.get(), i), "");
  }
  // Filler slots are not items a caller added, so they are never found.
  EXPECT_EQ(KLIBCSzListFind(list.get(), ""), -1);
  // A pushed empty string is a real item, unlike the fillers, so Find reports it at 6.
  EXPECT_EQ(KLIBCSzListPush(list.ref(), ""), 6);
  EXPECT_EQ(KLIBCSzListFind(list.get(), ""), 6);
  EXPECT_EQ(KLIBCSzListFind(list.get(), "five"), 5);
  ExpectConsistent(list.get());
}

// The first string stored ends on the block's last byte; an empty one must still be a caller's
// item, also after the list has grown.
TEST(SzListInsert, AnEmptyFirstItemStaysFindable) {
  UniqueSzList list(KLIBCSzListAlloc(512));
  EXPECT_EQ(KLIBCSzListPush(list.ref(), ""), 0);
  EXPECT_EQ(KLIBCSzListFind(list.get(), ""), 0);
  ExpectConsistent(list.get());
  const std::string filler(300, 'f');
  KLIBCSzListPush(list.ref(), filler.c_str());
  KLIBCSzListPush(list.ref(), filler.c_str());
  // Two 300-byte strings cannot fit in 512 bytes, so the block has moved to a larger allocation by
  // now.
  EXPECT_GT(list->cbBlock, 512);
  EXPECT_EQ(KLIBCSzListFind(list.get(), ""), 0);
  ExpectConsistent(list.get());
}

// Pushes 1000 items of 100 bytes each: the index digits padded with 'x', e.g. "7xxx…". Each push
// may move the block, so the block address is compared after each push to count the moves.
TEST(SzListInsert, GrowsAcrossManyReallocationsKeepingEveryItem) {
  UniqueSzList list(KLIBCSzListAlloc(512));
  std::vector<std::string> expected;
  int moves = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string s = std::to_string(i) + std::string(100 - std::to_string(i).size(), 'x');
    KLIBSZLIST *before = list.get();
    ASSERT_EQ(KLIBCSzListPush(list.ref(), s.c_str()), i);
    moves += list.get() != before;
    expected.push_back(s);
  }
  EXPECT_GE(moves, 5);
  EXPECT_EQ(Items(list.get()), expected);
  // Doubling from 512: the block is a power-of-two multiple of the first size.
  EXPECT_EQ(list->cbBlock & (list->cbBlock - 1), 0);
  ExpectConsistent(list.get());
}

TEST(SzListInsert, VeryLongStringsGrowTheBlockInOneStep) {
  UniqueSzList list(KLIBCSzListAlloc(512));
  const std::string big(1 << 20, 'L');
  EXPECT_EQ(KLIBCSzListPush(list.ref(), "small"), 0);
  EXPECT_EQ(KLIBCSzListPush(list.ref(), big.c_str()), 1);
  // A 1 MiB string plus the header does not fit in 512 << 11 (1 MiB), so the block jumps straight
  // to the first doubling that fits, 512 << 12 (2 MiB).
  EXPECT_EQ(list->cbBlock, 512 << 12);
  EXPECT_EQ(KLIBCSzListGet(list.get(), 1), big);
  EXPECT_STREQ(KLIBCSzListGet(list.get(), 0), "small");
  ExpectConsistent(list.get());
}

// Strings handed back by the list itself (an item, a removed item) must survive the growth
// that inserting them may cause.
TEST(SzListInsert, ReinsertingTheListsOwnStringsSurvivesGrowth) {
  UniqueSzList list(KLIBCSzListAlloc(512));
  const std::string s(200, 's');
  KLIBCSzListPush(list.ref(), s.c_str());
  // Get(0) points into the block itself, so Push must copy the string before the block moves.
  // Otherwise the copy would read freed memory.
  for (int i = 0; i < 6; ++i) ASSERT_GE(KLIBCSzListPush(list.ref(), KLIBCSzListGet(list.get(), 0)), 0);
  EXPECT_EQ(Items(list.get()), std::vector<std::string>(7, s));

  const std::string t(400, 't');
  KLIBCSzListPush(list.ref(), t.c_str());
  // Remove leaves the string's bytes in the block, so `removed` still points at readable text. The
  // loop keeps pushing such list-owned pointers until the block grows.
  const char *removed = KLIBCSzListRemove(list.get(), list->nItem - 1);
  const int cbBefore = list->cbBlock;
  while (list->cbBlock == cbBefore) {
    ASSERT_GE(KLIBCSzListPush(list.ref(), removed), 0);
    removed = KLIBCSzListGet(list.get(), list->nItem - 1);
  }
  EXPECT_EQ(KLIBCSzListGet(list.get(), list->nItem - 1), t);
  ExpectConsistent(list.get());
}

TEST(SzListInsert, RefusesBadArgumentsAndLeavesTheListAlone) {
  UniqueSzList list(KLIBCSzListAlloc(512));
  KLIBCSzListPush(list.ref(), "keep");
  KLIBSZLIST *nullList = nullptr;
  // Each refusal below returns -1 with ERR_BAD_PARAMETERS: a null list pointer, a pointer to a
  // null list, a null string, or a negative index.
  EXPECT_EQ(KLIBCSzListInsert(nullptr, 0, "x"), -1);
  ExpectFailure(ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCSzListInsert(&nullList, 0, "x"), -1);
  ExpectFailure(ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCSzListInsert(list.ref(), 0, nullptr), -1);
  ExpectFailure(ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCSzListInsert(list.ref(), -1, "x"), -1);
  ExpectFailure(ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCSzListPush(nullptr, "x"), -1);
  ExpectFailure(ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCSzListPush(&nullList, "x"), -1);
  ExpectFailure(ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCSzListPush(list.ref(), nullptr), -1);
  ExpectFailure(ERR_BAD_PARAMETERS);

  // Slots up to these indexes would need more than any list block can hold.
  KLIBSZLIST *before = list.get();
  for (int index : {INT_MAX, INT_MAX / 4}) {
    EXPECT_EQ(KLIBCSzListInsert(list.ref(), index, "x"), -1);
    ExpectFailure(ERR_OUT_OF_MEMORY);
  }
  // After the out-of-memory refusals, the block is not replaced and its one item is untouched.
  EXPECT_EQ(list.get(), before);
  EXPECT_EQ(Items(list.get()), std::vector<std::string>{"keep"});
  ExpectConsistent(list.get());
}

TEST(SzListGet, RefusesIndexesOutsideTheList) {
  UniqueSzList list(KLIBCSzListAlloc(512));
  KLIBCSzListPush(list.ref(), "only");
  // Valid indexes run from 0 to nItem - 1. Anything else, and a null list, returns null with
  // ERR_BAD_PARAMETERS.
  for (int index : {-1, 1, INT_MAX}) {
    EXPECT_EQ(KLIBCSzListGet(list.get(), index), nullptr) << index;
    ExpectFailure(ERR_BAD_PARAMETERS);
  }
  EXPECT_EQ(KLIBCSzListGet(nullptr, 0), nullptr);
  ExpectFailure(ERR_BAD_PARAMETERS);
}

TEST(SzListRemove, TakesTheItemOutAndKeepsItsStringReadable) {
  UniqueSzList list(KLIBCSzListAlloc(512));
  for (const char *s : {"a", "b", "c"}) KLIBCSzListPush(list.ref(), s);
  int cbFree = list->cbFree;
  const char *removed = KLIBCSzListRemove(list.get(), 0);
  EXPECT_STREQ(removed, "a");
  // Removing gives back only the 4-byte slot. The string stays where it was, which is why the
  // pointer returned earlier is still "a" after later changes.
  EXPECT_EQ(list->cbFree, cbFree + 4);
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"b", "c"}));
  EXPECT_STREQ(KLIBCSzListRemove(list.get(), 1), "c");
  EXPECT_EQ(Items(list.get()), std::vector<std::string>{"b"});
  EXPECT_STREQ(removed, "a");
  // The removed strings' bytes stay charged until the list grows or is emptied.
  EXPECT_EQ(list->cbFree, 488 - 4 - 3 * 2);

  for (int index : {-1, 1}) {
    EXPECT_EQ(KLIBCSzListRemove(list.get(), index), nullptr);
    ExpectFailure(ERR_BAD_PARAMETERS);
  }
  KLIBCSzListRemove(list.get(), 0);
  // Removing from an empty list is an out-of-range index and is refused.
  EXPECT_EQ(KLIBCSzListRemove(list.get(), 0), nullptr);
  ExpectFailure(ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCSzListRemove(nullptr, 0), nullptr);
  ExpectFailure(ERR_BAD_PARAMETERS);
}

TEST(SzListRemoveAll, EmptiesTheBlockButKeepsItsSizeAndSortMode) {
  UniqueSzList list(KLIBCSzListAlloc(512));
  list->nSortMode = KLIBSZLIST_SORT_EXACT;
  for (int i = 0; i < 100; ++i) KLIBCSzListPush(list.ref(), "some text");
  int cbBlock = list->cbBlock;
  KLIBCSzListRemoveAll(list.get());
  EXPECT_EQ(list->nItem, 0);
  EXPECT_EQ(list->cbBlock, cbBlock);
  // RemoveAll returns the block to the just-allocated state: all space after the header is free
  // and the string area is empty. The block size and sort mode are kept. A null list is accepted.
  EXPECT_EQ(list->cbFree, cbBlock - 24);
  EXPECT_EQ(list->offStrTop, cbBlock);
  EXPECT_EQ(list->nSortMode, KLIBSZLIST_SORT_EXACT);
  EXPECT_EQ(KLIBCSzListPush(list.ref(), "again"), 0);
  ExpectConsistent(list.get());
  KLIBCSzListRemoveAll(nullptr);
}

TEST(SzListExpand, DoublesTheBlockAndDropsRemovedStrings) {
  // Sets up 2 filler slots, "kept" at index 2, and a 100-byte string pushed at 3 and then removed,
  // so its bytes are dead but still charged.
  UniqueSzList list(KLIBCSzListAlloc(512));
  KLIBCSzListInsert(list.ref(), 2, "kept");
  KLIBCSzListPush(list.ref(), std::string(100, 'r').c_str());
  KLIBCSzListRemove(list.get(), 3);
  list->nSortMode = KLIBSZLIST_SORT_EXACT;
  // Expand takes over the block: release hands it in, and the returned block is owned again
  // through reset.
  KLIBSZLIST *grown = KLIBCSzListExpand(list.release());
  ASSERT_NE(grown, nullptr);
  list.reset(grown);
  EXPECT_EQ(list->cbBlock, 1024);
  EXPECT_EQ(list->nSortMode, KLIBSZLIST_SORT_EXACT);
  // Only live strings are copied into the doubled block, so the removed 100 bytes are gone: 1024 -
  // 24 - 3 slots * 4 - 5 for "kept" = 983.
  EXPECT_EQ(list->cbFree, 1024 - 24 - 3 * 4 - 5);
  EXPECT_EQ(Slots(list.get())[0], list->offEmpty);
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"", "", "kept"}));
  ExpectConsistent(list.get());

  EXPECT_EQ(KLIBCSzListExpand(nullptr), nullptr);
  ExpectFailure(ERR_BAD_PARAMETERS);
}

// With no sort mode, Find scans from index 0 and returns the first exact, case-sensitive,
// whole-string match, or -1.
TEST(SzListFind, UnsortedListsAreScannedInOrder) {
  UniqueSzList list(KLIBCSzListAlloc(512));
  for (const char *s : {"b", "a", "b", "A"}) KLIBCSzListPush(list.ref(), s);
  EXPECT_EQ(KLIBCSzListFind(list.get(), "b"), 0);
  EXPECT_EQ(KLIBCSzListFind(list.get(), "A"), 3);
  EXPECT_EQ(KLIBCSzListFind(list.get(), "c"), -1);
  EXPECT_EQ(KLIBCSzListFind(list.get(), "b "), -1);
  EXPECT_EQ(KLIBCSzListFind(nullptr, "a"), -1);
  ExpectFailure(ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCSzListFind(list.get(), nullptr), -1);
  ExpectFailure(ERR_BAD_PARAMETERS);
}

// In exact mode the index passed to Insert is ignored. Each string goes to its byte-order
// position, which is returned. Trace: m→0, b→0 (before m), z→2, B→0 ('B' is below 'b'), the second
// m→2, so equal strings go before existing ones, a→1, ""→0. The later push of "n" lands at 6.
TEST(SzListSorted, ExactModeKeepsByteOrderAndIgnoresTheIndex) {
  UniqueSzList list(KLIBCSzListAlloc(512));
  list->nSortMode = KLIBSZLIST_SORT_EXACT;
  const std::vector<std::pair<const char *, int>> inserts = {{"m", 0}, {"b", 0}, {"z", 2}, {"B", 0},
                                                             {"m", 2}, {"a", 1}, {"", 0}};
  for (auto [s, expectedIndex] : inserts) EXPECT_EQ(KLIBCSzListInsert(list.ref(), 99, s), expectedIndex) << s;
  EXPECT_EQ(KLIBCSzListPush(list.ref(), "n"), 6);
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"", "B", "a", "b", "m", "m", "n", "z"}));
  // Duplicate "m" items sit at 4 and 5. Find returns 4, the first of them.
  EXPECT_EQ(KLIBCSzListFind(list.get(), "m"), 4);
  EXPECT_EQ(KLIBCSzListFind(list.get(), "z"), 7);
  EXPECT_EQ(KLIBCSzListFind(list.get(), ""), 0);
  EXPECT_EQ(KLIBCSzListFind(list.get(), "c"), -1);
  EXPECT_EQ(KLIBCSzListFind(list.get(), "zz"), -1);
  ExpectConsistent(list.get());
}

TEST(SzListSorted, ExactModeStaysSortedAcrossGrowth) {
  UniqueSzList list(KLIBCSzListAlloc(512));
  list->nSortMode = KLIBSZLIST_SORT_EXACT;
  // 7919 shares no factor with 500, so (i * 7919) % 500 visits each of 0..499 once in scrambled
  // order. Items sort bytewise as strings, so "10" comes before "2".
  for (int i = 0; i < 500; ++i) KLIBCSzListPush(list.ref(), std::to_string((i * 7919) % 500).c_str());
  std::vector<std::string> items = Items(list.get());
  EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
  EXPECT_EQ(items.size(), 500u);
  EXPECT_EQ(KLIBCSzListFind(list.get(), "250"), std::find(items.begin(), items.end(), "250") - items.begin());
}

// Case-insensitive mode orders by letters regardless of case and places "Échelle" between "delta"
// and "foxtrot". The relative order of "alpha" and "ALPHA" is not fixed. Find is refused in this
// mode.
TEST(SzListSorted, CaseInsensitiveModeCollatesAndRefusesFind) {
  UniqueSzList list(KLIBCSzListAlloc(512));
  list->nSortMode = KLIBSZLIST_SORT_NOCASE;
  for (const char *s : {"delta", "Bravo", "alpha", "Échelle", "charlie", "ALPHA", "foxtrot"})
    ASSERT_GE(KLIBCSzListPush(list.ref(), s), 0) << s;
  std::vector<std::string> items = Items(list.get());
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(items.begin() + 2, items.end()),
            (std::vector<std::string>{"Bravo", "charlie", "delta", "Échelle", "foxtrot"}));
  EXPECT_TRUE((items[0] == "alpha" && items[1] == "ALPHA") || (items[0] == "ALPHA" && items[1] == "alpha"));
  EXPECT_EQ(KLIBCSzListFind(list.get(), "alpha"), -1);
  ExpectFailure(ERR_BAD_PARAMETERS);
  // Text that is not UTF-8 cannot be placed, so it is refused.
  EXPECT_EQ(KLIBCSzListPush(list.ref(), "\xff\xfe"), -1);
  ExpectFailure(ERR_UNICODE_FAILED);
  // The refused push added nothing.
  EXPECT_EQ(list->nItem, 7);
}

// One join scenario: the items, the separator, the buffer size passed as cb (including room for
// the NUL), the expected return, and what the buffer holds afterwards.
struct JoinCase {
  std::vector<const char *> items;
  const char *sep;
  int cb;
  int expected;
  const char *text;  // buffer content afterwards
};

TEST(SzListJoin, JoinsWithinTheBufferOrReportsTooLong) {
  // The return is the joined length without the NUL, so "a, bc, d" (8) needs cb 9. With cb 8 the
  // join fails, and the buffer keeps the items that fit without the trailing separator: "a, bc".
  // "toolong" needs cb 8, so cb 7 leaves the buffer empty.
  const JoinCase cases[] = {
      {{"a", "bc", "d"}, ", ", 10, 8, "a, bc, d"},
      {{"a", "bc", "d"}, ", ", 9, 8, "a, bc, d"},
      {{"a", "bc", "d"}, ", ", 8, -1, "a, bc"},
      {{"a", "bc", "d"}, "", 4, -1, "abc"},
      {{"a", "bc", "d"}, "", 5, 4, "abcd"},
      {{}, ",", 1, 0, ""},
      {{"toolong"}, ",", 7, -1, ""},
      {{"", "x", ""}, "-", 4, 3, "-x-"},
  };
  for (const JoinCase &c : cases) {
    UniqueSzList list(KLIBCSzListAlloc(512));
    for (const char *s : c.items) KLIBCSzListPush(list.ref(), s);
    // The buffer has one byte beyond cb, set to '#', to catch any write past the given size.
    std::vector<char> buf(static_cast<size_t>(c.cb) + 1, '#');
    int got = KLIBCSzListJoin(list.get(), c.sep, buf.data(), c.cb);
    SCOPED_TRACE(std::string("sep '") + c.sep + "' cb " + std::to_string(c.cb));
    if (c.expected < 0) {
      EXPECT_EQ(got, -1);
      ExpectFailure(ERR_STRING_TOO_LONG);
    } else {
      EXPECT_EQ(got, c.expected);
    }
    // The buffer is zero-filled up to its size and never written beyond it.
    EXPECT_EQ(std::string(buf.data(), strnlen(buf.data(), c.cb)), c.text);
    EXPECT_EQ(buf[c.cb], '#');
  }
}

TEST(SzListJoin, FillerSlotsJoinAsEmptyStrings) {
  UniqueSzList list(KLIBCSzListAlloc(512));
  KLIBCSzListInsert(list.ref(), 2, "z");
  char buf[16];
  // Two fillers and "z" join as "" + "/" + "" + "/" + "z", which is 3 bytes.
  EXPECT_EQ(KLIBCSzListJoin(list.get(), "/", buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "//z");
}

TEST(SzListJoin, RefusesBadArguments) {
  UniqueSzList list(KLIBCSzListAlloc(512));
  char buf[8];
  EXPECT_EQ(KLIBCSzListJoin(nullptr, ",", buf, sizeof buf), -1);
  ExpectFailure(ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCSzListJoin(list.get(), nullptr, buf, sizeof buf), -1);
  ExpectFailure(ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCSzListJoin(list.get(), ",", nullptr, sizeof buf), -1);
  ExpectFailure(ERR_BAD_PARAMETERS);
  // A buffer size of zero or less is refused, like the null arguments above.
  for (int cb : {0, -1}) {
    EXPECT_EQ(KLIBCSzListJoin(list.get(), ",", buf, cb), -1);
    ExpectFailure(ERR_BAD_PARAMETERS);
  }
}

}  // namespace
