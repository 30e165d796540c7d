// Exchange scheduling over the device's 1472 tiles: the exchanges of a GEMM on a 46 x 32 tile grid
// (chunking and the whole lowering), and synthetic phases of 1k to 10k chunks (the whole schedule
// optimisation, one critical-neighbourhood pass, and finishing the programs). Beside the times, the
// counters give each schedule's horizon over its endpoint lower bound and what each candidate won.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovan/topology.h"
#include "quelm/exchange/chunks.h"
#include "quelm/exchange/finish.h"
#include "quelm/exchange/lower.h"
#include "quelm/exchange/neighborhood.h"
#include "quelm/exchange/optimize.h"
#include "quelm/exchange/testing/transfers.h"
#include "quelm/place/testing/programs.h"
#include "quelm/support/assert.h"
#include "quelm/testing/wyrand.h"

namespace {

namespace exchange = quelm::exchange;
namespace low = quelm::low;
namespace place = quelm::place;

constexpr std::uint16_t kTiles = 1472;
constexpr std::uint16_t kGridRows = 46;
constexpr std::uint16_t kGridColumns = 32;
constexpr std::uint32_t kPanelBytes = 1024;

struct PlacedProgram {
  low::LowProgram program;
  place::Placement placement;
};

// The operand exchanges of an output-stationary GEMM on a 46 x 32 grid: every tile multicasts its
// left panel to the other tiles of its grid row, then its right panel to the other tiles of its
// grid column. Shards lie one after the other from the data base of each tile.
PlacedProgram gemm_grid() {
  place::testing::ProgramBuilder builder(kTiles);
  PlacedProgram result;
  std::vector<std::uint32_t> next(kTiles, 0x60000);
  const auto shard = [&](std::uint16_t tile) {
    const low::LowShardId id = builder.shard(tile, kPanelBytes);
    result.placement.addresses[id] = next[tile];
    next[tile] += kPanelBytes;
    return id;
  };
  const auto tile_at = [](std::uint16_t row, std::uint16_t column) {
    return static_cast<std::uint16_t>(row * kGridColumns + column);
  };
  for (const bool along_rows : {true, false}) {
    std::vector<std::pair<low::LowShardId, std::vector<low::LowShardId>>> transfers;
    for (std::uint16_t row = 0; row < kGridRows; ++row) {
      for (std::uint16_t column = 0; column < kGridColumns; ++column) {
        std::vector<low::LowShardId> destinations;
        const std::uint16_t others = along_rows ? kGridColumns : kGridRows;
        for (std::uint16_t other = 0; other < others; ++other) {
          const std::uint16_t tile = along_rows ? tile_at(row, other) : tile_at(other, column);
          if (tile != tile_at(row, column)) destinations.push_back(shard(tile));
        }
        transfers.push_back({shard(tile_at(row, column)), std::move(destinations)});
      }
    }
    builder.exchange(transfers);
  }
  result.program = builder.program();
  return result;
}

const PlacedProgram& grid() {
  static const PlacedProgram program = gemm_grid();
  return program;
}

const drovan::Topology& c600() {
  static const drovan::Topology topology = drovan::Topology::c600();
  return topology;
}

void BM_GemmGridChunks(benchmark::State& state) {
  const PlacedProgram& p = grid();
  std::size_t chunks = 0;
  for (auto _ : state) {
    chunks = 0;
    for (const low::ExchangePhase& phase : p.program.exchange_phases) {
      auto result = exchange::phase_chunks(p.program, p.placement, phase);
      QUELM_ASSERT(result.has_value(), "chunking failed");
      chunks += result->size();
      benchmark::DoNotOptimize(result);
    }
  }
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_GemmGridChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GemmGridLowerExchanges(benchmark::State& state) {
  const PlacedProgram& p = grid();
  for (auto _ : state) {
    auto lowered = exchange::lower_exchanges(p.program, p.placement, c600(), false);
    QUELM_ASSERT(lowered.has_value(), "lowering failed");
    benchmark::DoNotOptimize(lowered);
  }
  // Each phase's horizon over its endpoint lower bound.
  const auto lowered = exchange::lower_exchanges(p.program, p.placement, c600(), false).value();
  for (std::size_t i = 0; i < lowered.problems.size(); ++i) {
    std::vector<exchange::PendingTransfer> transfers;
    for (const exchange::ExchangeScheduleTransfer& t : lowered.problems[i].transfers) {
      transfers.push_back(exchange::testing::chunk(t.source_tile, t.source_address, t.words, t.destinations));
    }
    const std::uint32_t bound = exchange::endpoint_lower_bound(transfers, kTiles);
    state.counters["phase" + std::to_string(i) + "_over_bound"] =
        static_cast<double>(lowered.phases[i].event_cycles) / static_cast<double>(std::max(bound, 1u));
  }
}
BENCHMARK(BM_GemmGridLowerExchanges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A synthetic phase like a lowered one: chunks of up to 256 words from any tile to one to
// `max_destinations` others, reads and writes in separate regions.
struct Synthetic {
  std::vector<exchange::PendingTransfer> transfers;
  exchange::ReceiveConfiguration receive;
};

Synthetic synthetic(std::uint32_t chunks, std::uint64_t seed, std::uint32_t max_destinations) {
  quelm::testing::WyRand rng(seed);
  Synthetic s;
  s.transfers = exchange::testing::random_phase(rng, {.tiles = kTiles,
                                                      .transfers = chunks,
                                                      .max_destinations = max_destinations,
                                                      .max_words = 256,
                                                      .shared_slots = 0});
  s.receive = exchange::receive_configuration(s.transfers, kTiles).value();
  return s;
}

exchange::OptimizedSchedule scheduled(const Synthetic& s) {
  auto optimized = exchange::optimize_pending_schedule(c600(), s.transfers, s.receive, kTiles, false);
  QUELM_ASSERT(optimized.has_value(), "scheduling failed");
  return std::move(*optimized);
}

// Over 8 synthetic phases: the median and the worst selected horizon over the endpoint lower bound;
// how often each candidate is selected and its mean gain over the list schedule's horizon; and the
// mean number of critical-neighbourhood passes per phase (the last one finds nothing shorter).
void schedule_counters(benchmark::State& state, std::uint32_t chunks, std::uint32_t max_destinations) {
  constexpr int kPhases = 8;
  std::vector<double> ratios;
  std::map<std::string_view, std::pair<int, double>> wins;
  double passes = 0;
  for (std::uint64_t seed = 0; seed < kPhases; ++seed) {
    const exchange::OptimizedSchedule s = scheduled(synthetic(chunks, seed, max_destinations));
    ratios.push_back(static_cast<double>(s.schedule.horizon) /
                     static_cast<double>(std::max(s.endpoint_lower_bound, 1u)));
    auto& [count, gain] = wins[s.selected_kind];
    ++count;
    gain += 1.0 - static_cast<double>(s.schedule.horizon) / static_cast<double>(s.initial_horizon);
    passes += static_cast<double>(s.neighborhood_improvements + 1);
  }
  std::ranges::sort(ratios);
  state.counters["over_bound_median"] = (ratios[3] + ratios[4]) / 2;
  state.counters["over_bound_worst"] = ratios.back();
  for (const auto& [kind, win] : wins) {
    const std::string name(kind);
    state.counters[name + "_wins"] = win.first;
    state.counters[name + "_gain"] = win.second / win.first;
  }
  state.counters["neighborhood_passes"] = passes / kPhases;
}

// Multicast phases (one to four destinations; matching waves decline) and point-to-point ones.
void synthetic_sizes(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t destinations : {4, 1}) {
    for (const std::int64_t chunks : {1000, 2000, 5000, 10000}) benchmark->Args({chunks, destinations});
  }
  benchmark->ArgNames({"chunks", "destinations"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_SyntheticSchedule(benchmark::State& state) {
  const auto chunks = static_cast<std::uint32_t>(state.range(0));
  const auto destinations = static_cast<std::uint32_t>(state.range(1));
  const Synthetic s = synthetic(chunks, 0, destinations);
  for (auto _ : state) {
    exchange::OptimizedSchedule optimized = scheduled(s);
    benchmark::DoNotOptimize(optimized.schedule.horizon);
  }
  schedule_counters(state, chunks, destinations);
}
BENCHMARK(BM_SyntheticSchedule)->Apply(synthetic_sizes);

// One critical-neighbourhood pass on the selected schedule: the new order and its materialisation.
void BM_CriticalNeighborhoodPass(benchmark::State& state) {
  const Synthetic s =
      synthetic(static_cast<std::uint32_t>(state.range(0)), 0, static_cast<std::uint32_t>(state.range(1)));
  const exchange::OptimizedSchedule optimized = scheduled(s);
  const exchange::ScheduleInputs inputs{c600(), s.transfers, s.receive, kTiles};
  for (auto _ : state) {
    const std::vector<std::size_t> order =
        exchange::critical_neighborhood_order(s.transfers, kTiles, optimized.schedule);
    auto candidate = exchange::materialize_schedule_order(inputs, order);
    QUELM_ASSERT(candidate.has_value(), "materialisation failed");
    benchmark::DoNotOptimize(candidate);
  }
}
BENCHMARK(BM_CriticalNeighborhoodPass)->Apply(synthetic_sizes);

void BM_SyntheticFinish(benchmark::State& state) {
  const Synthetic s =
      synthetic(static_cast<std::uint32_t>(state.range(0)), 0, static_cast<std::uint32_t>(state.range(1)));
  const exchange::OptimizedSchedule optimized = scheduled(s);
  for (auto _ : state) {
    state.PauseTiming();
    exchange::MaterializedSchedule copy = optimized.schedule;
    state.ResumeTiming();
    auto finished = exchange::finish_phase(low::ExchangePhaseId{0}, std::move(copy), s.receive.incoming_bases);
    QUELM_ASSERT(finished.has_value(), "finishing failed");
    benchmark::DoNotOptimize(finished);
  }
}
BENCHMARK(BM_SyntheticFinish)->Apply(synthetic_sizes);

}  // namespace
