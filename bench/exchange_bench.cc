// Solve time of bottleneck cores of the largest size the shifting-bottleneck search hands over.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quelm/exchange/bottleneck.h"
#include "quelm/exchange/testing/random_core.h"
#include "quelm/support/assert.h"
#include "quelm/testing/wyrand.h"

namespace {

using quelm::exchange::testing::RandomCore;

// 16 random cores that have an answer (random heads can contradict the precedences so far that no
// sequence fits below the big-M).
std::vector<RandomCore> cores(std::size_t size, bool precedences) {
  quelm::testing::WyRand rng(quelm::testing::seed_word("corebnch"));
  std::vector<RandomCore> result;
  while (result.size() < 16) {
    RandomCore core = quelm::exchange::testing::random_core(rng, size);
    if (!precedences) {
      for (std::vector<std::uint64_t>& set : core.ancestor_sets) set.assign(set.size(), 0);
      core.precedences.clear();
    }
    if (quelm::exchange::solve_bottleneck_core(core.problem())) result.push_back(std::move(core));
  }
  return result;
}

// Arguments: core size, whether random precedences order some pairs (without them every pair gets
// an order variable: 28 for 8 transfers).
void BM_SolveBottleneckCore(benchmark::State& state) {
  const std::vector<RandomCore> inputs = cores(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  std::size_t next = 0;
  for (auto _ : state) {
    const auto sequence = quelm::exchange::solve_bottleneck_core(inputs[next].problem());
    QUELM_ASSERT(sequence.has_value(), "a benchmark core went unsolved");
    benchmark::DoNotOptimize(sequence->data());
    next = (next + 1) % inputs.size();
  }
}
BENCHMARK(BM_SolveBottleneckCore)
    ->Args({4, 1})
    ->Args({8, 1})
    ->Args({8, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
