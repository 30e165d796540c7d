// Building operator candidates from parts, and the test whether a candidate can run a given graph
// operation (judged on the candidate's own required formats applied to the operation's shapes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quelm/graph/ids.h"
#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/operator.h"

namespace quelm::mid {

// The dispatch an operator gets unless a catalogue builder chooses another: blocked GEMM in 64 x 64
// blocks, pointwise kernels for GELU, addition and flash attention, the split-heads movement.
OperatorDispatch default_dispatch(const MidOperator& op);

// The output-stationary blocked GEMM of `op` in the normal orientation: 64-element blocks of K by
// `output_column_block` output columns, with its Initialize and Accumulate kernels.
operator_dispatch::BlockedGemm output_stationary_gemm_dispatch(const mid_operator::Gemm& op,
                                                               std::uint32_t output_column_block);

// The requirement of alignment 8 and no access tail on an operand read in place.
OperandRequirement plain_requirement(TensorFormat format,
                                     OperandMaterialization materialization = OperandMaterialization::Complete);

namespace detail {
OperatorCandidate operator_candidate_from_parts(MidOperator op, std::vector<OperandRequirement> inputs,
                                                OperandRequirement output);
}  // namespace detail

// The candidate of `op` with its default dispatch, format policy Concrete, the given requirements,
// a fresh output and no memory relations. Nothing is validated.
template <std::size_t N>
OperatorCandidate new_operator_candidate(MidOperator op, std::array<OperandRequirement, N> inputs,
                                         OperandRequirement output) {
  return detail::operator_candidate_from_parts(std::move(op), {inputs.begin(), inputs.end()}, std::move(output));
}

// The candidate with its dispatch replaced and everything else kept.
OperatorCandidate with_dispatch(OperatorCandidate candidate, OperatorDispatch dispatch);

// Whether the candidate can run an operation with these input types and this output shape. Only
// the input shapes are read: the planner converts inputs into the required formats.
bool supports(const OperatorCandidate& candidate, std::span<const TensorType> inputs,
              const graph::TensorShape& output_shape);

// The input shapes in the formats the requirements ask of them, over the inputs that have a
// requirement.
std::vector<TensorType> required_input_types(std::span<const TensorType> inputs,
                                             std::span<const OperandRequirement> requirements);

// Whether input k may share storage with the output: the input has the output's shape and the
// candidate requires it in the output's format.
bool may_alias_input(const OperatorCandidate& candidate, std::span<const TensorType> inputs,
                     const graph::TensorShape& output_shape, std::size_t k);

// Per-tile extent of axis `axis` of a padded shape: the padded extent divided by the product of the
// partitions of every tiling on that axis, but at least their largest block. TileCountOverflow when
// the product passes 32 bits or is 0.
[[nodiscard]] std::expected<std::uint32_t, LayoutError> padded_axis_shard_extent(std::span<const AxisTiling> axes,
                                                                                 std::span<const std::uint32_t> padded,
                                                                                 std::size_t axis);

// Per-tile extent of axis `axis` when whole blocks are dealt over the first tiling of that axis:
// ceil(blocks / partitions) blocks, 0xFFFFFFFF past 32 bits; the padded extent when no tiling names
// the axis. The tiling must have non-zero partitions and block size (layouts that padded_shape
// accepted do).
std::uint32_t maximum_padded_axis_shard_extent(std::span<const AxisTiling> axes, std::span<const std::uint32_t> padded,
                                               std::size_t axis);

}  // namespace quelm::mid
