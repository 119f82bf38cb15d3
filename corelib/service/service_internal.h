// Helpers shared by the service configuration units.
#pragma once

#include <string>

#include "corelib/raii.h"

namespace klibi {

enum class JsonFileState {
  kParsed,      // *out holds the value (null for a JSON null)
  kMissing,     // no such file
  kNotJson,     // not a regular file, too large, or not JSON
  kUnreadable,  // exists but cannot be opened or read
};

// Parses the JSON file at path (links followed, never blocking on a FIFO), at most
// KLIBC_SERVICE_CFG_MAX_BYTES. The last error is not meaningful; errno is kept for kUnreadable.
JsonFileState JsonFileLoad(const char *path, UniqueJson *out);

// Checks a parsed default file against the member table, logging the first finding and the
// "CheckFromat failed" line for path. 0, or -1 with ERR_BAD_FORMAT.
int ServiceCfgCheckFormat(json_object *root, const char *path);

// Reads the top-level string member of the effective configuration whole. 1 found, 0 absent, -1 failure
// (ERR_BAD_FORMAT for another type, or the loading error).
int ServiceStringMemberGet(const char *szService, const char *szMember, std::string *out);

// One row of the information-kind table.
struct ServiceInfoKind {
  int bit;
  const char *member;
  const char *holder;  // null: the root object
  int fileKind;        // the file the setter writes
};
// The row of bit, or null when bit is not exactly one of the table's bits.
const ServiceInfoKind *ServiceInfoKindFind(int bit);

}  // namespace klibi
