/*
 * Builds the fixed catalogue of operator candidates for one active tile count c. Small helpers
 * turn axis tilings counted from the end into tensor tilings over c tiles and pair them with a
 * precision and memory class. row_panel_gemm assembles GEMM requirements, a memory relation and an
 * output-stationary dispatch on top of new_operator_candidate. operator_candidates_for_tile_count
 * appends the AMP-grid GEMMs first, then these GEMMs, GELU, addition and flash attention, and
 * passes the list to without_repeats.
 */
#include "quelm/mid_types/catalogue.h"

#include <optional>
#include <utility>

#include "quelm/mid_types/amp_grid.h"
#include "quelm/mid_types/candidate.h"
#include "quelm/mid_types/first_occurrences.h"

namespace quelm::mid {

namespace {

// Both block fields of the AxisTiling get the same `block`; only column_panel passes a stride, so
// every other tiling here leaves it absent.
AxisTiling tiling(std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block, Padding padding,
                  std::optional<std::uint16_t> stride = std::nullopt) {
  return AxisTiling{tensor_axis::FromEnd{from_end}, partitions, block, block, padding, stride};
}

// Rows spread over the tiles, the last axis whole and padded to a multiple of 64.
TensorTiling row_panel(std::uint16_t c) {
  return TensorTiling{c, 1, {tiling(2, c, 1, Padding::Reject), tiling(1, 1, 64, Padding::Zero)}};
}

// Columns in blocks of 64 over the tiles, the second-last axis whole and padded to 64.
TensorTiling column_panel(std::uint16_t c) {
  return TensorTiling{c, 1, {tiling(1, c, 64, Padding::Zero, 1), tiling(2, 1, 64, Padding::Zero)}};
}

// Only the second-last axis is split, one row per block with padding rejected; the last axis has
// no tiling entry at all.
TensorTiling rows(std::uint16_t c) { return TensorTiling{c, 1, {tiling(2, c, 1, Padding::Reject)}}; }

TensorTiling batch(std::uint16_t c) { return TensorTiling{c, 1, {tiling(3, c, 1, Padding::Reject)}}; }

TensorFormat format(Precision precision, ElementOrder order, TensorTiling tiling, MemoryClass memory_class) {
  return TensorFormat{std::move(precision), Layout{std::move(order), std::move(tiling), memory_class}};
}

// The left operand is AMP-ordered in row panels and read as dispatch slices with the given access
// tail. The right operand is 64x16 block-major in column panels. The output goes back to row
// panels in interleaved memory.
OperatorCandidate row_panel_gemm(std::uint16_t c, const Precision& multiply, std::uint32_t tail,
                                 std::uint32_t output_column_block) {
  // F32 multiplication accumulates in F32 and any other precision in F16; the same flag picks the
  // output's AMP role (Output for F32, Left otherwise).
  const bool f32 = std::holds_alternative<precision::F32>(multiply);
  const mid_operator::Gemm op{graph::GemmOptions{}, multiply,
                              f32 ? AccumulationPrecision::F32 : AccumulationPrecision::F16};
  OperatorCandidate candidate = new_operator_candidate<2>(
      op,
      {OperandRequirement{
           format(multiply, element_order::Amp{AmpMatrixRole::Left}, row_panel(c), MemoryClass::Ipu21Standard), 32,
           tail, LocalOperandStaging::Direct, OperandMaterialization::DispatchSlices},
       OperandRequirement{format(multiply, element_order::BlockMajor{block_major_order::Matrix{64, 16}},
                                 column_panel(c), MemoryClass::Ipu21Standard),
                          32, 0, LocalOperandStaging::Direct, OperandMaterialization::Complete}},
      OperandRequirement{format(multiply, element_order::Amp{f32 ? AmpMatrixRole::Output : AmpMatrixRole::Left},
                                row_panel(c), MemoryClass::Ipu21Interleaved),
                         32, 0, LocalOperandStaging::Direct, OperandMaterialization::Complete});
  // The output must occupy elements distinct from input 0, the left operand; this is the
  // candidate's only relation, as new_operator_candidate starts with none.
  candidate.memory_relations.push_back(
      memory_relation::DistinctElements{{memory_endpoint::Output{}, memory_endpoint::Input{0}}});
  // The default dispatch is replaced so that output_column_block takes effect, built from the same
  // `op` the candidate carries.
  return with_dispatch(std::move(candidate), output_stationary_gemm_dispatch(op, output_column_block));
}

}  // namespace

OperatorCandidate pointwise_operator_candidate(MidOperator op, const std::array<TensorFormat, 2>& inputs,
                                               const TensorFormat& output) {
  return new_operator_candidate<2>(std::move(op), {plain_requirement(inputs[0]), plain_requirement(inputs[1])},
                                   plain_requirement(output));
}

OperatorCandidate format_preserving_unary_candidate(MidOperator op, const TensorFormat& format) {
  OperatorCandidate candidate =
      new_operator_candidate<1>(std::move(op), {plain_requirement(format)}, plain_requirement(format));
  // Replaces the Concrete policy so the output takes input 0's actual layout, not only the
  // declared format.
  candidate.format_policy = operator_format_policy::PreserveInputLayout{0};
  candidate.output_aliasing = output_aliasing::MayAliasInputs{{0}};
  return candidate;
}

std::vector<OperatorCandidate> operator_candidates_for_tile_count(std::uint16_t active_tile_count) {
  const std::uint16_t c = active_tile_count;
  std::vector<OperatorCandidate> candidates = amp_grid_gemm_operator_candidates(c);

  // F16 row-panel GEMMs use access tail 16 with output column blocks of 64 and 128; the F32 one
  // uses tail 32 and blocks of 64.
  candidates.push_back(row_panel_gemm(c, precision::F16{}, 16, 64));
  candidates.push_back(row_panel_gemm(c, precision::F16{}, 16, 128));
  candidates.push_back(row_panel_gemm(c, precision::F32{}, 32, 64));

  candidates.push_back(format_preserving_unary_candidate(
      mid_operator::Gelu{},
      format(precision::F16{}, element_order::Amp{AmpMatrixRole::Left}, row_panel(c), MemoryClass::Ipu21Interleaved)));
  candidates.push_back(format_preserving_unary_candidate(
      mid_operator::Gelu{}, format(precision::F16{}, element_order::RowMajor{}, rows(c), MemoryClass::Ipu21Standard)));
  candidates.push_back(format_preserving_unary_candidate(
      mid_operator::Gelu{}, format(precision::F32{}, element_order::RowMajor{}, rows(c), MemoryClass::Ipu21Standard)));

  // Each Precision is built explicitly so the braced list has a single element type; one addition
  // candidate per precision, all operands on the same row-split format.
  for (const Precision& precision : {Precision(precision::F16{}), Precision(precision::F32{})}) {
    const TensorFormat rows_format = format(precision, element_order::RowMajor{}, rows(c), MemoryClass::Ipu21Standard);
    OperatorCandidate add =
        pointwise_operator_candidate(mid_operator::Add{graph::AddOptions{}}, {rows_format, rows_format}, rows_format);
    add.output_aliasing = output_aliasing::MayAliasInputs{{0, 1}};
    candidates.push_back(std::move(add));
  }

  // Each tile holds whole query, key and value matrices of its batch entries.
  const graph::AttentionOptions options{false, graph::attention_scale::InverseSqrtQueryWidth{}};
  const TensorFormat attention_input =
      format(precision::F16{}, element_order::RowMajor{}, batch(c), MemoryClass::Ipu21Standard);
  // Three F16 batch-split inputs feed an F32 output with the same tiling, the attention
  // accumulating in F32.
  candidates.push_back(new_operator_candidate<3>(
      mid_operator::FlashAttention{options, AccumulationPrecision::F32},
      {plain_requirement(attention_input), plain_requirement(attention_input), plain_requirement(attention_input)},
      plain_requirement(format(precision::F32{}, element_order::RowMajor{}, batch(c), MemoryClass::Ipu21Standard))));

  return without_repeats(std::move(candidates));
}

}  // namespace quelm::mid
