// Appending a million short strings: a one-block string list against std::vector<std::string>.
// Both build the whole collection from empty and free it in each iteration.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "corelib/list.h"

namespace {

constexpr int kCount = 1000000;

// Builds the strings once, on the first call, so formatting them never falls inside a timed loop.
const std::vector<std::string> &Inputs() {
  static const std::vector<std::string> inputs = [] {
    std::vector<std::string> v;
    v.reserve(kCount);
    for (int i = 0; i < kCount; ++i) v.push_back("item-" + std::to_string(i));
    return v;
  }();
  return inputs;
}

void BM_SzListPush(benchmark::State &state) {
  const auto &inputs = Inputs();
  for (auto _ : state) {
    // UniqueSzList frees the list when it leaves scope at the end of each iteration.
    UniqueSzList list(KLIBCSzListAlloc(512));
    for (const std::string &s : inputs) {
      if (KLIBCSzListPush(list.ref(), s.c_str()) < 0) state.SkipWithError("push failed");
    }
    // Using nItem keeps the compiler from discarding the pushes as unused.
    benchmark::DoNotOptimize(list->nItem);
  }
  // Reports iterations times one million, e.g. 3 iterations give 3,000,000 items, so the output
  // shows strings per second.
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_SzListPush)->Unit(benchmark::kMillisecond);

void BM_VectorStringPushBack(benchmark::State &state) {
  const auto &inputs = Inputs();
  for (auto _ : state) {
    std::vector<std::string> list;
    // Passing c_str() builds each std::string from a C string, so both sides start from the same
    // input.
    for (const std::string &s : inputs) list.push_back(s.c_str());
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_VectorStringPushBack)->Unit(benchmark::kMillisecond);

}  // namespace
