// Tile-program lowering of a 1472-tile program of several exchange phases, each followed on every
// tile by a GEMM run and a local copy: building the context (which lays out every tile's rows once)
// and lowering every tile, on 1 and 8 threads, with the share of the lowering spent in row layout.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "quelm/kernel/build_plan.h"
#include "quelm/kernel/testing/runs.h"
#include "quelm/support/parallel.h"
#include "quelm/tile/lowering.h"
#include "quelm/tile/rows.h"
#include "quelm/tile/testing/phases.h"

namespace {

namespace exchange = quelm::exchange;
namespace kernel = quelm::kernel;
namespace low = quelm::low;
namespace tile = quelm::tile;
using namespace quelm::kernel::testing;  // NOLINT(google-build-using-namespace)

constexpr std::uint16_t TILES = 1472;
constexpr std::uint32_t START = 0x4D000;

struct Pipeline {
  low::LowProgram program;
  quelm::place::Placement placement;
  kernel::KernelBuildPlan plan;
  std::vector<exchange::PhysicalExchangePhase> phases;
};

// Tile t holds shards 3t (left), 3t + 1 (right) and 3t + 2 (output) and runs, after every phase, a
// GEMM of 8 to 64 rows and a copy of its output into its left operand.
Pipeline gemm_pipeline(std::uint32_t phases) {
  Pipeline result;
  low::LowProgram& program = result.program;
  program.tile_count = TILES;
  for (std::uint16_t t = 0; t < TILES; ++t) {
    const std::uint32_t rows = 8u * (1u + t % 8u);
    low::KernelRun run = gemm_run(gemm_spec(), rows, 3u * t + 2);
    run.inputs[0].views[0].shard = low::LowShardId{3u * t};
    run.inputs[1].views[0].shard = low::LowShardId{3u * t + 1};
    for (const low::ShardView* view : {&run.inputs[0].views[0], &run.inputs[1].views[0], &run.output}) {
      low::LowShard shard = shard_of(*view);
      shard.tile = t;
      program.shards.push_back(std::move(shard));
    }
    for (std::uint32_t k = 0; k < 3; ++k) {
      result.placement.addresses.emplace(low::LowShardId{3u * t + k}, 0x60000 + 0x4000 * k);
    }
    program.kernel_runs.push_back(std::move(run));
    program.local_copies.push_back(low::LocalCopy{.pattern = low::copy_pattern::Contiguous{},
                                                  .source = low::LowShardId{3u * t + 2},
                                                  .source_offset = 0,
                                                  .destination = low::LowShardId{3u * t},
                                                  .destination_offset = 0,
                                                  .bytes = rows * 64 * 2});
    low::TileWorkList list{.items = {}, .tile = t};
    for (std::uint32_t p = 0; p < phases; ++p) {
      list.items.push_back(low::work_item::Exchange{{p}});
      list.items.push_back(low::work_item::Kernel{t});
      list.items.push_back(low::work_item::LocalCopy{t});
    }
    program.tiles.push_back(std::move(list));
  }
  result.plan = kernel::KernelBuildPlan::from_program(program).value();
  quelm::testing::WyRand rng(0x62656E6368);
  result.phases = tile::testing::random_phases(rng, TILES, phases, 1);
  return result;
}

std::size_t lower_all(const tile::TileProgramLowering& lowering) {
  const auto programs = quelm::parallel_map_index(
      TILES, [&](std::size_t t) { return lowering.lower_tile(static_cast<std::uint16_t>(t)).value().steps.size(); });
  std::size_t steps = 0;
  for (const std::size_t count : programs) steps += count;
  return steps;
}

void BM_LowerEveryTile(benchmark::State& state) {
  const Pipeline pipeline = gemm_pipeline(static_cast<std::uint32_t>(state.range(0)));
  tbb::task_arena arena(static_cast<int>(state.range(1)));
  using Clock = std::chrono::steady_clock;
  Clock::duration layout_time{};
  Clock::duration lowering_time{};
  for (auto _ : state) {
    const auto begin = Clock::now();
    const tile::TileProgramLowering lowering =
        tile::TileProgramLowering::create(pipeline.program, pipeline.placement, pipeline.plan, pipeline.phases, START,
                                          TILES, false)
            .value();
    std::size_t steps = 0;
    arena.execute([&] { steps = lower_all(lowering); });
    benchmark::DoNotOptimize(steps);
    lowering_time += Clock::now() - begin;

    // The row layouts alone: once per tile in order, as the context sizes them, and once per tile
    // on the pool, as the lowering of each tile lays them out again.
    state.PauseTiming();
    const auto layout_begin = Clock::now();
    const auto layout = [&](std::size_t t) {
      return tile::layout_exchange_rows(pipeline.phases, static_cast<std::uint16_t>(t), TILES, START, false)
          .value()
          .end;
    };
    for (std::size_t t = 0; t < TILES; ++t) benchmark::DoNotOptimize(layout(t));
    arena.execute([&] { benchmark::DoNotOptimize(quelm::parallel_map_index(TILES, layout)); });
    layout_time += Clock::now() - layout_begin;
    state.ResumeTiming();
  }
  state.counters["row_layout_share"] =
      std::chrono::duration<double>(layout_time) / std::chrono::duration<double>(lowering_time);
}
BENCHMARK(BM_LowerEveryTile)
    ->ArgNames({"phases", "threads"})
    ->Args({8, 1})
    ->Args({8, 8})
    ->Args({32, 1})
    ->Args({32, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
