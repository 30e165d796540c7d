// Operator lowering: an operator operation becomes tile work by its plan's dispatch.
#include <algorithm>
#include <cstddef>
#include <utility>
#include <variant>

#include "quelm/low/split_heads.h"
#include "quelm/low/state.h"
#include "quelm/support/try.h"

namespace quelm::low {
namespace {

// Wraps any single error alternative into a LowLoweringError so every branch can return one
// expression.
template <class E>
std::unexpected<LowLoweringError> fail(E error) {
  return std::unexpected<LowLoweringError>(std::move(error));
}

// A result shard with an empty padded range on some axis holds nothing to compute.
bool holds_nothing(const LowShard& shard) {
  // For example, an extent with start 4 and physical end 4 makes the shard empty, even if the
  // other axes are large.
  return std::ranges::any_of(shard.extents,
                             [](const ShardExtent& extent) { return extent.start == extent.physical_end; });
}

// Holds references to the state, the operation, its plan and the work lists for a single
// lower_operator call. It must not outlive that call.
class OperatorLowering {
 public:
  OperatorLowering(LoweringState& state, const mid::MidOperation& operation, const mid::OperatorPlan& plan,
                   std::span<TileWorkList> lists)
      : state_(state), operation_(operation), plan_(plan), lists_(lists) {}

  // For each result shard, one operand view is gathered per input. A view on the same tile is used
  // as is. A remote view gets a receive buffer on the result's tile, filled by one shared phase,
  // followed by one kernel per non-empty result shard.
  std::expected<void, LowLoweringError> pointwise(const mid::operator_dispatch::Pointwise& dispatch) {
    if (operation_.results.size() != 1) return fail(low_lowering_error::ResultArity{});
    const mid::MidValueId result = operation_.results.front();
    QUELM_TRY(const std::span<const LowShardId> outputs, state_.shards_of(result));
    const WorkProvenance kernel_provenance{operation_.source, result, work_reason::OperatorKernel{}};

    TransferMap staging;
    std::vector<std::pair<std::uint16_t, KernelRun>> runs;
    for (const LowShardId output : outputs) {
      // Copied: pushing staging shards may move the shard list.
      const LowShard target = state_.shard(output);
      // Empty result shards get neither a kernel nor any transfers.
      if (holds_nothing(target)) continue;
      std::vector<KernelOperand> operands;
      operands.reserve(operation_.inputs.size());
      // Operands follow the operation's input order, so the kernel sees inputs in the same
      // positions.
      for (const mid::MidValueId input : operation_.inputs) {
        QUELM_TRY(const ShardView view, input_view(dispatch.input_mapping, input, target));
        const LowShard& source = state_.shard(view.shard);
        if (source.tile == target.tile) {
          operands.push_back(KernelOperand{{view}});
          continue;
        }
        // Every (result shard, input) pair receives into a buffer of its own.
        QUELM_TRY(const LowShardId received,
                  state_.push_shard(LowShard{.tensor_type = source.tensor_type,
                                             .extents = view.extents,
                                             .definition = shard_definition::ExchangeStaging{},
                                             .id = {},
                                             .tile = target.tile}));
        // Transfers are keyed by source view. A view needed by several result shards becomes one
        // transfer with one buffer per result shard.
        staging[view].push_back(state_.full_view(received));
        operands.push_back(KernelOperand{{state_.full_view(received)}});
      }
      runs.emplace_back(target.tile,
                        KernelRun::create(kernel_provenance, tile_kernel::Planned{dispatch.kernel}, std::move(operands),
                                          state_.full_view(output), kernel_requirements::Operator{plan_.requirements}));
    }

    // The phase's provenance names no value, while the kernels name the result. The phase is
    // appended before the kernels, so on each tile the kernel items come after it.
    QUELM_TRY_VOID(state_.append_ordered_phase(
        std::move(staging), WorkProvenance{operation_.source, std::nullopt, work_reason::OperatorInputs{}}, false,
        lists_));
    for (auto& [tile, run] : runs) QUELM_TRY_VOID(state_.append_kernel(lists_, tile, std::move(run)));
    return {};
  }

  // Checks the operator and its shapes, then maps each result shard's pieces of the input
  // projection to pairs. lower_mapped_views then performs those pairs in logical order.
  std::expected<void, LowLoweringError> split_heads() {
    const auto* kind = std::get_if<mid::mid_operation_kind::Operator>(&operation_.kind);
    const auto* split = kind ? std::get_if<mid::mid_operator::SplitHeads>(&kind->op) : nullptr;
    if (!split || operation_.inputs.size() != 1) return fail(low_lowering_error::InvalidOperatorPlan{});
    if (operation_.results.size() != 1) return fail(low_lowering_error::ResultArity{});
    const mid::MidValueId input = operation_.inputs.front();
    const mid::MidValueId result = operation_.results.front();
    const std::uint32_t heads = split->options.heads;

    QUELM_TRY(const std::span<const LowShardId> inputs, state_.shards_of(input));
    const graph::TensorShape& projection = state_.shard(inputs.front()).tensor_type.shape;
    // The projection must have three axes and a last axis divisible by a non-zero head count. For
    // example, width 768 with 12 heads gives a head width of 64, while 768 with 10 heads is
    // refused.
    if (projection.size() != 3 || heads == 0 || heads > projection[2] || projection[2] % heads != 0) {
      return fail(low_lowering_error::InvalidOperatorPlan{});
    }
    const std::uint32_t head_width = projection[2] / heads;

    QUELM_TRY(const std::span<const LowShardId> outputs, state_.shards_of(result));
    ViewPairs pairs;
    for (const LowShardId output : outputs) {
      const LowShard& target = state_.shard(output);
      // Each result shard must have three axes, with axis 0 spanning exactly one index. Comparing
      // logical end with start first keeps the unsigned subtraction from wrapping.
      if (target.extents.size() != 3 || target.extents[0].logical_end < target.extents[0].start ||
          target.extents[0].logical_end - target.extents[0].start != 1) {
        return fail(low_lowering_error::InvalidOperatorPlan{});
      }
      QUELM_TRY(const SplitHeadSource source, split_head_source_extents(target.extents, heads, head_width));
      const ShardExtent leading = target.extents[0];
      const std::uint16_t tile = target.tile;
      QUELM_TRY(const std::vector<ShardView> pieces, state_.intersecting_shards(input, source.extents, tile));
      for (const ShardView& piece : pieces) {
        // Input columns are rebased into the output by subtracting the returned column offset. A
        // piece spanning columns 128 to 192 with offset 128 lands at columns 0 to 64, with no
        // padding.
        const std::uint32_t start = piece.extents[2].start - source.column_offset;
        const std::uint32_t end = piece.extents[2].logical_end - source.column_offset;
        pairs.emplace_back(piece, ShardView{output, {leading, piece.extents[1], ShardExtent{2, start, end, end}}});
      }
    }
    // Logical order is used so that differing element orders and unaligned spans are staged rather
    // than copied byte for byte.
    return state_.lower_mapped_views(std::move(pairs), true,
                                     WorkProvenance{operation_.source, result, work_reason::OperatorInputs{}}, lists_);
  }

 private:
  // The view of an input that a kernel writing `target` reads.
  std::expected<ShardView, LowLoweringError> input_view(mid::PointwiseInputMapping mapping, mid::MidValueId input,
                                                        const LowShard& target) {
    // The input's shards are looked up before the mapping is checked, so an input with no shards
    // fails even in the TileLocal case.
    QUELM_TRY(const std::span<const LowShardId> ids, state_.shards_of(input));
    if (mapping == mid::PointwiseInputMapping::TileLocal) {
      // The input's own part on the tile, cut exactly like the output.
      const std::optional<LowShardId> local = state_.tile_shard_with_extents(input, target.extents, target.tile);
      if (!local) return fail(low_lowering_error::InvalidOperatorPlan{});
      return state_.full_view(*local);
    }
    // Otherwise, the first shard in the input's order that can provide a broadcast view for these
    // extents is chosen.
    for (const LowShardId id : ids) {
      if (auto view = state_.broadcast_view_for_extents(id, target.id, target.extents)) return std::move(*view);
    }
    return fail(low_lowering_error::InvalidOperatorPlan{});
  }

  LoweringState& state_;
  const mid::MidOperation& operation_;
  const mid::OperatorPlan& plan_;
  std::span<TileWorkList> lists_;
};

}  // namespace

std::expected<void, LowLoweringError> LoweringState::lower_operator(const mid::MidOperation& operation,
                                                                    std::span<TileWorkList> lists) {
  // An operation without a plan is refused before any dispatch.
  if (!operation.operator_plan) return fail(low_lowering_error::MissingOperatorPlan{});
  OperatorLowering lowering(*this, operation, *operation.operator_plan, lists);
  return std::visit(
      [&](const auto& dispatch) -> std::expected<void, LowLoweringError> {
        using Dispatch = std::decay_t<decltype(dispatch)>;
        if constexpr (std::is_same_v<Dispatch, mid::operator_dispatch::Pointwise>) {
          return lowering.pointwise(dispatch);
        } else if constexpr (std::is_same_v<Dispatch, mid::operator_dispatch::SplitHeads>) {
          return lowering.split_heads();
        } else if constexpr (std::is_same_v<Dispatch, mid::operator_dispatch::BlockedGemm>) {
          return lower_blocked_gemm(operation, dispatch.initialize, dispatch.accumulate, dispatch.inner_block,
                                    dispatch.output_column_block, dispatch.orientation, dispatch.distribution,
                                    operation.operator_plan->requirements, lists);
        } else if constexpr (std::is_same_v<Dispatch, mid::operator_dispatch::BlockedAttention>) {
          return lower_blocked_attention(operation, dispatch, operation.operator_plan->requirements, lists);
        } else {
          // Any other dispatch alternative is reported as an invalid plan.
          return fail(low_lowering_error::InvalidOperatorPlan{});
        }
      },
      operation.operator_plan->dispatch);
}

}  // namespace quelm::low
