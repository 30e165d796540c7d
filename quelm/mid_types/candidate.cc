/*
 * Builds operator candidates and decides whether a candidate can run on given input and output
 * shapes. Construction picks a default dispatch per operator kind, wraps operator, dispatch and
 * requirements into a candidate with a fresh output, and lets with_dispatch swap the dispatch
 * afterwards. supports checks, in order: the input count, power-of-two alignments, padded shapes
 * under every required layout, output aliasing, memory relations, output block coverage for
 * non-pointwise dispatches, and then per-operator rules. The GEMM rules are the largest: layout
 * orders per orientation, kernel fit, the parallel-reduction grid, per-tile shard extents and
 * block divisibility.
 */
#include "quelm/mid_types/candidate.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "quelm/support/arith.h"
#include "quelm/support/assert.h"

namespace quelm::mid {

OperatorDispatch default_dispatch(const MidOperator& op) {
  // Gemm gets the output-stationary blocked dispatch with 64-column blocks, Gelu a tile-local
  // pointwise kernel and Add a pointwise kernel broadcast to the output; the last branch takes
  // every kind not named above and reads options and accumulate from it.
  return std::visit(
      [](const auto& o) -> OperatorDispatch {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, mid_operator::Gemm>) {
          return output_stationary_gemm_dispatch(o, 64);
        } else if constexpr (std::is_same_v<O, mid_operator::Gelu>) {
          return operator_dispatch::Pointwise{tile_kernel_spec::Gelu{}, PointwiseInputMapping::TileLocal};
        } else if constexpr (std::is_same_v<O, mid_operator::Add>) {
          return operator_dispatch::Pointwise{tile_kernel_spec::Add{}, PointwiseInputMapping::BroadcastToOutput};
        } else if constexpr (std::is_same_v<O, mid_operator::SplitHeads>) {
          return operator_dispatch::SplitHeads{};
        } else {
          return operator_dispatch::Pointwise{tile_kernel_spec::FlashAttention{o.options, o.accumulate},
                                              PointwiseInputMapping::TileLocal};
        }
      },
      op);
}

operator_dispatch::BlockedGemm output_stationary_gemm_dispatch(const mid_operator::Gemm& op,
                                                               std::uint32_t output_column_block) {
  const tile_kernel_spec::Gemm initialize{
      op.multiply, op.accumulate, GemmKernelMode::Initialize, GemmWeightLoad::Standard, 64, output_column_block};
  // The two kernels share precisions, the 64-element inner block and the column block, and differ
  // only in mode, so each passes gemm_kernel_fits for the mode it is placed under in the dispatch.
  tile_kernel_spec::Gemm accumulate = initialize;
  accumulate.mode = GemmKernelMode::Accumulate;
  return operator_dispatch::BlockedGemm{
      initialize, accumulate, 64, output_column_block, GemmOrientation::Normal, gemm_distribution::OutputStationary{}};
}

OperandRequirement plain_requirement(TensorFormat format, OperandMaterialization materialization) {
  // Plain operands ask for 8-byte alignment, no access tail and direct local staging.
  return OperandRequirement{std::move(format), 8, 0, LocalOperandStaging::Direct, materialization};
}

namespace detail {

OperatorCandidate operator_candidate_from_parts(MidOperator op, std::vector<OperandRequirement> inputs,
                                                OperandRequirement output) {
  OperatorDispatch dispatch = default_dispatch(op);
  return OperatorCandidate{std::move(op),
                           std::move(dispatch),
                           operator_format_policy::Concrete{},
                           std::move(inputs),
                           std::move(output),
                           output_aliasing::Fresh{},
                           {}};
}

}  // namespace detail

OperatorCandidate with_dispatch(OperatorCandidate candidate, OperatorDispatch dispatch) {
  candidate.dispatch = std::move(dispatch);
  return candidate;
}

std::expected<std::uint32_t, LayoutError> padded_axis_shard_extent(std::span<const AxisTiling> axes,
                                                                   std::span<const std::uint32_t> padded,
                                                                   std::size_t axis) {
  // The partitions of every tiling on the axis are multiplied, so the shard is the padded extent
  // divided by all of them but never below the largest block. For a padded extent of 256 under
  // tilings of 4 and 2 partitions the shard is 32, or 64 if one block is 64. An axis without a
  // tiling keeps its full extent.
  std::uint32_t partitions = 1;
  std::uint32_t largest_block = 0;
  for (const AxisTiling& tiling : axes) {
    if (resolve_axis(tiling.axis, padded.size()) != axis) continue;
    const auto product = checked_mul<std::uint32_t>(partitions, tiling.partitions);
    if (!product) return std::unexpected(layout_error::TileCountOverflow{});
    partitions = *product;
    largest_block = std::max(largest_block, tiling.block_size);
  }
  // A tiling with zero partitions makes the product zero, which is reported as an error before the
  // division.
  if (partitions == 0) return std::unexpected(layout_error::TileCountOverflow{});
  return std::max(at(padded, axis) / partitions, largest_block);
}

std::uint32_t maximum_padded_axis_shard_extent(std::span<const AxisTiling> axes, std::span<const std::uint32_t> padded,
                                               std::size_t axis) {
  // Only the first tiling of the axis counts. Whole blocks per part round up: an extent of 200
  // with block 16 over 4 parts gives 12 blocks, 3 per part, so 48.
  const auto tiling =
      std::ranges::find_if(axes, [&](const AxisTiling& t) { return resolve_axis(t.axis, padded.size()) == axis; });
  const std::uint32_t extent = at(padded, axis);
  if (tiling == axes.end()) return extent;
  QUELM_ASSERT(tiling->block_size != 0 && tiling->partitions != 0, "shard extent of an empty axis tiling {}",
               dbg(*tiling));
  const std::uint32_t per_part = div_ceil<std::uint32_t>(extent / tiling->block_size, tiling->partitions);
  // A product that overflows saturates to the largest uint32, so the caller's divisibility and
  // size comparisons reject it.
  return checked_mul<std::uint32_t>(per_part, tiling->block_size).value_or(0xFFFFFFFF);
}

std::vector<TensorType> required_input_types(std::span<const TensorType> inputs,
                                             std::span<const OperandRequirement> requirements) {
  std::vector<TensorType> required;
  // Each input shape is paired with the format its requirement asks for; extra entries on either
  // side are dropped.
  const std::size_t count = std::min(inputs.size(), requirements.size());
  required.reserve(count);
  for (std::size_t k = 0; k < count; ++k) required.push_back(TensorType{inputs[k].shape, requirements[k].format});
  return required;
}

bool may_alias_input(const OperatorCandidate& candidate, std::span<const TensorType> inputs,
                     const graph::TensorShape& output_shape, std::size_t k) {
  // Input k may share the output's storage only if it exists on both sides, has the output's
  // shape, and is required in exactly the output's format.
  return k < inputs.size() && k < candidate.inputs.size() && inputs[k].shape == output_shape &&
         candidate.inputs[k].format == candidate.output.format;
}

namespace {

// Whether a tensor of `shape` (`padded` under the layout) gives every partition of every tiled axis
// at least one whole block; for a flat layout, at least one block per tile.
bool covers_padded(const graph::TensorShape& shape, const graph::TensorShape& padded, const Layout& layout) {
  const TensorTiling& tiling = layout.tiling;
  // For a flat tiling the whole element count is measured in blocks of the first axis: 1000
  // elements in 64-element blocks give 15 blocks, too few for 16 tiles. Otherwise each tiled axis
  // must resolve in the padded shape and hold at least one block per partition.
  if (is_flat(tiling)) return graph::element_count(shape) / tiling.axes.front().block_size >= tiling.tile_count;
  return std::ranges::all_of(tiling.axes, [&](const AxisTiling& t) {
    const auto index = resolve_axis(t.axis, padded.size());
    return index && padded[*index] / t.block_size >= t.partitions;
  });
}

const Layout& layout_of(const OperandRequirement& requirement) { return requirement.format.layout; }

// The alignment must be a power of two; has_single_bit also refuses 0.
bool alignment_valid(const OperandRequirement& requirement) { return std::has_single_bit(requirement.alignment); }

bool aliasing_supported(const OperatorCandidate& candidate, std::span<const TensorType> inputs,
                        const graph::TensorShape& output_shape) {
  return std::visit(
      [&](const auto& aliasing) {
        using A = std::decay_t<decltype(aliasing)>;
        // A fresh output always passes, a MayAliasInputs list needs at least one usable input, and
        // the remaining alternative names a single input.
        if constexpr (std::is_same_v<A, output_aliasing::Fresh>) {
          return true;
        } else if constexpr (std::is_same_v<A, output_aliasing::MayAliasInputs>) {
          return std::ranges::any_of(
              aliasing.inputs, [&](std::uint16_t k) { return may_alias_input(candidate, inputs, output_shape, k); });
        } else {
          return may_alias_input(candidate, inputs, output_shape, aliasing.input);
        }
      },
      candidate.output_aliasing);
}

bool relations_supported(const OperatorCandidate& candidate, std::size_t input_count) {
  return std::ranges::all_of(candidate.memory_relations, [&](const MemoryRelation& relation) {
    const auto& endpoints = std::get<memory_relation::DistinctElements>(relation).endpoints;
    // Each relation needs at least two endpoints, only input indices below the operation's input
    // count, and no endpoint repeated; each endpoint is compared with those after it.
    if (endpoints.size() < 2) return false;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      if (const auto* input = std::get_if<memory_endpoint::Input>(&endpoints[i]);
          input && input->index >= input_count) {
        return false;
      }
      if (std::find(endpoints.begin() + static_cast<std::ptrdiff_t>(i) + 1, endpoints.end(), endpoints[i]) !=
          endpoints.end()) {
        return false;
      }
    }
    return true;
  });
}

bool same_tile_counts(const OperatorCandidate& candidate) {
  // Every input must have the output's tile count; a candidate without inputs passes.
  return std::ranges::all_of(candidate.inputs, [&](const OperandRequirement& input) {
    return layout_of(input).tiling.tile_count == layout_of(candidate.output).tiling.tile_count;
  });
}

bool is_amp(const Layout& layout, AmpMatrixRole role) {
  const auto* amp = std::get_if<element_order::Amp>(&layout.order);
  return amp && amp->role == role;
}

template <class Order>
bool is_block_major(const Layout& layout) {
  const auto* block_major = std::get_if<element_order::BlockMajor>(&layout.order);
  return block_major && std::holds_alternative<Order>(block_major->order);
}

bool pointwise_kernel_is(const OperatorDispatch& dispatch, auto&& test) {
  const auto* pointwise = std::get_if<operator_dispatch::Pointwise>(&dispatch);
  return pointwise && test(pointwise->kernel);
}

bool attention_supported(const OperatorCandidate& candidate, const mid_operator::FlashAttention& op, std::size_t n) {
  // A pointwise attention dispatch passes when its kernel is FlashAttention with the operator's
  // options and accumulation and all tile counts match.
  if (std::holds_alternative<operator_dispatch::Pointwise>(candidate.dispatch)) {
    return pointwise_kernel_is(candidate.dispatch,
                               [&](const TileKernelSpec& kernel) {
                                 const auto* k = std::get_if<tile_kernel_spec::FlashAttention>(&kernel);
                                 return k && k->options == op.options && k->accumulate == op.accumulate;
                               }) &&
           same_tile_counts(candidate);
  }
  const auto* blocked = std::get_if<operator_dispatch::BlockedAttention>(&candidate.dispatch);
  // The blocked path needs exactly three inputs (query, key, value), a non-causal operator with
  // F32 accumulation, 64-row key blocks and nonzero query block and padded dimensions.
  if (!blocked || n != 3) return false;
  if (op.options.causal || op.accumulate != AccumulationPrecision::F32) return false;
  if (blocked->query_block_rows == 0 || blocked->key_block_rows != 64 || blocked->padded_query_dimension == 0 ||
      blocked->padded_value_dimension == 0) {
    return false;
  }
  const Layout& query = layout_of(candidate.inputs[0]);
  const Layout& key = layout_of(candidate.inputs[1]);
  const Layout& value = layout_of(candidate.inputs[2]);
  const Layout& output = layout_of(candidate.output);
  // Query and output must share a tile count, and so must key and value; the two pairs may differ
  // from each other.
  return is_amp(query, AmpMatrixRole::Left) && is_amp(key, AmpMatrixRole::TransposedRight) &&
         is_block_major<block_major_order::Matrix>(value) &&
         std::holds_alternative<element_order::RowMajor>(output.order) &&
         query.tiling.tile_count == output.tiling.tile_count && key.tiling.tile_count == value.tiling.tile_count &&
         std::holds_alternative<tile_kernel_spec::Gemm>(blocked->query_key) &&
         std::holds_alternative<tile_kernel_spec::Gemm>(blocked->probability_value);
}

bool gemm_kernel_fits(const TileKernelSpec& kernel, GemmKernelMode mode, const mid_operator::Gemm& op,
                      const operator_dispatch::BlockedGemm& dispatch) {
  const auto* gemm = std::get_if<tile_kernel_spec::Gemm>(&kernel);
  // The kernel must be a GEMM kernel in the given mode, with the operator's precisions and the
  // dispatch's inner and column blocks.
  return gemm && gemm->mode == mode && gemm->multiply == op.multiply && gemm->accumulate == op.accumulate &&
         gemm->inner_block == dispatch.inner_block && gemm->output_columns == dispatch.output_column_block;
}

// `padded_inputs` and `padded_output` are the shapes under the candidate's required layouts.
bool gemm_supported(const OperatorCandidate& candidate, const mid_operator::Gemm& op,
                    std::span<const TensorType> inputs, std::span<const graph::TensorShape> padded_inputs,
                    const graph::TensorShape& output_shape, const graph::TensorShape& padded_output) {
  const auto* dispatch = std::get_if<operator_dispatch::BlockedGemm>(&candidate.dispatch);
  if (!dispatch || inputs.size() != 2) return false;
  const auto* reduction = std::get_if<gemm_distribution::ParallelReduction>(&dispatch->distribution);
  const Layout& left = layout_of(candidate.inputs[0]);
  const Layout& right = layout_of(candidate.inputs[1]);
  const Layout& output = layout_of(candidate.output);
  // Without a parallel reduction the left operand and the output must be on the same tiles; with
  // one, the tile count is checked against the reduction grid below.
  if (!reduction && left.tiling.tile_count != output.tiling.tile_count) return false;

  const bool f16 = std::holds_alternative<precision::F16>(op.multiply);
  // o is 0 for Normal orientation and 1 otherwise; it picks the input holding K and shifts every
  // from-end axis index below by one.
  const std::size_t o = dispatch->orientation == GemmOrientation::Normal ? 0 : 1;
  if (o == 0) {
    // Normal orientation wants AMP-left input, block-major weights and an output in AMP left order
    // for F16 or AMP output order otherwise; the other orientation mirrors this with transposed
    // roles.
    if (!is_amp(left, AmpMatrixRole::Left) || !is_block_major<block_major_order::Matrix>(right) ||
        !is_amp(output, f16 ? AmpMatrixRole::Left : AmpMatrixRole::Output)) {
      return false;
    }
  } else if (!is_block_major<block_major_order::TransposedMatrix>(left) ||
             !is_amp(right, AmpMatrixRole::TransposedLeft) ||
             !is_amp(output, f16 ? AmpMatrixRole::TransposedLeft : AmpMatrixRole::TransposedOutput)) {
    return false;
  }
  if (op.options.transpose_left || op.options.transpose_right) return false;
  if (!gemm_kernel_fits(dispatch->initialize, GemmKernelMode::Initialize, op, *dispatch) ||
      !gemm_kernel_fits(dispatch->accumulate, GemmKernelMode::Accumulate, op, *dispatch) ||
      dispatch->inner_block == 0 || dispatch->output_column_block == 0) {
    return false;
  }
  if (inputs[0].shape.size() < 2 || output_shape.size() < 2) return false;

  if (reduction) {
    // The row and column partition products saturate, so an oversized grid cannot wrap into a
    // match.
    const std::uint16_t rp = saturating_mul<std::uint16_t>(reduction->row_partitions, reduction->result_row_partitions);
    const std::uint16_t cp =
        saturating_mul<std::uint16_t>(reduction->column_partitions, reduction->result_column_partitions);
    // With 2 x 2 result partitions, 2 rows and 1 column, rp is 4 and cp is 2, so the output must
    // span 8 tiles, and the 4 result partitions must not exceed the inner partitions, which must
    // be at least 2.
    if (reduction->row_partitions == 0 || reduction->column_partitions == 0 || reduction->result_row_partitions == 0 ||
        reduction->result_column_partitions == 0 || reduction->inner_partitions < 2 ||
        saturating_mul<std::uint16_t>(reduction->result_row_partitions, reduction->result_column_partitions) >
            reduction->inner_partitions ||
        output.tiling.tile_count != saturating_mul<std::uint16_t>(rp, cp)) {
      return false;
    }
    // The output's row and column tilings (second-from-end and last in Normal orientation, swapped
    // otherwise) must carry exactly rp and cp partitions.
    const AxisTiling* rows = tiling_from_end(output, static_cast<std::uint16_t>(2 - o));
    const AxisTiling* columns = tiling_from_end(output, static_cast<std::uint16_t>(1 + o));
    if (!rows || rows->partitions != rp || !columns || columns->partitions != cp) return false;
  }

  // Input o holds K, input 1 - o is the loaded operand. A Swapped product reads axis rank - 2 of
  // input 1, so a rank-1 input there is refused rather than indexed below its first axis.
  const graph::TensorShape& padded_k = padded_inputs[o];
  const graph::TensorShape& padded_other = padded_inputs[1 - o];
  if (padded_k.size() <= o || padded_other.size() <= o) return false;
  const Layout& other_layout = layout_of(candidate.inputs[1 - o]);

  // In Normal orientation this is the last axis of the output and of the loaded operand, otherwise
  // the second-from-last.
  const std::size_t output_axis = padded_output.size() - 1 - o;
  const std::size_t other_axis = padded_other.size() - 1 - o;
  std::uint32_t output_shard = 0;
  std::uint32_t other_shard = 0;
  // Under a reduction the shard is the largest per-part extent of the first tiling; otherwise all
  // tilings on the axis combine, and a combination error refuses the candidate.
  if (reduction) {
    output_shard = maximum_padded_axis_shard_extent(output.tiling.axes, padded_output, output_axis);
    other_shard = maximum_padded_axis_shard_extent(other_layout.tiling.axes, padded_other, other_axis);
  } else {
    const auto out = padded_axis_shard_extent(output.tiling.axes, padded_output, output_axis);
    const auto other = padded_axis_shard_extent(other_layout.tiling.axes, padded_other, other_axis);
    if (!out || !other) return false;
    output_shard = *out;
    other_shard = *other;
  }

  const AxisTiling* right_rows = tiling_from_end(right, 2);
  // Whole-block coverage of every padded operand is demanded only when an operand is replicated or
  // the weights' rows are split.
  if (left.tiling.replicas > 1 || right.tiling.replicas > 1 || (right_rows && right_rows->partitions > 1)) {
    if (!covers_padded(inputs[0].shape, padded_inputs[0], left) ||
        !covers_padded(inputs[1].shape, padded_inputs[1], right) ||
        !covers_padded(output_shape, padded_output, output)) {
      return false;
    }
  }

  // The granule is 16 under a reduction and the column block otherwise. For a Normal product with
  // a 64-column block and 256 output columns over 4 tiles the shard is 64, so both remainders are
  // 0, and the loaded operand's shard must reach at least 64.
  const std::uint32_t granule = reduction ? 16 : dispatch->output_column_block;
  // K is the axis rank - 1 - o of input o and must be a whole number of inner blocks.
  if (padded_k[padded_k.size() - 1 - o] % dispatch->inner_block != 0) return false;
  if (padded_output[output_axis] % granule != 0 || output_shard % granule != 0) return false;
  if (reduction && output_shard > dispatch->output_column_block) return false;
  return dispatch->output_column_block <= other_shard;
}

}  // namespace

bool supports(const OperatorCandidate& candidate, std::span<const TensorType> inputs,
              const graph::TensorShape& output_shape) {
  const std::size_t n = inputs.size();
  if (n != candidate.inputs.size()) return false;
  if (!alignment_valid(candidate.output)) return false;
  // A padded shape that fails, for example an indivisible extent under a Reject tiling, refuses
  // the candidate; the padded shapes are kept for the GEMM checks.
  const auto padded_output = layout_of(candidate.output).padded_shape(output_shape);
  if (!padded_output) return false;
  std::vector<graph::TensorShape> padded_inputs;
  padded_inputs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!alignment_valid(candidate.inputs[i])) return false;
    auto padded = layout_of(candidate.inputs[i]).padded_shape(inputs[i].shape);
    if (!padded) return false;
    padded_inputs.push_back(std::move(*padded));
  }
  if (!aliasing_supported(candidate, inputs, output_shape)) return false;
  if (!relations_supported(candidate, n)) return false;
  // Output block coverage is required here only for non-pointwise dispatches.
  if (!std::holds_alternative<operator_dispatch::Pointwise>(candidate.dispatch) &&
      !covers_padded(output_shape, *padded_output, layout_of(candidate.output))) {
    return false;
  }

  return std::visit(
      [&](const auto& op) {
        using O = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<O, mid_operator::Gelu>) {
          return pointwise_kernel_is(
                     candidate.dispatch,
                     [](const TileKernelSpec& k) { return std::holds_alternative<tile_kernel_spec::Gelu>(k); }) &&
                 same_tile_counts(candidate);
        } else if constexpr (std::is_same_v<O, mid_operator::Add>) {
          return pointwise_kernel_is(
                     candidate.dispatch,
                     [](const TileKernelSpec& k) { return std::holds_alternative<tile_kernel_spec::Add>(k); }) &&
                 same_tile_counts(candidate);
        } else if constexpr (std::is_same_v<O, mid_operator::SplitHeads>) {
          // SplitHeads needs its own dispatch, one rank-3 input, a rank-3 output, and the same
          // precision on both sides.
          return std::holds_alternative<operator_dispatch::SplitHeads>(candidate.dispatch) && n == 1 &&
                 inputs[0].shape.size() == 3 && output_shape.size() == 3 &&
                 candidate.inputs[0].format.precision == candidate.output.format.precision;
        } else if constexpr (std::is_same_v<O, mid_operator::FlashAttention>) {
          return attention_supported(candidate, op, n);
        } else {
          // Any operator kind not named above is treated as Gemm and checked against the padded
          // shapes computed earlier.
          return gemm_supported(candidate, op, inputs, padded_inputs, output_shape, *padded_output);
        }
      },
      candidate.operator_);
}

}  // namespace quelm::mid
