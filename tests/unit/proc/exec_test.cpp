/*
 * Tests the process helpers. KLIBCExecl and KLIBCExec run a program and return its exit code; they
 * return 255 when it cannot start, and -1 with the last error set when the child is killed or a
 * parameter is bad. KLIBCProcFork prepares a child according to its option bits, and the
 * credential options make a program run with its file owner's ids. Children report what they see
 * by writing a file under the fixture's directory. The parent reads that file after waitpid or,
 * for detached children, once the file appears. The environment, the SIGCHLD disposition and the
 * working directory are restored by the test that changes them.
 */
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "corelib/error.h"
#include "corelib/proc.h"
#include "proc_test_support.h"

// EnvironmentText reads this in the child to show what KLIB_FORK_CLEAN_ENV left.
extern char **environ;

namespace {

using proctest::ProcTest;
using proctest::ReadFile;

using ExecTest = ProcTest;
using ForkTest = ProcTest;

TEST_F(ExecTest, ResultIsTheExitCodeOrFailure) {
  struct Case {
    const char *what;
    const char *path;
    const char *arg1;
    const char *arg2;
    int expected;
    int code;  // last error expected with -1
  };
  // A program that cannot start gives 255, the same as an exit code. Only a killed child and a
  // null path give -1.
  const Case cases[] = {
      {"exit 0", "/bin/true", nullptr, nullptr, 0, 0},
      {"exit 3", "/bin/sh", "-c", "exit 3", 3, 0},
      {"exit 255", "/bin/sh", "-c", "exit 255", 255, 0},
      {"missing program", "/nonexistent/program", nullptr, nullptr, 255, 0},
      {"not executable", "/etc/passwd", nullptr, nullptr, 255, 0},
      {"no PATH search", "true", nullptr, nullptr, 255, 0},
      {"killed by a signal", "/bin/sh", "-c", "kill -KILL $$", -1, ERR_EXEC_FAILED},
      {"null path", nullptr, nullptr, nullptr, -1, ERR_BAD_PARAMETERS},
  };
  // With dir_ as the working directory, the bare name "true" would have to be found through PATH,
  // so 255 shows that no search is made.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  for (const Case &c : cases) {
    // This clears the last error, so each -1 case checks the code set by its own call and not one
    // left from before.
    KLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCExecl(c.path, KLIB_FORK_DEVNULL_STDIO, c.arg1, c.arg2, nullptr), c.expected) << c.what;
    if (c.expected == -1) {
      EXPECT_EQ(KLIBCErrGet(), c.code) << c.what;
    }
  }
  // This leaves dir_ for a directory that every later test can rely on.
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(ExecTest, ArgumentVectorStartsWithThePath) {
  auto out = Path("args");
  std::string script = Script("show", "for a in \"$0\" \"$@\"; do echo \"[$a]\"; done > " + out.string());
  // Options 0 keep stdio, so the script can write. The arguments pass through without a shell: the
  // empty one stays, and "; rm -rf x" is only text.
  EXPECT_EQ(KLIBCExecl(script.c_str(), 0, "one", "two words", "", "; rm -rf x", nullptr), 0);
  EXPECT_EQ(ReadFile(out), "[" + script + "]\n[one]\n[two words]\n[]\n[; rm -rf x]\n");
}

TEST_F(ExecTest, ExecStopsAtTheFirstNullArgument) {
  auto out = Path("args");
  std::string script = Script("show", "echo \"$#:$*\" > " + out.string());
  // KLIBCExec stops at the first null, so "third" is dropped and the script sees one argument.
  EXPECT_EQ(KLIBCExec(script.c_str(), "first", nullptr, "third"), 0);
  EXPECT_EQ(ReadFile(out), "1:first\n");
  EXPECT_EQ(KLIBCExec(script.c_str(), "a", "b", "c", "d"), 0);
  EXPECT_EQ(ReadFile(out), "4:a b c d\n");
}

// A child of KLIBCExec sees only PATH, runs in "/", leads its own session and has /dev/null as stdio.
TEST_F(ExecTest, ExecPreparesTheChild) {
  auto out = Path("env");
  std::string script =
      Script("probe", "o=" + out.string() +
                          "\n"
                          "tr '\\0' '\\n' < /proc/$$/environ > $o.env\n"
                          "readlink /proc/$$/cwd > $o.cwd\n"
                          "a=$(readlink /proc/$$/fd/0) b=$(readlink /proc/$$/fd/1) c=$(readlink /proc/$$/fd/2)\n"
                          "echo $a $b $c > $o.fds\n"
                          "echo $$ $(cut -d' ' -f6 /proc/$$/stat) > $o.sid\n");
  // The variable is set in the parent, so its absence in the child shows that the environment was
  // cleared rather than inherited.
  setenv("ZMX_PROC_TEST_VAR", "1", 1);
  EXPECT_EQ(KLIBCExec(script.c_str()), 0);
  unsetenv("ZMX_PROC_TEST_VAR");

  EXPECT_EQ(ReadFile(out.string() + ".env"), std::string("PATH=") + getenv("PATH") + "\n");
  EXPECT_EQ(ReadFile(out.string() + ".cwd"), "/\n");
  EXPECT_EQ(ReadFile(out.string() + ".fds"), "/dev/null /dev/null /dev/null\n");
  std::istringstream sid(ReadFile(out.string() + ".sid"));
  long pid = 0, session = -1;
  sid >> pid >> session;
  // The script wrote its pid and field 6 of /proc/<pid>/stat, the session id. For a session leader
  // the two are equal.
  EXPECT_EQ(pid, session) << "the child should lead a new session";
}

// With SIGCHLD ignored, or with SA_NOCLDWAIT, the kernel may reap children by itself. The exit
// codes 3 and 4 show that the status is still collected. The dispositions read back after each
// call show that whatever the call changed was put back.
TEST_F(ExecTest, ChildStatusIsCollectedWhileSigchldIsIgnored) {
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGCHLD, nullptr, &saved), 0);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, nullptr), 0);
  EXPECT_EQ(KLIBCExecl("/bin/sh", 0, "-c", "exit 3", nullptr), 3);
  struct sigaction after {};
  sigaction(SIGCHLD, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);

  struct sigaction noCldWait {};
  noCldWait.sa_handler = SIG_DFL;
  noCldWait.sa_flags = SA_NOCLDWAIT;
  ASSERT_EQ(sigaction(SIGCHLD, &noCldWait, nullptr), 0);
  EXPECT_EQ(KLIBCExecl("/bin/sh", 0, "-c", "exit 4", nullptr), 4);
  sigaction(SIGCHLD, nullptr, &after);
  EXPECT_TRUE(after.sa_flags & SA_NOCLDWAIT);
  EXPECT_EQ(after.sa_handler, SIG_DFL);

  // This restores the test program's own disposition.
  sigaction(SIGCHLD, &saved, nullptr);
}

TEST_F(ExecTest, DetachedProgramGoesOnAlone) {
  auto out = Path("detached");
  std::string script = Script("bg", "echo $PPID > " + out.string());
  // The call returns 0 at once and does not wait for the program, so the report may come later.
  EXPECT_EQ(KLIBCExecl(script.c_str(), KLIB_FORK_DETACH | KLIB_FORK_DEVNULL_STDIO, nullptr), 0);
  ASSERT_TRUE(proctest::WaitForFile(out));
  // A detached program's parent is not this process.
  EXPECT_NE(std::atol(ReadFile(out).c_str()), static_cast<long>(getpid()));
}

// Runs probe in a child forked with options; returns what it reported through a file.
std::string ProbeChild(const std::filesystem::path &out, unsigned options, const std::function<std::string()> &probe) {
  pid_t pid = KLIBCProcFork(options);
  // The child leaves through _exit, so it never returns into the test framework or runs the
  // parent's exit handlers.
  if (pid == 0) {
    std::string text = probe();
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Exit status 1 separates a failed report from a wrong one.
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
    _exit(0);
  }
  if (pid < 0) return "fork failed";
  if (options & KLIB_FORK_DETACH) {
    // For a detached fork the parent receives 1 instead of the child's pid, so there is nothing to
    // wait for, and it waits for the report file instead.
    if (pid != 1) return "detach failed";
    if (!proctest::WaitForFile(out)) return "no report";
  } else {
    int status = 0;
    // Only a normal exit with code 0 gives status 0.
    if (waitpid(pid, &status, 0) != pid || status != 0) return "child failed";
  }
  return ReadFile(out);
}

std::string LinkOf(const char *path) {
  char target[PATH_MAX] = "";
  // readlink does not terminate its result, so the string is built from the returned length n. A
  // closed descriptor gives "-".
  ssize_t n = readlink(path, target, sizeof target - 1);
  return n < 0 ? std::string("-") : std::string(target, static_cast<size_t>(n));
}

std::string StdioTargets() {
  return LinkOf("/proc/self/fd/0") + " " + LinkOf("/proc/self/fd/1") + " " + LinkOf("/proc/self/fd/2");
}

std::string EnvironmentText() {
  std::string text;
  // Each entry ends in ";". An empty environment therefore gives "", and PATH alone gives
  // "PATH=...;".
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) text += std::string(*e) + ";";
  return text;
}

TEST_F(ForkTest, EachOptionPreparesTheChild) {
  // The descriptor is at 3 or above and lacks O_CLOEXEC, so the CLOSE_FDS case must close it and
  // the plain case must keep it.
  int extra = open("/dev/zero", O_RDONLY);  // inherited: not close-on-exec
  ASSERT_GE(extra, 3);
  std::string extraName = std::to_string(extra);
  // The parent's stdio and directory are taken before the loop, for the option-0 cases that expect
  // the child to see them unchanged.
  std::string parentStdio = StdioTargets();
  std::string parentCwd = std::filesystem::current_path().string();
  setenv("ZMX_PROC_TEST_VAR", "1", 1);

  struct Case {
    unsigned options;
    std::function<std::string()> probe;
    std::string expected;
  };
  const Case cases[] = {
      {KLIB_FORK_DEVNULL_STDIO, StdioTargets, "/dev/null /dev/null /dev/null"},
      {0, StdioTargets, parentStdio},
      {KLIB_FORK_CLOSE_FDS,
       [] {
         std::string fds;
         // Tools such as valgrind keep descriptors of their own above the limit.
         long limit = sysconf(_SC_OPEN_MAX);
         // proctest::OpenFds lists the descriptors that are open, and the limit filters out any
         // that a tool keeps above it.
         for (int fd : proctest::OpenFds()) {
           if (fd < limit) fds += std::to_string(fd) + " ";
         }
         return fds;
       },
       "0 1 2 "},
      {0, [&] { return std::string(fcntl(extra, F_GETFD) >= 0 ? "open" : "closed"); }, "open"},
      {KLIB_FORK_CLEAN_ENV, EnvironmentText, std::string("PATH=") + getenv("PATH") + ";"},
      {KLIB_FORK_CHDIR_ROOT, [] { return std::filesystem::current_path().string(); }, "/"},
      {0, [] { return std::filesystem::current_path().string(); }, parentCwd},
      {KLIB_FORK_SETSID, [] { return std::string(getsid(0) == getpid() ? "leader" : "member"); }, "leader"},
      {0, [] { return std::string(getsid(0) == getpid() ? "leader" : "member"); }, "member"},
      {KLIB_FORK_DETACH, [] { return std::string("went on"); }, "went on"},
  };
  // Each case writes its own file, so a report left by an earlier case cannot pass for a later
  // one.
  int i = 0;
  for (const Case &c : cases) {
    auto out = Path(("probe" + std::to_string(i++)).c_str());
    EXPECT_EQ(ProbeChild(out, c.options, c.probe), c.expected) << "options 0x" << std::hex << c.options;
  }
  // This undoes the setenv and the open made before the cases.
  unsetenv("ZMX_PROC_TEST_VAR");
  close(extra);
}

TEST_F(ForkTest, CleanEnvironmentWithoutPathStaysEmpty) {
  std::string savedPath = getenv("PATH");
  unsetenv("PATH");
  // With no PATH in the parent, CLEAN_ENV has nothing to copy. The child's environment is empty
  // rather than holding PATH with an empty value.
  std::string env = ProbeChild(Path("env"), KLIB_FORK_CLEAN_ENV, EnvironmentText);
  setenv("PATH", savedPath.c_str(), 1);
  EXPECT_EQ(env, "");
}

TEST_F(ForkTest, ResetPriorityReturnsToZero) {
  auto out = Path("nice");
  // A middle process lowers its priority so the test process keeps its own.
  pid_t middle = fork();
  if (middle == 0) {
    // Exit code 2 marks that setpriority itself failed, as distinct from code 1, a wrong priority.
    if (setpriority(PRIO_PROCESS, 0, 7) != 0) _exit(2);
    // Without options the child inherits the middle process's 7, which shows that the reset case
    // starts from a lowered value.
    std::string lowered = ProbeChild(Path("lowered"), 0, [] { return std::to_string(getpriority(PRIO_PROCESS, 0)); });
    std::string reset =
        ProbeChild(out, KLIB_FORK_RESET_PRIORITY, [] { return std::to_string(getpriority(PRIO_PROCESS, 0)); });
    _exit(lowered == "7" && reset == "0" ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(middle, &status, 0), middle);
  // The reset child's report is shown only to explain a failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "lowered priority not reset: " << ReadFile(out);
}

TEST_F(ForkTest, ForkCloseIoPutsDevNullOnStdio) {
  auto out = Path("stdio");
  // This takes no options; its child should have /dev/null on all three standard descriptors.
  pid_t pid = KLIBCProcForkCloseIO();
  if (pid == 0) {
    std::string text = StdioTargets();
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    _exit(fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(out), "/dev/null /dev/null /dev/null");
}

// A program file owned by another account runs with that account's ids; an owner without an account
// stops the child before the program runs.
TEST_F(ExecTest, OwnerCredentialsOption) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change credentials";
  if (getpwuid(65534) == nullptr) GTEST_SKIP() << "needs an account with uid 65534";
  // The owner 54321 must have no account, so that the later lookup of the owner fails.
  if (getpwuid(54321) != nullptr) GTEST_SKIP() << "needs uid 54321 to have no account";
  // uid 65534 must be able to search the directory to reach the copied shell.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  auto shell = Path("sh");
  // The shell is copied so that its owner can change without touching /bin/sh.
  std::filesystem::copy_file("/bin/sh", shell);
  ASSERT_EQ(chmod(shell.c_str(), 0755), 0);
  const char *printIds = "id -u; id -g";
  std::string nobodyIds = "65534\n" + std::to_string(getpwuid(65534)->pw_gid) + "\n";

  ASSERT_EQ(chown(shell.c_str(), 65534, 65534), 0);
  EXPECT_EQ(KLIBCExecl(shell.c_str(), KLIB_EXEC_OWNER_CREDENTIALS, "-c", "[ \"$(id -u)\" = 65534 ]", nullptr), 0);
  // Without the option the shell runs as root, so its test fails with 1.
  EXPECT_EQ(KLIBCExecl(shell.c_str(), 0, "-c", "[ \"$(id -u)\" = 65534 ]", nullptr), 1);
  // The "p" in "rp" asks for the owner's ids, and "r" alone keeps root's ids, so the two modes
  // give different output.
  for (const char *mode : {"rp", "r"}) {
    FILE *stream = KLIBCPopen(shell.c_str(), mode, "-c", printIds, nullptr);
    ASSERT_NE(stream, nullptr);
    char line[32];
    std::string ids;
    while (fgets(line, sizeof line, stream) != nullptr) ids += line;
    EXPECT_EQ(KLIBCPclose(stream), 0);
    EXPECT_EQ(ids, mode[1] == 'p' ? nobodyIds : "0\n0\n") << mode;
  }

  ASSERT_EQ(chown(shell.c_str(), 54321, 54321), 0);
  // An owner with no account stops the child before exec, and the result is 255, as for a program
  // that cannot start.
  EXPECT_EQ(KLIBCExecl(shell.c_str(), KLIB_EXEC_OWNER_CREDENTIALS, "-c", "exit 0", nullptr), 255);
  FILE *stream = KLIBCPopen(shell.c_str(), "rp", "-c", "exit 0", nullptr);
  ASSERT_NE(stream, nullptr);
  // KLIBCPclose returns a raw wait status, here exit code 127 shifted into the high byte.
  EXPECT_EQ(KLIBCPclose(stream), 127 << 8);
}

}  // namespace

namespace {

using CredentialsTest = proctest::ProcTest;

TEST_F(CredentialsTest, RefusesWhatItCannotUse) {
  // A null path and a missing file are refused whether or not links are followed.
  EXPECT_FALSE(ResetCredentialsByExecutable(nullptr, true));
  EXPECT_FALSE(ResetCredentialsByExecutable(Path("missing").c_str(), true));
  EXPECT_FALSE(ResetCredentialsByExecutable(Path("missing").c_str(), false));
}

// Returns "uid euid gid egid" of a child that took the credentials of path's owner, or "failed".
std::string IdsAfterReset(const std::filesystem::path &path, bool follow, const std::filesystem::path &out) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string text = "failed";
    if (ResetCredentialsByExecutable(path.c_str(), follow)) {
      text = std::to_string(getuid()) + " " + std::to_string(geteuid()) + " " + std::to_string(getgid()) + " " +
             std::to_string(getegid());
    }
    // Written by the parent's directory permissions: the child may no longer be root.
    int fd = open(out.c_str(), O_WRONLY | O_CLOEXEC);
    _exit(fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  int status = -1;
  // The status is not checked, because the report file alone tells a success from "failed".
  waitpid(pid, &status, 0);
  return ReadFile(out);
}

TEST_F(CredentialsTest, TakesTheOwnersIds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change credentials";
  if (getpwuid(65534) == nullptr) GTEST_SKIP() << "needs an account with uid 65534";
  const auto *nobody = getpwuid(65534);
  gid_t nobodyGroup = nobody->pw_gid;
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  auto program = Path("program");
  // Only the owner and group of this empty file matter; it is never run here.
  proctest::WriteFile(program, "", 0755);
  auto link = Path("link");
  std::filesystem::create_symlink(program, link);
  auto out = Path("ids");

  struct Case {
    gid_t fileGroup;
    const std::filesystem::path *path;
    bool follow;
    std::string expected;
  };
  std::string all = "65534 65534 " + std::to_string(nobodyGroup) + " " + std::to_string(nobodyGroup);
  // When the file's group is not the owner's account group, only the effective ids change. The
  // effective group becomes the account's group, not the file's.
  std::string effectiveOnly = "0 65534 0 " + std::to_string(nobodyGroup);
  const Case cases[] = {
      {65534, &program, true, all},
      {65534, &link, true, all},
      {1, &program, true, effectiveOnly},
      // Not following the link looks at the link itself, which root owns.
      {65534, &link, false, "0 0 0 0"},
  };
  for (const Case &c : cases) {
    // The owner stays 65534 in every case; only the file's group changes.
    ASSERT_EQ(chown(program.c_str(), 65534, c.fileGroup), 0);
    // The file is recreated empty and world-writable each time, so the child can open it after
    // dropping root and no earlier report is left behind.
    proctest::WriteFile(out, "", 0666);
    EXPECT_EQ(IdsAfterReset(*c.path, c.follow, out), c.expected) << c.path->filename() << " group " << c.fileGroup;
  }
}

}  // namespace
