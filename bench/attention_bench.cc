// Tile lowering of blocked attention at the device's 1472 tiles: 16 heads of 64 columns over 2048
// rows, the query, key and value read from deferred head splits of their projections.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "quelm/low/lower.h"
#include "quelm/low/testing/attention_graph.h"
#include "quelm/low/testing/mid_graph_builder.h"

namespace {

namespace low = quelm::low;

void BM_LowerDeferredAttention(benchmark::State& state) {
  const low::testing::AttentionGraph attention = low::testing::attention_graph(low::testing::AttentionShape{
      .batch = 1,
      .heads = 16,
      .head_width = 64,
      .rows = 2048,
      .query_partitions = 92,
      .deferred = true,
      .projection_tiles = 1472,
  });
  const quelm::mid::PipelineConfig config = low::testing::low_config(attention.tiles);
  for (auto _ : state) {
    auto program = low::lower_to_tiles(attention.graph, config);
    if (!program) {
      state.SkipWithError("lower_to_tiles failed");
      return;
    }
    state.counters["tiles"] = static_cast<double>(program->tile_count);
    state.counters["shards"] = static_cast<double>(program->shards.size());
    state.counters["phases"] = static_cast<double>(program->exchange_phases.size());
    state.counters["copies"] = static_cast<double>(program->local_copies.size());
    state.counters["kernel_runs"] = static_cast<double>(program->kernel_runs.size());
    benchmark::DoNotOptimize(program);
  }
}
BENCHMARK(BM_LowerDeferredAttention)->Unit(benchmark::kMillisecond);

}  // namespace
