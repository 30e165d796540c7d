#include <cstddef>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "quelm/support/log.h"
#include "quelm/support/parallel.h"

namespace {

// Overhead of an ordered parallel map over small jobs.
void BM_ParallelMapIndex(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto results = quelm::parallel_map_index(count, [](std::size_t i) {
      std::uint64_t x = i;
      for (int k = 0; k < 64; ++k) x = x * 6364136223846793005ull + 1442695040888963407ull;
      return x;
    });
    benchmark::DoNotOptimize(results.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_ParallelMapIndex)->Arg(64)->Arg(4096);

// Cost of an event nobody listens to: the price of logging in hot loops, also from the parallel
// costing jobs, which all look the logger up in one registry.
void BM_DisabledEvent(benchmark::State& state) {
  std::uint64_t cycles = 0;
  for (auto _ : state) {
    quelm::log::event(quelm::log::kMid, quelm::log::Level::Trace, "costed operator plan",
                      quelm::log::field("cycles", ++cycles));
  }
}
BENCHMARK(BM_DisabledEvent)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
