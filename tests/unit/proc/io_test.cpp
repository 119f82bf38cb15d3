/*
 * Checks the library's read, write, fgets, read-all and write-all wrappers, its liveness probe and
 * its PID-file reader against real pipes, closed descriptors and scratch files. Before a call, a
 * test clears the library error with KLIBCErrSet and plants an errno value. It then checks the -1
 * result, the library error code, and whether errno was kept or, for read-all and write-all
 * failures, set to the system error. Pipe owns a close-on-exec pipe pair. Interrupter signals the
 * blocked test thread once from a helper thread and then unblocks it, so the retry after EINTR is
 * exercised.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "corelib/error.h"
#include "corelib/proc.h"
#include "proc_test_support.h"

namespace {

using proctest::ProcTest;
using proctest::ReadFile;

using IoTest = ProcTest;
using PidTest = ProcTest;

// Owns both ends of a close-on-exec pipe. If pipe2 fails, both stay -1 and the destructor closes
// nothing. Closing one end early marks it -1, so the destructor does not close it a second time.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // The comma expression assigns both ends only when pipe2 succeeded.
    if (pipe2(fds, O_CLOEXEC) == 0) r = fds[0], w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  void CloseWrite() {
    close(w);
    w = -1;
  }
  void CloseRead() {
    close(r);
    r = -1;
  }
};

// Each case passes one invalid argument: a zero count, a negative descriptor, a null buffer or
// stream, or a non-positive size. Each must fail with ERR_BAD_PARAMETERS and leave errno alone. A
// null result from fgets is mapped to -1, so every case shares one comparison.
TEST_F(IoTest, BadArgumentsAreRefusedAndErrnoIsKept) {
  char buf[8];
  Pipe p;
  struct Case {
    const char *what;
    std::function<long()> call;
  };
  const Case cases[] = {
      {"read count 0", [&] { return static_cast<long>(KLIBCProcRead(p.r, buf, 0)); }},
      {"read fd -1", [&] { return static_cast<long>(KLIBCProcRead(-1, buf, sizeof buf)); }},
      {"read null buffer", [&] { return static_cast<long>(KLIBCProcRead(p.r, nullptr, sizeof buf)); }},
      {"write count 0", [&] { return static_cast<long>(KLIBCProcWrite(p.w, buf, 0)); }},
      {"write fd -1", [&] { return static_cast<long>(KLIBCProcWrite(-1, buf, 1)); }},
      {"write null buffer", [&] { return static_cast<long>(KLIBCProcWrite(p.w, nullptr, 1)); }},
      {"fgets size 0", [&] { return KLIBCProcFgets(buf, 0, stdin) == nullptr ? -1L : 0L; }},
      {"fgets size -1", [&] { return KLIBCProcFgets(buf, -1, stdin) == nullptr ? -1L : 0L; }},
      {"fgets null buffer", [&] { return KLIBCProcFgets(nullptr, 8, stdin) == nullptr ? -1L : 0L; }},
      {"fgets null stream", [&] { return KLIBCProcFgets(buf, 8, nullptr) == nullptr ? -1L : 0L; }},
      {"read all fd -1", [&] { return static_cast<long>(KLIBIReadAll(-1, buf, 1)); }},
      {"write all null buffer", [&] { return static_cast<long>(KLIBIWriteAll(p.w, nullptr, 1)); }},
  };
  for (const Case &c : cases) {
    // Clearing the library error first proves that this call set ERR_BAD_PARAMETERS, not an
    // earlier one. 4321 is a value no failing call is expected to produce, so an unchanged errno
    // shows that the wrapper kept it.
    KLIBCErrSet(0, nullptr, 0);
    errno = 4321;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, 4321) << c.what;
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS) << c.what;
  }
}

TEST_F(IoTest, FailedAndSuccessfulCallsKeepErrno) {
  char buf[8] = "abc";
  // Opening and closing /dev/null yields a descriptor number that is known to be closed. Read and
  // write on it fail inside the wrapper, yet errno must still read 77 afterwards.
  int closed = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(closed);
  errno = 77;
  EXPECT_EQ(KLIBCProcRead(closed, buf, sizeof buf), -1);
  EXPECT_EQ(errno, 77);
  EXPECT_EQ(KLIBCProcWrite(closed, buf, 3), -1);
  EXPECT_EQ(errno, 77);

  Pipe p;
  // Successful calls must not disturb errno either.
  EXPECT_EQ(KLIBCProcWrite(p.w, buf, 3), 3);
  EXPECT_EQ(errno, 77);
  // A short count is returned as it is, not completed.
  EXPECT_EQ(KLIBCProcRead(p.r, buf, sizeof buf), 3);
  EXPECT_EQ(errno, 77);
}

// An empty handler replaces the default action, which would end the process, so SIGUSR1 only
// interrupts the blocked call.
void NoteSignal(int) {}

// Interrupts the calling thread's blocking call once, then completes it by feeding or draining the pipe.
class Interrupter {
 public:
  // Saves the previous SIGUSR1 action for the destructor. The helper waits 50 ms so the test
  // thread is already blocked, then signals it. It waits again so the wrapper has seen EINTR and
  // blocked anew, and only then runs complete to let the call finish.
  explicit Interrupter(std::function<void()> complete) {
    struct sigaction act {};
    act.sa_handler = NoteSignal;  // no SA_RESTART: the blocked call fails with EINTR
    sigaction(SIGUSR1, &act, &saved_);
    // Taken in the constructor's thread, because the signal must reach the thread that makes the
    // blocking call, not the helper.
    pthread_t target = pthread_self();
    thread_ = std::thread([target, complete] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pthread_kill(target, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      complete();
    });
  }
  // Joining first means the signal was sent while NoteSignal was still installed. Restoring
  // earlier could let a late SIGUSR1 take its previous action.
  ~Interrupter() {
    thread_.join();
    sigaction(SIGUSR1, &saved_, nullptr);
  }

 private:
  // Previous SIGUSR1 action, put back by the destructor.
  struct sigaction saved_ {};
  std::thread thread_;
};

// Three blocking calls are each interrupted once: a pipe read, fgets on a stream over the read
// end, and a write-all larger than the pipe. Each must still return its full result.
TEST_F(IoTest, InterruptedCallsAreRetried) {
  {
    Pipe p;
    char buf[8] = "";
    Interrupter interrupter([&] { (void)!write(p.w, "x", 1); });
    EXPECT_EQ(KLIBCProcRead(p.r, buf, sizeof buf), 1);
  }
  {
    Pipe p;
    // dup gives the stream its own descriptor, so fclose does not close p.r, which the Pipe
    // destructor closes.
    FILE *in = fdopen(dup(p.r), "r");
    ASSERT_NE(in, nullptr);
    char line[8] = "";
    Interrupter interrupter([&] { (void)!write(p.w, "ok\n", 3); });
    EXPECT_NE(KLIBCProcFgets(line, sizeof line, in), nullptr);
    EXPECT_STREQ(line, "ok\n");
    fclose(in);
  }
  {
    Pipe p;
    // One page more than the pipe's capacity, so the write cannot finish until the reader drains
    // it. A 65536-byte pipe, for example, gives a 69632-byte block.
    std::vector<char> block(static_cast<size_t>(fcntl(p.w, F_GETPIPE_SZ)) + 4096, 'z');
    // Clears O_NONBLOCK, so a full pipe blocks the write instead of failing with EAGAIN.
    ASSERT_EQ(fcntl(p.w, F_SETFL, 0), 0);
    Interrupter interrupter([&] {
      // The reader takes exactly block.size() bytes, which is what lets the blocked write-all
      // return.
      std::vector<char> sink(block.size());
      (void)!KLIBIReadAll(p.r, sink.data(), sink.size());
    });
    // The pipe fills, the write blocks, the signal interrupts it after part was written.
    EXPECT_EQ(KLIBIWriteAll(p.w, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  }
}

// 3 << 20 = 3145728 bytes move in 1000-byte pieces, while the reader asks for 10 bytes more than
// will ever arrive. Read-all must go on through the short reads, stop at end of file, and return
// the 3145728 bytes that were sent.
TEST_F(IoTest, ReadAllAndWriteAllMoveEveryByte) {
  Pipe p;
  std::vector<char> data(3 << 20);
  // i * 7 truncated to char gives a repeating pattern, so misplaced or repeated chunks show up in
  // the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::thread writer([&] {
    // Small pieces, so the reader sees many short reads.
    for (size_t off = 0; off < data.size(); off += 1000) {
      KLIBIWriteAll(p.w, data.data() + off, std::min<size_t>(1000, data.size() - off));
    }
    // Closing the write end gives the reader end of file. Without it, read-all would wait forever
    // for the extra 10 bytes.
    p.CloseWrite();
  });
  std::vector<char> got(data.size() + 10);
  EXPECT_EQ(KLIBIReadAll(p.r, got.data(), got.size()), static_cast<ssize_t>(data.size()));
  writer.join();
  // Drops the 10 unused trailing bytes before comparing.
  got.resize(data.size());
  EXPECT_EQ(got, data);
}

// SIGPIPE is ignored, so writing to a pipe with no reader fails with EPIPE instead of ending the
// process. Unlike the argument checks, these failures leave the system errno and set
// ERR_WRITE_FAILED or ERR_READ_FAILED.
TEST_F(IoTest, WriteAllReportsABrokenPipe) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  Pipe p;
  p.CloseRead();
  KLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(KLIBIWriteAll(p.w, "abc", 3), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(KLIBCErrGet(), ERR_WRITE_FAILED);
  // Puts back the saved SIGPIPE action so later tests run with it.
  sigaction(SIGPIPE, &saved, nullptr);

  int closed = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(closed);
  char buf[4];
  EXPECT_EQ(KLIBIReadAll(closed, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(KLIBCErrGet(), ERR_READ_FAILED);
}

// The test's own PID and PID 1 must count as alive, and a reaped child as gone. 0 and -1 must
// report 0, although kill accepts them as group selectors.
TEST_F(PidTest, AliveTellsExistingProcesses) {
  EXPECT_EQ(KLIBCProcAlive(getpid()), 1);
  EXPECT_EQ(KLIBCProcAlive(1), 1);
  pid_t pid = fork();
  // _exit skips atexit handlers and the test framework's state in the child.
  if (pid == 0) _exit(0);
  ASSERT_GT(pid, 0);
  int status;
  // Reaping frees the PID, so the check below finds no such process.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(KLIBCProcAlive(pid), 0);
  EXPECT_EQ(KLIBCProcAlive(0), 0);
  EXPECT_EQ(KLIBCProcAlive(-1), 0);
}

// The reader skips blanks, newlines and leading zeros, takes one optionally plus-signed number,
// and ignores the text after it. Anything that is not a positive value fitting in pid_t gives 0:
// text, a minus sign, or 2147483648, one past the int maximum. A missing file and a null path both
// give -1, each with its own error code.
TEST_F(PidTest, PidFileGetReadsTheLeadingNumber) {
  struct Case {
    std::string content;
    pid_t expected;
  };
  const Case cases[] = {
      {"123\n", 123},    {"456", 456},     {"  789 \n", 789}, {"42 trailing text", 42}, {"abc\n", 0},
      {"", 0},           {"-5\n", 0},      {"+5\n", 5},       {"99999999999\n", 0},     {"2147483647", 2147483647},
      {"2147483648", 0}, {"\n\n12\n", 12},
      // Leading blanks and zeros of any length, as a scanned number allows.
      {std::string(200, ' ') + "77\n", 77}, {std::string(200, '0') + "88\n", 88},
  };
  auto path = Path("daemon.pid");
  for (const Case &c : cases) {
    // Each case overwrites the same file, so the parse sees only the current content.
    proctest::WriteFile(path, c.content);
    EXPECT_EQ(KLIBCProcPidFileGet(path.c_str()), c.expected) << '"' << c.content << '"';
  }
  KLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(KLIBCProcPidFileGet(Path("missing").c_str()), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_OPEN_FAILED);
  EXPECT_EQ(KLIBCProcPidFileGet(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

}  // namespace
