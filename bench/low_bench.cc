// Tile lowering at the device's 1472 tiles: cutting values into shards, the owner-group rotation
// of many parameter classes, a chain of retiles and pointwise operators, a long repeat, and GEMMs
// (a split-inner chain and a parallel reduction).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "quelm/low/extents.h"
#include "quelm/low/lower.h"
#include "quelm/low/testing/mid_graph_builder.h"
#include "quelm/mid_types/candidate.h"

namespace {

namespace mid = quelm::mid;
namespace low = quelm::low;

// Tile count used by every layout and PipelineConfig in this file; the activation shapes are
// multiples of it (1472 * 4 = 5888 rows), and so is the flat shape (1472 * 3 = 4416 rows).
constexpr std::uint16_t kTiles = 1472;

// Wraps a shape and layout into an F16 TensorType; both arguments are moved in, so callers pass
// temporaries or copies.
mid::TensorType f16(quelm::graph::TensorShape shape, mid::Layout layout) {
  return mid::TensorType{std::move(shape), mid::TensorFormat{mid::precision::F16{}, std::move(layout)}};
}

// Spreads the rows (the second axis from the end) over `partitions` parts in grains of one
// element; `partitions` must be nonzero because it divides `tiles`, e.g. row_major(46, 46) stores
// 46 / 46 = 1 as the second tiling field.
mid::Layout row_major(std::uint16_t tiles, std::uint16_t partitions) {
  std::vector<mid::AxisTiling> axes;
  // With a single part the axis list stays empty, so row_major(1, 1) leaves the value unsplit on
  // its one tile.
  if (partitions > 1) {
    axes.push_back(mid::AxisTiling{mid::tensor_axis::FromEnd{2}, partitions, 1, 1, mid::Padding::Reject, std::nullopt});
  }
  return mid::Layout{mid::element_order::RowMajor{},
                     mid::TensorTiling{tiles, static_cast<std::uint16_t>(tiles / partitions), std::move(axes)},
                     mid::MemoryClass::Ipu21Standard};
}

// A 46 x 32 AMP output grid over all tiles; `extra_rows` makes the first row parts one row longer.
mid::TensorType grid_result(std::uint32_t extra_rows = 0) {
  // With extra_rows 0 the shape is 736 x 2048, so each of the 46 * 32 = 1472 grid cells covers 16
  // rows and 64 columns.
  return f16({46 * 16 + extra_rows, 32 * 64}, mid::Layout::amp_output_grid(64, kTiles, 46, 32, false));
}

// A flat layout dealing 1472 x 96 grains of 16 elements.
mid::TensorType flat_result() {
  // 4416 * 512 = 2,260,992 elements make 141,312 grains of 16, which is 96 grains for each of the
  // 1472 tiles.
  return f16({kTiles * 3, 512},
             mid::Layout{mid::element_order::RowMajor{},
                         mid::TensorTiling{kTiles,
                                           1,
                                           {mid::AxisTiling{mid::tensor_axis::Linear{}, kTiles, 16, 16,
                                                            mid::Padding::Reject, std::nullopt}}},
                         mid::MemoryClass::Ipu21Standard});
}

// Times shard_extents on the captured type; a failure ends the run at once, so the `entries`
// counter below is never set for it.
void BM_ShardExtents(benchmark::State& state, mid::TensorType type) {
  std::size_t entries = 0;
  for (auto _ : state) {
    auto result = low::shard_extents(type);
    if (!result) {
      state.SkipWithError("shard_extents failed");
      return;
    }
    // Each iteration sees the same type, so the counter keeps the entry count of the last call.
    entries = result->size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK_CAPTURE(BM_ShardExtents, amp_grid_1472, grid_result())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShardExtents, flat_1472, flat_result())->Unit(benchmark::kMicrosecond);

// `classes` parameters of their own storage class each, on one tile, 4, 46 or all 1472 tiles (in
// equal or unequal parts) in turn, every other one with a converted copy in its class.
mid::MidGraph parameter_graph(std::uint32_t classes) {
  // Values are pushed straight into `graph.values`, so a value's id is always its index there.
  mid::MidGraph graph;
  // The id is read before the push, so it names the element the push adds.
  const auto add = [&](mid::TensorType type, std::uint32_t origin, std::uint32_t storage_class) {
    const auto id = static_cast<std::uint32_t>(graph.values.size());
    graph.values.push_back(mid::MidValue{std::move(type), id, quelm::graph::ValueId{origin}, storage_class});
    return mid::MidValueId{id};
  };
  // k % 4 cycles through four layouts, so 400 classes give 100 parameters of each.
  for (std::uint32_t k = 0; k < classes; ++k) {
    mid::TensorType type;
    switch (k % 4) {
      case 0:
        type = f16({1, 1024}, row_major(1, 1));
        break;
      case 1:
        type = f16({4, 1024}, row_major(4, 4));
        break;
      case 2:
        type = f16({46, 256}, row_major(46, 46));
        break;
      default:
        type = grid_result();
        break;
    }
    // Passing the new value's own index as both origin and storage class gives each parameter a
    // class of its own; its F32 copy below reuses the same index, so it joins that class.
    const std::uint32_t id = static_cast<std::uint32_t>(graph.values.size());
    // `type` is an lvalue here, so `add` receives a copy and the local `type` stays usable for the
    // F32 copy.
    const mid::MidValueId value = add(type, id, id);
    graph.inputs.push_back(mid::MidInput{"w" + std::to_string(k), value, true});
    // Only cases 0 and 2 (k % 4 even) get a copy; with 400 classes that is 200 copies and 600
    // values in all.
    if (k % 2 == 0) {
      type.format.precision = mid::precision::F32{};
      add(std::move(type), id, id);
    }
  }
  return graph;
}

// Lowers the graph on all 1472 tiles once per iteration; the last program, or none after a failure.
std::optional<low::LowProgram> lower_each_iteration(benchmark::State& state, const mid::MidGraph& graph) {
  // Only the tile count is set; every other pipeline setting keeps its default.
  mid::PipelineConfig config;
  config.tile_count = kTiles;
  std::optional<low::LowProgram> last;
  // A failed lowering skips the benchmark and returns nullopt, so callers write their counters
  // only after a full run.
  for (auto _ : state) {
    auto program = low::lower_to_tiles(graph, config);
    if (!program) {
      state.SkipWithError("lower_to_tiles failed");
      return std::nullopt;
    }
    benchmark::DoNotOptimize(program);
    // The program is moved into `last` after DoNotOptimize has seen it, so each iteration replaces
    // the previous one.
    last = std::move(*program);
  }
  return last;
}

void BM_LowerParameterClasses(benchmark::State& state) {
  // state.range(0) is the class count, 400 in the registration below.
  const mid::MidGraph graph = parameter_graph(static_cast<std::uint32_t>(state.range(0)));
  const std::optional<low::LowProgram> program = lower_each_iteration(state, graph);
  if (program) state.counters["shards"] = static_cast<double>(program->shards.size());
}
BENCHMARK(BM_LowerParameterClasses)->Arg(400)->Unit(benchmark::kMillisecond);

// Rows of 512 columns, 4 on every tile, or in a 46 x 32 grid of 128 x 16 pieces.
mid::TensorType activation_rows() { return f16({kTiles * 4, 512}, row_major(kTiles, kTiles)); }
// 5888 rows in 46 parts and 512 columns in 32 parts of 16-element grains give 46 * 32 = 1472
// pieces of 128 x 16, one per tile.
mid::TensorType activation_grid() {
  return f16(
      {kTiles * 4, 512},
      mid::Layout{mid::element_order::RowMajor{},
                  mid::TensorTiling{
                      kTiles,
                      1,
                      {mid::AxisTiling{mid::tensor_axis::FromEnd{2}, 46, 1, 1, mid::Padding::Reject, std::nullopt},
                       mid::AxisTiling{mid::tensor_axis::FromEnd{1}, 32, 16, 16, mid::Padding::Reject, std::nullopt}}},
                  mid::MemoryClass::Ipu21Standard});
}

// Lowers the graph once per iteration and reports the work made per operation.
void lower_and_count(benchmark::State& state, const mid::MidGraph& graph) {
  // Counters come from the last lowered program; after a failure none are written.
  const std::optional<low::LowProgram> program = lower_each_iteration(state, graph);
  if (!program) return;
  const auto operations = static_cast<double>(graph.operations.size());
  // As an iteration-invariant rate the operation count is multiplied by the iterations and divided
  // by the elapsed time; kInvert turns that into seconds per operation, e.g. 10 ms for 5
  // operations reads as 2 ms.
  state.counters["time_per_operation"] =
      benchmark::Counter(operations, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // Copies, exchange phases and operations are all counted on the one graph and its program, so
  // these ratios do not depend on the iteration count.
  state.counters["copies_per_operation"] = static_cast<double>(program->local_copies.size()) / operations;
  state.counters["phases_per_operation"] = static_cast<double>(program->exchange_phases.size()) / operations;
  state.counters["kernel_runs"] = static_cast<double>(program->kernel_runs.size());
}

// gelu, retile rows -> grid, add a one-row bias, retile grid -> rows, gelu.
void BM_LowerRetileChain(benchmark::State& state) {
  low::testing::GraphBuilder builder;
  const mid::MidValueId x = builder.input("x", activation_rows());
  // The bias is a single row that the add applies to the grid-laid value `b`.
  const mid::MidValueId bias = builder.input("bias", f16({1, 512}, row_major(kTiles, kTiles)));
  const mid::MidValueId a = builder.value(activation_rows());
  // `b` is a converted copy of `a`, and `d` of `c`; the conversion operations appended below
  // produce them.
  const mid::MidValueId b = builder.derived(a, activation_grid());
  const mid::MidValueId c = builder.value(activation_grid());
  const mid::MidValueId d = builder.derived(c, activation_rows());
  const mid::MidValueId e = builder.value(activation_rows());
  // Five operations in all, so the per-operation counters divide by 5.
  builder.append(builder.gelu(0, x, a))
      .append(builder.conversion(a, b, mid::ConversionStrategy::DirectRetile))
      .append(builder.add(1, bias, b, c))
      .append(builder.conversion(c, d, mid::ConversionStrategy::StageLogicalThenTransform))
      .append(builder.gelu(2, d, e))
      .outputs({e});
  lower_and_count(state, builder.graph());
}
BENCHMARK(BM_LowerRetileChain)->Unit(benchmark::kMillisecond);

// A 64-iteration repeat adding one element of a sequence per iteration to a carried value.
void BM_LowerRepeat(benchmark::State& state) {
  low::testing::GraphBuilder builder;
  const mid::MidValueId carried = builder.input("carried", activation_rows());
  std::vector<mid::MidValueId> elements;
  // The 64 inputs all share the name "element"; together they form the sequence the repeat steps
  // through.
  for (int i = 0; i < 64; ++i) elements.push_back(builder.input("element", activation_rows()));
  const mid::MidValueId argument = builder.value(activation_rows());
  const mid::MidValueId element = builder.value(activation_rows());
  const mid::MidValueId yielded = builder.value(activation_rows());
  const mid::MidValueId result = builder.value(activation_rows());
  mid::MidOperation add = builder.add(std::nullopt, argument, element, yielded);
  // Lets the add's output share storage with its input 0, the carried `argument`; this
  // dereferences operator_plan, so it relies on builder.add having filled it.
  add.operator_plan->requirements.output_aliasing = mid::output_aliasing::MayAliasInputs{{0}};
  builder
      .append(low::testing::repeat_operation(0, 64, {carried}, {}, {elements}, {result},
                                             mid::MidRegion{.arguments = {argument, element},
                                                            .operations = {add},
                                                            .yields = {yielded},
                                                            .estimated_cycles = 0,
                                                            .peak_memory = {}}))
      .outputs({result});
  lower_and_count(state, builder.graph());
}
BENCHMARK(BM_LowerRepeat)->Unit(benchmark::kMillisecond);

// A chain of GEMMs over all tiles whose block-major weights split the inner dimension in 8 parts
// (so the interleaved fit test walks every shard of each result tile).
mid::MidGraph split_inner_gemm_chain(std::size_t layers) {
  low::testing::GraphBuilder graph;
  // The 512 weight rows split into 8 parts of 64, and 1472 / 8 = 184 is stored as the second
  // tiling field.
  const mid::Layout weights{
      mid::element_order::BlockMajor{mid::block_major_order::Matrix{64, 16}},
      mid::TensorTiling{
          kTiles, kTiles / 8, {mid::AxisTiling{mid::tensor_axis::FromEnd{2}, 8, 64, 64, mid::Padding::Reject, {}}}},
      mid::MemoryClass::Ipu21Standard};
  const mid::mid_operator::Gemm op{{false, false}, mid::precision::F16{}, mid::AccumulationPrecision::F32};
  mid::MidValueId activation = graph.input("input", activation_rows());
  for (std::size_t layer = 0; layer < layers; ++layer) {
    // Each layer adds its own parameter weight named w0, w1, ..., so split_inner_gemm_chain(4)
    // makes 5 inputs and 4 GEMMs.
    const mid::MidValueId weight = graph.input("w" + std::to_string(layer), f16({512, 512}, weights), true);
    // A 5888 x 512 activation times a 512 x 512 weight is again 5888 x 512, so every result keeps
    // the activation_rows layout and can feed the next layer.
    const mid::MidValueId result = graph.value(activation_rows());
    graph.append(graph.operator_operation(static_cast<std::uint32_t>(layer), op,
                                          mid::output_stationary_gemm_dispatch(op, 64), {activation, weight},
                                          {result}));
    activation = result;
  }
  graph.outputs({activation});
  return graph.graph();
}

// One GEMM whose inner dimension is split in 2 on a 2 x 4 x 184 grid, reduced into 736 result
// shards.
mid::MidGraph parallel_reduction_gemm() {
  constexpr std::uint16_t kInner = 2;
  constexpr std::uint16_t kColumns = 4;
  constexpr std::uint16_t kRows = 184;
  const mid::ElementOrder amp_left = mid::element_order::Amp{mid::AmpMatrixRole::Left};
  const auto tiling = [](std::uint16_t k, std::uint16_t partitions, std::uint32_t block, mid::Padding padding,
                         std::optional<std::uint16_t> stride = std::nullopt) {
    return mid::AxisTiling{mid::tensor_axis::FromEnd{k}, partitions, block, block, padding, stride};
  };
  // The left operand is 1 x 1472 x 512: its rows split into 184 parts of 8 and its inner axis into
  // 2 parts.
  const mid::Layout left{
      amp_left,
      mid::TensorTiling{
          kTiles, kColumns, {tiling(1, kInner, 64, mid::Padding::Zero), tiling(2, kRows, 1, mid::Padding::Reject)}},
      mid::MemoryClass::Ipu21Standard};
  // The right operand is 1 x 512 x 256 on 4 * 2 = 8 tiles: columns in 4 parts and the inner axis
  // in 2, both in 64-element grains.
  const mid::Layout right{
      mid::element_order::BlockMajor{mid::block_major_order::Matrix{64, 16}},
      mid::TensorTiling{kColumns * kInner,
                        1,
                        {tiling(1, kColumns, 64, mid::Padding::Zero, 1), tiling(2, kInner, 64, mid::Padding::Zero)}},
      mid::MemoryClass::Ipu21Interleaved};
  // 184 * 4 = 736 result cells of 8 rows by 64 columns; the order is then replaced with the left
  // operand's AMP order.
  mid::Layout result = mid::Layout::amp_output_grid(64, kRows * kColumns, kRows, kColumns, false);
  result.order = amp_left;
  low::testing::GraphBuilder graph;
  const mid::MidValueId a = graph.input("left", f16({1, kRows * 8u, 64u * kInner * 4}, left));
  const mid::MidValueId w = graph.input("right", f16({1, 64u * kInner * 4, 64u * kColumns}, right), true);
  const mid::MidValueId product = graph.value(f16({1, kRows * 8u, 64u * kColumns}, result));
  const mid::mid_operator::Gemm op{{false, false}, mid::precision::F16{}, mid::AccumulationPrecision::F32};
  mid::operator_dispatch::BlockedGemm dispatch = mid::output_stationary_gemm_dispatch(op, 64);
  // 184 rows * 4 columns * 2 inner parts = 1472, one GEMM piece per tile before the reduction.
  dispatch.distribution =
      mid::gemm_distribution::ParallelReduction{kRows, kColumns, kInner, 1, 1, mid::ReductionStaging::Complete};
  graph.append(graph.operator_operation(0, op, dispatch, {a, w}, {product}));
  graph.outputs({product});
  return graph.graph();
}

// lower_and_count keeps its program to itself, so one extra untimed lowering after the timed loop
// supplies the shard count.
void BM_LowerGemms(benchmark::State& state, const mid::MidGraph& graph) {
  lower_and_count(state, graph);
  mid::PipelineConfig config;
  config.tile_count = kTiles;
  // If this lowering fails, the counters lower_and_count may have written stay and `shards` is
  // simply left out.
  if (const auto program = low::lower_to_tiles(graph, config)) {
    state.counters["shards"] = static_cast<double>(program->shards.size());
  }
}
BENCHMARK_CAPTURE(BM_LowerGemms, split_inner_chain_4, split_inner_gemm_chain(4))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LowerGemms, parallel_reduction_2x4x184, parallel_reduction_gemm())->Unit(benchmark::kMillisecond);

}  // namespace
