// Reading one key near the end of a 10,000-line settings file, against a plain std::getline scan.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "corelib/file.h"

namespace {

constexpr int kLines = 10000;
constexpr const char kKey[] = "key_09990";

// One settings file shared by both benchmarks, removed at exit.
class SettingsFile {
 public:
  SettingsFile() {
    char tmpl[] = "/tmp/bench_keyvalue.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    path_ = tmpl;
    std::ofstream out(path_);
    for (int i = 0; i < kLines; ++i) {
      if (i % 100 == 0) out << "# section " << i / 100 << "\n";
      char key[16];
      snprintf(key, sizeof key, "key_%05d", i);
      out << key << "=\"value number " << i << " of the settings\"\n";
    }
  }
  ~SettingsFile() { unlink(path_.c_str()); }
  const char *path() const { return path_.c_str(); }

 private:
  std::string path_;
};

const SettingsFile &File() {
  static SettingsFile file;
  return file;
}

void BM_KLIBCFileGetKeyValue(benchmark::State &state) {
  char value[256];
  for (auto _ : state) {
    int n = KLIBCFileGetKeyValue(File().path(), kKey, value, sizeof value, 0);
    if (n <= 0) state.SkipWithError("key not found");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_KLIBCFileGetKeyValue);

// Baseline: the simplest correct-looking reader, with no trimming or unquoting.
void BM_GetlineScan(benchmark::State &state) {
  const std::string prefix = std::string(kKey) + "=";
  std::string value;
  for (auto _ : state) {
    std::ifstream in(File().path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, prefix.size(), prefix) == 0) {
        value = line.substr(prefix.size());
        break;
      }
    }
    if (value.empty()) state.SkipWithError("key not found");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_GetlineScan);

}  // namespace
