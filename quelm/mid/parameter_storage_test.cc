/*
 * Checks which grid independent_parameter_storage picks for a GEMM's weight operand across tile
 * counts and shapes, and that it returns nothing whenever the operand, dispatch, shape, block or
 * tile count falls outside what it accepts.
 */
#include "quelm/mid/parameter_storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quelm/mid_types/amp_grid.h"

namespace quelm::mid {
namespace {

PipelineConfig config_with_tiles(std::uint16_t tiles) {
  PipelineConfig config;
  config.tile_count = tiles;
  return config;
}

// An AMP-grid GEMM on 8 tiles whose weights (input 1) are block-major in 64-row blocks.
OperatorCandidate grid_gemm() {
  return amp_grid_gemm_operator_candidate(precision::F16{}, 64, 16, 64, AmpTileGrid{8, 4, 2, false}, 1, false);
}

// Input 0 has 64 rows and as many columns as the weights have rows. Both operands keep the
// candidate's own formats, so only the weight shape varies between cases.
std::vector<TensorType> gemm_inputs(const OperatorCandidate& candidate, graph::TensorShape weights) {
  return {TensorType{{64, weights.front()}, candidate.inputs[0].format},
          TensorType{std::move(weights), candidate.inputs[1].format}};
}

TEST(ParameterStorageTest, StoresTheOperandOnceOnTheMostEvenGrid) {
  const OperatorCandidate base = grid_gemm();
  const struct {
    std::uint16_t tiles;
    graph::TensorShape weights;
    std::uint16_t rows, columns;
  } cases[] = {
      // (4, 1) and (2, 2) both put 4 blocks on 4 tiles; fewer column parts win.
      {4, {512, 128}, 4, 1},
      // One block on each of 6 tiles beats every grid with 2 blocks per tile.
      {6, {192, 128}, 3, 2},
      // 2 x 2 blocks on 3 tiles: 2 blocks per tile needs 2 tiles as (2, 1) or (1, 2); more tiles
      // do not help, fewer column parts decide.
      {3, {128, 128}, 2, 1},
      // 64 x 32 blocks need 2 per tile; 64 x 23 and 46 x 32 both reach all 1472 tiles.
      {1472, {4096, 2048}, 64, 23},
  };
  // Each case must give exactly one variant, equal to the base except for input 1's tiling. That
  // tiling has rows * columns tiles, columns split along the last axis and rows along the axis
  // before it, both in 64-element blocks.
  for (const auto& c : cases) {
    const std::vector<OperatorCandidate> variants =
        independent_parameter_storage(base, gemm_inputs(base, c.weights), 1, config_with_tiles(c.tiles));
    ASSERT_EQ(variants.size(), 1u) << c.tiles;
    OperatorCandidate expected = base;
    expected.inputs[1].format.layout.tiling =
        TensorTiling{static_cast<std::uint16_t>(c.rows * c.columns),
                     1,
                     {AxisTiling{tensor_axis::FromEnd{1}, c.columns, 64, 64, Padding::Zero, std::uint16_t{1}},
                      AxisTiling{tensor_axis::FromEnd{2}, c.rows, 64, 64, Padding::Zero, std::nullopt}}};
    EXPECT_EQ(variants.front(), expected) << c.tiles;
  }
}

// Each case changes one thing from an input that does get a variant (512 x 128 weights at index 1
// on 8 tiles), so the empty result comes from that change alone.
TEST(ParameterStorageTest, OnlyBlockMajorMatrixOperandsOfWideBlockedGemms) {
  const OperatorCandidate base = grid_gemm();
  const std::vector<TensorType> inputs = gemm_inputs(base, {512, 128});
  const struct {
    std::string name;
    std::function<void(OperatorCandidate&, std::vector<TensorType>&, std::size_t&)> change;
  } cases[] = {
      {"AMP operand", [](OperatorCandidate&, std::vector<TensorType>&, std::size_t& index) { index = 0; }},
      {"index past the inputs", [](OperatorCandidate&, std::vector<TensorType>&, std::size_t& index) { index = 2; }},
      {"transposed block-major",
       [](OperatorCandidate& c, std::vector<TensorType>&, std::size_t&) {
         // A transposed block-major order is not the Matrix order the function accepts.
         c.inputs[1].format.layout.order = element_order::BlockMajor{block_major_order::TransposedMatrix{64, 16}};
       }},
      {"32-column blocks",
       [](OperatorCandidate& c, std::vector<TensorType>&, std::size_t&) {
         // 32 is below the minimum output column block of 64.
         std::get<operator_dispatch::BlockedGemm>(c.dispatch).output_column_block = 32;
       }},
      {"pointwise dispatch",
       [](OperatorCandidate& c, std::vector<TensorType>&, std::size_t&) {
         // Any dispatch other than BlockedGemm is refused before the operand is examined.
         c.dispatch = operator_dispatch::Pointwise{tile_kernel_spec::Add{}, PointwiseInputMapping::TileLocal};
       }},
      {"rank 1", [](OperatorCandidate&, std::vector<TensorType>& in, std::size_t&) { in[1].shape = {512}; }},
      {"no rows",
       [](OperatorCandidate&, std::vector<TensorType>& in, std::size_t&) {
         // Zero rows give zero row blocks, so the grid search has no row count to try.
         in[1].shape = {0, 128};
       }},
      {"zero row block",
       [](OperatorCandidate& c, std::vector<TensorType>&, std::size_t&) {
         // A zero row block is refused before row blocks are counted with it.
         c.inputs[1].format.layout.order = element_order::BlockMajor{block_major_order::Matrix{0, 16}};
       }},
  };
  for (const auto& c : cases) {
    OperatorCandidate candidate = base;
    std::vector<TensorType> types = inputs;
    std::size_t index = 1;
    c.change(candidate, types, index);
    EXPECT_TRUE(independent_parameter_storage(candidate, types, index, config_with_tiles(8)).empty()) << c.name;
  }
  // With zero tiles the outer bound min(0, 8) is zero, so no grid exists.
  EXPECT_TRUE(independent_parameter_storage(base, inputs, 1, config_with_tiles(0)).empty());
}

}  // namespace
}  // namespace quelm::mid
