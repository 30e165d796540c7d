// Placement of a GEMM chain over the device's 1472 tiles, on 1, 2 and 8 threads. Each tile holds
// its weights of every layer (live throughout), the activation it computes per layer and the
// activation it receives from its neighbour. Beside the time, the counters compare each tile's
// high-water mark per memory class with the largest total of bytes that are live at one step.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "quelm/place/place.h"
#include "quelm/place/roots.h"
#include "quelm/place/testing/programs.h"
#include "quelm/place/tile_job.h"

namespace {

namespace low = quelm::low;
namespace mid = quelm::mid;
namespace place = quelm::place;

constexpr std::uint16_t kTiles = 1472;
constexpr std::size_t kLayers = 12;

// Activations of 8 KiB and weights of 16 KiB per tile and layer; the GEMM kernel reads them with an
// 8-byte alignment and a 16-byte tail, its weights and output in memory elements of their own.
low::LowProgram gemm_chain() {
  place::testing::ProgramBuilder b(kTiles);
  std::vector<low::LowShardId> activations;
  std::vector<low::LowShardId> weights;
  for (std::uint16_t tile = 0; tile < kTiles; ++tile) activations.push_back(b.shard(tile, 8192));
  b.input(activations);
  for (std::size_t layer = 0; layer < kLayers; ++layer) {
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      weights.push_back(b.shard(tile, 16384, mid::MemoryClass::Ipu21Interleaved));
    }
  }
  b.input(weights);
  const auto gemm = place::testing::operator_requirements(
      {place::testing::operand(8, 16), place::testing::operand(8, 16), place::testing::operand(8, 16)},
      place::testing::operand(8, 0),
      {place::testing::distinct_elements({mid::memory_endpoint::Input{2}, mid::memory_endpoint::Output{}})});
  for (std::size_t layer = 0; layer < kLayers; ++layer) {
    std::vector<std::pair<low::LowShardId, std::vector<low::LowShardId>>> transfers;
    std::vector<low::LowShardId> received(kTiles);
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      const auto neighbour = static_cast<std::uint16_t>((tile + 1) % kTiles);
      received[neighbour] =
          b.shard(neighbour, 8192, mid::MemoryClass::Ipu21Standard, low::shard_definition::ExchangeStaging{});
      transfers.push_back({activations[tile], {received[neighbour]}});
    }
    b.exchange(transfers);
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      const low::LowShardId result = b.shard(tile, 8192);
      b.kernel(b.tile(tile), {activations[tile], received[tile], weights[layer * kTiles + tile]}, result, gemm);
      activations[tile] = result;
    }
  }
  b.output(activations);
  return b.program();
}

const low::LowProgram& program() {
  static const low::LowProgram chain = gemm_chain();
  return chain;
}

void BM_PlaceGemmChain(benchmark::State& state) {
  const low::LowProgram& chain = program();
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                                  static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto placement = place::place(chain);
    if (!placement) {
      state.SkipWithError("placement failed");
      return;
    }
    benchmark::DoNotOptimize(placement);
  }
  state.counters["tiles"] = kTiles;
  state.counters["shards"] = static_cast<double>(chain.shards.size());
}
BENCHMARK(BM_PlaceGemmChain)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Per memory class, the worst tile: its high-water mark against the largest total of its storage
// roots' bytes that are live at one step. The standard class's high-water mark adds up the marks of
// its two regions: below interleaved memory, and above the interleaved class's (rounded) mark.
void BM_HighWaterAgainstLiveBytes(benchmark::State& state) {
  const low::LowProgram& chain = program();
  const auto roots = place::storage_roots(chain);
  const auto placement = place::place(chain);
  if (!roots || !placement) {
    state.SkipWithError("placement failed");
    return;
  }
  struct Worst {
    std::uint64_t high_water = 0;
    std::uint64_t live = 0;
    double ratio = 0;
  };
  std::map<mid::MemoryClass, Worst> worst;
  for (auto _ : state) {
    worst.clear();
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      std::map<mid::MemoryClass, std::map<std::uint32_t, std::int64_t>> live_changes;
      // The highest end in each region, keyed by the region's start.
      std::map<std::uint32_t, std::uint64_t> region_ends;
      std::uint64_t interleaved_end = place::IPU21_INTERLEAVED_MEMORY_BASE;
      for (const std::uint32_t root : roots->tile_roots[tile]) {
        const place::ShardLifetime& lifetime = roots->lifetimes[root];
        if (!lifetime.touched) continue;
        const auto bytes = place::allocation_bytes(chain, roots->members(root), roots->requirements[root]);
        const mid::MemoryClass memory_class =
            chain.shards[roots->members(root).front()].tensor_type.format.layout.memory_class;
        const std::uint32_t start = placement->addresses.at({root});
        const std::uint64_t end = start + std::uint64_t{*bytes};
        if (memory_class == mid::MemoryClass::Ipu21Interleaved) {
          interleaved_end = std::max(interleaved_end, end);
        } else {
          std::uint64_t& region_end = region_ends[start < place::IPU21_INTERLEAVED_MEMORY_BASE ? 0 : 1];
          region_end = std::max(region_end, end);
        }
        live_changes[memory_class][lifetime.first] += *bytes;
        live_changes[memory_class][lifetime.last + 1] -= *bytes;
      }
      const std::uint64_t spill_start = (interleaved_end + 0x7FFF) / 0x8000 * 0x8000;
      std::map<mid::MemoryClass, std::uint64_t> high_water{
          {mid::MemoryClass::Ipu21Interleaved, interleaved_end - place::IPU21_INTERLEAVED_MEMORY_BASE}};
      std::uint64_t& standard = high_water[mid::MemoryClass::Ipu21Standard];
      if (region_ends.contains(0)) standard += region_ends[0] - place::IPU21_DATA_BASE;
      if (region_ends.contains(1)) standard += region_ends[1] - spill_start;
      for (const auto& [memory_class, changes] : live_changes) {
        std::int64_t live = 0;
        std::int64_t peak = 0;
        for (const auto& [step, change] : changes) peak = std::max(peak, live += change);
        Worst& w = worst[memory_class];
        const double ratio = static_cast<double>(high_water[memory_class]) / static_cast<double>(peak);
        if (ratio > w.ratio) w = {high_water[memory_class], static_cast<std::uint64_t>(peak), ratio};
      }
    }
  }
  for (const auto& [memory_class, w] : worst) {
    const char* name = memory_class == mid::MemoryClass::Ipu21Standard ? "standard" : "interleaved";
    state.counters[std::string(name) + "_high_water"] = static_cast<double>(w.high_water);
    state.counters[std::string(name) + "_live_peak"] = static_cast<double>(w.live);
    state.counters[std::string(name) + "_ratio"] = w.ratio;
  }
}
BENCHMARK(BM_HighWaterAgainstLiveBytes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
