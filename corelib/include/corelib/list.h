// String lists kept in one memory block, and the tokenisers and trimmers built on them.
//
// Layout of a list block:
//   [ header: six 32-bit fields ][ item slots, 4 bytes each, growing up -> ... free ...
//                                  ... <- string bytes growing down ][ 0 ]
// The last byte of the block is the shared empty string. Strings and slots are stored as 32-bit
// offsets from the block start, so the block has the same arithmetic on every architecture
// (header 24 bytes, 4 bytes per item) and a grown block never holds a stale address.
//
// Callers pass a pointer to their list pointer to every operation that adds items, because the
// list moves when it grows. Read the item count from nItem; set nSortMode before adding items.
#pragma once

#include <utility>

inline constexpr int KLIBSZLIST_SORT_NONE = 0;
// Kept sorted, compared byte for byte.
inline constexpr int KLIBSZLIST_SORT_EXACT = 1;
// Kept sorted, compared ignoring case with the root-locale collator.
inline constexpr int KLIBSZLIST_SORT_NOCASE = 0x10;

inline constexpr int KLIBSZLIST_MIN_BLOCK = 512;

struct KLIBSZLIST {
  int cbBlock;    // total bytes of the block
  int nItem;      // number of items
  int cbFree;     // bytes free between the slot array and the string area
  int nSortMode;  // KLIBSZLIST_SORT_*
  int offStrTop;  // lowest byte used by the string area
  int offEmpty;   // the shared empty string: the block's last byte, always 0
  // The item slots follow: item i is the offset of its string from the block start.
};
static_assert(sizeof(KLIBSZLIST) == 24, "the list header is six 32-bit fields");

// New empty list of cbBlock bytes (at least KLIBSZLIST_MIN_BLOCK), or null.
KLIBSZLIST *KLIBCSzListAlloc(int cbBlock);
// Frees the whole list; null is allowed.
void KLIBCSzListFree(KLIBSZLIST *list);
// Item at index, or null when index is out of range.
const char *KLIBCSzListGet(const KLIBSZLIST *list, int index);
// Stores a copy of sz at index (ignored for sorted lists) and returns the index used, or -1.
// An index beyond the end fills the slots in between with the shared empty string.
int KLIBCSzListInsert(KLIBSZLIST **plist, int index, const char *sz);
// Appends a copy of sz; index of the new last item, or -1.
int KLIBCSzListPush(KLIBSZLIST **plist, const char *sz);
// Takes item index out of the list and returns its string, which stays readable until the list
// grows, is emptied or freed. Null when index is out of range.
const char *KLIBCSzListRemove(KLIBSZLIST *list, int index);
// Empties the list, keeping its block and sort mode; null is allowed.
void KLIBCSzListRemoveAll(KLIBSZLIST *list);
// Index of the first item equal to sz, or -1. Lists sorted ignoring case are refused.
int KLIBCSzListFind(const KLIBSZLIST *list, const char *sz);
// Joins the items with szSep into buf of cb bytes; the joined length, or -1 when it does not fit
// (buf then holds the items joined so far).
int KLIBCSzListJoin(const KLIBSZLIST *list, const char *szSep, char *buf, int cb);
// A copy of the list in a block twice as large, with only the live strings; the old block is
// freed. Null on failure, and the old list stays valid.
KLIBSZLIST *KLIBCSzListExpand(KLIBSZLIST *list);

// Splits text at any of szDelims and appends every non-empty token to *plist.
// Number of tokens appended, or -1.
int KLIBCStrTok(const char *text, const char *szDelims, KLIBSZLIST **plist);
// Cuts the next non-empty token off *pcursor (a writable string; delimiters are overwritten with
// zeros); null when no token is left.
char *KLIBCStrTokNext(char **pcursor, const char *szDelims);
// Removes leading and trailing tabs, newlines, carriage returns and spaces, then one pair of
// enclosing double quotes. dst null or equal to src trims in place; otherwise dst must hold
// strlen(src) + 1 bytes and must not start inside src. Length of the result, or -1.
int KLIBCStrTrimSpace(char *src, char *dst);

// Owns a list and frees it at scope end; ref() is what the adding operations take.
class UniqueSzList {
 public:
  UniqueSzList() = default;
  explicit UniqueSzList(KLIBSZLIST *list) : list_(list) {}
  UniqueSzList(const UniqueSzList &) = delete;
  UniqueSzList &operator=(const UniqueSzList &) = delete;
  UniqueSzList(UniqueSzList &&other) noexcept : list_(other.release()) {}
  UniqueSzList &operator=(UniqueSzList &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueSzList() { reset(); }

  KLIBSZLIST *get() const { return list_; }
  KLIBSZLIST **ref() { return &list_; }
  KLIBSZLIST *operator->() const { return list_; }
  explicit operator bool() const { return list_ != nullptr; }
  KLIBSZLIST *release() { return std::exchange(list_, nullptr); }
  void reset(KLIBSZLIST *list = nullptr) { KLIBCSzListFree(std::exchange(list_, list)); }

 private:
  KLIBSZLIST *list_ = nullptr;
};
