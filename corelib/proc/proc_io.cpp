// Reads and writes that survive interruption by signals.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "corelib/error.h"
#include "corelib/proc.h"

namespace {

// Each wrapper makes at most three calls; when all three are interrupted, the last result, -1, is
// returned.
constexpr int kInterruptedTries = 3;

// Keeps the caller's errno whatever the wrapped call does.
class ErrnoKeeper {
 public:
  // Saves errno at construction and writes it back in the destructor on every return path, so
  // whatever errno the wrapped call or KLIBC_ERR leaves is undone when the function returns.
  ErrnoKeeper() : saved_(errno) {}
  ErrnoKeeper(const ErrnoKeeper &) = delete;
  ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;
  ~ErrnoKeeper() { errno = saved_; }

 private:
  int saved_;
};

// read or write, retried while interrupted; bad arguments refused.
template <typename Buffer, typename Call>
ssize_t RetryInterrupted(int fd, Buffer buf, size_t count, Call call) {
  ErrnoKeeper keeper;
  if (fd < 0 || buf == nullptr || count == 0) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  ssize_t n = -1;
  for (int attempt = 0; attempt < kInterruptedTries; ++attempt) {
    n = call(fd, buf, count);
    if (n >= 0 || errno != EINTR) break;
  }
  return n;
}

}  // namespace

char *KLIBCProcFgets(char *buf, int size, FILE *stream) {
  ErrnoKeeper keeper;
  if (buf == nullptr || size <= 0 || stream == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return nullptr;
  }
  char *line = nullptr;
  for (int attempt = 0; attempt < kInterruptedTries; ++attempt) {
    // fgets returns null both at end of file and on error; clearing errno first keeps a stale
    // EINTR from turning end of file into another attempt.
    errno = 0;
    line = std::fgets(buf, size, stream);
    if (line != nullptr || errno != EINTR) break;
  }
  return line;
}

ssize_t KLIBCProcRead(int fd, void *buf, size_t count) { return RetryInterrupted(fd, buf, count, read); }

ssize_t KLIBCProcWrite(int fd, const void *buf, size_t count) { return RetryInterrupted(fd, buf, count, write); }

// Loops until count bytes have arrived or end of file is reached, retrying EINTR without limit.
// The result is short only at end of file, e.g. count 10 with 4 bytes left returns 4.
ssize_t KLIBIReadAll(int fd, void *buf, size_t count) {
  if (fd < 0 || (buf == nullptr && count > 0)) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  auto *bytes = static_cast<char *>(buf);
  size_t done = 0;
  while (done < count) {
    ssize_t n = read(fd, bytes + done, count - done);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      KLIBC_ERR(ERR_READ_FAILED);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t KLIBIWriteAll(int fd, const void *buf, size_t count) {
  if (fd < 0 || (buf == nullptr && count > 0)) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  const auto *bytes = static_cast<const char *>(buf);
  size_t done = 0;
  while (done < count) {
    ssize_t n = write(fd, bytes + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      KLIBC_ERR(ERR_WRITE_FAILED);
      return -1;
    }
    // A write that takes nothing would loop for ever; it is a failure.
    if (n == 0) {
      KLIBC_ERR(ERR_WRITE_FAILED);
      // A write that returns 0 sets no errno, so one is supplied for the caller.
      errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}
