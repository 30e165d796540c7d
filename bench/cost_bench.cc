/*
 * Times two kinds of cost query on a [2944, 4096] F16 tensor: the traffic estimate for converting
 * between two layouts, and lookups in a memoized cost model that has already computed every key it
 * will be asked for. run_traffic repeats one estimate per iteration. WarmMemo wraps the device
 * cost model in the memo and computes its 64 keys once, and all benchmark threads share that one
 * instance.
 */
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quelm/cost/ipu21_cost_model.h"
#include "quelm/cost/memoized_cost_model.h"
#include "quelm/estimate/traffic.h"
#include "quelm/mid_types/layout.h"

namespace {

using quelm::mid::Layout;

// [2944, 4096] F16 over all 1472 tiles of the device.
const quelm::graph::TensorShape kShape = {2944, 4096};

Layout flat_layout() {
  return Layout{quelm::mid::element_order::RowMajor{},
                quelm::mid::TensorTiling{1472,
                                         1,
                                         {quelm::mid::AxisTiling{quelm::mid::tensor_axis::Linear{}, 1, 64, 1,
                                                                 quelm::mid::Padding::Reject, std::nullopt}}},
                quelm::mid::MemoryClass::Ipu21Standard};
}

// DoNotOptimize keeps each result alive, so the compiler cannot drop the estimate as unused work.
void run_traffic(benchmark::State& state, const Layout& from, const Layout& to) {
  for (auto _ : state) {
    auto traffic = quelm::estimate::conversion_traffic(kShape, quelm::mid::precision::F16{}, from, to);
    benchmark::DoNotOptimize(traffic);
  }
}

// A 23 x 64 output grid re-tiled as 64 x 23.
void BM_ConversionTrafficGridToGrid(benchmark::State& state) {
  run_traffic(state, Layout::amp_output_grid(64, 1472, 23, 64, false),
              Layout::amp_output_grid(64, 1472, 64, 23, false));
}
BENCHMARK(BM_ConversionTrafficGridToGrid)->Unit(benchmark::kMicrosecond);

// Whole 64-element blocks of the flat sequence (two rows per tile) onto a 23 x 64 grid.
void BM_ConversionTrafficFlatToGrid(benchmark::State& state) {
  run_traffic(state, flat_layout(), Layout::amp_output_grid(64, 1472, 23, 64, false));
}
BENCHMARK(BM_ConversionTrafficFlatToGrid)->Unit(benchmark::kMicrosecond);

// Memo lookups of keys already computed, as the plan search's costing jobs repeat them: 64 keys of
// grid conversions, all threads on one memo.
constexpr std::size_t kKeys = 64;

// device is declared before memo because members are built in declaration order and memo's
// initializer uses device.
struct WarmMemo {
  quelm::cost::Ipu21CostModel device;
  quelm::cost::MemoizedCostModel memo{device, 1472};
  std::vector<quelm::graph::TensorShape> shapes;
  std::vector<Layout> sources;
  Layout target = Layout::amp_output_grid(64, 16, 4, 4, false);

  // Computing every key here means the timed loop measures only memo hits. Rows grow as 16 * (i +
  // 1), so all 64 shapes differ. Sources cycle through the grids 1 x 16, 2 x 8, 4 x 4, 8 x 2 and
  // 16 x 1; for example, i = 3 gives 8 x 2.
  WarmMemo() {
    for (std::size_t i = 0; i < kKeys; ++i) {
      shapes.push_back({static_cast<std::uint32_t>(16 * (i + 1)), 1024});
      sources.push_back(Layout::amp_output_grid(64, 16, static_cast<std::uint16_t>(1 << (i % 5)),
                                                static_cast<std::uint16_t>(16 >> (i % 5)), false));
      memo.rearrangement_cost(shapes[i], quelm::mid::precision::F16{}, quelm::mid::ConversionStrategy::DirectRetile,
                              sources[i], target);
    }
  }
};

WarmMemo& warm_memo() {
  // A function-local static is initialised once, even under threads, so the 8-thread run shares
  // one warm memo.
  static WarmMemo memo;
  return memo;
}

void BM_MemoHits(benchmark::State& state) {
  WarmMemo& warm = warm_memo();
  // Thread n starts at key 7n, so threads begin on different keys of the same memo.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    const std::size_t key = i++ % kKeys;
    auto cost =
        warm.memo.rearrangement_cost(warm.shapes[key], quelm::mid::precision::F16{},
                                     quelm::mid::ConversionStrategy::DirectRetile, warm.sources[key], warm.target);
    benchmark::DoNotOptimize(cost);
  }
  // One item is one lookup.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoHits)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
