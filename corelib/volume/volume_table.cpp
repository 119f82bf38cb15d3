// The storage service's volume table: one row per volume, six fields a line.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "corelib/error.h"
#include "corelib/file.h"
#include "corelib/list.h"
#include "corelib/log.h"
#include "corelib/strutil.h"
#include "corelib/volume.h"

static constexpr const char kLogUnit[] = "volume_table_enum";

namespace {

// Lines that split into any other number of fields are skipped, not reported as errors.
constexpr int kFieldCount = 6;
constexpr const char kFieldDelimiters[] = " \t\n";

struct Word {
  std::string_view word;
  int value;
};
// An unknown location makes Lookup return -1, and ParseRow rejects the row. An unknown container
// instead maps to VOLTAB_CNR_OTHER.
constexpr Word kLocations[] = {
    {"loc-internal", VOLTAB_LOC_INTERNAL},
    {"loc-eunit", VOLTAB_LOC_EUNIT},
    {"loc-usb", VOLTAB_LOC_USB},
    {"loc-esata", VOLTAB_LOC_ESATA},
};
constexpr Word kContainers[] = {
    {"cnr-cross", VOLTAB_CNR_CROSS},
    {"cnr-internal", VOLTAB_CNR_INTERNAL},
    {"cnr-eunit", VOLTAB_CNR_EUNIT},
};

template <std::size_t N>
int Lookup(const Word (&table)[N], std::string_view word, int otherwise) {
  for (const Word &w : table)
    if (w.word == word) return w.value;
  return otherwise;
}

// Fills row from the six fields; false for an unknown location.
bool ParseRow(const KLIBSZLIST *fields, VOLTAB_ROW *row) {
  KLIBCStrCopy(row->szDevPath, sizeof row->szDevPath, KLIBCSzListGet(fields, 0));
  KLIBCStrCopy(row->szMountPoint, sizeof row->szMountPoint, KLIBCSzListGet(fields, 1));
  // Only the exact words "crashed" and "building" set these; any other text gives normal status
  // and no task.
  row->status = std::strcmp(KLIBCSzListGet(fields, 2), "crashed") == 0 ? VOLTAB_STATUS_CRASHED : VOLTAB_STATUS_NORMAL;
  row->task = std::strcmp(KLIBCSzListGet(fields, 3), "building") == 0 ? VOLTAB_TASK_BUILDING : VOLTAB_TASK_NONE;
  row->container = Lookup(kContainers, KLIBCSzListGet(fields, 5), VOLTAB_CNR_OTHER);
  const char *location = KLIBCSzListGet(fields, 4);
  row->location = Lookup(kLocations, location, -1);
  if (row->location < 0) {
    ZLOG(LOG_DEBUG, "Invalid location [%s] in volumetab column", location);
    KLIBC_ERR(ERR_BAD_VOLUME_TABLE);
    return false;
  }
  return true;
}

}  // namespace

void KLIBCVolumeTableFree(VOLTAB_ROW *list) {
  while (list != nullptr) {
    VOLTAB_ROW *next = list->next;
    std::free(list);
    list = next;
  }
}

int KLIBCVolumeTableLocationFilter(const VOLTAB_ROW *row, void *mask) {
  // mask points at an int bitmask of locations. The row is kept when its location shares any bit
  // with it.
  if (row == nullptr || mask == nullptr) return VOLTAB_FILTER_FAIL;
  return (row->location & *static_cast<const int *>(mask)) ? VOLTAB_FILTER_KEEP : VOLTAB_FILTER_DROP;
}

int KLIBCVolumeTableEnumFile(const char *path, VOLTAB_ROW **head, const VOLTAB_FILTER *filter) {
  if (path == nullptr || head == nullptr) {
    ZLOG(LOG_ERR, "Bad parameters");
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  struct stat st {};
  // A missing path, or one that is not a regular file, returns 0 and leaves *head untouched.
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;

  KLIBSZLIST *lines = KLIBCSzListAlloc(1024);
  KLIBSZLIST *fields = KLIBCSzListAlloc(512);
  if (lines == nullptr || fields == nullptr || KLIBCFileReadLines(path, &lines) != 0) {
    ZLOG(LOG_DEBUG, "Fail to open [%s]", path);
    KLIBCSzListFree(lines);
    KLIBCSzListFree(fields);
    return -1;
  }

  VOLTAB_ROW *kept = nullptr;
  int result = 0;
  for (int i = 0; i < lines->nItem; ++i) {
    const char *line = KLIBCSzListGet(lines, i);
    // The fields list is emptied for each line so that ParseRow's indexes 0 to 5 refer to this
    // line's tokens.
    KLIBCSzListRemoveAll(fields);
    if (KLIBCStrTok(line, kFieldDelimiters, &fields) != kFieldCount) {
      ZLOG(LOG_DEBUG, "Wrong volume table row format [%s]", line);
      continue;
    }
    auto *row = static_cast<VOLTAB_ROW *>(std::calloc(1, sizeof(VOLTAB_ROW)));
    if (row == nullptr) {
      ZLOG(LOG_DEBUG, "calloc failed. %m");
      // An allocation failure drops this row only; enumeration goes on.
      continue;
    }
    if (!ParseRow(fields, row)) {
      ZLOG(LOG_DEBUG, "Fail to parse volume table column from [%s]", line);
      std::free(row);
      continue;
    }
    int verdict = (filter != nullptr && filter->callback != nullptr) ? filter->callback(row, filter->context)
                                                                     : VOLTAB_FILTER_KEEP;
    if (verdict == VOLTAB_FILTER_DROP) {
      std::free(row);
      continue;
    }
    // A failing filter discards every row kept so far, returns -1 and leaves *head untouched.
    if (verdict == VOLTAB_FILTER_FAIL) {
      std::free(row);
      KLIBCVolumeTableFree(kept);
      kept = nullptr;
      result = -1;
      break;
    }
    // Rows are pushed at the front, so the list comes out in reverse file order: lines A, B, C
    // give C, B, A.
    row->next = kept;
    kept = row;
    // KEEP_STOP keeps this row before stopping.
    if (verdict == VOLTAB_FILTER_KEEP_STOP) break;
  }
  KLIBCSzListFree(lines);
  KLIBCSzListFree(fields);
  // On success *head is written even when no row was kept, in which case it becomes nullptr.
  if (result == 0) *head = kept;
  return result;
}

int KLIBCVolumeTableEnum(VOLTAB_ROW **head, const VOLTAB_FILTER *filter) {
  return KLIBCVolumeTableEnumFile(SZF_VOLUME_TABLE, head, filter);
}
