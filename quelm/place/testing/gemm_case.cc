/*
 * Builds the GEMM test case: a graph whose output is the product of a left input and a parameter
 * right input, plus a standard check configuration in which both inputs are fixed explicitly to
 * F16 with their layouts.
 */
#include "quelm/place/testing/gemm_case.h"

#include <optional>

#include "quelm/mid/testing/candidate_test_support.h"
#include "quelm/mid/testing/check_support.h"
#include "quelm/testing/check.h"

namespace quelm::place::checks {

namespace {

// from_end picks the axis counting back from the last one. For left [rows, 64], 2 is the row axis
// and 1 is the 64-wide axis. block fills both block fields of the AxisTiling.
mid::AxisTiling tiling(std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block, mid::Padding padding,
                       std::optional<std::uint16_t> tile_stride = std::nullopt) {
  return mid::AxisTiling{mid::tensor_axis::FromEnd{from_end}, partitions, block, block, padding, tile_stride};
}

}  // namespace

GemmCase gemm_case(std::uint16_t tiles, std::uint32_t row_multiple, std::uint32_t columns) {
  using quelm::testing::require;
  GemmCase c{.graph = {}, .config = mid::candidate_testing::standard_check_config(tiles)};
  // The row count is row_multiple times tiles, so splitting rows over the tiles gives each tile
  // row_multiple rows. For example, tiles 4 and row_multiple 8 give a 32 x 64 left input with 8
  // rows per tile.
  const graph::ValueId left = require(c.graph.input("left", false, {row_multiple * tiles, 64}));
  const graph::ValueId right = require(c.graph.input("right", true, {64, columns}));
  const graph::ValueId product =
      require(c.graph.inferred_result(graph::operation_kind::Gemm{{false, false}}, {left, right}));
  require(c.graph.set_outputs({product}));
  const mid::Layout left_layout{
      mid::element_order::Amp{mid::AmpMatrixRole::Left},
      mid::TensorTiling{tiles, 1, {tiling(2, tiles, 1, mid::Padding::Reject), tiling(1, 1, 64, mid::Padding::Zero)}},
      mid::MemoryClass::Ipu21Standard};
  const mid::Layout right_layout{
      mid::element_order::BlockMajor{mid::block_major_order::Matrix{64, 16}},
      mid::TensorTiling{tiles, 1, {tiling(1, tiles, 64, mid::Padding::Zero, 1), tiling(2, 1, 64, mid::Padding::Zero)}},
      mid::MemoryClass::Ipu21Standard};
  // The format is entered only for the two inputs; the product's format is left to the
  // configuration.
  mid::checks::enter_explicit(c.config, left, {mid::precision::F16{}, left_layout});
  mid::checks::enter_explicit(c.config, right, {mid::precision::F16{}, right_layout});
  return c;
}

}  // namespace quelm::place::checks
