// Solve time of bottleneck cores of the largest size the shifting-bottleneck
// search hands over, and the search's time and horizon gain on synthetic phases
// of 1k to 10k transfers.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "drovan/topology.h"
#include "quelm/exchange/bottleneck.h"
#include "quelm/exchange/materialize.h"
#include "quelm/exchange/optimize.h"
#include "quelm/exchange/shifting_bottleneck.h"
#include "quelm/exchange/testing/random_core.h"
#include "quelm/exchange/testing/transfers.h"
#include "quelm/support/assert.h"
#include "quelm/testing/wyrand.h"

namespace {

using quelm::exchange::testing::RandomCore;

// 16 random cores that have an answer (random heads can contradict the
// precedences so far that no sequence fits below the big-M).
std::vector<RandomCore> cores(std::size_t size, bool precedences) {
  quelm::testing::WyRand rng(quelm::testing::seed_word("corebnch"));
  std::vector<RandomCore> result;
  while (result.size() < 16) {
    RandomCore core = quelm::exchange::testing::random_core(rng, size);
    if (!precedences) {
      for (std::vector<std::uint64_t> &set : core.ancestor_sets)
        set.assign(set.size(), 0);
      core.precedences.clear();
    }
    if (quelm::exchange::solve_bottleneck_core(core.problem()))
      result.push_back(std::move(core));
  }
  return result;
}

// Arguments: core size, whether random precedences order some pairs (without
// them every pair gets an order variable: 28 for 8 transfers).
void BM_SolveBottleneckCore(benchmark::State &state) {
  const std::vector<RandomCore> inputs =
      cores(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  std::size_t next = 0;
  for (auto _ : state) {
    const auto sequence =
        quelm::exchange::solve_bottleneck_core(inputs[next].problem());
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

// A synthetic phase like a lowered one: chunks of up to 256 words from any of
// `tiles` tiles to one to four others, reads and writes in separate regions.
struct SyntheticPhase {
  std::uint16_t tiles = 0;
  std::vector<quelm::exchange::PendingTransfer> transfers;
  quelm::exchange::ReceiveConfiguration receive;
  quelm::exchange::OptimizedSchedule listed;
};

const drovan::Topology &c600() {
  static const drovan::Topology topology = drovan::Topology::c600();
  return topology;
}

SyntheticPhase synthetic_phase(std::uint32_t transfers, std::uint16_t tiles,
                               std::uint64_t seed) {
  quelm::testing::WyRand rng(seed);
  std::vector<quelm::exchange::PendingTransfer> chunks =
      quelm::exchange::testing::random_phase(rng, {.tiles = tiles,
                                                   .transfers = transfers,
                                                   .max_destinations = 4,
                                                   .max_words = 256,
                                                   .shared_slots = 0});
  quelm::exchange::ReceiveConfiguration receive =
      quelm::exchange::receive_configuration(chunks, tiles).value();
  auto listed = quelm::exchange::optimize_pending_schedule(
      c600(), chunks, receive, tiles, false);
  QUELM_ASSERT(listed.has_value(), "a synthetic phase went unscheduled");
  return SyntheticPhase{.tiles = tiles,
                        .transfers = std::move(chunks),
                        .receive = std::move(receive),
                        .listed = std::move(*listed)};
}

// Arguments: transfers, tiles. Times the search alone, from the list schedule,
// on 4 phases together; the counters give per phase the candidates
// materialised, the share of phases made shorter and the mean horizon gain in
// cycles and in per cent of the list schedule's horizon. (Above 1000 transfers
// every candidate writes its report line to standard error.)
void BM_ShiftingBottleneckSearch(benchmark::State &state) {
  const auto transfers = static_cast<std::uint32_t>(state.range(0));
  const auto tiles = static_cast<std::uint16_t>(state.range(1));
  std::vector<SyntheticPhase> phases;
  for (std::uint64_t seed = 0; seed < 4; ++seed)
    phases.push_back(synthetic_phase(transfers, tiles, seed));
  std::vector<std::pair<std::size_t, std::uint32_t>> outcomes(phases.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < phases.size(); ++i) {
      const SyntheticPhase &phase = phases[i];
      quelm::exchange::OptimizedSchedule best = phase.listed;
      const auto materialised = quelm::exchange::shifting_bottleneck_search(
          {c600(), phase.transfers, phase.receive, phase.tiles}, best);
      QUELM_ASSERT(materialised.has_value(), "the search failed");
      outcomes[i] = {*materialised, best.schedule.horizon};
    }
  }
  double candidates = 0;
  double shorter = 0;
  double gain = 0;
  double gain_percent = 0;
  for (std::size_t i = 0; i < phases.size(); ++i) {
    const auto [materialised, horizon] = outcomes[i];
    const std::uint32_t before = phases[i].listed.schedule.horizon;
    candidates += static_cast<double>(materialised);
    shorter += horizon < before ? 1 : 0;
    gain += static_cast<double>(before - horizon);
    gain_percent += 100.0 * static_cast<double>(before - horizon) /
                    static_cast<double>(before);
  }
  const double count = static_cast<double>(phases.size());
  state.counters["candidates"] = candidates / count;
  state.counters["shorter"] = shorter / count;
  state.counters["gain_cycles"] = gain / count;
  state.counters["gain_percent"] = gain_percent / count;
}
BENCHMARK(BM_ShiftingBottleneckSearch)
    ->ArgsProduct({{1000, 2000, 5000, 10000}, {64, 1472}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace
