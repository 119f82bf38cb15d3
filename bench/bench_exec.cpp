// Cost of running a program with the library's runner against posix_spawn + waitpid of the same program.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "corelib/proc.h"

extern char **environ;

namespace {

void BM_KLIBCExecl_True(benchmark::State &state) {
  // Runs once with options 0 and once with KLIB_EXEC_DEFAULT_OPTIONS, so the two results show what
  // the default options cost.
  unsigned options = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    if (KLIBCExecl("/bin/true", options, nullptr) != 0) state.SkipWithError("/bin/true failed");
  }
}
// Real time is needed because /bin/true runs in a child process, whose work this process's CPU
// time would not include.
BENCHMARK(BM_KLIBCExecl_True)->Arg(0)->Arg(KLIB_EXEC_DEFAULT_OPTIONS)->ArgName("options")->UseRealTime();

void BM_PosixSpawn_True(benchmark::State &state) {
  char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    int status = -1;
    // Success needs waitpid to reap this exact pid and a status of exactly 0, which means a normal
    // exit with code 0.
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        status != 0) {
      state.SkipWithError("posix_spawn of /bin/true failed");
    }
  }
}
BENCHMARK(BM_PosixSpawn_True)->UseRealTime();

void BM_KLIBCPopen_Echo(benchmark::State &state) {
  for (auto _ : state) {
    FILE *stream = KLIBCPopen("/bin/echo", "r", "hi", nullptr);
    // Eight bytes hold "hi\n" and its terminator.
    char line[8];
    if (stream == nullptr || fgets(line, sizeof line, stream) == nullptr || KLIBCPclose(stream) != 0) {
      state.SkipWithError("popen of /bin/echo failed");
    }
  }
}
BENCHMARK(BM_KLIBCPopen_Echo)->UseRealTime();

}  // namespace
