// Output-stationary GEMM candidates on a grid of R row parts by C column parts of the output: each
// tile computes one output block with the AMP engine, every tile of a grid row holds that row part
// of the left operand, and the weights are cut into column panels along the grid columns.
#pragma once

#include <cstdint>
#include <vector>

#include "quelm/mid_types/operator.h"
#include "quelm/mid_types/precision.h"
#include "quelm/support/debug.h"

namespace quelm::mid {

// Without rows_fastest tile t holds row part t / C and column part t mod C; with it, row part
// t mod R and column part t / R.
struct AmpTileGrid {
  std::uint16_t tile_count = 0;
  std::uint16_t row_partitions = 0;
  std::uint16_t column_partitions = 0;
  bool rows_fastest = false;
  friend bool operator==(const AmpTileGrid&, const AmpTileGrid&) = default;
};
QUELM_RECORD(AmpTileGrid, (tile_count, row_partitions, column_partitions, rows_fastest))

// The candidate of one grid: the weights' K axis is cut into weight_inner_partitions parts, each
// held by R / weight_inner_partitions grid rows; with one part and interleaved_weights clear the
// weights keep K whole and are replicated down every grid column. A weight_inner_partitions of 0
// stops the process.
OperatorCandidate amp_grid_gemm_operator_candidate(const Precision& multiply, std::uint16_t inner_block,
                                                   std::uint32_t left_access_tail_bytes,
                                                   std::uint32_t output_column_block, const AmpTileGrid& grid,
                                                   std::uint16_t weight_inner_partitions, bool interleaved_weights);

// Every grid R x C = active_tile_count, columns falling and rows rising, with its weight variants
// and output column blocks, in catalogue order.
std::vector<OperatorCandidate> amp_grid_gemm_operator_candidates(std::uint16_t active_tile_count);

}  // namespace quelm::mid
