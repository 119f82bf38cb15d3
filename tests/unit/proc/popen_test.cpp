/*
 * Exercises the library's popen replacement. KLIBCPopen takes a program path, a mode and a
 * null-terminated argument list; KLIBCPopenV takes an argv array; KLIBCPclose waits for the child
 * and returns its raw wait status. The mode needs exactly one of r or w and may add E (stderr
 * instead of stdout), B (both streams) and e (close-on-exec on the caller's end), in any order.
 * The tests cover argument checks, which output reaches the caller, pipe ends leaking between
 * children, reaping, and use from several threads and from forked children.
 */
#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <vector>

#include "corelib/error.h"
#include "corelib/proc.h"
#include "proc_test_support.h"

namespace {

using proctest::ProcTest;
using proctest::ReadFile;

using PopenTest = ProcTest;

// Reads until fread returns 0, at end of file or on error, so the result is all the child wrote
// before its end closed.
std::string ReadStream(FILE *stream) {
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, stream)) > 0) text.append(buf, n);
  return text;
}

// Each case has one bad input: a mode with both directions or neither, an unknown or upper-case
// letter, a stray space, or a null path, mode or argv. Each must return null with
// ERR_BAD_PARAMETERS.
TEST_F(PopenTest, RefusesBadArguments) {
  char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
  struct Case {
    const char *path;
    const char *mode;
    char *const *argv;
  };
  const Case cases[] = {
      {"/bin/true", "rw", argv}, {"/bin/true", "", argv},      {"/bin/true", "rx", argv},
      {"/bin/true", "R", argv},  {"/bin/true", "Ee", argv},    {"/bin/true", "r ", argv},
      {nullptr, "r", argv},      {"/bin/true", nullptr, argv}, {"/bin/true", "r", nullptr},
  };
  for (const Case &c : cases) {
    KLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCPopenV(c.path, c.mode, c.argv), nullptr) << (c.mode ? c.mode : "(null)");
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
  }
  KLIBCErrSet(0, nullptr, 0);
  // The variadic form is checked for a null mode and a null path; the trailing nullptr ends its
  // argument list.
  EXPECT_EQ(KLIBCPopen("/bin/true", nullptr, nullptr), nullptr);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
  KLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(KLIBCPopen(nullptr, "r", nullptr), nullptr);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// The close returns the raw wait status, so exit code 2 appears as 0x200: the code shifted left 8
// bits, as WEXITSTATUS expects.
TEST_F(PopenTest, ReadsOutputAndReturnsTheWaitStatus) {
  FILE *stream = KLIBCPopen("/bin/echo", "r", "hi", nullptr);
  ASSERT_NE(stream, nullptr);
  char line[16];
  ASSERT_NE(KLIBCProcFgets(line, sizeof line, stream), nullptr);
  EXPECT_STREQ(line, "hi\n");
  EXPECT_EQ(KLIBCPclose(stream), 0);

  stream = KLIBCPopen("/bin/sh", "r", "-c", "exit 2", nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(KLIBCPclose(stream), 0x200);
}

TEST_F(PopenTest, ModeChoosesTheStreams) {
  const char *both = "echo out; echo err >&2";
  struct Case {
    const char *mode;
    const char *expected;
  };
  // rE gives only stderr, while rB and Br give both, showing that letter order does not matter.
  // Both lines arrive stdout first because the shell writes them one after the other.
  const Case cases[] = {{"r", "out\n"}, {"rE", "err\n"}, {"rB", "out\nerr\n"}, {"re", "out\n"}, {"Br", "out\nerr\n"}};
  for (const Case &c : cases) {
    FILE *stream = KLIBCPopen("/bin/sh", c.mode, "-c", both, nullptr);
    ASSERT_NE(stream, nullptr) << c.mode;
    EXPECT_EQ(ReadStream(stream), c.expected) << c.mode;
    EXPECT_EQ(KLIBCPclose(stream), 0);
  }
}

// Without e, the caller's end lacks FD_CLOEXEC, so programs the caller later execs inherit it;
// with e the flag is set. mode[1] is 'e' only for the second mode.
TEST_F(PopenTest, CallerEndIsInheritedUnlessModeHasE) {
  for (const char *mode : {"r", "re"}) {
    FILE *stream = KLIBCPopen("/bin/true", mode, nullptr);
    ASSERT_NE(stream, nullptr);
    int flags = fcntl(fileno(stream), F_GETFD);
    EXPECT_EQ((flags & FD_CLOEXEC) != 0, mode[1] == 'e') << mode;
    // The status does not matter here, but the close still reaps the child for the fixture's
    // check.
    KLIBCPclose(stream);
  }
}

// Only the child's standard input is connected in w mode. The file must hold exactly the two lines
// fed through the stream, none of the noise the script prints afterwards.
TEST_F(PopenTest, WriteModeFeedsStandardInput) {
  auto out = Path("fed");
  FILE *stream =
      KLIBCPopen("/bin/sh", "w", "-c", ("cat > " + out.string() + "; echo noise; echo noise >&2").c_str(), nullptr);
  ASSERT_NE(stream, nullptr);
  fputs("line one\nline two\n", stream);
  // Closing the stream ends cat's input. The close then waits for the script, so the file is
  // complete before it is read.
  EXPECT_EQ(KLIBCPclose(stream), 0);
  EXPECT_EQ(ReadFile(out), "line one\nline two\n");
}

TEST_F(PopenTest, ChildStdinIsDevNullInReadMode) {
  // In r mode the child's standard input is /dev/null, so cat finds end of file at once and adds
  // nothing after the readlink line. $$ is the shell's own PID.
  FILE *stream = KLIBCPopen("/bin/sh", "r", "-c", "readlink /proc/$$/fd/0; cat", nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadStream(stream), "/dev/null\n");
  EXPECT_EQ(KLIBCPclose(stream), 0);
}

// A failed exec is not reported by KLIBCPopen: the stream opens and yields no data, and the status
// carries exit code 127, that is 127 << 8 = 0x7f00.
TEST_F(PopenTest, MissingProgramGivesEndOfFileAndStatus127) {
  FILE *stream = KLIBCPopen("/nonexistent/program", "r", nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadStream(stream), "");
  EXPECT_EQ(KLIBCPclose(stream), 127 << 8);
}

TEST_F(PopenTest, ReadsALargeOutputWhole) {
  // 8 << 20 = 8388608 bytes, many times a pipe's capacity, so reading must keep pace with the
  // child until it exits.
  constexpr long kBytes = 8L << 20;
  FILE *stream = KLIBCPopen("/usr/bin/head", "r", "-c", std::to_string(kBytes).c_str(), "/dev/zero", nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(static_cast<long>(ReadStream(stream).size()), kBytes);
  EXPECT_EQ(KLIBCPclose(stream), 0);
}

// The caller stops after one line while yes is still writing. The statuses accepted are the two
// ways yes ends once its pipe has no reader.
TEST_F(PopenTest, ClosingEarlyStillReapsAWritingChild) {
  FILE *stream = KLIBCPopen("/usr/bin/yes", "r", nullptr);
  ASSERT_NE(stream, nullptr);
  char line[8];
  ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
  // yes ends on SIGPIPE, or with an error when SIGPIPE was ignored; either way it is reaped.
  int status = KLIBCPclose(stream);
  EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
      << status;
}

// A null stream is refused outright. A stream that KLIBCPopen did not create fails with
// ERR_CHILD_WAIT and must stay open and readable. The last lines show that a real pipe still works
// after these refusals.
TEST_F(PopenTest, PcloseRefusesForeignStreams) {
  KLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(KLIBCPclose(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);

  auto path = Path("plain");
  proctest::WriteFile(path, "still open\n");
  FILE *plain = fopen(path.c_str(), "re");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(KLIBCPclose(plain), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_CHILD_WAIT);
  char line[32];
  EXPECT_NE(fgets(line, sizeof line, plain), nullptr) << "the stream must stay usable";
  fclose(plain);

  FILE *stream = KLIBCPopen("/bin/true", "r", nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(KLIBCPclose(stream), 0);
}

// A later child must not keep an earlier pipe open, or the earlier child never sees end of input.
TEST_F(PopenTest, LaterChildDoesNotHoldEarlierPipes) {
  // Both children are cat reading their pipe. Closing the first must give it end of file, which
  // happens only if the second child did not inherit the first one's write end.
  FILE *first = KLIBCPopen("/bin/cat", "w", nullptr);
  ASSERT_NE(first, nullptr);
  FILE *second = KLIBCPopen("/bin/cat", "w", nullptr);
  ASSERT_NE(second, nullptr);

  // Closing on another thread turns a hang into a 5-second timeout. If the close hangs, closing
  // the second child releases any inherited end, so the first close still completes before get().
  auto closing = std::async(std::launch::async, [first] { return KLIBCPclose(first); });
  bool ended = closing.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the first child did not see end of input";
  EXPECT_EQ(KLIBCPclose(second), 0);
  EXPECT_EQ(closing.get(), 0);
}

// Four threads each open, read and close ten echo pipes at once. Each word names its thread and
// round, so a line that reaches the wrong stream fails the comparison; all 40 must succeed.
TEST_F(PopenTest, ConcurrentPipesFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&good, t] {
      for (int i = 0; i < 10; ++i) {
        std::string word = std::to_string(t) + "-" + std::to_string(i);
        FILE *stream = KLIBCPopen("/bin/echo", "r", word.c_str(), nullptr);
        if (stream == nullptr) continue;
        char line[32] = "";
        bool same = fgets(line, sizeof line, stream) != nullptr && line == word + "\n";
        if (KLIBCPclose(stream) == 0 && same) ++good;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

// Children forked while another thread holds the pipe-list lock must still be able to open pipes.
TEST_F(PopenTest, ForkedChildNeverInheritsTheListLockHeld) {
#if defined(__SANITIZE_ADDRESS__)
  // Seen here: the child hangs in the sanitizer's own allocator lock, taken by the busy thread at the fork.
  GTEST_SKIP() << "this compiler's AddressSanitizer runtime is not fork-safe while another thread allocates; "
                  "the release build runs this test";
#endif
  // The busy thread keeps opening and closing pipes, and so keeps taking the pipe-list lock, while
  // the main thread forks through KLIBCProcFork. Each forked child must open and close a pipe
  // itself within about 3 seconds (300 polls of 10 ms). A child stuck on a lock held at the fork
  // is killed and counted.
  std::atomic<bool> stop{false};
  std::thread busy([&stop] {
    while (!stop.load()) {
      FILE *stream = KLIBCPopen("/bin/true", "r", nullptr);
      if (stream != nullptr) KLIBCPclose(stream);
    }
  });
  int stuck = 0;
  for (int i = 0; i < 40; ++i) {
    pid_t pid = KLIBCProcFork(0);
    if (pid == 0) {
      FILE *stream = KLIBCPopen("/bin/true", "r", nullptr);
      // _exit keeps the child from running the parent's test framework and static destructors;
      // status 0 means its pipe worked.
      _exit(stream != nullptr && KLIBCPclose(stream) == 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    bool done = false;
    for (int wait = 0; wait < 300 && !done; ++wait) {
      done = waitpid(pid, &status, WNOHANG) == pid;
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!done) {
      ++stuck;
      // SIGKILL and then a blocking wait reap the stuck child, so the fixture does not report it
      // as unreaped.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    } else {
      EXPECT_EQ(status, 0);
    }
  }
  // The busy thread is stopped only after all 40 forks, so every fork raced against it.
  stop = true;
  busy.join();
  EXPECT_EQ(stuck, 0);
}

}  // namespace
