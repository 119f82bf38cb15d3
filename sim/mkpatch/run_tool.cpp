/*
 * Runs outside programs by fork and execv, without a shell, optionally sending standard input and
 * output to files or standard output to a pipe, then waits for the child. Both entry points share
 * Exec and Wait, and a child that cannot redirect, change directory or start exits with 127.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace mkpatch {
namespace {

bool Redirect(const std::string &path, int flags, int target) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The dup2 copy has no close-on-exec flag, so it survives exec while fd itself closes.
  bool ok = ::dup2(fd, target) == target;
  ::close(fd);
  return ok;
}

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by SIGKILL (9) yields 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

[[noreturn]] void Exec(const std::vector<std::string> &argv, const std::string &cwd) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(127);
  ::execv(args[0], args.data());
  _exit(127);
}

}  // namespace

int RunTool(const std::vector<std::string> &argv, const std::string &cwd, const std::string &stdinPath,
            const std::string &stdoutPath) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!stdinPath.empty() && !Redirect(stdinPath, O_RDONLY, 0)) _exit(127);
    if (!stdoutPath.empty() && !Redirect(stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 1)) _exit(127);
    Exec(argv, cwd);
  }
  return Wait(pid);
}

int RunToolOutput(const std::vector<std::string> &argv, const std::string &cwd, std::string *out) {
  int pipeFd[2];
  // With O_CLOEXEC both pipe ends close at exec; only the child's descriptor 1 copy stays.
  if (::pipe2(pipeFd, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFd[0]);
    ::close(pipeFd[1]);
    return -1;
  }
  if (pid == 0) {
    if (::dup2(pipeFd[1], 1) != 1) _exit(127);
    Exec(argv, cwd);
  }
  ::close(pipeFd[1]);
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipeFd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file comes only once every write end is closed, hence the parent's close above.
    if (n <= 0) break;
    out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFd[0]);
  return Wait(pid);
}

}  // namespace mkpatch
