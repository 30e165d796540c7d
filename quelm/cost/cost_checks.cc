// Scenario checks of the device cost model on hand-built plans.
#include <cstdint>
#include <optional>
#include <vector>

#include "quelm/cost/ipu21_cost_model.h"
#include "quelm/mid/testing/builders.h"
#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/operator.h"
#include "quelm/testing/check.h"

namespace quelm::cost::tests {
namespace {

using namespace quelm::mid;
using builders::operand_requirement;
using quelm::testing::WyRand;
using tensor_axis::FromEnd;

}  // namespace

// Spreading a pointwise operator's rows over more tiles never makes it dearer than on one tile.
QUELM_CHECK(randomized_pointwise_costs_track_spatial_work_per_tile) {
  // Runs 32 randomized cases from one seeded generator; the case number is passed in so a failing
  // assertion names its case.
  quelm::testing::for_each_case(quelm::testing::seed_word("pointwis"), 32, [](WyRand& rng, std::uint64_t case_number) {
    const std::uint32_t s = rng.range(1, 6);
    // tiles is a power of two and, with s at least 1, at least 2, so the distributed and
    // single-tile layouts differ in every case.
    const auto tiles = static_cast<std::uint16_t>(1u << s);
    const std::uint32_t rows = rng.range(1, 8);
    const std::uint32_t columns = rng.range(1, 16);
    // The row count is a multiple of tiles, so under Padding::Reject each tile holds exactly rows
    // rows; s = 2, rows = 3, columns = 2 gives 4 tiles over a {12, 32} tensor, 3 rows per tile.
    const graph::TensorShape shape = {rows * tiles, 16 * columns};

    // Builds one F16 row-major type whose second-last axis is split into tile_count parts; shape,
    // precision and memory class are shared, so only the tiling differs between the two prices.
    auto row_split = [&](std::uint16_t tile_count) {
      const Layout layout{
          element_order::RowMajor{},
          TensorTiling{tile_count, 1, {AxisTiling{FromEnd{2}, tile_count, 1, 1, Padding::Reject, std::nullopt}}},
          MemoryClass::Ipu21Standard};
      return TensorType{shape, TensorFormat{precision::F16{}, layout}};
    };
    const TensorType distributed = row_split(tiles);
    const TensorType single = row_split(1);

    const Ipu21CostModel model;
    // One Gelu pointwise dispatch serves both operators below; the IPU21 model picks its Gelu and
    // Add formulas from the operator kind, which is what the loop varies.
    const OperatorDispatch dispatch =
        operator_dispatch::Pointwise{tile_kernel_spec::Gelu{}, PointwiseInputMapping::TileLocal};
    // Gelu is priced per element of the largest output shard and Add per 16 such elements, both
    // plus a fixed call overhead, so each must grow as the shard grows.
    for (const MidOperator& op : {MidOperator{mid_operator::Gelu{}},
                                  MidOperator{mid_operator::Add{graph::AddOptions{graph::AddBroadcasting::Numpy}}}}) {
      auto cycles = [&](const TensorType& type) {
        // The single input and the output both require the tensor's own format and the output is
        // fresh, so no conversion term enters the comparison.
        const OperatorRequirements requirements{
            {operand_requirement(type.format)}, operand_requirement(type.format), output_aliasing::Fresh{}, {}};
        const std::vector<TensorType> inputs = {type};
        return model.operator_cycles(op, dispatch, requirements, inputs, type);
      };
      const std::uint64_t distributed_cycles = cycles(distributed);
      const std::uint64_t single_cycles = cycles(single);
      // In the example above the largest shard holds 96 elements on 4 tiles against 384 on one
      // tile.
      QASSERT_MSG(single_cycles >= distributed_cycles, "case {}", case_number);
    }
  });
}

}  // namespace quelm::cost::tests

// A check of the plan search's cost model that lives with the cost model it prices.
namespace quelm::mid::tests {
namespace {

using builders::operand_requirement;
using cost::Ipu21CostModel;
using quelm::testing::WyRand;
using tensor_axis::FromEnd;

}  // namespace

// A GEMM whose block-major weights sit in interleaved memory loads them directly, without the
// panel copy that standard weights need, and must cost strictly less.
QUELM_CHECK(randomized_cycle_model_rewards_direct_interleaved_weight_loads) {
  // 128 cases; the case number goes unused because the assertion carries no message.
  quelm::testing::for_each_case(quelm::testing::seed_word("cycl"), 128, [](WyRand& rng, std::uint64_t) {
    // a splits the output rows and b its columns over a * b tiles, each factor a power of two.
    const auto a = static_cast<std::uint16_t>(1u << rng.range(0, 2));
    const auto b = static_cast<std::uint16_t>(1u << rng.range(0, 2));
    const std::uint32_t m = rng.range(1, 4);
    const std::uint32_t k = rng.range(2, 4);
    // Each extent is a multiple of its split: m rows per row part, K in k blocks of 64, and 64
    // columns per column part, so no part is ragged.
    const std::uint32_t rows = m * a;
    const std::uint32_t inner = 64 * k;
    const std::uint32_t columns = 64u * b;
    const auto tiles = static_cast<std::uint16_t>(a * b);

    // AMP left order with rows split into a parts and K cut into zero-padded 64-wide blocks; the
    // optional field is set to b only when b exceeds 1.
    const Layout left_layout{element_order::Amp{AmpMatrixRole::Left},
                             TensorTiling{tiles,
                                          b,
                                          {AxisTiling{FromEnd{2}, a, 1, 1, Padding::Reject,
                                                      b == 1 ? std::nullopt : std::optional<std::uint16_t>(b)},
                                           AxisTiling{FromEnd{1}, 1, 64, 64, Padding::Zero, std::nullopt}}},
                             MemoryClass::Ipu21Standard};
    const TensorType left{{rows, inner}, TensorFormat{precision::F16{}, left_layout}};
    // Only the memory class varies between the two weight types, so any cost gap comes from where
    // the block-major 64 by 16 weights live.
    auto right = [&](MemoryClass memory_class) {
      const Layout layout{element_order::BlockMajor{block_major_order::Matrix{64, 16}},
                          TensorTiling{tiles,
                                       a,
                                       {AxisTiling{FromEnd{2}, 1, 64, 64, Padding::Zero, std::nullopt},
                                        AxisTiling{FromEnd{1}, b, 64, 64, Padding::Zero, 1}}},
                          memory_class};
      return TensorType{{inner, columns}, TensorFormat{precision::F16{}, layout}};
    };
    const TensorType output{{rows, columns},
                            TensorFormat{precision::F16{}, Layout::amp_output_grid(64, tiles, a, b, false)}};

    const MidOperator op =
        mid_operator::Gemm{graph::GemmOptions{false, false}, precision::F16{}, AccumulationPrecision::F32};
    // Both kernel specs keep GemmWeightLoad::Standard, so the two priced plans differ only in the
    // weights' memory class.
    auto kernel = [](GemmKernelMode mode) {
      return tile_kernel_spec::Gemm{
          precision::F16{}, AccumulationPrecision::F32, mode, GemmWeightLoad::Standard, 64, 64};
    };
    const OperatorDispatch dispatch = operator_dispatch::BlockedGemm{
        kernel(GemmKernelMode::Initialize),   kernel(GemmKernelMode::Accumulate), 64, 64, GemmOrientation::Normal,
        gemm_distribution::OutputStationary{}};
    // Only the output carries a requirement; the inputs have none.
    const OperatorRequirements requirements{{}, operand_requirement(output.format), output_aliasing::Fresh{}, {}};

    const Ipu21CostModel model;
    const std::vector<TensorType> standard_inputs = {left, right(MemoryClass::Ipu21Standard)};
    const std::vector<TensorType> direct_inputs = {left, right(MemoryClass::Ipu21Interleaved)};
    const std::uint64_t standard_cost = model.operator_cycles(op, dispatch, requirements, standard_inputs, output);
    const std::uint64_t direct_cost = model.operator_cycles(op, dispatch, requirements, direct_inputs, output);
    // Strictly less: equal costs would mean interleaved weights gain nothing.
    QASSERT(direct_cost < standard_cost);
  });
}

}  // namespace quelm::mid::tests
