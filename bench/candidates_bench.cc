// The candidate catalogue and the plans of one GEMM on the full device: the plan search builds the
// catalogue once per configuration and asks for plans once per operation and branch shape.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "quelm/cost/ipu21_cost_model.h"
#include "quelm/graph/operation.h"
#include "quelm/mid_types/config.h"
#include "quelm/mid_types/layout.h"
#include "quelm/mid/plans.h"

namespace {

using namespace quelm;

void BM_DefaultOperatorCandidates(benchmark::State& state) {
  for (auto _ : state) {
    auto candidates = mid::default_operator_candidates(1472);
    benchmark::DoNotOptimize(candidates.data());
  }
}
BENCHMARK(BM_DefaultOperatorCandidates)->Unit(benchmark::kMillisecond);

mid::TensorType row_major(graph::TensorShape shape) {
  const mid::Layout layout{
      mid::element_order::RowMajor{},
      mid::TensorTiling{
          1472, 1, {mid::AxisTiling{mid::tensor_axis::FromEnd{2}, 1472, 1, 1, mid::Padding::Zero, std::nullopt}}},
      mid::MemoryClass::Ipu21Standard};
  return mid::TensorType{std::move(shape), mid::TensorFormat{mid::precision::F16{}, layout}};
}

// Plans of [m, k] x [k, n] with the weights held as a parameter, on the standard configuration.
void BM_PlansFor1472TileGemm(benchmark::State& state) {
  const auto m = static_cast<std::uint32_t>(state.range(0));
  const auto k = static_cast<std::uint32_t>(state.range(1));
  const auto n = static_cast<std::uint32_t>(state.range(2));
  mid::PipelineConfig config;
  config.operator_candidates = mid::default_operator_candidates(1472);
  config.search_width = 64;
  config.standard_reservation_bytes = 49152;
  config.tile_memory_limit_bytes = 588064;
  config.tile_count = 1472;
  config.shape_aware_candidates = true;
  config.dispatch_slice_mode = 1;
  const graph::Operation gemm{graph::operation_kind::Gemm{},
                              {graph::ValueId{0}, graph::ValueId{1}},
                              {graph::ValueId{2}},
                              graph::OperationId{0}};
  const std::vector<mid::TensorType> inputs = {row_major({m, k}), row_major({k, n})};
  const cost::Ipu21CostModel cost_model;
  std::size_t plan_count = 0;
  for (auto _ : state) {
    auto plans = mid::plans(gemm, inputs, {false, true}, {m, n}, config, cost_model, true);
    plan_count = plans.size();
    benchmark::DoNotOptimize(plans.data());
  }
  state.counters["plans"] = static_cast<double>(plan_count);
}
BENCHMARK(BM_PlansFor1472TileGemm)
    ->Args({1472, 768, 768})
    ->Args({64, 8192, 256})
    ->Args({2944, 4096, 1024})
    ->Unit(benchmark::kMillisecond);

}  // namespace
