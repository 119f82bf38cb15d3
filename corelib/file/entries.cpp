// Directory entries: existence test and marker files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corelib/error.h"
#include "corelib/file.h"
#include "corelib/log.h"
#include "corelib/raii.h"

int KLIBCFileExist(const char *path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int KLIBCFileTouch(const char *path) {
  static constexpr const char kLogUnit[] = "file_touch";
  if (path == nullptr) {
    ZLOG(LOG_ERR, "Bad parameters");
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  if (KLIBCFileExist(path)) return 0;
  // Non-blocking so that a FIFO at path fails instead of hanging.
  UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd) {
    ZLOG(LOG_ERR, "file exist: %s, errno=%m", path);
    return -1;
  }
  struct stat st;
  return fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) ? 0 : -1;
}
