#include "update_temporaries.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string_view>

namespace zmxsim {
namespace {

// The staged names whose unpacked copies are first written as ".NAME.XXXXXX" beside them.
constexpr const char *kStagedNames[] = {"ZarnUpgrade.tar", "ZarnUpgrade.tar.gz", "ZarnUpgradePackages",
                                        "ZarnUpgradeIndexdb.txz", "ZarnUpgradeZarnhdpackImg.txz",
                                        "sas_fw_upgrade_tool"};

// name is prefix, then '.' and length characters that pass is_tail (mkstemp's letters and digits, or
// the boot images' and key vault's hexadecimal tags).
bool HasTail(std::string_view name, std::string_view prefix, std::size_t length, int (*is_tail)(int)) {
  if (name.size() != prefix.size() + 1 + length || name.substr(0, prefix.size()) != prefix ||
      name[prefix.size()] != '.')
    return false;
  for (unsigned char c : name.substr(prefix.size() + 1)) {
    if (!is_tail(c)) return false;
  }
  return true;
}

int IsLowerHex(int c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }

// A hidden ".NAME.TAG" with any NAME and a hexadecimal TAG of length characters.
bool HiddenWithHexTag(std::string_view name, std::size_t length) {
  return name.size() > length + 2 && name[0] == '.' &&
         HasTail(name, name.substr(0, name.size() - length - 1), length, IsLowerHex);
}

std::vector<std::string> Entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());  // the order of a directory's entries is the file system's
  return names;
}

}  // namespace

std::vector<std::string> FindUpdaterTemporaries(const std::string &root, TemporaryPlace place) {
  std::vector<std::string> found;
  switch (place) {
    case TemporaryPlace::kBootPartition:
      for (const auto &name : Entries(root)) {
        if (HiddenWithHexTag(name, 8)) found.push_back(name);
      }
      break;
    case TemporaryPlace::kVolume:
      for (const auto &name : Entries(root)) {
        bool temporary = HasTail(name, ".checksum.zarn", 6, isalnum);
        for (const char *staged : kStagedNames) temporary = temporary || HasTail(name, std::string(".") + staged, 6, isalnum);
        if (temporary) found.push_back(name);
      }
      for (const auto &name : Entries(root + "/zarnb@ckup")) {
        if (HiddenWithHexTag(name, 8)) found.push_back("zarnb@ckup/" + name);
      }
      break;
    case TemporaryPlace::kSystemPartition:
      for (const auto &name : Entries(root + "/.zarn")) {
        if (HasTail(name, ".patch", 6, isalnum)) found.push_back(".zarn/" + name);
      }
      break;
    case TemporaryPlace::kRootLayer:
      for (const auto &name : Entries(root + "/.system_info")) {
        if (HiddenWithHexTag(name, 12)) found.push_back(".system_info/" + name);
      }
      // The reboot replacement's new programs ("/sbin" is "usr/sbin" in the layer of a merged-/usr host).
      for (const char *folder : {"sbin", "usr/sbin"}) {
        for (const auto &name : Entries(root + "/" + folder)) {
          for (const char *program : {".reboot", ".halt", ".poweroff"}) {
            if (HasTail(name, program, 6, isalnum)) found.push_back(std::string(folder) + "/" + name);
          }
        }
      }
      break;
  }
  return found;
}

}  // namespace zmxsim
