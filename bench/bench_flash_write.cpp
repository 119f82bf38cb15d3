// The updater's flash writer against `flashcp -v`: erase, write and read-back of the same 4 MiB image
// on the same simulated partition (a 4 MiB zImage of 128 KiB blocks served by zmxsim-devd), in one
// run. Needs root, /dev/fuse and flashcp; bench/flash_write_timing.sh prints the ratio.
//
// The program enters a private mount namespace with its own /tmp first, so the writer's progress file
// and the flash stay out of the host's /tmp. The devices daemon is opened before that and started from
// the open file, so a build folder under /tmp works too.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "corelib/raii.h"
#include "corelib/strutil.h"
#include "flash_plan.h"
#include "flash_write.h"
#include "patch_tables.h"
#include "updater.h"

extern char **environ;

namespace {

constexpr std::size_t kImageSize = 4u << 20;
constexpr char kWork[] = "/tmp/flash-bench";
constexpr char kFlashcp[] = "/usr/sbin/flashcp";

struct Bench {
  std::string error;
  std::string mtd1, mtd5, image;
  std::vector<ZARN_FIS_ENTRY> list;
  pid_t devd = -1;
  ~Bench() {
    if (devd > 0) {
      kill(devd, SIGTERM);
      waitpid(devd, nullptr, 0);
    }
  }
};

// Runs the program open at fd with argv and waits for it; its exit status, or -1.
int Run(int fd, const char *const argv[]) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    fexecve(fd, const_cast<char *const *>(argv), environ);
    _exit(127);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Private /tmp, a flash with a 4 MiB zImage partition served there, and a random image.
Bench &Setup() {
  static Bench b;
  static bool done = false;
  if (done) return b;
  done = true;
  if (access(kFlashcp, X_OK) != 0) return b.error = "flashcp (mtd-utils) is not installed", b;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return b.error = "cannot find this program", b;
  std::string build(self, static_cast<std::size_t>(n));
  build = build.substr(0, build.rfind('/'));
  build = build.substr(0, build.rfind('/'));
  std::string devd = build + "/sim/bin/zmxsim-devd";
  static UniqueFd devdFd;
  UniqueFd opened(open(devd.c_str(), O_PATH | O_CLOEXEC));
  // Kept above 3, the descriptor the daemon gets its ready pipe on.
  if (opened) devdFd.reset(fcntl(opened.get(), F_DUPFD_CLOEXEC, 10));
  if (!devdFd) return b.error = devd + " is not built", b;
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/tmp", "tmpfs", 0, "size=64m") != 0)
    return b.error = "needs root for a private /tmp", b;
  std::string work = kWork, mnt = work + "/mnt";
  mkdir(work.c_str(), 0700);
  mkdir(mnt.c_str(), 0700);
  const char *create[] = {"zmxsim-devd", "create", work.c_str(), "--flash-size", "16M", "--erase-size", "128K",
                          "--flash-part", "zImage=4M", nullptr};
  if (Run(devdFd.get(), create) != 0) return b.error = "zmxsim-devd create failed", b;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return b.error = "pipe", b;
  b.devd = fork();
  if (b.devd == 0) {
    dup2(ready[1], 3);
    const char *serve[] = {"zmxsim-devd", "serve", work.c_str(), mnt.c_str(), "--no-tty", "--ready-fd", "3", nullptr};
    fexecve(devdFd.get(), const_cast<char *const *>(serve), environ);
    _exit(127);
  }
  close(ready[1]);
  char line[256] = "";
  pollfd pfd{ready[0], POLLIN, 0};
  if (poll(&pfd, 1, 10000) <= 0 || read(ready[0], line, sizeof line - 1) <= 0 || std::string(line).rfind("ready", 0))
    b.error = "zmxsim-devd did not start";
  close(ready[0]);
  if (!b.error.empty()) return b;

  b.mtd1 = mnt + "/mtd1";
  b.mtd5 = mnt + "/mtd5";
  b.image = work + "/zImage";
  std::string data(kImageSize, '\0');
  std::mt19937 rng(7);
  for (auto &c : data) c = static_cast<char>(rng());
  std::ofstream(b.image, std::ios::binary) << data;

  // The updater's own plan: only zImage is in the patch directory.
  UPDTClearPatchTables();
  UPDTFillFlashRows();
  static std::string devices[6];
  for (int i = 0; i < 6; ++i) {
    devices[i] = mnt + "/mtd" + std::to_string(i);
    gPartDevice[i].device = devices[i].c_str();
  }
  KLIBCStrCopy(gszDevMtdPartition, sizeof gszDevMtdPartition, b.mtd5);
  KLIBCStrCopy(gszPatchDir, sizeof gszPatchDir, work);
  int cb = 0;
  int count = ZARNMTDGetPartitionInfo(b.mtd5.c_str(), nullptr, 0, &cb);
  b.list.resize(count > 0 ? static_cast<std::size_t>(count) : 1);
  if (count < 1 || ZARNMTDGetPartitionInfo(b.mtd5.c_str(), b.list.data(), cb, &cb) != count ||
      UPDTInitPatchInfo(b.list.data(), count) != 0 || gPatchInfo[1].fneedupdate != 1)
    b.error = "the plan failed";
  return b;
}

void BM_UpdaterFlashWriter(benchmark::State &state) {
  Bench &b = Setup();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  for (auto _ : state)
    if (UPDTDoPatch(b.list.data(), static_cast<int>(b.list.size())) != 0) state.SkipWithError("UPDTDoPatch failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}
BENCHMARK(BM_UpdaterFlashWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_FlashcpVerify(benchmark::State &state) {
  Bench &b = Setup();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const char *argv[] = {kFlashcp, "-v", b.image.c_str(), b.mtd1.c_str(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, kFlashcp, &quiet, nullptr, const_cast<char *const *>(argv), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || status != 0)
      state.SkipWithError("flashcp -v failed");
  }
  posix_spawn_file_actions_destroy(&quiet);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}
BENCHMARK(BM_FlashcpVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
