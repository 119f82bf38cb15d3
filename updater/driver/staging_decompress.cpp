// Decompression of the system archive onto the volume by a forked "xz -cd", watched once a second.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "corelib/log.h"
#include "corelib/proc.h"
#include "corelib/raii.h"
#include "corelib/shared_file.h"
#include "corelib/strutil.h"
#include "shell.h"
#include "staging_internal.h"
#include "status_files.h"
#include "updater.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

constexpr int kPollIntervalMs = 1000;
constexpr int64_t kArchiveStageShare = 7;  // of 10: the archive is 70 % of the staging progress

// mkostemp's placeholder at the end of the name of the file the archive is unpacked into.
constexpr char kTempPlaceholder[] = "XXXXXX";

// The folder of path ("." for a bare name).
std::string ParentDir(const std::string &path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// The child: xz writes the archive to its standard output, which is the target.
[[noreturn]] void RunDecompressChild(int targetFd, const char *szSource) {
  if (dup2(targetFd, STDOUT_FILENO) < 0) std::_Exit(1);
  std::string cmd = KLIBCShellCommand("/usr/bin/xz -cd %s", {szSource});
  if (UPDTExecute(cmd.c_str()) != 0) {
    ZLOG(LOG_ERR, "UPDTExecute(%s) fail.", cmd.c_str());
    std::_Exit(1);
  }
  std::_Exit(0);
}

// Sleeps up to one poll interval, waking at once when the child ends (pidfd readable). Without a
// pidfd (kernels before 5.3) it sleeps the whole interval.
void WaitOneInterval(int pidfd) {
  if (pidfd < 0) {
    usleep(kPollIntervalMs * 1000);
    return;
  }
  struct pollfd p = {pidfd, POLLIN, 0};
  (void)poll(&p, 1, kPollIntervalMs);
}

}  // namespace

UniqueFd UPDTCreateTempBeside(const std::string &target, std::string *temp) {
  std::string path = ParentDir(target) + "/." + target.substr(target.rfind('/') + 1) + "." + kTempPlaceholder;
  UniqueFd fd(mkostemp(path.data(), O_CLOEXEC));
  if (!fd || fchmod(fd.get(), 0644) != 0) {
    ZLOG(LOG_ERR, "failed to create %s [%m]", path.c_str());
    if (fd) (void)KLIBCSharedFileRemove(AT_FDCWD, path.c_str());
    return UniqueFd();
  }
  *temp = path;
  return fd;
}

bool UPDTSyncFile(const std::string &path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd && fsync(fd.get()) == 0) return true;
  ZLOG(LOG_ERR, "failed to sync %s [%m]", path.c_str());
  return false;
}

int UPDTDecompressProgress(int64_t cbWritten, int64_t extractSizeKB) {
  if (extractSizeKB <= 0) return 0;
  int64_t percent = (cbWritten / 1024) * 100 / extractSizeKB;
  return static_cast<int>(percent * kArchiveStageShare / 10);
}

int UPDTDecompressArchive(const char *szSource, const char *szTarget, int64_t extractSizeKB, std::string *pTemp) {
  std::string temp;
  UniqueFd target = UPDTCreateTempBeside(szTarget, &temp);
  if (!target) return -1;
  // The archive appears under its name only whole: a cut or a failure never leaves a part of it there.
  ScopeExit removeTemp([&] {
    if (!temp.empty() && KLIBCSharedFileRemove(AT_FDCWD, temp.c_str()) != 0)
      ZLOG(LOG_ERR, "failed to remove %s, the next update removes it", temp.c_str());
  });

  pid_t pid = KLIBCProcForkCloseIO();
  if (pid < 0) {
    ZLOG_LIBERR_JOINED(LOG_ERR, "KLIBCProcFork fail");
    return -1;
  }
  if (pid == 0) RunDecompressChild(target.get(), szSource);

  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  int64_t cbWritten = 0;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        if (fsync(target.get()) != 0) {
          ZLOG(LOG_ERR, "failed to sync %s [%m]", temp.c_str());
          return -1;
        }
        *pTemp = temp;
        temp.clear();
        return 0;
      }
      if (WIFSIGNALED(status))
        ZLOG(LOG_ERR, "decompression of %s ended by signal %d", szSource, WTERMSIG(status));
      else
        ZLOG(LOG_ERR, "decompression of %s failed, status=%d", szSource, WEXITSTATUS(status));
      return -1;
    }
    if (done < 0 && errno != EINTR) {
      ZLOG(LOG_ERR, "failed to wait for the decompression of %s [%m]", szSource);
      return -1;
    }
    struct stat st;
    if (fstat(target.get(), &st) == 0)
      cbWritten = st.st_size;
    else
      ZLOG(LOG_ERR, "failed to stat %s, err=%m", temp.c_str());
    UPDTSetProgress(UPDT_STAGE_STAGING, UPDTDecompressProgress(cbWritten, extractSizeKB));
    WaitOneInterval(pidfd.get());
  }
}

int UPDTPutArchiveInPlace(const char *szTemp, const char *szTarget) {
  if (rename(szTemp, szTarget) != 0) {
    ZLOG(LOG_ERR, "failed to put %s in place [%m]", szTarget);
    return -1;
  }
  std::string dir = ParentDir(szTarget);
  UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d || fsync(d.get()) != 0) {
    ZLOG(LOG_ERR, "failed to sync %s [%m]", dir.c_str());
    return -1;
  }
  return 0;
}
