// Atomic replacement of a file through a temporary file beside it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "corelib/error.h"
#include "corelib/file.h"

void KLIBCFileSyncParentDirectory(const char *path) {
  std::string_view full(path);
  std::size_t slash = full.rfind('/');
  std::string dir(slash == std::string_view::npos ? std::string_view(".") : full.substr(0, slash == 0 ? 1 : slash));
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) fsync(fd.get());
}

UniqueFd ReplacementFile::Open(const char *target) {
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
  // Beside the target, so the rename stays within one file system.
  std::string temp = std::string(target) + ".XXXXXX";
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    KLIBC_ERR(ERR_OPEN_FAILED);
    return fd;
  }
  temp_ = std::move(temp);
  target_ = target;
  return fd;
}

bool ReplacementFile::Commit() {
  if (temp_.empty() || rename(temp_.c_str(), target_.c_str()) != 0) {
    KLIBC_ERR(ERR_RENAME_FAILED);
    return false;
  }
  temp_.clear();
  KLIBCFileSyncParentDirectory(target_.c_str());
  return true;
}
