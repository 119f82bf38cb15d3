/*
 * Starts the device daemon as a forked child and reads one line from it on a pipe, which says
 * whether it serves and which terminal it opened. It then bind-mounts each file the daemon exposes
 * under its mountpoint onto the appliance's /dev. DevicesStop closes the notify socket, stops and
 * reaps the daemon and removes the mountpoint, and DevicesStart calls it on every failure after
 * the fork. The notify socket kept in DeviceDaemon is what Syscall405FilterInstall later uses to
 * pass a seccomp listener to the daemon. Without a running daemon, the BPF program built by
 * Syscall405FilterLoad answers call 405 by itself.
 */
#include "launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "corelib/raii.h"
#include "faults.h"
#include "flash_model.h"

namespace zmxsim {
namespace {

// The timeout applies to each poll rather than to the whole wait, so every chunk the daemon writes
// restarts the 10 s wait.
constexpr int kReadyTimeoutMs = 10000;
// Used twice by DevicesStop, after SIGTERM and again after SIGKILL, so a stop can take up to about
// 10 s.
constexpr int kStopTimeoutMs = 5000;
constexpr unsigned kVendorSyscall = 405;

// Example: an exit with code 3 gives "exit status 3", and death by SIGKILL gives "signal KILL",
// because sigabbrev_np omits the SIG prefix.
std::string Status(int wstatus) {
  if (WIFEXITED(wstatus)) return "exit status " + std::to_string(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) return std::string("signal ") + sigabbrev_np(WTERMSIG(wstatus));
  return "status " + std::to_string(wstatus);
}

// A bind mount needs an existing target, so the target is created as an empty 0600 regular file
// first. Both failures share one message, with errno from whichever call failed.
bool BindFile(const std::string &source, const std::string &target, std::string *error) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd || ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    *error = "cannot bind " + source + " on " + target + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Waits up to timeout_ms for the daemon; true when it was reaped.
bool WaitDaemon(DeviceDaemon *d, int timeout_ms) {
  // Checks every 10 ms and counts only the sleeps, so a timeout of 0 makes exactly one
  // non-blocking check. ECHILD means someone else already reaped the child; the stored status is
  // then whatever DeviceDaemonReaped recorded.
  for (int waited = 0;; waited += 10) {
    int wstatus = 0;
    pid_t r = ::waitpid(d->pid, &wstatus, WNOHANG);
    if (r == d->pid || (r < 0 && errno == ECHILD)) {
      if (r == d->pid) d->wstatus = wstatus;
      d->exited = true;
      return true;
    }
    if (waited >= timeout_ms) return false;
    struct timespec ts{0, 10 * 1000 * 1000};
    ::nanosleep(&ts, nullptr);
  }
}

}  // namespace

// The daemon record is reset first, so a stale pid from an earlier run is never signalled by the
// DevicesStop calls below.
bool DevicesStart(const std::string &devd, const std::string &dir, const std::string &root, DeviceDaemon *daemon,
                  std::string *error) {
  *daemon = DeviceDaemon{};
  std::string flash_dir = dir + "/flash";
  daemon->mountpoint = flash_dir + "/.devd";
  if ((::mkdir(flash_dir.c_str(), 0755) != 0 && errno != EEXIST) ||
      (::mkdir(daemon->mountpoint.c_str(), 0700) != 0 && errno != EEXIST)) {
    *error = "cannot create " + daemon->mountpoint + ": " + std::strerror(errno);
    return false;
  }
  // The daemon answers on this pipe with one line, either "ready TTY" or "error MSG". Both ends
  // are close-on-exec, and the child's dup2 copy on fd 3 is the only end that survives exec.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  UniqueFd ready_read(ready[0]), ready_write(ready[1]);
  int notify[2];
  // A datagram pair keeps each listener descriptor sent by Syscall405FilterInstall in its own
  // message.
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, notify) != 0) {
    *error = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  UniqueFd notify_daemon(notify[0]), notify_ours(notify[1]);
  std::string ptmx = root + "/dev/pts/ptmx";
  // The pid is taken before fork so the child can tell whether its parent died before
  // PR_SET_PDEATHSIG took effect; in that case getppid no longer matches.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // The launcher blocks the signals it waits for; the daemon must receive its SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // dup2 copies do not carry FD_CLOEXEC, so fds 3 and 4 reach the daemon while the originals
    // close at exec.
    if (::getppid() != parent || ::dup2(ready_write.get(), 3) != 3 || ::dup2(notify_daemon.get(), 4) != 4) _exit(127);
    const char *argv[] = {"zmxsim-devd", "serve", dir.c_str(), daemon->mountpoint.c_str(), "--ready-fd", "3",
                          "--notify-fd", "4", "--ptmx", ptmx.c_str(), nullptr};
    ::execv(devd.c_str(), const_cast<char **>(argv));
    // A failed exec reports itself in the same "error ..." form that the parent parses below.
    std::string msg = "error cannot run " + devd + ": " + std::strerror(errno) + "\n";
    (void)!::write(3, msg.data(), msg.size());
    _exit(127);
  }
  daemon->pid = pid;
  // The parent's copies of the child's ends must be closed; otherwise a daemon that dies silently
  // would never give EOF on ready_read, and the loop would wait out the timeout.
  daemon->notify = notify_ours.release();
  ready_write.reset();
  notify_daemon.reset();

  std::string line;
  char buf[512];
  pollfd pfd{ready_read.get(), POLLIN, 0};
  // Reads until a newline arrives. A timeout (pr == 0 makes n = -1), a read error or EOF ends the
  // loop early.
  while (line.find('\n') == std::string::npos) {
    int pr = ::poll(&pfd, 1, kReadyTimeoutMs);
    if (pr < 0 && errno == EINTR) continue;
    ssize_t n = pr > 0 ? ::read(ready_read.get(), buf, sizeof buf) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  // Only the first line counts; anything after the newline is dropped.
  line = line.substr(0, line.find('\n'));
  // Example: "ready /dev/pts/3" gives tty "/dev/pts/3", "error bad layout" gives "bad layout", an
  // empty line gives "it did not report ready", and any other text is quoted as is.
  if (line.rfind("ready ", 0) != 0) {
    std::string why = line.rfind("error ", 0) == 0 ? line.substr(6)
                      : line.empty()              ? "it did not report ready"
                                                  : line;
    std::string ignored;
    // Its own message is discarded so the caller sees the daemon's reason.
    DevicesStop(daemon, &ignored);
    *error = "device daemon: " + why;
    return false;
  }
  std::string tty = line.substr(6);

  // Every non-dot entry of the daemon's FUSE directory is bound onto root/dev under the same name,
  // and the first failure stops the loop.
  UniqueDir d(::opendir(daemon->mountpoint.c_str()));
  bool ok = d != nullptr;
  if (!ok) *error = "cannot list " + daemon->mountpoint + ": " + std::strerror(errno);
  while (ok) {
    errno = 0;
    struct dirent *e = ::readdir(d.get());
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    ok = BindFile(daemon->mountpoint + "/" + e->d_name, root + "/dev/" + e->d_name, error);
  }
  // "-" is what the daemon reports when it runs with --no-tty.
  if (ok && tty != "-") ok = BindFile(tty, root + "/dev/ttyS1", error);
  if (!ok) {
    std::string ignored;
    DevicesStop(daemon, &ignored);
  }
  return ok;
}

// Pids other than the daemon's are ignored, as is any report after the first.
void DeviceDaemonReaped(DeviceDaemon *daemon, pid_t pid, int wstatus) {
  if (daemon->pid <= 0 || pid != daemon->pid || daemon->exited) return;
  daemon->exited = true;
  daemon->wstatus = wstatus;
}

// The notify socket is closed even when no daemon was started.
bool DevicesStop(DeviceDaemon *daemon, std::string *error) {
  if (daemon->notify >= 0) ::close(daemon->notify);
  daemon->notify = -1;
  if (daemon->pid <= 0) return true;
  // "early" means the daemon had already ended before it was asked to, either recorded by
  // DeviceDaemonReaped or found by one non-blocking wait.
  bool early = daemon->exited || WaitDaemon(daemon, 0);
  if (!early) {
    ::kill(daemon->pid, SIGTERM);
    if (!WaitDaemon(daemon, kStopTimeoutMs)) {
      ::kill(daemon->pid, SIGKILL);
      WaitDaemon(daemon, kStopTimeoutMs);
      *error = "device daemon did not stop on SIGTERM and was killed";
      // Clearing pid makes a repeat call return true at once; on this path the mountpoint is left
      // in place.
      daemon->pid = -1;
      return false;
    }
  }
  daemon->pid = -1;
  ::rmdir(daemon->mountpoint.c_str());
  // An early end is reported even when its exit status was 0.
  if (early) {
    *error = "device daemon ended during the run (" + Status(daemon->wstatus) + ")";
    return false;
  }
  // After SIGTERM, only exit code 0 counts as success; Serve returns 0 when its loop ends on a
  // signal.
  if (!WIFEXITED(daemon->wstatus) || WEXITSTATUS(daemon->wstatus) != 0) {
    *error = "device daemon stopped with " + Status(daemon->wstatus);
    return false;
  }
  return true;
}

namespace {

#if defined(__x86_64__)
// 32-bit programs of the appliance (its updater is built for 32-bit x86) call the same number.
constexpr std::uint32_t kArches[] = {AUDIT_ARCH_X86_64, AUDIT_ARCH_I386};
#elif defined(__i386__)
constexpr std::uint32_t kArches[] = {AUDIT_ARCH_I386};
#elif defined(__aarch64__)
constexpr std::uint32_t kArches[] = {AUDIT_ARCH_AARCH64};
#else
#error "unknown architecture for the system call filter"
#endif

// Filter head: everything but call 405 of a known architecture is allowed; call 405 goes on to the rules.
std::vector<sock_filter> ProgramFor405(const std::vector<sock_filter> &rules) {
  // For each architecture JEQ at index i, the jump of n - i skips the remaining JEQs and the RET
  // ALLOW and lands on the load of nr. With two architectures, i = 0 jumps 2 and i = 1 jumps 1. An
  // unknown architecture falls through to ALLOW.
  constexpr std::uint8_t n = std::size(kArches);
  std::vector<sock_filter> p = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch))};
  for (std::uint8_t i = 0; i < n; ++i) p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArches[i], static_cast<std::uint8_t>(n - i), 0));
  p.insert(p.end(), {
                        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kVendorSyscall, 1, 0),
                        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                    });
  // Each rule ends in a RET, so the final ALLOW is reached only when no rule matched call 405.
  p.insert(p.end(), rules.begin(), rules.end());
  p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return p;
}

long Seccomp(unsigned flags, const std::vector<sock_filter> &program) {
  sock_fprog prog{static_cast<unsigned short>(program.size()), const_cast<sock_filter *>(program.data())};
  // With SECCOMP_FILTER_FLAG_NEW_LISTENER the result is the listener descriptor; otherwise it is 0
  // on success.
  long rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog);
  // Without CAP_SYS_ADMIN the kernel takes a filter only from a process that cannot gain privileges.
  if (rc < 0 && errno == EACCES && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
    rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog);
  return rc;
}

}  // namespace

bool Syscall405FilterLoad(const std::string &dir, Syscall405Filter *filter, std::string *error) {
  // Clearing first means an empty plan leaves an empty program, and Syscall405FilterInstall then
  // installs nothing.
  filter->program.clear();
  std::vector<Syscall405Rule> plan;
  if (!Syscall405PlanLoad(dir + "/faults/syscall405", &plan, error)) return false;
  if (plan.empty()) return true;
  std::vector<sock_filter> rules;
  for (const auto &r : plan) {
    // The errno value is masked to the 16-bit data field. For example, ENOENT becomes RET_ERRNO |
    // ENOENT, and the call returns -1 with errno ENOENT.
    std::uint32_t action = r.result == kSyscallKernel ? SECCOMP_RET_ALLOW
                           // SECCOMP_RET_ERRNO with 0 makes the call return 0 without reaching the kernel.
                                                      : SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(r.result) & SECCOMP_RET_DATA);
    // This loads only the first 32-bit word of args[0]. On a match, the jump offset 0 falls into
    // the RET; otherwise it skips it to the next rule. Rules are tried in plan order, the first
    // match wins, and an "any" rule ends the search.
    if (!r.any) {
      rules.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
      rules.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, r.arg, 0, 1));
    }
    rules.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  }
  filter->program = ProgramFor405(rules);
  return true;
}

bool Syscall405FilterInstall(const Syscall405Filter &filter, const DeviceDaemon &daemon) {
  // Without a live daemon there is no one to answer notifications, so the self-answering program
  // is used, or no filter at all when the plan is empty.
  if (daemon.notify < 0 || daemon.exited) return filter.program.empty() || Seccomp(0, filter.program) == 0;
  // With a daemon, every call 405 becomes a user notification whatever the plan says; the daemon
  // applies the plan itself.
  long listener = Seccomp(SECCOMP_FILTER_FLAG_NEW_LISTENER, ProgramFor405({BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF)}));
  if (listener < 0) return false;
  // Hand the listener to the daemon; the calls wait for its answers.
  char byte = 'L';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  int fd = static_cast<int>(listener);
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE. The filter stays
  // installed whether or not the send succeeds, and the local listener copy is closed either way.
  bool sent = ::sendmsg(daemon.notify, &msg, MSG_NOSIGNAL) == 1;
  ::close(fd);
  return sent;
}

}  // namespace zmxsim
