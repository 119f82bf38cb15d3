#include "corelib/error.h"

#include <unistd.h>

#include <cstdio>

#include "corelib/raii.h"

namespace {

struct LastError {
  int code;
  const char *file;
  int line;
};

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
  UniqueFile file(std::fopen(path, "ae+"));
  if (!file) {
    KLIBC_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  if (std::fputs(text, file.get()) == EOF || std::fputc('\n', file.get()) == EOF) {
    KLIBC_ERR(ERR_WRITE_FAILED);
    return -1;
  }
  std::fflush(file.get());
  fsync(fileno(file.get()));
  return 0;
}
