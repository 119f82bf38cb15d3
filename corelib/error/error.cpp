#include "corelib/error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "corelib/raii.h"
#include "corelib/shared_file.h"

namespace {

struct LastError {
  int code;
  const char *file;
  int line;
};

constexpr mode_t kLogFileMode = 0644;

// Zero-initialised in every new thread; no constructor, no lock.
thread_local LastError tLastError;

}  // namespace

void KLIBCErrSet(int code, const char *file, int line) { tLastError = LastError{code, file, line}; }

int KLIBCErrGet() { return tLastError.code; }

const char *KLIBCErrorGetFile() { return tLastError.file; }

int KLIBCErrorGetLine() { return tLastError.line; }

int KLIBCErrorLogSet(const char *path, const char *text) {
  if (path == nullptr || text == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  // Appended to in place when it is this user's own file; a link, FIFO or another user's file at the name
  // is replaced.
  UniqueFd fd(KLIBCSharedFileOpenWrite(path, kLogFileMode));
  int flags = fd ? fcntl(fd.get(), F_GETFL) : -1;
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_APPEND) != 0) {
    KLIBC_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  UniqueFile file(fdopen(fd.get(), "a"));
  if (!file) {
    KLIBC_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  fd.release();
  if (std::fputs(text, file.get()) == EOF || std::fputc('\n', file.get()) == EOF) {
    KLIBC_ERR(ERR_WRITE_FAILED);
    return -1;
  }
  std::fflush(file.get());
  fsync(fileno(file.get()));
  return 0;
}
