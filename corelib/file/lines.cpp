// Reading settings files into string lists: section names and raw lines.
#include <cstdio>
#include <string>
#include <string_view>

#include "corelib/error.h"
#include "corelib/file.h"
#include "corelib/raii.h"
#include "text_line.h"

namespace {

// Section lines and raw line pieces are read through a buffer of this size.
constexpr std::size_t kLineBufferSize = 1024;

}  // namespace

int KLIBCFileEnumSection(const char *path, KLIBSZLIST **list) {
  if (path == nullptr || list == nullptr || *list == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  UniqueFile file = klibi::OpenForReading(path);
  if (!file) return -1;
  klibi::LineReader reader(file.get());
  std::string_view line;
  std::string name;
  while (reader.Next(&line)) {
    std::string_view text = klibi::Trim(klibi::TextOf(line));
    // A section line starts with '[' in the first column and ends with ']' before trailing blanks.
    if (line.empty() || line.front() != '[' || text.empty() || text.back() != ']') continue;
    if (line.size() >= kLineBufferSize) return -1;
    // The brackets' content is kept as it is, inner blanks included.
    name.assign(text.substr(1, text.size() - 2));
    if (KLIBCSzListPush(list, name.c_str()) < 0) return -1;
  }
  return (*list)->nItem;
}

int KLIBCFileReadLines(const char *path, KLIBSZLIST **list) {
  if (path == nullptr || list == nullptr || *list == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  UniqueFile file = klibi::OpenForReading(path);
  if (!file) return -1;
  char piece[kLineBufferSize];
  while (std::fgets(piece, sizeof piece, file.get()) != nullptr) {
    if (KLIBCSzListPush(list, piece) < 0) return -1;
  }
  return std::ferror(file.get()) != 0 ? -1 : 0;
}
