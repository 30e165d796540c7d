/*
 * Estimates the cost of blocked GEMM plans on a tile grid. gemm_partial_tensor builds the row by
 * column grid a parallel reduction accumulates on, and gemm_uses_panel_buffer decides whether the
 * loaded operand is staged. gemm_remote_bytes_per_tile walks every output tile in step with the
 * operands' partition walks to find the most operand bytes any tile must fetch, and keeps its last
 * two answers per thread to skip repeated walks. The exchange phase counts pair the number of
 * inner blocks of K with whether anything is remote; one variant walks the tiles itself, the other
 * takes bytes the caller already has.
 */
#include "quelm/estimate/gemm.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <variant>

#include "quelm/estimate/boxes.h"
#include "quelm/estimate/shard.h"
#include "quelm/mid_types/precision.h"
#include "quelm/support/arith.h"

namespace quelm::estimate {

namespace {

// Length of the intersection of two half-open ranges, 0 when they are disjoint or only touch: {0,
// 4} and {2, 6} give 2, {0, 2} and {2, 6} give 0.
std::uint64_t overlap(ElementRange a, ElementRange b) {
  const std::uint32_t start = std::max(a.start, b.start);
  const std::uint32_t end = std::min(a.end, b.end);
  return end > start ? end - start : 0;
}

// Guards reversed as well as empty ranges, so the unsigned subtraction cannot wrap.
std::uint64_t length(ElementRange range) { return range.end > range.start ? range.end - range.start : 0; }

// K of a blocked GEMM's orientation input in inner blocks; none for any other dispatch or when that
// input is missing or too small.
std::optional<std::uint64_t> inner_block_count(const mid::OperatorDispatch& dispatch,
                                               std::span<const mid::TensorType> inputs) {
  const auto* gemm = std::get_if<mid::operator_dispatch::BlockedGemm>(&dispatch);
  if (!gemm) return std::nullopt;
  // Normal reads K from the last axis of inputs[0], Swapped from the second-last axis of
  // inputs[1], so that input needs at least 1 + c axes.
  const std::size_t c = orientation_index(gemm->orientation);
  if (c >= inputs.size() || inputs[c].shape.size() < 1 + c) return std::nullopt;
  const std::uint64_t k = inputs[c].shape[inputs[c].shape.size() - 1 - c];
  // K = 6 in inner blocks of 4 gives 2 phases; a K of 0 gives 0.
  return div_ceil<std::uint64_t>(k, gemm->inner_block);
}

}  // namespace

std::size_t orientation_index(mid::GemmOrientation orientation) {
  // Every orientation other than Normal maps to 1.
  return orientation == mid::GemmOrientation::Normal ? 0 : 1;
}

mid::TensorType gemm_partial_tensor(const mid::OperatorDispatch& dispatch, const mid::TensorType& output) {
  const auto* gemm = std::get_if<mid::operator_dispatch::BlockedGemm>(&dispatch);
  const auto* reduction = gemm ? std::get_if<mid::gemm_distribution::ParallelReduction>(&gemm->distribution) : nullptr;
  if (!reduction) return output;

  const std::uint16_t rows = reduction->row_partitions;
  const std::uint16_t columns = reduction->column_partitions;
  // The product is taken in 32 bits and then clamped, so 300 x 300 = 90000 becomes 0xFFFF rather
  // than wrapping.
  const auto tiles = saturating_cast<std::uint16_t>(std::uint32_t{rows} * columns);
  const auto* amp = std::get_if<mid::element_order::Amp>(&output.format.layout.order);
  mid::Layout layout;
  if (gemm->orientation == mid::GemmOrientation::Normal) {
    layout = mid::Layout::amp_output_grid(gemm->output_column_block, tiles, rows, columns, false);
    // An output already in the left-operand Amp order keeps that order on the partial grid; every
    // other order takes the grid's own.
    if (amp && amp->role == mid::AmpMatrixRole::Left) layout.order = mid::element_order::Amp{mid::AmpMatrixRole::Left};
  } else {
    // Columns on the second-last axis over consecutive tiles, rows on the last.
    layout = mid::Layout::amp_transposed_output_grid(gemm->output_column_block, tiles, rows, columns, false);
    if (amp && amp->role == mid::AmpMatrixRole::TransposedLeft) {
      layout.order = mid::element_order::Amp{mid::AmpMatrixRole::TransposedLeft};
    }
  }
  // Only the layout changes: the shape and precision are the output's.
  return mid::TensorType{output.shape, mid::TensorFormat{output.format.precision, std::move(layout)}};
}

bool gemm_uses_panel_buffer(const mid::OperatorDispatch& dispatch, const mid::TensorType& operand,
                            const mid::TensorType& output) {
  const auto* gemm = std::get_if<mid::operator_dispatch::BlockedGemm>(&dispatch);
  if (!gemm) return false;
  const std::size_t rank = operand.shape.size();
  // A matrix product is assumed to stage its operand whenever either tensor has fewer than two
  // axes.
  if (rank < 2 || output.shape.size() < 2) return true;

  // The loaded operand's K: the second-last axis of the right operand (Normal), the last axis of
  // the left operand (Swapped). An operand split along K is always staged.
  const std::size_t c = orientation_index(gemm->orientation);
  const std::size_t k_axis = rank - 2 + c;
  // This test runs before the memory-class test, so an interleaved operand split along K is still
  // staged.
  for (const auto& tiling : operand.format.layout.tiling.axes) {
    if (mid::resolve_axis(tiling.axis, rank) == k_axis && tiling.partitions > 1) return true;
  }
  if (operand.format.layout.memory_class == mid::MemoryClass::Ipu21Interleaved) return false;
  // K fitting in one inner block means there is no panel to reuse.
  if (operand.shape[k_axis] <= gemm->inner_block) return false;
  const auto plan = tile_axis_plan(output, output.shape.size() - 1 - c);
  // The output axis read is the last for Normal and the second-last for Swapped; a tile with at
  // most 16 of them, or an axis with a plan, skips the buffer, while a missing plan counts as
  // staged.
  return !plan || per_tile_extent(*plan) > 16;
}

namespace {

std::uint64_t walked_remote_bytes_per_tile(std::span<const mid::TensorType> inputs, const mid::TensorType& output) {
  const mid::TensorType& left = inputs[0];
  const mid::TensorType& right = inputs[1];
  const std::size_t left_rank = left.shape.size();
  const std::size_t right_rank = right.shape.size();
  const std::size_t output_rank = output.shape.size();
  if (left_rank < 2 || right_rank < 2 || output_rank < 2) return kUnbounded;
  const auto out = detail::resolve_layout(output.shape, output.format.layout);
  const auto lhs = detail::resolve_layout(left.shape, left.format.layout);
  const auto rhs = detail::resolve_layout(right.shape, right.format.layout);
  // A layout that does not resolve against its shape leaves the traffic unknown, reported as
  // kUnbounded.
  if (!out || !lhs || !rhs) return kUnbounded;
  const AxisPlan& output_rows = out->axes[output_rank - 2];
  const AxisPlan& output_columns = out->axes[output_rank - 1];
  const AxisPlan& left_rows = lhs->axes[left_rank - 2];
  const AxisPlan& right_columns = rhs->axes[right_rank - 1];
  const AxisPlan& right_rows = rhs->axes[right_rank - 2];

  const std::uint64_t k = left.shape[left_rank - 1];
  std::uint64_t batch = 1;
  for (std::size_t axis = 0; axis + 2 < output_rank; ++axis)
    batch = saturating_mul<std::uint64_t>(batch, output.shape[axis]);
  const std::uint64_t left_element = mid::element_bytes(left.format.precision);
  const std::uint64_t right_element = mid::element_bytes(right.format.precision);
  const std::uint32_t right_tiles = right.format.layout.tiling.tile_count;
  const ElementRange inner{0, static_cast<std::uint32_t>(k)};

  std::uint64_t largest = 0;
  PartitionWalk output_row_walk(output_rows), output_column_walk(output_columns), left_row_walk(left_rows),
      right_row_walk(right_rows), right_column_walk(right_columns);
  // All five walks advance once per tile, so tile t reads the t-th partition of each plan.
  for (std::uint32_t tile = 0; tile < output.format.layout.tiling.tile_count; ++tile) {
    const ElementRange rows = output_row_walk.range();
    const ElementRange columns = output_column_walk.range();
    const std::uint64_t needed = saturating_mul(saturating_mul(batch, length(rows)), k);
    // The left rows this tile already holds are those its left partition shares with its output
    // rows; everything else it needs comes from other tiles.
    const std::uint64_t held = saturating_mul(saturating_mul(batch, overlap(rows, left_row_walk.range())), k);
    const std::uint64_t left_bytes = saturating_mul(saturating_sub(needed, held), left_element);
    std::uint64_t local = 0;
    // Tiles numbered past the right operand's tile count hold none of it, so all their right bytes
    // are remote.
    if (tile < right_tiles) {
      local = overlap(right_row_walk.range(), inner) * overlap(columns, right_column_walk.range());
    }
    const std::uint64_t right_bytes = saturating_mul(saturating_sub(length(columns) * k, local), right_element);
    // Example: output rows over 2 tiles, left rows over 4, right whole on tile 0, F16. Tile 1
    // needs rows [2, 4) but holds left row 1, so it fetches 2 x 6 left and 6 x 8 right elements,
    // 120 bytes, the largest.
    largest = std::max(largest, saturating_add(left_bytes, right_bytes));
    output_row_walk.next();
    output_column_walk.next();
    left_row_walk.next();
    right_row_walk.next();
    right_column_walk.next();
  }
  return largest;
}

// The last walks of the calling thread. A plan set costs each layout in every staging in turn,
// and each costing walks the same operands twice (for the output's exchange and for the partial
// sums'), so the answers repeat in short runs. Comparing types is cheap next to walking a few
// thousand tiles; copying into kept types reuses their heap blocks. A walk runs no parallel loop.
struct RecentWalk {
  // Tells an empty slot from one that cached a walk over default-constructed types.
  bool used = false;
  mid::TensorType left;
  mid::TensorType right;
  mid::TensorType output;
  std::uint64_t bytes = 0;
};

}  // namespace

std::uint64_t gemm_remote_bytes_per_tile(std::span<const mid::TensorType> inputs, const mid::TensorType& output) {
  // Any input count other than two is unbounded and is neither walked nor cached.
  if (inputs.size() != 2) return kUnbounded;
  // Per-thread slots need no locking; next alternates 0 and 1, so each miss overwrites the older
  // entry.
  thread_local std::array<RecentWalk, 2> recent;
  thread_local std::size_t next = 0;
  for (const RecentWalk& walk : recent) {
    // A hit needs all three types equal, and it returns kUnbounded answers as well.
    if (walk.used && walk.output == output && walk.left == inputs[0] && walk.right == inputs[1]) return walk.bytes;
  }
  RecentWalk& walk = recent[next];
  next = 1 - next;
  // The walk runs before the copies, so a slot never holds types whose bytes are not yet set.
  walk.bytes = walked_remote_bytes_per_tile(inputs, output);
  walk.left = inputs[0];
  walk.right = inputs[1];
  walk.output = output;
  walk.used = true;
  return walk.bytes;
}

std::uint64_t gemm_exchange_phase_count(const mid::OperatorDispatch& dispatch, std::span<const mid::TensorType> inputs,
                                        const mid::TensorType& output) {
  const auto blocks = inner_block_count(dispatch, inputs);
  // Checking the dispatch first spares non-GEMM dispatches the walk; kUnbounded is nonzero, so
  // unknown traffic counts as remote.
  if (!blocks || gemm_remote_bytes_per_tile(inputs, output) == 0) return 0;
  return *blocks;
}

std::uint64_t gemm_exchange_phase_count_from_remote(const mid::OperatorDispatch& dispatch,
                                                    std::span<const mid::TensorType> inputs,
                                                    std::uint64_t remote_bytes) {
  const auto blocks = inner_block_count(dispatch, inputs);
  // Without a blocked GEMM, or with no remote bytes, there are no exchange phases.
  return blocks && remote_bytes != 0 ? *blocks : 0;
}

}  // namespace quelm::estimate
