/*
 * Builds the GEMM scenario of the later-stage checks: two explicit input formats, F16 AMP-left
 * rows and F16 64 x 16 weight blocks, and a function that assembles a one-GEMM graph and enters
 * both operands explicitly into the standard check configuration for the given tile count.
 */
#include "quelm/mid/testing/gemm_case.h"

#include "quelm/mid/testing/builders.h"
#include "quelm/mid/testing/candidate_test_support.h"
#include "quelm/mid/testing/check_support.h"
#include "quelm/testing/check.h"

namespace quelm::mid::checks {

TensorFormat amp_left_rows(std::uint16_t tiles) {
  using builders::from_end;
  return TensorFormat{
      precision::F16{},
      Layout{element_order::Amp{AmpMatrixRole::Left},
             TensorTiling{tiles, 1, {from_end(2, tiles, 1, Padding::Reject), from_end(1, 1, 64, Padding::Zero)}},
             MemoryClass::Ipu21Standard}};
}

TensorFormat block_major_columns(std::uint16_t tiles) {
  using builders::from_end;
  return TensorFormat{
      precision::F16{},
      Layout{element_order::BlockMajor{block_major_order::Matrix{64, 16}},
             TensorTiling{tiles, 1, {from_end(1, tiles, 64, Padding::Zero, 1), from_end(2, 1, 64, Padding::Zero)}},
             MemoryClass::Ipu21Standard}};
}

GemmCase gemm_case(std::uint16_t tiles, std::uint32_t row_multiple, std::uint32_t columns,
                   std::optional<std::uint32_t> batch) {
  using quelm::testing::require;
  GemmCase c{.graph = {}, .config = candidate_testing::standard_check_config(tiles), .left = {}, .right = {}};
  // The row count is a multiple of the tile count, so the single-row parts of amp_left_rows give
  // every tile the same number of rows: with 4 tiles and a row_multiple of 3 there are 12 rows, 3
  // per tile.
  graph::TensorShape left_shape{row_multiple * tiles, 64};
  // The batch axis goes in front so that rows and the 64-wide inner axis stay second-from-end and
  // last, the axes the formats' from_end tilings name.
  if (batch) left_shape.insert(left_shape.begin(), *batch);
  c.left = require(c.graph.input("left", false, std::move(left_shape)));
  c.right = require(c.graph.input("right", true, {64, columns}));
  const graph::ValueId product =
      require(c.graph.inferred_result(graph::operation_kind::Gemm{{false, false}}, {c.left, c.right}));
  require(c.graph.set_outputs({product}));
  // The formats are entered only after the graph exists, because the value ids they are keyed by
  // come from graph.input.
  enter_explicit(c.config, c.left, amp_left_rows(tiles));
  enter_explicit(c.config, c.right, block_major_columns(tiles));
  return c;
}

}  // namespace quelm::mid::checks
