// String list operations. A list is one block; see corelib/list.h for its layout.
#include "corelib/list.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "corelib/error.h"
#include "corelib/log.h"
#include "corelib/unicode.h"

static constexpr const char kLogUnit[] = "list_join";

namespace {

constexpr int kHeader = static_cast<int>(sizeof(KLIBSZLIST));
constexpr int kSlot = static_cast<int>(sizeof(int));

int *Slots(KLIBSZLIST *list) { return reinterpret_cast<int *>(reinterpret_cast<char *>(list) + kHeader); }
const int *Slots(const KLIBSZLIST *list) {
  return reinterpret_cast<const int *>(reinterpret_cast<const char *>(list) + kHeader);
}
char *At(KLIBSZLIST *list, int off) { return reinterpret_cast<char *>(list) + off; }
const char *At(const KLIBSZLIST *list, int off) { return reinterpret_cast<const char *>(list) + off; }
const char *Item(const KLIBSZLIST *list, int index) { return At(list, Slots(list)[index]); }

bool IsSorted(const KLIBSZLIST *list) {
  return list->nSortMode == KLIBSZLIST_SORT_EXACT || list->nSortMode == KLIBSZLIST_SORT_NOCASE;
}

void ResetEmpty(KLIBSZLIST *list) {
  list->nItem = 0;
  list->cbFree = list->cbBlock - kHeader;
  list->offStrTop = list->cbBlock;
  list->offEmpty = list->cbBlock - 1;
  *At(list, list->offEmpty) = '\0';
}

KLIBSZLIST *AllocBlock(int cbBlock) {
  auto *list = static_cast<KLIBSZLIST *>(std::malloc(static_cast<std::size_t>(cbBlock)));
  if (list == nullptr) {
    KLIBC_ERR(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  list->cbBlock = cbBlock;
  list->nSortMode = KLIBSZLIST_SORT_NONE;
  ResetEmpty(list);
  return list;
}

// Bytes a string of cb bytes (terminator included) takes when stored next. The first string
// stored ends on the block's last byte, sharing its terminator with the shared empty string; a
// caller's empty string stored there would be indistinguishable from the filler slots, so it is
// stored one byte lower.
std::int64_t StringCost(bool fStringAreaEmpty, std::int64_t cb) { return cb + (fStringAreaEmpty && cb == 1 ? 1 : 0); }

// Copies cb bytes of sz below the string top; the caller has checked the space. Returns the
// offset of the copy. sz may lie inside this block (an item or a removed item).
int StoreString(KLIBSZLIST *list, const char *sz, int cb) {
  int cost = static_cast<int>(StringCost(list->offStrTop == list->cbBlock, cb));
  list->offStrTop -= cost;
  list->cbFree -= cost;
  std::memmove(At(list, list->offStrTop), sz, static_cast<std::size_t>(cb));
  return list->offStrTop;
}

// Bytes the live strings take when copied into a fresh block in item order.
std::int64_t LiveStringBytes(const KLIBSZLIST *list) {
  std::int64_t total = 0;
  for (int i = 0; i < list->nItem; ++i) {
    if (Slots(list)[i] == list->offEmpty) continue;
    total += StringCost(total == 0, static_cast<std::int64_t>(std::strlen(Item(list, i))) + 1);
  }
  return total;
}

// A new block of cbBlock bytes holding the list's items with only their live strings. The old
// block is left alone, so a string being inserted may still be read from it.
KLIBSZLIST *CopyToBlock(const KLIBSZLIST *list, int cbBlock) {
  KLIBSZLIST *grown = AllocBlock(cbBlock);
  if (grown == nullptr) return nullptr;
  grown->nSortMode = list->nSortMode;
  for (int i = 0; i < list->nItem; ++i) {
    int off = Slots(list)[i];
    if (off == list->offEmpty) {
      Slots(grown)[i] = grown->offEmpty;
    } else {
      const char *sz = At(list, off);
      Slots(grown)[i] = StoreString(grown, sz, static_cast<int>(std::strlen(sz)) + 1);
    }
    grown->cbFree -= kSlot;
  }
  grown->nItem = list->nItem;
  return grown;
}

// Doubles cbBlock until it holds cbRequired bytes; 0 when no int-sized block would.
int DoubledSize(int cbBlock, std::int64_t cbRequired) {
  std::int64_t size = cbBlock;
  while (size < cbRequired) size *= 2;
  return size > INT_MAX ? 0 : static_cast<int>(size);
}

// Lower bound of sz among the items of a sorted list: the first position whose item is not
// below sz. -1 when a comparison failed (its code is recorded).
int SortedPosition(const KLIBSZLIST *list, const char *sz) {
  int lo = 0;
  int hi = list->nItem;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    int cmp = 0;
    if (list->nSortMode == KLIBSZLIST_SORT_NOCASE) {
      cmp = KLIBCUnicodeUTF8StrCaseCmp(Item(list, mid), sz);
      if (cmp == -2) return -1;
    } else {
      cmp = std::strcmp(Item(list, mid), sz);
    }
    if (cmp < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

}  // namespace

KLIBSZLIST *KLIBCSzListAlloc(int cbBlock) {
  return AllocBlock(cbBlock < KLIBSZLIST_MIN_BLOCK ? KLIBSZLIST_MIN_BLOCK : cbBlock);
}

void KLIBCSzListFree(KLIBSZLIST *list) { std::free(list); }

const char *KLIBCSzListGet(const KLIBSZLIST *list, int index) {
  if (list == nullptr || index < 0 || index >= list->nItem) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return nullptr;
  }
  return Item(list, index);
}

int KLIBCSzListInsert(KLIBSZLIST **plist, int index, const char *sz) {
  if (plist == nullptr || *plist == nullptr || sz == nullptr || index < 0) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  KLIBSZLIST *list = *plist;
  std::size_t len = std::strlen(sz);
  if (len >= static_cast<std::size_t>(INT_MAX) - kHeader) {
    KLIBC_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
  int cb = static_cast<int>(len) + 1;
  if (IsSorted(list)) {
    index = SortedPosition(list, sz);
    if (index < 0) return -1;
  }
  std::int64_t cbSlots = index < list->nItem ? kSlot : static_cast<std::int64_t>(kSlot) * (index - list->nItem + 1);

  // sz may lie inside the old block (an item or a removed item), so that block is freed only
  // after the copy.
  KLIBSZLIST *old = nullptr;
  if (StringCost(list->offStrTop == list->cbBlock, cb) + cbSlots > list->cbFree) {
    std::int64_t cbLive = LiveStringBytes(list);
    std::int64_t cbRequired =
        kHeader + static_cast<std::int64_t>(kSlot) * list->nItem + cbLive + StringCost(cbLive == 0, cb) + cbSlots;
    int cbGrown = DoubledSize(list->cbBlock, cbRequired);
    if (cbGrown == 0) {
      KLIBC_ERR(ERR_OUT_OF_MEMORY);
      return -1;
    }
    KLIBSZLIST *grown = CopyToBlock(list, cbGrown);
    if (grown == nullptr) return -1;
    old = list;
    *plist = list = grown;
  }

  int off = StoreString(list, sz, cb);
  std::free(old);
  if (index < list->nItem) {
    std::memmove(Slots(list) + index + 1, Slots(list) + index, static_cast<std::size_t>(list->nItem - index) * kSlot);
    ++list->nItem;
  } else {
    for (int i = list->nItem; i < index; ++i) Slots(list)[i] = list->offEmpty;
    list->nItem = index + 1;
  }
  Slots(list)[index] = off;
  list->cbFree -= static_cast<int>(cbSlots);
  return index;
}

int KLIBCSzListPush(KLIBSZLIST **plist, const char *sz) {
  if (plist == nullptr || *plist == nullptr || sz == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  return KLIBCSzListInsert(plist, (*plist)->nItem, sz);
}

KLIBSZLIST *KLIBCSzListExpand(KLIBSZLIST *list) {
  if (list == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return nullptr;
  }
  if (list->cbBlock > INT_MAX / 2) {
    KLIBC_ERR(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  KLIBSZLIST *grown = CopyToBlock(list, list->cbBlock * 2);
  if (grown == nullptr) return nullptr;
  std::free(list);
  return grown;
}

const char *KLIBCSzListRemove(KLIBSZLIST *list, int index) {
  if (list == nullptr || index < 0 || index >= list->nItem) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return nullptr;
  }
  const char *sz = Item(list, index);
  std::memmove(Slots(list) + index, Slots(list) + index + 1, static_cast<std::size_t>(list->nItem - index - 1) * kSlot);
  --list->nItem;
  list->cbFree += kSlot;
  return sz;
}

void KLIBCSzListRemoveAll(KLIBSZLIST *list) {
  if (list != nullptr) ResetEmpty(list);
}

int KLIBCSzListFind(const KLIBSZLIST *list, const char *sz) {
  if (list == nullptr || sz == nullptr || list->nSortMode == KLIBSZLIST_SORT_NOCASE) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  if (list->nSortMode == KLIBSZLIST_SORT_EXACT) {
    int pos = SortedPosition(list, sz);
    return pos < list->nItem && std::strcmp(Item(list, pos), sz) == 0 ? pos : -1;
  }
  for (int i = 0; i < list->nItem; ++i) {
    if (Slots(list)[i] == list->offEmpty) continue;
    if (std::strcmp(Item(list, i), sz) == 0) return i;
  }
  return -1;
}

int KLIBCSzListJoin(const KLIBSZLIST *list, const char *szSep, char *buf, int cb) {
  if (list == nullptr || szSep == nullptr || buf == nullptr || cb <= 0) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    ZLOG(LOG_ERR, "Parameter error");
    return -1;
  }
  std::memset(buf, 0, static_cast<std::size_t>(cb));
  std::size_t cbSep = std::strlen(szSep);
  std::int64_t total = 0;
  char *out = buf;
  for (int i = 0; i < list->nItem; ++i) {
    const char *sz = Item(list, i);
    std::size_t len = std::strlen(sz);
    total += static_cast<std::int64_t>(len) + (i > 0 ? static_cast<std::int64_t>(cbSep) : 0);
    if (total >= cb) {
      KLIBC_ERR(ERR_STRING_TOO_LONG);
      return -1;
    }
    if (i > 0 && cbSep > 0) {
      std::memcpy(out, szSep, cbSep);
      out += cbSep;
    }
    std::memcpy(out, sz, len);
    out += len;
  }
  return static_cast<int>(total);
}
