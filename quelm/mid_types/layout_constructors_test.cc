/*
 * Checks the named Layout constructors against hand-built layouts and against padded_shape. The
 * first test compares each constructed Layout with a literal whose parts are element order, a
 * TensorTiling of tile count, replicas and AxisTiling rows (axis, partitions, block size, padding
 * multiple, padding, tile stride), and memory class. The second probes tile counts whose products
 * leave 16 bits. The third shows how each constructor's tiling pads sample shapes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quelm/mid_types/layout.h"

namespace quelm::mid {
namespace {

using element_order::Amp;
using element_order::BlockMajor;
using element_order::RowMajor;
using tensor_axis::FromEnd;
// none leaves an AxisTiling's tile stride unset; the other aliases keep each expected row on one
// line.
constexpr auto none = std::nullopt;
constexpr Padding Reject = Padding::Reject;
constexpr Padding Zero = Padding::Zero;
constexpr MemoryClass Standard = MemoryClass::Ipu21Standard;
constexpr MemoryClass Interleaved = MemoryClass::Ipu21Interleaved;

TEST(LayoutConstructorsTest, BuildTheirLayouts) {
  struct Case {
    const char* name;
    Layout actual;
    Layout expected;
  };
  // Tiling expected from attention_query(2, 3). Its 6 tiles take the third-last axis in 2 parts at
  // stride 1 and the second-last in 3 parts at stride 2, so tile 5 holds parts 5 % 2 = 1 and (5 /
  // 2) % 3 = 2. The last axis stays whole, zero-padded to 16.
  const std::vector<AxisTiling> query_rows = {
      {FromEnd{2}, 3, 1, 1, Reject, 2}, {FromEnd{3}, 2, 1, 1, Reject, 1}, {FromEnd{1}, 1, 16, 16, Zero, none}};
  // The key tiling gives the second-last axis blocks of 64, zero-padded, so 100 key rows pad to
  // 128 in the last test: each axis rounds up to its padding multiple alone, not to partitions
  // times block.
  const std::vector<AxisTiling> key_rows = {
      {FromEnd{3}, 2, 1, 1, Reject, 1}, {FromEnd{2}, 3, 64, 64, Zero, 2}, {FromEnd{1}, 1, 16, 16, Zero, none}};
  // In the amp_output_grid cases the boolean picks which axis takes stride 1 when both are split.
  // With 4 row and 2 column parts, true puts rows at stride 1 and columns at stride 4, while false
  // puts columns at 1 and rows at 2. The transposed variants move the block and the split between
  // the last two axes.
  const Case cases[] = {
      {"attention_query", Layout::attention_query(2, 3), {Amp{AmpMatrixRole::Left}, {6, 1, query_rows}, Standard}},
      {"attention_output", Layout::attention_output(2, 3), {RowMajor{}, {6, 1, query_rows}, Standard}},
      {"attention_key", Layout::attention_key(2, 3), {Amp{AmpMatrixRole::TransposedRight}, {6, 1, key_rows}, Standard}},
      {"attention_block_major_key_value",
       Layout::attention_block_major_key_value(2, 3),
       {BlockMajor{block_major_order::Matrix{64, 16}}, {6, 1, key_rows}, Standard}},
      {"amp_output_grid rows over all tiles",
       Layout::amp_output_grid(64, 8, 8, 1, true),
       {Amp{AmpMatrixRole::Output},
        {8, 1, {{FromEnd{2}, 8, 1, 1, Reject, none}, {FromEnd{1}, 1, 64, 64, Zero, none}}},
        Interleaved}},
      {"amp_output_grid rows fastest",
       Layout::amp_output_grid(64, 8, 4, 2, true),
       {Amp{AmpMatrixRole::Output},
        {8, 1, {{FromEnd{1}, 2, 64, 64, Zero, 4}, {FromEnd{2}, 4, 1, 1, Reject, 1}}},
        Interleaved}},
      {"amp_output_grid columns fastest",
       Layout::amp_output_grid(32, 8, 4, 2, false),
       {Amp{AmpMatrixRole::Output},
        {8, 1, {{FromEnd{1}, 2, 32, 32, Zero, 1}, {FromEnd{2}, 4, 1, 1, Reject, 2}}},
        Interleaved}},
      {"amp_output_grid block 128 is not the row split",
       Layout::amp_output_grid(128, 8, 8, 1, false),
       {Amp{AmpMatrixRole::Output},
        {8, 1, {{FromEnd{1}, 1, 128, 128, Zero, 1}, {FromEnd{2}, 8, 1, 1, Reject, 1}}},
        Interleaved}},
      {"amp_transposed_output_grid has no row split",
       Layout::amp_transposed_output_grid(64, 8, 8, 1, true),
       {Amp{AmpMatrixRole::TransposedOutput},
        {8, 1, {{FromEnd{2}, 1, 64, 64, Zero, 8}, {FromEnd{1}, 8, 1, 1, Reject, 1}}},
        Interleaved}},
      {"amp_transposed_left_result_grid",
       Layout::amp_transposed_left_result_grid(32, 8, 4, 2, false),
       {Amp{AmpMatrixRole::TransposedLeft},
        {8, 1, {{FromEnd{2}, 2, 32, 32, Zero, 1}, {FromEnd{1}, 4, 1, 1, Reject, 2}}},
        Interleaved}},
      {"amp_left_parallel_grid",
       Layout::amp_left_parallel_grid(64, 16, 2, 2, 4),
       {Amp{AmpMatrixRole::Left},
        {16, 2, {{FromEnd{1}, 4, 64, 64, Zero, none}, {FromEnd{2}, 2, 1, 1, Reject, none}}},
        Standard}},
      {"amp_transposed_left_parallel_grid",
       Layout::amp_transposed_left_parallel_grid(64, 16, 2, 2, 4),
       {Amp{AmpMatrixRole::TransposedLeft},
        {16, 2, {{FromEnd{2}, 4, 64, 64, Zero, none}, {FromEnd{1}, 2, 1, 1, Reject, none}}},
        Standard}},
      {"block_major_matrix_storage",
       Layout::block_major_matrix_storage(32, 128, 2, 3, 2, Interleaved),
       {BlockMajor{block_major_order::Matrix{32, 16}},
        {12, 2, {{FromEnd{1}, 2, 128, 128, Zero, 1}, {FromEnd{2}, 3, 32, 32, Zero, none}}},
        Interleaved}},
      {"transposed_block_major_matrix_storage",
       Layout::transposed_block_major_matrix_storage(32, 128, 2, 3, 2, Standard),
       {BlockMajor{block_major_order::TransposedMatrix{32, 16}},
        {12, 2, {{FromEnd{2}, 2, 128, 128, Zero, 1}, {FromEnd{1}, 3, 32, 32, Zero, none}}},
        Standard}},
  };
  // Whole layouts are compared by equality; the case name is streamed so a failure names its row.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Tile counts past 65535 differ by constructor. The attention ones give 65535, both for 300 x 300
// = 90000 and for 65535 x 2. The block-major storages, whose count here is the product of their
// third, fourth and fifth arguments, give 0 at 256 x 256 x 1 = 65536.
TEST(LayoutConstructorsTest, TileCountsThatPass16Bits) {
  EXPECT_EQ(Layout::attention_query(300, 300).tiling.tile_count, 65535);
  EXPECT_EQ(Layout::attention_block_major_key_value(65535, 2).tiling.tile_count, 65535);
  // The block-major storages give 0 tiles, which padded_shape refuses.
  const Layout grid_overflow = Layout::block_major_matrix_storage(64, 64, 256, 256, 1, Standard);
  EXPECT_EQ(grid_overflow.tiling.tile_count, 0);
  EXPECT_EQ(grid_overflow.padded_shape({64, 64}), std::unexpected(LayoutError(layout_error::EmptyTileGroup{})));
  EXPECT_EQ(Layout::transposed_block_major_matrix_storage(64, 64, 256, 128, 2, Standard).tiling.tile_count, 0);
  // 256 x 128 x 1 = 32768 still fits, so the count is kept.
  EXPECT_EQ(Layout::block_major_matrix_storage(64, 64, 256, 128, 1, Standard).tiling.tile_count, 32768);
}

// The strides the constructors set up map every part to its tiles exactly once.
TEST(LayoutConstructorsTest, LayoutsHoldFittingShapes) {
  struct Case {
    const char* name;
    Layout layout;
    graph::TensorShape shape;
    graph::TensorShape padded;
  };
  // Each axis pads to its own padding multiple. 40 columns round to 48 for multiples of 16, and 90
  // x 250 becomes 96 x 256 for multiples of 32 and 128; in the transposed storage the multiples
  // swap axes.
  const Case cases[] = {
      {"attention_query", Layout::attention_query(2, 3), {2, 6, 40}, {2, 6, 48}},
      {"attention_key", Layout::attention_key(2, 3), {2, 100, 40}, {2, 128, 48}},
      {"amp_output_grid rows over all tiles", Layout::amp_output_grid(64, 8, 8, 1, true), {8, 10}, {8, 64}},
      {"amp_output_grid rows fastest", Layout::amp_output_grid(64, 8, 4, 2, true), {8, 100}, {8, 128}},
      {"amp_output_grid columns fastest", Layout::amp_output_grid(64, 8, 4, 2, false), {8, 100}, {8, 128}},
      {"amp_transposed_output_grid", Layout::amp_transposed_output_grid(32, 8, 4, 2, true), {40, 4}, {64, 4}},
      {"amp_left_parallel_grid", Layout::amp_left_parallel_grid(64, 16, 2, 2, 4), {2, 200}, {2, 256}},
      {"block_major_matrix_storage",
       Layout::block_major_matrix_storage(32, 128, 2, 3, 2, Standard),
       {90, 250},
       {96, 256}},
      {"transposed_block_major_matrix_storage",
       Layout::transposed_block_major_matrix_storage(32, 128, 2, 3, 2, Standard),
       {250, 90},
       {256, 96}},
  };
  // The expected value is a shape, so any error from padded_shape fails the row.
  for (const auto& c : cases) EXPECT_EQ(c.layout.padded_shape(c.shape), c.padded) << c.name;
}

}  // namespace
}  // namespace quelm::mid
