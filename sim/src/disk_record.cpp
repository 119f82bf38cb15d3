#include "disk_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "recording.h"
#include "util.h"

namespace zmxsim {

bool DiskRecorderStart(const std::string &diskd, const std::string &dir, DiskRecorder *recorder, std::string *error) {
  // The daemon's mount over DIR/disks must be seen by the launcher (which attaches the loop devices)
  // and vanish with it: a private mount namespace of the launcher's own.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *error = Format("cannot make a private mount namespace for the disk recorder: %s", strerror(errno));
    return false;
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    *error = Format("pipe: %s", strerror(errno));
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    *error = Format("fork: %s", strerror(errno));
    return false;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(ready[0]);
    int fd = fcntl(ready[1], F_DUPFD, 3);  // without close-on-exec
    std::string fdtext = std::to_string(fd);
    execl(diskd.c_str(), diskd.c_str(), "serve", dir.c_str(), "--ready-fd", fdtext.c_str(), nullptr);
    fprintf(stderr, "zmxsim: %s: %s\n", diskd.c_str(), strerror(errno));
    _exit(127);
  }
  close(ready[1]);
  char c = 0;
  ssize_t n;
  while ((n = read(ready[0], &c, 1)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  recorder->pid = pid;
  if (n != 1 || c != 'K') {
    DiskRecorderStop(recorder, error);
    *error = "the disk recorder did not start (" + diskd + ")";
    return false;
  }
  setenv("ZMXSIM_RECORD_FLASH", "1", 1);
  return true;
}

bool DiskRecorderStop(DiskRecorder *recorder, std::string *error) {
  if (recorder->pid <= 0) return true;
  // Alive until now: the daemon only ends when asked.
  bool alive = waitpid(recorder->pid, nullptr, WNOHANG) == 0;
  kill(recorder->pid, SIGTERM);
  int wstatus = 0;
  while (waitpid(recorder->pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  recorder->pid = -1;
  if (!alive || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    *error = "the disk recorder failed; records/disks.rec is incomplete";
    return false;
  }
  return true;
}

ActionMarks::~ActionMarks() {
  if (fd_ >= 0) close(fd_);
}

bool ActionMarks::Open(const std::string &path, bool settle, std::string *error) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  settle_ = settle;
  if (fd_ < 0) {
    *error = Format("cannot open %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  if (settle && write(fd_, "# settled\n", 10) != 10) {
    *error = Format("cannot write %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  return true;
}

void ActionMarks::Settle() {
  // Every file system mounted from a disk node, then the nodes themselves (what was written to a
  // raw device sits in the node's own cache).
  std::string info;
  if (ReadFile("/proc/self/mountinfo", &info)) {
    for (const auto &line : SplitOn(info, '\n')) {
      auto w = SplitWords(line);
      size_t dash = 0;
      while (dash < w.size() && w[dash] != "-") ++dash;
      if (dash + 2 >= w.size() || w.size() < 5 || w[dash + 2].rfind("/dev/", 0) != 0) continue;
      int fd = ::open(w[4].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;
      syncfs(fd);
      close(fd);
    }
  }
  if (DIR *d = opendir("/dev")) {
    while (struct dirent *e = readdir(d)) {
      if (e->d_type != DT_BLK) continue;
      int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      fsync(fd);
      close(fd);
    }
    closedir(d);
  }
}

void ActionMarks::Mark(long n) {
  if (fd_ < 0) return;
  if (settle_) Settle();
  std::string line = Format("%ld %llu\n", n, static_cast<unsigned long long>(RecordClockNs()));
  if (write(fd_, line.data(), line.size()) < 0) {
    // Without its marks a recording still serves the cache-loss states; the cut-state tool says so.
  }
}

}  // namespace zmxsim
