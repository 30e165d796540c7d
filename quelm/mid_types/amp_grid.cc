/*
 * Builds output-stationary AMP-grid GEMM candidates. The single-candidate builder turns a grid, a
 * multiply precision and a weight variant into layouts for the left operand, the weights and the
 * output, wraps them in operand requirements, forbids the output from sharing elements with the
 * left operand, and attaches a blocked dispatch for the chosen output column block. The enumerator
 * walks every divisor grid of the tile count and, for each, its weight variants and column blocks.
 * For F16 standard-memory weights it appends a second copy of each candidate whose weights use
 * MatchRemote local staging.
 */
#include "quelm/mid_types/amp_grid.h"

#include <optional>
#include <utility>

#include "quelm/mid_types/candidate.h"
#include "quelm/mid_types/layout.h"
#include "quelm/support/assert.h"

namespace quelm::mid {

namespace {

AccumulationPrecision accumulation_for(const Precision& multiply) {
  // F32 multiplication accumulates in F32; any other multiply precision accumulates in F16.
  return std::holds_alternative<precision::F32>(multiply) ? AccumulationPrecision::F32 : AccumulationPrecision::F16;
}

// One row of the per-grid variant table: the left operand's access tail, the multiply precision,
// how many parts the weights' K axis is cut into, and whether the weights live in interleaved
// memory.
struct WeightVariant {
  std::uint32_t left_access_tail_bytes;
  Precision multiply;
  std::uint16_t weight_inner_partitions;
  bool interleaved_weights;
};

// The output column blocks tried for a precision, in order.
std::vector<std::uint32_t> output_column_blocks(const Precision& multiply) {
  // F16 tries 64-, 128- and 32-column output blocks in that order; every other precision tries
  // only 64.
  if (std::holds_alternative<precision::F16>(multiply)) return {64, 128, 32};
  return {64};
}

}  // namespace

OperatorCandidate amp_grid_gemm_operator_candidate(const Precision& multiply, std::uint16_t inner_block,
                                                   std::uint32_t left_access_tail_bytes,
                                                   std::uint32_t output_column_block, const AmpTileGrid& grid,
                                                   std::uint16_t weight_inner_partitions, bool interleaved_weights) {
  QUELM_ASSERT(weight_inner_partitions != 0, "AMP-grid GEMM candidate with 0 weight inner partitions");
  const std::uint16_t tiles = grid.tile_count;
  const std::uint16_t rows = grid.row_partitions;
  const std::uint16_t columns = grid.column_partitions;
  const std::uint32_t ib = inner_block;
  const std::uint32_t j = output_column_block;
  const mid_operator::Gemm op{graph::GemmOptions{}, multiply, accumulation_for(multiply)};

  // Every tile of a grid row holds that row part of the left operand.
  std::optional<std::uint16_t> row_stride;
  // The stride stays unset only for a single-column grid with one row part per tile. Otherwise it
  // is 1 when rows are fastest, else the column count: a 4 x 2 grid without rows_fastest places
  // row parts 2 tiles apart, so tile t holds row part t / 2.
  if (!(columns == 1 && rows == tiles)) row_stride = grid.rows_fastest ? std::uint16_t{1} : columns;
  // Replicas equal the column count, so each row part is copied to every tile of its grid row; the
  // inner axis stays whole in zero-padded blocks of inner_block.
  const Layout left{element_order::Amp{AmpMatrixRole::Left},
                    TensorTiling{tiles,
                                 columns,
                                 {AxisTiling{tensor_axis::FromEnd{2}, rows, 1, 1, Padding::Reject, row_stride},
                                  AxisTiling{tensor_axis::FromEnd{1}, 1, ib, ib, Padding::Zero, std::nullopt}}},
                    MemoryClass::Ipu21Standard};

  Layout right;
  // With one uncut, non-interleaved weight part, K stays whole and the columns are cut into j-wide
  // panels over the grid columns, replicated over the rows; the panel stride follows the grid's
  // orientation.
  if (weight_inner_partitions == 1 && !interleaved_weights) {
    right = Layout{element_order::BlockMajor{block_major_order::Matrix{inner_block, 16}},
                   TensorTiling{tiles,
                                rows,
                                {AxisTiling{tensor_axis::FromEnd{2}, 1, ib, ib, Padding::Zero, std::nullopt},
                                 AxisTiling{tensor_axis::FromEnd{1}, columns, j, j, Padding::Zero,
                                            grid.rows_fastest ? rows : std::uint16_t{1}}}},
                   MemoryClass::Ipu21Standard};
  } else {
    // rows / weight_inner_partitions is integer division; the enumerator only passes 1, rows, or 2
    // with an even row count, so it is exact there.
    right = Layout::block_major_matrix_storage(
        inner_block, j, columns, weight_inner_partitions, static_cast<std::uint16_t>(rows / weight_inner_partitions),
        interleaved_weights ? MemoryClass::Ipu21Interleaved : MemoryClass::Ipu21Standard);
  }

  Layout output = Layout::amp_output_grid(j, tiles, rows, columns, grid.rows_fastest);
  // F16 products are stored in the AMP left order, which is the output order gemm_supported
  // requires for an F16 Normal-orientation GEMM.
  if (std::holds_alternative<precision::F16>(multiply)) output.order = element_order::Amp{AmpMatrixRole::Left};

  // The left operand is materialized per dispatch slice, while the weights and the output are
  // materialized complete; every operand asks for 32-byte alignment.
  OperatorCandidate candidate = new_operator_candidate<2>(
      op,
      {OperandRequirement{TensorFormat{multiply, std::move(left)}, 32, left_access_tail_bytes,
                          LocalOperandStaging::Direct, OperandMaterialization::DispatchSlices},
       OperandRequirement{TensorFormat{multiply, std::move(right)}, 32, 0, LocalOperandStaging::Direct,
                          OperandMaterialization::Complete}},
      OperandRequirement{TensorFormat{multiply, std::move(output)}, 32, 0, LocalOperandStaging::Direct,
                         OperandMaterialization::Complete});
  // The output is declared element-disjoint from input 0; relations_supported later requires the
  // input index to exist and the two endpoints to differ.
  candidate.memory_relations.push_back(
      memory_relation::DistinctElements{{memory_endpoint::Output{}, memory_endpoint::Input{0}}});
  return with_dispatch(std::move(candidate), output_stationary_gemm_dispatch(op, j));
}

std::vector<OperatorCandidate> amp_grid_gemm_operator_candidates(std::uint16_t active_tile_count) {
  std::vector<OperatorCandidate> candidates;
  const std::uint16_t c = active_tile_count;
  // g is the column count, descending through the divisors of c only: for c = 6 it tries 6, 3, 2,
  // 1 columns, giving 1, 2, 3 and 6 rows.
  for (std::uint16_t g = c; g >= 1; --g) {
    if (c % g != 0) continue;
    const auto rows = static_cast<std::uint16_t>(c / g);
    const AmpTileGrid grid{c, rows, g, false};
    std::vector<WeightVariant> variants = {
        {16, precision::F16{}, 1, false}, {16, precision::F16{}, 1, true}, {32, precision::F32{}, 1, false}};
    // Grids of two or more rows add variants whose K axis is cut into one part per row.
    if (rows >= 2) {
      variants.push_back({16, precision::F16{}, rows, false});
      variants.push_back({16, precision::F16{}, rows, true});
      variants.push_back({32, precision::F32{}, rows, false});
    }
    // A two-part interleaved K split is added only for even row counts above 2, because with 2
    // rows the per-row split already gives two parts.
    if (rows % 2 == 0 && rows != 2) variants.push_back({16, precision::F16{}, 2, true});

    for (const WeightVariant& v : variants) {
      for (std::uint32_t j : output_column_blocks(v.multiply)) {
        // The 32-column block is kept only for the single-part interleaved variant; every other
        // variant skips blocks below 64.
        if (j < 64 && !(v.weight_inner_partitions == 1 && v.interleaved_weights)) continue;
        candidates.push_back(amp_grid_gemm_operator_candidate(v.multiply, 64, v.left_access_tail_bytes, j, grid,
                                                              v.weight_inner_partitions, v.interleaved_weights));
        // Staging the tile's own weight part like the remote ones is a separate choice for
        // standard-memory half-precision weights.
        if (std::holds_alternative<precision::F16>(v.multiply) && !v.interleaved_weights) {
          // The copy differs from the candidate just pushed only in the weights' local staging, so
          // the two stay adjacent in catalogue order.
          OperatorCandidate staged = candidates.back();
          staged.inputs[1].local_staging = LocalOperandStaging::MatchRemote;
          candidates.push_back(std::move(staged));
        }
      }
    }
  }
  return candidates;
}

}  // namespace quelm::mid
