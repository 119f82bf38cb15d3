// Cost of checking a directory against its checksum file, compared with running the checksum tool on
// the same files directly. The check runs the tool once per file, so everything above that is the
// checker's own overhead (parsing, realpath, the scratch file, the sample).
//
// The check runs the tool by its fixed path, so this program binds the project's tool over
// "/usr/bin/cksum" in a private mount namespace (needs root) and keeps its files on a private tmpfs.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "checksum_writer.h"
#include "corelib/cksum.h"
#include "corelib/proc.h"

namespace {

constexpr int kFiles = 5;
constexpr std::size_t kFileBytes = 64u << 20;
const char kDir[] = "/tmp/cksum_bench";

std::vector<std::string> gFiles;

// The tool is built beside this program: <build>/bench/<this> and <build>/tools/cksum/cksum.
std::string ToolPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string path(self, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/')) + "/../tools/cksum/cksum";
}

bool PrepareNamespace(std::string &why) {
  std::string toolPath = ToolPath();
  const char *tool = toolPath.c_str();
  if (access(tool, X_OK) != 0) {
    why = std::string("checksum tool not built at ") + tool;
  } else if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = "needs root for a private mount namespace";
  } else if (mount(tool, SZF_CKSUM_TOOL, nullptr, MS_BIND, nullptr) != 0) {
    why = "cannot bind the checksum tool over /usr/bin/cksum";
  } else if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=512m") != 0) {
    why = "cannot mount a private /tmp";
  }
  return why.empty();
}

// Five files of random bytes and one checksum file listing them all.
bool PrepareFiles() {
  if (mkdir(kDir, 0700) != 0) return false;
  std::mt19937_64 random(42);
  std::string list;
  for (int i = 0; i < kFiles; ++i) {
    std::string path = std::string(kDir) + "/part" + std::to_string(i);
    std::vector<uint64_t> data(kFileBytes / sizeof(uint64_t));
    for (uint64_t &word : data) word = random();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), kFileBytes);
    if (!UPDTWriteFileChecksum(path.c_str())) return false;
    std::ifstream entry(std::string(kDir) + "/" + SZ_CKSUM_FILE_NAME);
    std::string line;
    std::getline(entry, line);
    list += line + "\n";
    gFiles.push_back(path);
  }
  std::ofstream(std::string(kDir) + "/" + SZ_CKSUM_FILE_NAME, std::ios::trunc) << list;
  return KLIBCCksumVerifyDir(kDir) == 0;
}

// CPU seconds used so far by this process and (withChildren) its waited-for children, the tool runs.
double CpuSeconds(bool withChildren = true) {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    if (who == RUSAGE_CHILDREN && !withChildren) continue;
    rusage u{};
    getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// Wall-clock time suffers from other load on the machine; the CPU time of both sides does not.
// self_cpu_ms is this process alone: for the check, all of its own work besides the tool.
void CountCpu(benchmark::State &state, double start, double startSelf) {
  state.counters["cpu_ms"] = benchmark::Counter((CpuSeconds() - start) * 1000.0, benchmark::Counter::kAvgIterations);
  state.counters["self_cpu_ms"] =
      benchmark::Counter((CpuSeconds(false) - startSelf) * 1000.0, benchmark::Counter::kAvgIterations);
}

void BM_ToolDirect(benchmark::State &state) {
  double cpu = CpuSeconds(), self = CpuSeconds(false);
  for (auto _ : state) {
    for (const std::string &path : gFiles) {
      std::FILE *tool = KLIBCPopen(SZF_CKSUM_TOOL, "r", "-o", "3", path.c_str(), static_cast<const char *>(nullptr));
      char line[512];
      while (tool != nullptr && std::fgets(line, sizeof line, tool) != nullptr) benchmark::DoNotOptimize(line);
      if (tool == nullptr || KLIBCPclose(tool) != 0) state.SkipWithError("checksum tool failed");
    }
  }
  CountCpu(state, cpu, self);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kFileBytes));
}

void BM_VerifyDir(benchmark::State &state) {
  double cpu = CpuSeconds(), self = CpuSeconds(false);
  for (auto _ : state) {
    if (KLIBCCksumVerifyDir(kDir) != 0) state.SkipWithError("directory does not verify");
  }
  CountCpu(state, cpu, self);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kFileBytes));
}

// The work happens in the tool's processes, so only wall-clock time means anything here.
BENCHMARK(BM_ToolDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(5);
BENCHMARK(BM_VerifyDir)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(5);

// Console output plus the median real time of each benchmark, for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
        auto cpu = run.counters.find("cpu_ms");
        if (cpu != run.counters.end()) cpuMs[run.benchmark_name()] = cpu->second.value;
        auto self = run.counters.find("self_cpu_ms");
        if (self != run.counters.end()) selfCpuMs[run.benchmark_name()] = self->second.value;
      }
    ConsoleReporter::ReportRuns(runs);
  }
  static double Find(const std::map<std::string, double> &values, const std::string &prefix) {
    for (const auto &[name, value] : values)
      if (name.rfind(prefix, 0) == 0) return value;
    return 0;
  }
  std::map<std::string, double> times, cpuMs, selfCpuMs;
};

}  // namespace

int main(int argc, char **argv) {
  std::string why;
  if (!PrepareNamespace(why) || !PrepareFiles()) {
    std::fprintf(stderr, "bench_cksum_verify: cannot run: %s\n", why.empty() ? "setup failed" : why.c_str());
    return 1;
  }
  // Both run in the same load: repetitions of the two are interleaved in random order.
  std::vector<char *> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  struct Figure {
    const char *what;
    const std::map<std::string, double> &values;
  };
  for (const Figure &f : {Figure{"wall-clock", reporter.times}, Figure{"CPU", reporter.cpuMs}}) {
    double tool = RatioReporter::Find(f.values, "BM_ToolDirect"),
           verify = RatioReporter::Find(f.values, "BM_VerifyDir");
    if (tool > 0 && verify > 0)
      std::printf("verify/tool %s ratio: %.4f (checker overhead %.2f%%)\n", f.what, verify / tool,
                  (verify / tool - 1.0) * 100.0);
  }
  double checker = RatioReporter::Find(reporter.selfCpuMs, "BM_VerifyDir");
  double toolCpu = RatioReporter::Find(reporter.cpuMs, "BM_ToolDirect");
  if (toolCpu > 0)
    std::printf("checker's own CPU: %.3f ms per directory, %.2f%% of the tool's CPU\n", checker,
                checker / toolCpu * 100.0);
  benchmark::Shutdown();
  return 0;
}
