/*
 * Checks the operator catalogue that operator_candidates_for_tile_count builds for a tile count:
 * its size, the nine fixed candidates that end it, and the AMP-grid GEMM candidates that come
 * before them. The grid tests group consecutive candidates by the (row parts, column parts) read
 * from each left operand. They check the order of the grids, the number of variants per grid, the
 * pairing of Direct and MatchRemote weight staging, and the operand layouts of single candidates
 * built directly. A zero weight inner-partition count must abort.
 */
#include "quelm/mid_types/catalogue.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

#include "quelm/mid_types/amp_grid.h"

namespace quelm::mid {
namespace {

// Builds the tiling of the axis `from_end` places from the end, split into `partitions` parts,
// with the same `block` in both block fields and an optional tile stride, so expected tilings stay
// short.
AxisTiling tiling(std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block, Padding padding,
                  std::optional<std::uint16_t> stride = {}) {
  return AxisTiling{tensor_axis::FromEnd{from_end}, partitions, block, block, padding, stride};
}

// Returns pointers into `candidate`, inputs in order and then the output; they stay valid only
// while the candidate lives unchanged.
std::vector<const Layout*> layouts_of(const OperatorCandidate& candidate) {
  std::vector<const Layout*> layouts;
  for (const auto& input : candidate.inputs) layouts.push_back(&input.format.layout);
  layouts.push_back(&candidate.output.format.layout);
  return layouts;
}

// The catalogue is the AMP-grid GEMM candidates plus 9 fixed ones, so 0 tiles, which has no grids,
// gives 9. For 4 tiles the grids 1x4, 2x2 and 4x1 give 8 + 15 + 17 = 40, and adding 9 makes 49.
// Every operand layout carries the requested tile count, even 0.
TEST(CatalogueTest, SizesAndTileCounts) {
  const struct {
    std::uint16_t tiles;
    std::size_t size;
  } cases[] = {{0, 9}, {1, 17}, {4, 49}, {7, 32}, {12, 98}, {1472, 234}};
  for (const auto& c : cases) {
    const std::vector<OperatorCandidate> catalogue = operator_candidates_for_tile_count(c.tiles);
    EXPECT_EQ(catalogue.size(), c.size) << c.tiles;
    EXPECT_EQ(amp_grid_gemm_operator_candidates(c.tiles).size() + 9, c.size) << c.tiles;
    for (const OperatorCandidate& candidate : catalogue) {
      for (const Layout* layout : layouts_of(candidate)) EXPECT_EQ(layout->tiling.tile_count, c.tiles);
    }
  }
}

TEST(CatalogueTest, FixedCandidatesCloseEveryCatalogue) {
  for (std::uint16_t tiles : std::array<std::uint16_t, 3>{0, 1, 6}) {
    const std::vector<OperatorCandidate> catalogue = operator_candidates_for_tile_count(tiles);
    // Guards the slice below, since end() - 9 must not pass begin().
    ASSERT_GE(catalogue.size(), 9u);
    const std::vector<OperatorCandidate> fixed(catalogue.end() - 9, catalogue.end());
    std::vector<std::size_t> operators;
    // Collects the index() of each operator variant: three of variant 0, three of variant 1, two
    // of variant 2, then one of variant 4.
    for (const auto& candidate : fixed) operators.push_back(candidate.operator_.index());
    EXPECT_EQ(operators, (std::vector<std::size_t>{0, 0, 0, 1, 1, 1, 2, 2, 4}));

    // Row-panel GEMMs: F16 with 64 and 128 columns, then F32; results interleaved, apart from input 0.
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& gemm = std::get<operator_dispatch::BlockedGemm>(fixed[i].dispatch);
      EXPECT_EQ(gemm.output_column_block, (std::array<std::uint32_t, 3>{64, 128, 64}[i]));
      EXPECT_EQ(fixed[i].output.format.layout.memory_class, MemoryClass::Ipu21Interleaved);
      EXPECT_EQ(fixed[i].output.format.layout.order,
                ElementOrder(element_order::Amp{i < 2 ? AmpMatrixRole::Left : AmpMatrixRole::Output}));
      // Records that the output and input 0 hold distinct elements.
      EXPECT_EQ(fixed[i].memory_relations, (std::vector<MemoryRelation>{memory_relation::DistinctElements{
                                               {memory_endpoint::Output{}, memory_endpoint::Input{0}}}}));
    }
    // The first GEMM's weights split the last axis over all tiles (block 64, tile stride 1) and
    // keep the second-to-last axis whole (block 64), both zero-padded.
    EXPECT_EQ(fixed[0].inputs[1].format.layout.tiling,
              (TensorTiling{tiles, 1, {tiling(1, tiles, 64, Padding::Zero, 1), tiling(2, 1, 64, Padding::Zero)}}));
    // GELU keeps its input's layout and may overwrite it; addition may overwrite either input.
    for (std::size_t i = 3; i < 6; ++i) {
      EXPECT_EQ(fixed[i].format_policy, OperatorFormatPolicy(operator_format_policy::PreserveInputLayout{0}));
      EXPECT_EQ(fixed[i].output_aliasing, OutputAliasing(output_aliasing::MayAliasInputs{{0}}));
    }
    EXPECT_EQ(fixed[6].output_aliasing, OutputAliasing(output_aliasing::MayAliasInputs{{0, 1}}));
    // The last fixed candidate takes three inputs, reads F16 and writes F32. Its output is split
    // over all tiles along the third axis from the end, with block 1 and padding Reject.
    EXPECT_EQ(fixed[8].inputs.size(), 3u);
    EXPECT_EQ(fixed[8].inputs[0].format.precision, Precision(precision::F16{}));
    EXPECT_EQ(fixed[8].output.format.precision, Precision(precision::F32{}));
    EXPECT_EQ(fixed[8].output.format.layout.tiling, (TensorTiling{tiles, 1, {tiling(3, tiles, 1, Padding::Reject)}}));
  }
}

// (row parts, column parts) of an AMP-grid candidate, read from its left operand.
std::pair<std::uint16_t, std::uint16_t> grid_of(const OperatorCandidate& candidate) {
  const TensorTiling& left = candidate.inputs[0].format.layout.tiling;
  return {left.axes[0].partitions, left.replicas};
}

// The loop counts runs of equal grids, so a grid whose candidates were not adjacent would appear
// twice. Grids go from one row part up to `tiles`, over factor pairs only: 7 gives just 1x7 and
// 7x1, and 0 gives none. For 12 the six grids hold 8 + 15 + 15 + 17 + 17 + 17 = 89 candidates.
TEST(AmpGridTest, GridsRunFromFewRowsToManyWithTheirVariantCounts) {
  const struct {
    std::uint16_t tiles;
    std::vector<std::pair<std::pair<std::uint16_t, std::uint16_t>, std::size_t>> grids;
  } cases[] = {
      {4, {{{1, 4}, 8}, {{2, 2}, 15}, {{4, 1}, 17}}},
      {7, {{{1, 7}, 8}, {{7, 1}, 15}}},
      {12, {{{1, 12}, 8}, {{2, 6}, 15}, {{3, 4}, 15}, {{4, 3}, 17}, {{6, 2}, 17}, {{12, 1}, 17}}},
      {1, {{{1, 1}, 8}}},
      {0, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::pair<std::uint16_t, std::uint16_t>, std::size_t>> grids;
    for (const OperatorCandidate& candidate : amp_grid_gemm_operator_candidates(c.tiles)) {
      if (grids.empty() || grids.back().first != grid_of(candidate)) grids.push_back({grid_of(candidate), 0});
      ++grids.back().second;
    }
    EXPECT_EQ(grids, c.grids) << c.tiles;
  }
}

// Each MatchRemote candidate must directly follow a copy of itself with Direct weight staging.
// Each other F16 candidate whose weights are in the standard class must be followed by such a
// copy.
TEST(AmpGridTest, StagingCopyFollowsEveryStandardHalfPrecisionCandidate) {
  const std::vector<OperatorCandidate> candidates = amp_grid_gemm_operator_candidates(12);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const OperandRequirement& weights = candidates[i].inputs[1];
    const bool f16 = std::holds_alternative<precision::F16>(weights.format.precision);
    // The ASSERTs stop before indexing past either end of the list.
    if (weights.local_staging == LocalOperandStaging::MatchRemote) {
      ASSERT_GT(i, 0u);
      OperatorCandidate direct = candidates[i];
      direct.inputs[1].local_staging = LocalOperandStaging::Direct;
      EXPECT_EQ(candidates[i - 1], direct);
    } else if (f16 && weights.format.layout.memory_class == MemoryClass::Ipu21Standard) {
      ASSERT_LT(i + 1, candidates.size());
      EXPECT_EQ(candidates[i + 1].inputs[1].local_staging, LocalOperandStaging::MatchRemote);
    }
    const auto block = std::get<operator_dispatch::BlockedGemm>(candidates[i].dispatch).output_column_block;
    // 32-column blocks only with whole-K interleaved weights.
    if (block == 32) {
      EXPECT_EQ(weights.format.layout.memory_class, MemoryClass::Ipu21Interleaved);
      EXPECT_EQ(weights.format.layout.tiling.replicas, grid_of(candidates[i]).first);
    }
  }
}

TEST(AmpGridTest, OneCandidateLaysOutOperandsOnTheGrid) {
  // A column of 8 row parts with K whole: no strides, the weights replicated on every tile.
  const OperatorCandidate column =
      amp_grid_gemm_operator_candidate(precision::F16{}, 64, 16, 64, AmpTileGrid{8, 8, 1, false}, 1, false);
  EXPECT_EQ(
      column.inputs[0],
      (OperandRequirement{
          TensorFormat{precision::F16{},
                       Layout{element_order::Amp{AmpMatrixRole::Left},
                              TensorTiling{8, 1, {tiling(2, 8, 1, Padding::Reject), tiling(1, 1, 64, Padding::Zero)}},
                              MemoryClass::Ipu21Standard}},
          32, 16, LocalOperandStaging::Direct, OperandMaterialization::DispatchSlices}));
  EXPECT_EQ(column.inputs[1].format.layout,
            (Layout{element_order::BlockMajor{block_major_order::Matrix{64, 16}},
                    TensorTiling{8, 8, {tiling(2, 1, 64, Padding::Zero), tiling(1, 1, 64, Padding::Zero, 1)}},
                    MemoryClass::Ipu21Standard}));
  // The expected output is the grid's output layout with its order set to the Left role, as for
  // the fixed F16 GEMMs; the F32 candidate below keeps the Output role.
  Layout output = Layout::amp_output_grid(64, 8, 8, 1, false);
  output.order = element_order::Amp{AmpMatrixRole::Left};
  EXPECT_EQ(column.output.format.layout, output);
  const auto& dispatch = std::get<operator_dispatch::BlockedGemm>(column.dispatch);
  EXPECT_EQ(dispatch.inner_block, 64u);
  // The initializing kernel of this F16 candidate accumulates in F16.
  EXPECT_EQ(std::get<tile_kernel_spec::Gemm>(dispatch.initialize).accumulate, AccumulationPrecision::F16);

  // A 4 x 2 grid, K cut over all 4 grid rows: one weight replica, rows at stride 2.
  const OperatorCandidate split =
      amp_grid_gemm_operator_candidate(precision::F16{}, 64, 16, 128, AmpTileGrid{8, 4, 2, false}, 4, false);
  // On the same 4 x 2 grid, the row stride is 2 with the last flags false and K cut 4 ways, and 1
  // with them true and K cut 2 ways.
  EXPECT_EQ(split.inputs[0].format.layout.tiling.axes[0].tile_stride, std::optional<std::uint16_t>(2));
  EXPECT_EQ(split.inputs[1].format.layout,
            Layout::block_major_matrix_storage(64, 128, 2, 4, 1, MemoryClass::Ipu21Standard));
  // K halves held by two grid rows each, interleaved, rows fastest.
  const OperatorCandidate halves =
      amp_grid_gemm_operator_candidate(precision::F16{}, 64, 16, 64, AmpTileGrid{8, 4, 2, true}, 2, true);
  EXPECT_EQ(halves.inputs[0].format.layout.tiling.axes[0].tile_stride, std::optional<std::uint16_t>(1));
  EXPECT_EQ(halves.inputs[1].format.layout,
            Layout::block_major_matrix_storage(64, 64, 2, 2, 2, MemoryClass::Ipu21Interleaved));
  EXPECT_EQ(halves.output.format.layout.tiling, Layout::amp_output_grid(64, 8, 4, 2, true).tiling);

  // Whole-K interleaved weights list the column tiling first, so they differ from the standard
  // ones beyond the memory class.
  const OperatorCandidate interleaved =
      amp_grid_gemm_operator_candidate(precision::F16{}, 64, 16, 64, AmpTileGrid{8, 8, 1, false}, 1, true);
  Layout as_standard = interleaved.inputs[1].format.layout;
  as_standard.memory_class = MemoryClass::Ipu21Standard;
  EXPECT_EQ(as_standard.tiling.axes.front().axis, TensorAxis(tensor_axis::FromEnd{1}));
  EXPECT_NE(as_standard, column.inputs[1].format.layout);

  const OperatorCandidate f32 =
      amp_grid_gemm_operator_candidate(precision::F32{}, 64, 32, 64, AmpTileGrid{4, 2, 2, false}, 1, false);
  EXPECT_EQ(f32.output.format.layout.order, ElementOrder(element_order::Amp{AmpMatrixRole::Output}));
  // The accumulating kernel of the F32 candidate reads F32, accumulates in F32 in Accumulate mode
  // and loads weights the standard way; the trailing 64, 64 are checked as built.
  EXPECT_EQ(std::get<tile_kernel_spec::Gemm>(std::get<operator_dispatch::BlockedGemm>(f32.dispatch).accumulate),
            (tile_kernel_spec::Gemm{precision::F32{}, AccumulationPrecision::F32, GemmKernelMode::Accumulate,
                                    GemmWeightLoad::Standard, 64, 64}));
}

TEST(AmpGridDeathTest, ZeroWeightInnerPartitionsStop) {
  // A weight inner-partition count of 0 aborts with a message naming it instead of building a
  // candidate.
  EXPECT_DEATH(amp_grid_gemm_operator_candidate(precision::F16{}, 64, 16, 64, AmpTileGrid{4, 4, 1, false}, 0, false),
               "0 weight inner partitions");
}

}  // namespace
}  // namespace quelm::mid
