// Parallel-reduction GEMM lowering, first stage: every row-operand shard multiplies its inner range
// with the matching column-operand panel into a partial result; partials of one output block form a
// group that the packed reduction then sums.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "quelm/low/refusal.h"
#include "quelm/low/state.h"
#include "quelm/support/arith.h"
#include "quelm/support/log.h"
#include "quelm/support/try.h"

namespace quelm::low {
namespace {

// Partition indices must stay below this bound.
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// The first tiling of the layout that names `axis` of a tensor of `rank` axes.
mid::AxisTiling* tiling_of_axis(mid::Layout& layout, std::size_t axis, std::size_t rank) {
  for (mid::AxisTiling& tiling : layout.tiling.axes) {
    if (mid::resolve_axis(tiling.axis, rank) == axis) return &tiling;
  }
  return nullptr;
}

// True only for an Amp order of that role; any other order kind gives false.
bool is_amp_role(const mid::ElementOrder& order, mid::AmpMatrixRole role) {
  const auto* amp = std::get_if<mid::element_order::Amp>(&order);
  return amp && amp->role == role;
}

// Keys a region by start and physical end per axis, ignoring logical ends, so shards or partials
// of the same storage region share one key.
std::vector<std::pair<std::uint32_t, std::uint32_t>> region_key(const std::vector<ShardExtent>& extents) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> key;
  key.reserve(extents.size());
  for (const ShardExtent& extent : extents) key.emplace_back(extent.start, extent.physical_end);
  return key;
}

// [start, end) of column partition c: blocks dealt evenly, the first ones one block more.
std::pair<std::uint32_t, std::uint32_t> column_partition(std::uint32_t c, std::uint32_t blocks,
                                                         std::uint32_t partitions, std::uint32_t block) {
  const std::uint32_t per = blocks / partitions;
  const std::uint32_t extra = blocks % partitions;
  const std::uint32_t first = saturating_add(saturating_mul(c, per), std::min(c, extra));
  const std::uint32_t count = per + (c < extra ? 1 : 0);
  return {saturating_mul(first, block), saturating_mul(saturating_add(first, count), block)};
}

// lower fills the fields in a fixed order, and partial gathers transfers, copies, kernel runs and
// partial groups. lower then appends these to the work lists and hands the groups to the packed
// reduction.
class ParallelReductionGemm {
 public:
  ParallelReductionGemm(LoweringState& state, const mid::MidOperation& operation,
                        const mid::gemm_distribution::ParallelReduction& grid,
                        const mid::OperatorRequirements& requirements, std::span<TileWorkList> lists)
      : state_(state), operation_(operation), grid_(grid), requirements_(requirements), lists_(lists) {}

  std::expected<void, LowLoweringError> lower(const mid::TileKernelSpec& initialize,
                                              const mid::TileKernelSpec& accumulate, std::uint32_t inner_block,
                                              std::uint32_t output_column_block, mid::GemmOrientation orientation) {
    // A GEMM takes two inputs and gives one result.
    if (operation_.inputs.size() != 2) return invalid_plan();
    if (operation_.results.size() != 1) return fail(low_lowering_error::ResultArity{});
    // The product saturates at the 16-bit limit and may not exceed the number of inner partitions.
    const std::uint16_t result_grid = saturating_mul(grid_.result_row_partitions, grid_.result_column_partitions);
    if (inner_block == 0 || output_column_block == 0 || grid_.row_partitions == 0 || grid_.column_partitions == 0 ||
        grid_.inner_partitions < 2 || grid_.result_row_partitions == 0 || grid_.result_column_partitions == 0 ||
        result_grid > grid_.inner_partitions || requirements_.inputs.size() < 2) {
      return invalid_plan();
    }
    // Swapped orientation makes input 1 the row operand and input 0 the column operand.
    swapped_ = orientation == mid::GemmOrientation::Swapped;
    const std::size_t s = swapped_ ? 1 : 0;
    row_input_ = s;
    column_input_ = 1 - s;
    row_value_ = operation_.inputs[row_input_];
    column_value_ = operation_.inputs[column_input_];
    result_ = operation_.results[0];
    kernel_requirements_ = requirements_;
    // Every kernel run takes the row view first, so the requirements are reordered to match.
    if (swapped_) std::swap(kernel_requirements_.inputs[0], kernel_requirements_.inputs[1]);
    // requirements_ keeps the plan's own order, hence the index of the column input.
    const mid::OperandRequirement& column_requirement = requirements_.inputs[column_input_];

    // Chunks must tile the inner block exactly: a ragged last chunk would sum indices of the next
    // block, a chunk longer than the block would pair a longer panel with the row view.
    step_ = 64;
    if (const auto* blocked = std::get_if<mid::element_order::BlockMajor>(&column_requirement.format.layout.order)) {
      // A block-major column operand sets the chunk to its row block; any other order keeps 64.
      step_ = std::visit([](const auto& order) -> std::uint32_t { return order.row_block; }, blocked->order);
    }
    if (step_ == 0 || inner_block % step_ != 0) return invalid_plan();
    inner_block_ = inner_block;
    output_column_block_ = output_column_block;
    // With Direct staging, a panel already on the row shard's tile may be read in place.
    column_direct_ = column_requirement.local_staging == mid::LocalOperandStaging::Direct;

    QUELM_TRY(row_shards_, state_.shards_of(row_value_));
    QUELM_TRY(column_shards_, state_.shards_of(column_value_));
    QUELM_TRY(result_shards_, state_.shards_of(result_));
    // Ranks come from the first shard of each value; the row and column shards are then checked
    // against them.
    const std::size_t n = state_.shard(row_shards_.front()).extents.size();
    const std::size_t result_rank = state_.shard(result_shards_.front()).extents.size();
    if (n < 2 || result_rank < 2) return invalid_plan();
    // Batch extents are copied by position, so the row operand must have the result's rank; panels
    // are read on two axes.
    if (n != result_rank) return invalid_plan();
    for (const LowShardId id : row_shards_) {
      if (state_.shard(id).extents.size() != n) return invalid_plan();
    }
    const std::size_t column_rank = state_.shard(column_shards_.front()).extents.size();
    for (const LowShardId id : column_shards_) {
      if (state_.shard(id).extents.size() < 2 || state_.shard(id).extents.size() != column_rank) return invalid_plan();
    }
    // Unswapped with rank 3: the row operand has rows on axis 1 and the inner range on axis 2. The
    // column operand has the inner range on rank - 2 and columns on rank - 1, and the result has
    // rows on 1 and columns on 2. Swapped orientation exchanges each pair.
    row_axis_ = n - 2 + s;
    row_inner_axis_ = n - 1 - s;
    column_inner_axis_ = column_rank - 2 + s;
    column_axis_ = column_rank - 1 - s;
    result_row_axis_ = result_rank - 2 + s;
    result_column_axis_ = result_rank - 1 - s;

    // result_columns sets the result type and column block that partial_type uses, and
    // replica_indices must run before any partial.
    QUELM_TRY_VOID(result_columns());
    QUELM_TRY_VOID(partial_type(output_column_block));
    QUELM_TRY_VOID(replica_indices());

    // Every row shard is visited for every partition. partial dispatches its view once and checks
    // it each time, but builds runs only in the partition matching its replica index.
    for (std::size_t c = 0; c < partitions_.size(); ++c) {
      if (c >= kMaxU32) return id_overflow();
      const auto [start, end] = partitions_[c];
      const std::uint32_t width = end - start;
      // A partition must be nonempty, a multiple of 16 columns wide, and no wider than the output
      // column block.
      if (width == 0 || width > output_column_block || width % 16 != 0) return invalid_plan();
      for (const LowShardId a : row_shards_) {
        // The logical end stops at the result's real columns: with 40 columns, partition [32, 48)
        // ends logically at 40.
        QUELM_TRY_VOID(partial(a, c, start, end, std::min(columns_, end), initialize, accumulate));
      }
    }

    // One phase carries every remote slice; the local copies follow, then the runs that read them,
    // and last the reduction of the partials.
    QUELM_TRY_VOID(state_.append_ordered_phase(
        std::move(transfers_),
        WorkProvenance{operation_.source, column_value_,
                       work_reason::OperatorInput{static_cast<std::uint16_t>(column_input_)}},
        false, lists_));
    QUELM_TRY_VOID(state_.append_local_copies(lists_, std::move(copies_)));
    for (auto& [tile, run] : runs_) QUELM_TRY_VOID(state_.append_kernel(lists_, tile, std::move(run)));
    log::event(log::kLow, log::Level::Debug, "prepared parallel GEMM partials",
               log::field("partial_groups", groups_.size()), log::field("output_shards", result_shards_.size()),
               log::field("result_row_partitions", grid_.result_row_partitions),
               log::field("result_column_partitions", grid_.result_column_partitions));
    return state_.materialize_packed_reduction(groups_, result_shards_, grid_.inner_partitions, grid_.reduction_staging,
                                               operation_, requirements_, lists_);
  }

 private:
  // The result's logical columns and the column ranges of the partitions.
  std::expected<void, LowLoweringError> result_columns() {
    // The result type comes from the first result shard, and its rank must match that shard's
    // extents.
    result_type_ = state_.shard(result_shards_.front()).tensor_type;
    const std::size_t rank = result_type_.shape.size();
    if (rank != state_.shard(result_shards_.front()).extents.size()) return invalid_plan();
    columns_ = result_type_.shape[result_column_axis_];
    auto padded = result_type_.format.layout.padded_shape(result_type_.shape);
    if (!padded) return fail(low_lowering_error::Layout{std::move(padded).error()});
    // Column blocks come from the result layout's tiling of the column axis, and the padded column
    // count must be a whole number of blocks.
    const std::uint32_t padded_columns = (*padded)[result_column_axis_];
    const mid::AxisTiling* tiling = tiling_of_axis(result_type_.format.layout, result_column_axis_, rank);
    if (!tiling || tiling->block_size == 0) return invalid_plan();
    column_block_ = tiling->block_size;
    if (padded_columns % column_block_ != 0) return invalid_plan();
    const std::uint32_t blocks = padded_columns / column_block_;
    // Each partition must get at least one block.
    if (blocks < grid_.column_partitions) return invalid_plan();
    for (std::uint32_t c = 0; c < grid_.column_partitions; ++c) {
      partitions_.push_back(column_partition(c, blocks, grid_.column_partitions, column_block_));
    }
    return {};
  }

  // The result type in the layout of the partial grid.
  std::expected<void, LowLoweringError> partial_type(std::uint32_t output_column_block) {
    // The tile count saturates at the 16-bit limit.
    const std::uint16_t tiles = saturating_mul(grid_.row_partitions, grid_.column_partitions);
    const mid::ElementOrder& order = result_type_.format.layout.order;
    mid::Layout layout;
    // Unswapped results use the output grid, keeping a Left Amp order if the result has one.
    // Swapped results use the transposed-left grid for a TransposedLeft result and the transposed
    // output grid otherwise.
    if (!swapped_) {
      layout = mid::Layout::amp_output_grid(output_column_block, tiles, grid_.row_partitions, grid_.column_partitions,
                                            false);
      if (is_amp_role(order, mid::AmpMatrixRole::Left))
        layout.order = mid::element_order::Amp{mid::AmpMatrixRole::Left};
    } else if (is_amp_role(order, mid::AmpMatrixRole::TransposedLeft)) {
      layout = mid::Layout::amp_transposed_left_result_grid(output_column_block, tiles, grid_.row_partitions,
                                                            grid_.column_partitions, false);
    } else {
      layout = mid::Layout::amp_transposed_output_grid(output_column_block, tiles, grid_.row_partitions,
                                                       grid_.column_partitions, false);
    }
    // The grid's column tiling takes the result's column block, so partition boundaries, which are
    // whole blocks, fall on partial blocks.
    if (mid::AxisTiling* tiling = tiling_of_axis(layout, result_column_axis_, result_type_.shape.size())) {
      tiling->block_size = column_block_;
      tiling->padding_multiple = column_block_;
    }
    partial_type_ = result_type_;
    partial_type_.format.layout = std::move(layout);
    auto padded = partial_type_.format.layout.padded_shape(partial_type_.shape);
    if (!padded) return fail(low_lowering_error::Layout{std::move(padded).error()});
    // Kept for the physical ends of the partials' extents.
    partial_padded_ = std::move(*padded);
    return {};
  }

  // Each row-operand shard's position among the shards holding the same region, by tile.
  std::expected<void, LowLoweringError> replica_indices() {
    // Row shards with the same physical region are replicas, and each region needs one replica per
    // column partition.
    std::map<std::vector<std::pair<std::uint32_t, std::uint32_t>>, std::vector<LowShardId>> groups;
    for (const LowShardId id : row_shards_) groups[region_key(state_.shard(id).extents)].push_back(id);
    for (auto& [key, members] : groups) {
      // A stable sort by tile, so replicas on one tile keep their shard order; index k then
      // computes partition k.
      std::ranges::stable_sort(members, {}, [&](LowShardId id) { return state_.shard(id).tile; });
      if (members.size() != grid_.column_partitions) return invalid_plan();
      for (std::size_t index = 0; index < members.size(); ++index) replica_[members[index]] = index;
    }
    return {};
  }

  // The partial of row-operand shard `a` in column partition c: its operand view, its kernel runs
  // and its place in a partial group.
  std::expected<void, LowLoweringError> partial(LowShardId a, std::size_t c, std::uint32_t start_c, std::uint32_t end_c,
                                                std::uint32_t logical_end_c, const mid::TileKernelSpec& initialize,
                                                const mid::TileKernelSpec& accumulate) {
    // Copied: pushing shards may move the shard list.
    const LowShard row = state_.shard(a);
    // The operand view is dispatched once per row shard, whatever the partition; dispatch may add
    // transfers or copies that bring the rows to the shard's tile.
    auto cached = operand_views_.find(a);
    if (cached == operand_views_.end()) {
      std::vector<ExtentNarrowing> whole;
      for (std::size_t i = 0; i < row.extents.size(); ++i) {
        whole.push_back(ExtentNarrowing{i, row.extents[i].start, row.extents[i].physical_end});
      }
      QUELM_TRY(ShardView view, state_.dispatch_input_view(row_value_, row.tile, whole, transfers_, copies_));
      // Complete materialization accepts only the row shard itself as the view.
      if (requirements_.inputs[row_input_].materialization == mid::OperandMaterialization::Complete &&
          view.shard != a) {
        return invalid_plan();
      }
      cached = operand_views_.emplace(a, std::move(view)).first;
    }
    const LowShardId operand_shard = cached->second.shard;
    const std::uint32_t i0 = row.extents[row_inner_axis_].start;
    const std::uint32_t i1 = row.extents[row_inner_axis_].physical_end;
    // An empty inner range would leave its partial unwritten but still summed.
    if (i1 <= i0 || (i1 - i0) % inner_block_ != 0) return invalid_plan();
    // Only the replica whose index is c builds this partition's partial; the others stop after the
    // checks above.
    if (replica_.at(a) != c) return {};

    // The partial's extents: the partial grid's, narrowed to a's rows and batch and to the
    // partition's columns.
    const std::size_t rank = partial_type_.shape.size();
    // The axis numbers of extents are 16-bit.
    if (result_column_axis_ > std::numeric_limits<std::uint16_t>::max()) return id_overflow();
    std::vector<ShardExtent> extents;
    extents.reserve(rank);
    // Start from the whole partial grid, with its logical shape and padded shape.
    for (std::size_t i = 0; i < rank; ++i) {
      extents.push_back(ShardExtent{saturating_cast<std::uint16_t>(i), 0, partial_type_.shape[i], partial_padded_[i]});
    }
    // Batch axes are copied by position, the row axis comes from the row operand, and the columns
    // come from the partition.
    for (std::size_t i = 0; i + 2 < rank; ++i) extents[i] = row.extents[i];
    extents[result_row_axis_] = row.extents[row_axis_];
    extents[result_column_axis_] =
        ShardExtent{static_cast<std::uint16_t>(result_column_axis_), start_c, logical_end_c, end_c};

    QUELM_TRY(const ShardView partial, place_partial(row.tile, extents));
    // Partials of the same region from different inner ranges form one group for the reduction.
    groups_[region_key(extents)].push_back(PartialMember{row.tile, partial});

    // The first column-operand shard holding the partition's columns from i0 on.
    const auto first_panel = std::ranges::find_if(column_shards_, [&](LowShardId id) {
      const std::vector<ShardExtent>& held = state_.shard(id).extents;
      return covers(held[column_axis_], start_c, end_c) &&
             covers(held[column_inner_axis_], i0, std::min(saturating_add(i0, step_), i1));
    });
    if (first_panel == column_shards_.end()) return invalid_plan();
    const LowShard& panel = state_.shard(*first_panel);
    std::optional<LowShardId> staging;
    // No staging buffer is needed only when that panel covers the whole inner range, may be read
    // in place, and lies on the row's tile.
    if (!covers(panel.extents[column_inner_axis_], i0, i1) || !column_direct_ || panel.tile != row.tile) {
      QUELM_TRY(staging, staging_shard(row, *first_panel));
    }

    const std::uint32_t width = end_c - start_c;
    bool first_run = true;
    // first_run stays set across blocks, so only the first run of a partial initializes it. With
    // [0, 256) and blocks of 128, the run at 0 initializes and the run at 128 accumulates.
    for (std::uint32_t p = i0; p < i1; p += inner_block_) {
      QUELM_TRY_VOID(block_runs(row, operand_shard, staging, p, start_c, end_c, width, partial, first_run, initialize,
                                accumulate));
    }
    return {};
  }

  // Physical coverage: the extent must start at or before start and end at or after end.
  static bool covers(const ShardExtent& extent, std::uint32_t start, std::uint32_t end) {
    return extent.start <= start && extent.physical_end >= end;
  }

  // The view receiving a partial: a result shard on the tile that holds the region in the partial's
  // own storage order and memory class, else a new partial shard.
  std::expected<ShardView, LowLoweringError> place_partial(std::uint16_t tile,
                                                           const std::vector<ShardExtent>& extents) {
    // A result shard qualifies when it is on the tile and has the partial's order and memory
    // class. On every paired axis, its start, logical end and physical end must also contain the
    // region's.
    for (const LowShardId id : result_shards_) {
      const LowShard& held = state_.shard(id);
      if (held.tile != tile || held.tensor_type.format.layout.order != partial_type_.format.layout.order ||
          held.tensor_type.format.layout.memory_class != partial_type_.format.layout.memory_class) {
        continue;
      }
      bool contains = true;
      for (std::size_t i = 0; i < std::min(held.extents.size(), extents.size()) && contains; ++i) {
        contains = held.extents[i].start <= extents[i].start && held.extents[i].logical_end >= extents[i].logical_end &&
                   held.extents[i].physical_end >= extents[i].physical_end;
      }
      if (contains) return ShardView{id, extents};
    }
    // Otherwise a staging shard of the partial type holds just this region.
    QUELM_TRY(const LowShardId pushed, state_.push_shard(LowShard{.tensor_type = partial_type_,
                                                                  .extents = extents,
                                                                  .definition = shard_definition::Staging{},
                                                                  .id = {},
                                                                  .tile = tile}));
    return state_.full_view(pushed);
  }

  // The receive buffer of the column-operand panels of (tile, first panel shard): the panel shard's
  // region over the row shard's inner range, in interleaved memory.
  std::expected<LowShardId, LowLoweringError> staging_shard(const LowShard& row, LowShardId panel) {
    const std::pair key{row.tile, panel};
    // One buffer per tile and first panel, shared by every partial on that tile that starts from
    // that panel.
    if (const auto found = staging_.find(key); found != staging_.end()) return found->second;
    const LowShard& source = state_.shard(panel);
    mid::TensorType type = source.tensor_type;
    // Interleaved memory, so add_run selects the interleaved weight load for runs that read it.
    type.format.layout.memory_class = mid::MemoryClass::Ipu21Interleaved;
    std::vector<ShardExtent> extents = source.extents;
    const ShardExtent& inner = row.extents[row_inner_axis_];
    // The inner axis takes the row shard's inner extent; the other axes keep the panel shard's
    // extents.
    extents[column_inner_axis_].start = inner.start;
    extents[column_inner_axis_].logical_end = inner.logical_end;
    extents[column_inner_axis_].physical_end = inner.physical_end;
    QUELM_TRY(const LowShardId pushed, state_.push_shard(LowShard{.tensor_type = std::move(type),
                                                                  .extents = std::move(extents),
                                                                  .definition = shard_definition::ExchangeStaging{},
                                                                  .id = {},
                                                                  .tile = row.tile}));
    staging_.emplace(key, pushed);
    return pushed;
  }

  // One step_ of inner indices, the column view it reads, and whether that view is read in place.
  struct Chunk {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    ShardView source;
    bool local_direct = false;
  };

  // The kernel runs of block [p, p + inner_block) of row shard `row`, and the staging of its panels.
  std::expected<void, LowLoweringError> block_runs(const LowShard& row, LowShardId operand_shard,
                                                   std::optional<LowShardId> staging, std::uint32_t p,
                                                   std::uint32_t start_c, std::uint32_t end_c, std::uint32_t width,
                                                   const ShardView& partial, bool& first_run,
                                                   const mid::TileKernelSpec& initialize,
                                                   const mid::TileKernelSpec& accumulate) {
    std::vector<Chunk> chunks;
    // inner_block 128 with step 64 gives chunks at p and at p + 64.
    for (std::uint32_t j = 0; j < inner_block_ / step_; ++j) {
      const std::uint32_t start = p + j * step_;
      const std::uint32_t end = start + step_;
      // Each chunk takes the first column shard that covers its columns and inner range, which may
      // differ from chunk to chunk.
      const auto source = std::ranges::find_if(column_shards_, [&](LowShardId id) {
        const std::vector<ShardExtent>& held = state_.shard(id).extents;
        return covers(held[column_axis_], start_c, end_c) && covers(held[column_inner_axis_], start, end);
      });
      if (source == column_shards_.end()) return invalid_plan();
      QUELM_TRY(ShardView view, state_.narrow_view(*source, panel_narrowing(start, end, start_c, end_c)));
      const bool local = state_.shard(*source).tile == row.tile;
      const bool local_direct = local && column_direct_;
      // A chunk not read in place goes into staging, by a local copy on the same tile or by a
      // transfer otherwise.
      if (!local_direct) {
        // Staging is absent only when the first panel could be read whole in place, so a chunk
        // that needs staging is then refused.
        if (!staging) return invalid_plan();
        QUELM_TRY(ShardView destination, state_.narrow_view(*staging, panel_narrowing(start, end, start_c, end_c)));
        if (local) {
          QUELM_TRY_VOID(append_logical_span_copies(state_.shards, view, destination, row.tile, copies_));
        } else {
          transfers_[view].push_back(std::move(destination));
        }
      }
      chunks.push_back(Chunk{start, end, std::move(view), local_direct});
    }

    // When a block has several chunks and any of them is read in place, each chunk gets its own
    // run of step_ inner indices, since the chunks lie in different shards. Otherwise one run
    // covers the whole block.
    const bool per_chunk = chunks.size() >= 2 && std::ranges::any_of(chunks, &Chunk::local_direct);
    if (!per_chunk) {
      QUELM_TRY(
          ShardView row_view,
          state_.narrow_view(operand_shard, std::vector<ExtentNarrowing>{{row_inner_axis_, p, p + inner_block_}}));
      ShardView column_view;
      // A single in-place chunk is read where it lies; any other block reads staging.
      if (chunks.size() == 1 && chunks.front().local_direct) {
        column_view = chunks.front().source;
      } else {
        if (!staging) return invalid_plan();
        QUELM_TRY(column_view, state_.narrow_view(*staging, panel_narrowing(p, p + inner_block_, start_c, end_c)));
      }
      return add_run(row.tile, std::move(row_view), std::move(column_view), partial, inner_block_, width, first_run,
                     initialize, accumulate);
    }
    for (Chunk& chunk : chunks) {
      QUELM_TRY(
          ShardView row_view,
          state_.narrow_view(operand_shard, std::vector<ExtentNarrowing>{{row_inner_axis_, chunk.start, chunk.end}}));
      ShardView column_view = std::move(chunk.source);
      if (!chunk.local_direct) {
        QUELM_TRY(column_view, state_.narrow_view(*staging, panel_narrowing(chunk.start, chunk.end, start_c, end_c)));
      }
      QUELM_TRY_VOID(add_run(row.tile, std::move(row_view), std::move(column_view), partial, step_, width, first_run,
                             initialize, accumulate));
    }
    return {};
  }

  std::vector<ExtentNarrowing> panel_narrowing(std::uint32_t inner_start, std::uint32_t inner_end,
                                               std::uint32_t start_c, std::uint32_t end_c) const {
    return {{column_inner_axis_, inner_start, inner_end}, {column_axis_, start_c, end_c}};
  }

  std::expected<void, LowLoweringError> add_run(std::uint16_t tile, ShardView row_view, ShardView column_view,
                                                const ShardView& partial, std::uint32_t inner, std::uint32_t width,
                                                bool& first_run, const mid::TileKernelSpec& initialize,
                                                const mid::TileKernelSpec& accumulate) {
    // The first run writes the partial with the initialize spec, and later runs add into it with
    // accumulate.
    mid::TileKernelSpec spec = first_run ? initialize : accumulate;
    first_run = false;
    // Only Gemm specs carry block sizes and a weight load; other specs pass through unchanged.
    if (auto* gemm = std::get_if<mid::tile_kernel_spec::Gemm>(&spec)) {
      gemm->inner_block = inner;
      gemm->output_columns = width;
      // Interleaved panels, such as staging buffers, use the interleaved load; any other memory
      // class loads as Standard.
      gemm->weights =
          state_.shard(column_view.shard).tensor_type.format.layout.memory_class == mid::MemoryClass::Ipu21Interleaved
              ? mid::GemmWeightLoad::Interleaved
              : mid::GemmWeightLoad::Standard;
    }
    // The tile goes with the run so that lower can append it to that tile's list.
    runs_.emplace_back(
        tile, KernelRun::create(WorkProvenance{operation_.source, result_, work_reason::OperatorKernel{}},
                                tile_kernel::Planned{std::move(spec)},
                                {KernelOperand{{std::move(row_view)}}, KernelOperand{{std::move(column_view)}}},
                                partial, kernel_requirements::Operator{kernel_requirements_}));
    return {};
  }

  LoweringState& state_;
  const mid::MidOperation& operation_;
  const mid::gemm_distribution::ParallelReduction& grid_;
  const mid::OperatorRequirements& requirements_;
  std::span<TileWorkList> lists_;

  bool swapped_ = false;
  std::size_t row_input_ = 0;
  std::size_t column_input_ = 1;
  mid::MidValueId row_value_;
  mid::MidValueId column_value_;
  mid::MidValueId result_;
  // The plan's requirements with the row operand's first.
  mid::OperatorRequirements kernel_requirements_;
  std::uint32_t step_ = 64;
  std::uint32_t inner_block_ = 0;
  std::uint32_t output_column_block_ = 0;
  bool column_direct_ = true;
  std::span<const LowShardId> row_shards_;
  std::span<const LowShardId> column_shards_;
  std::span<const LowShardId> result_shards_;
  std::size_t row_axis_ = 0;
  std::size_t row_inner_axis_ = 0;
  std::size_t column_inner_axis_ = 0;
  std::size_t column_axis_ = 0;
  std::size_t result_row_axis_ = 0;
  std::size_t result_column_axis_ = 0;

  mid::TensorType result_type_;
  std::uint32_t columns_ = 0;
  std::uint32_t column_block_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> partitions_;
  mid::TensorType partial_type_;
  graph::TensorShape partial_padded_;
  // Each row shard's index among its region's replicas, which is the column partition it computes.
  std::map<LowShardId, std::size_t> replica_;

  // The dispatched operand view of each row shard.
  std::map<LowShardId, ShardView> operand_views_;
  // Column staging buffers, keyed by tile and first panel shard.
  std::map<std::pair<std::uint16_t, LowShardId>, LowShardId> staging_;
  TransferMap transfers_;
  CopyList copies_;
  std::vector<std::pair<std::uint16_t, KernelRun>> runs_;
  // Partials keyed by region, handed to the packed reduction.
  PartialGroups groups_;
};

}  // namespace

std::expected<void, LowLoweringError> LoweringState::lower_parallel_reduction_gemm(
    const mid::MidOperation& operation, mid::TileKernelSpec initialize, mid::TileKernelSpec accumulate,
    std::uint32_t inner_block, std::uint32_t output_column_block, mid::GemmOrientation orientation,
    const mid::gemm_distribution::ParallelReduction& grid, const mid::OperatorRequirements& requirements,
    std::span<TileWorkList> lists) {
  // A fresh lowering object per operation; it keeps references to the arguments only for the
  // length of this call.
  ParallelReductionGemm gemm(*this, operation, grid, requirements, lists);
  return gemm.lower(initialize, accumulate, inner_block, output_column_block, orientation);
}

}  // namespace quelm::low
