// Start, size and type of one disk partition, as the appliance's partition tool reports them.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "corelib/disk.h"
#include "disk_internal.h"
#include "corelib/proc.h"
#include "corelib/strutil.h"

namespace {

constexpr const char kSfdisk[] = "/sbin/sfdisk";
constexpr const char kDevPrefix[] = "/dev/";
constexpr std::size_t kArgMax = 64;
constexpr int kLineMax = 256;  // one line of at most 255 characters

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Takes the field at p; it must be followed by a blank (the tool always prints more after it).
bool FieldBeforeBlank(const char *&p, std::string_view &field) {
  while (IsBlank(*p)) ++p;
  const char *start = p;
  while (*p != '\0' && *p != '\n' && !IsBlank(*p)) ++p;
  if (p == start || !IsBlank(*p)) return false;
  field = std::string_view(start, static_cast<std::size_t>(p - start));
  return true;
}

bool ParseNumber(std::string_view field, int base, unsigned long long &value) {
  char text[32];
  if (field.empty() || !KLIBCStrCopy(text, sizeof text, field) || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char *end = nullptr;
  value = std::strtoull(text, &end, base);
  return errno == 0 && *end == '\0';
}

}  // namespace

int64_t KLIBIDiskPartitionParseLine(const char *line, uint64_t *start, int *type) {
  const char *p = line;
  std::string_view device, startField, sizeField, typeField;
  unsigned long long startValue = 0, sizeValue = 0, typeValue = 0;
  if (!FieldBeforeBlank(p, device) || !FieldBeforeBlank(p, startField) || !FieldBeforeBlank(p, sizeField) ||
      !FieldBeforeBlank(p, typeField) || !ParseNumber(startField, 10, startValue) ||
      !ParseNumber(sizeField, 10, sizeValue) || sizeValue > INT64_MAX || !ParseNumber(typeField, 16, typeValue) ||
      typeValue > 0x7FFFFFFF)
    return -1;
  *start = startValue;
  *type = static_cast<int>(typeValue);
  return static_cast<int64_t>(sizeValue);
}

int64_t KLIBCDiskPartitionGet(int number, const char *disk, uint64_t *start, int *type) {
  if (number < 1 || disk == nullptr || start == nullptr || type == nullptr) return -1;
  if (std::strncmp(disk, kDevPrefix, sizeof kDevPrefix - 1) == 0) disk += sizeof kDevPrefix - 1;
  char szNumber[kArgMax];
  char szDevice[kArgMax];
  KLIBCStrFormat(szNumber, sizeof szNumber, "-N%d", number);
  KLIBCStrFormat(szDevice, sizeof szDevice, "/dev/%s", disk);

  std::FILE *tool = KLIBCPopen(kSfdisk, "r", "-l", "-uS", szNumber, szDevice, static_cast<const char *>(nullptr));
  if (tool == nullptr) return -1;
  char line[kLineMax] = "";
  bool haveLine = KLIBCProcFgets(line, sizeof line, tool) != nullptr;
  // Drain the rest so the tool never blocks on a full pipe before it is waited for.
  char rest[512];
  while (haveLine && std::fgets(rest, sizeof rest, tool) != nullptr) {
  }
  KLIBCPclose(tool);
  if (!haveLine) return -1;

  return KLIBIDiskPartitionParseLine(line, start, type);
}
