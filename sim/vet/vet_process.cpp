/*
 * Runs child programs for the vet with posix_spawn, waits for them with an optional time limit,
 * and tracks the live children so StopAllChildren can signal all of them. Start registers each pid
 * and Wait removes it, both under gChildrenMutex; once gStopping is set, Start spawns nothing
 * more. Spawn sends a child's output to a log file, SpawnCapture gathers it through an unlinked
 * file in /dev/shm, and ShellLine renders an argv as a line a POSIX shell reads back.
 */
#include "vet_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "corelib/raii.h"
#include "util.h"

extern char **environ;

namespace zmxsim::vet {
namespace {

std::mutex gChildrenMutex;
std::set<pid_t> gChildren;
bool gStopping = false;  // once set, nothing more is started

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// With a limit set, polls every 20 ms. Past the limit it sends SIGTERM, and once 10 more seconds
// pass it sends SIGKILL on every poll. A timed-out child returns kTimedOut even if it exits
// normally afterwards; otherwise the result is the exit code, or 128 plus the signal number, e.g.
// 137 after SIGKILL.
int Wait(pid_t pid, int timeout_s) {
  double start = Now(), term_sent = 0;
  int status = 0;
  bool timed_out = false;
  for (;;) {
    pid_t done = waitpid(pid, &status, timeout_s > 0 ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (timeout_s <= 0) continue;
    double now = Now();
    if (term_sent == 0 && now - start > timeout_s) {
      kill(pid, SIGTERM);  // the launcher takes its appliance down with it
      term_sent = now;
      timed_out = true;
    } else if (term_sent > 0 && now - term_sent > 10) {
      kill(pid, SIGKILL);
    }
    usleep(20000);
  }
  {
    std::lock_guard<std::mutex> lock(gChildrenMutex);
    gChildren.erase(pid);
  }
  if (timed_out) return kTimedOut;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// stdin is /dev/null; stdout and stderr both go to out_fd, or to /dev/null when out_fd is
// negative. args[0] is used as a path, since posix_spawn does not search PATH.
pid_t Start(const std::vector<std::string> &argv, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  // The vet blocks the stop signals in its threads (one thread waits for them); a child must not inherit
  // that, or the SIGTERM of a time limit or of an interrupted vet would never reach it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // Testing gStopping and inserting the new pid under the same lock means StopAllChildren cannot
  // miss a child spawned while it runs.
  std::lock_guard<std::mutex> lock(gChildrenMutex);
  if (gStopping) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return -1;
  }
  if (posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (pid > 0) gChildren.insert(pid);
  return pid;
}

}  // namespace

int Spawn(const std::vector<std::string> &argv, const std::string &log, int timeout_s) {
  UniqueFd out;
  if (!log.empty()) {
    // The log is truncated, and O_NOFOLLOW makes the open fail when the final component is a
    // symbolic link; the function then returns -1.
    out.reset(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out) return -1;
  }
  pid_t pid = Start(argv, out.get());
  // The parent closes its copy right after the spawn, so only the child holds the log open.
  out.reset();
  return pid < 0 ? -1 : Wait(pid, timeout_s);
}

int SpawnCapture(const std::vector<std::string> &argv, std::string *output, int timeout_s) {
  char path[] = "/dev/shm/zmxsim-vet-out.XXXXXX";
  UniqueFd fd(mkostemp(path, O_CLOEXEC));
  if (!fd) return -1;
  // The file is unlinked at once and lives only through fd. After the child ends it is read with
  // pread from offset 0, because the child's writes moved the shared file offset.
  unlink(path);
  pid_t pid = Start(argv, fd.get());
  if (pid < 0) return -1;
  int rc = Wait(pid, timeout_s);
  output->clear();
  char buf[65536];
  for (off_t off = 0;;) {
    ssize_t n = pread(fd.get(), buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output->append(buf, static_cast<size_t>(n));
    off += n;
  }
  return rc;
}

void StopAllChildren() {
  std::lock_guard<std::mutex> lock(gChildrenMutex);
  gStopping = true;
  for (pid_t pid : gChildren) kill(pid, SIGTERM);
}

// Words made only of the listed characters stay bare. Others, including the empty word, are
// single-quoted, with each ' written as '\'' so that it's becomes 'it'\''s'.
std::string ShellLine(const std::vector<std::string> &argv) {
  std::string line;
  for (const auto &a : argv) {
    if (!line.empty()) line += ' ';
    bool plain = !a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                   "-_./=:,@+%") == std::string::npos;
    if (plain) {
      line += a;
      continue;
    }
    line += '\'';
    for (char ch : a) line += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    line += '\'';
  }
  return line;
}

}  // namespace zmxsim::vet
