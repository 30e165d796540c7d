// Attention buffers, and the 16-column key and value panels that the attention reads from the
// staging copies of a deferred split instead of a materialised one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "quelm/low/extents.h"
#include "quelm/low/state.h"
#include "quelm/mid_types/slice.h"
#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/try.h"

namespace quelm::low {
namespace {

// Builds F16 staging shards that attention kernels read and write on one tile, and the kernels and
// copies that fill them. push_attention_buffer and push_attention_scratch place a shard whose
// physical extents may exceed its logical ones. gather_deferred_panel follows a deferred value
// back to the operator output's staging shards and fills a destination buffer from them.
// prepare_distributed_attention_panels cuts each batch's columns into 16-column panels, gathers
// each one and pushes a padded buffer for it. append_prepared_panel_broadcasts then takes those
// panel records and fills the matching column window of every buffer of the batch. Each step
// records local copies on the destination tile, and transfers into a TransferMap shared by the
// caller.
constexpr std::uint32_t kPanelColumns = 16;
constexpr std::uint32_t kPanelRows = 64;

// Each refusal of a plan in this file goes through here, so every such failure carries the same
// error.
std::unexpected<LowLoweringError> invalid_plan() {
  return std::unexpected<LowLoweringError>(low_lowering_error::InvalidOperatorPlan{});
}

// Rows are axis 0 and columns axis 1. The tensor shape holds the logical sizes, and each extent
// starts at 0 and ends logically at the size and physically at the padded size. The shard is a
// staging shard of one tile with an untiled layout, and its id is left empty.
LowShard attention_shard(std::uint16_t tile, std::uint32_t rows, std::uint32_t physical_rows, std::uint32_t columns,
                         std::uint32_t physical_columns, const mid::ElementOrder& order,
                         mid::MemoryClass memory_class) {
  return LowShard{
      .tensor_type = mid::TensorType{{rows, columns},
                                     mid::TensorFormat{mid::precision::F16{},
                                                       mid::Layout{order, mid::TensorTiling{1, 1, {}}, memory_class}}},
      .extents = {ShardExtent{0, 0, rows, physical_rows}, ShardExtent{1, 0, columns, physical_columns}},
      .definition = shard_definition::Staging{},
      .id = {},
      .tile = tile};
}

// Both sides of a rearrangement use this requirement: alignment 2, no tail bytes, direct local
// staging and a complete materialisation, differing only in format.
mid::OperandRequirement rearranged_operand(const mid::TensorFormat& format) {
  return mid::OperandRequirement{.format = format,
                                 .alignment = 2,
                                 .access_tail_bytes = 0,
                                 .local_staging = mid::LocalOperandStaging::Direct,
                                 .materialization = mid::OperandMaterialization::Complete};
}

// Logical length of an extent; the physical end plays no part.
std::uint32_t length(const ShardExtent& extent) { return extent.logical_end - extent.start; }

}  // namespace

std::expected<LowShardId, LowLoweringError> LoweringState::push_attention_buffer(std::uint16_t tile, std::uint32_t rows,
                                                                                 std::uint32_t physical_rows,
                                                                                 std::uint32_t columns,
                                                                                 std::uint32_t physical_columns,
                                                                                 const mid::ElementOrder& order) {
  // Storage is sized by the physical extents: data past them would land outside the buffer.
  if (rows > physical_rows || columns > physical_columns) return invalid_plan();
  // The id comes from push_shard, so a refused buffer above adds no shard.
  return push_shard(
      attention_shard(tile, rows, physical_rows, columns, physical_columns, order, mid::MemoryClass::Ipu21Standard));
}

std::expected<LowShardId, LowLoweringError> LoweringState::push_attention_scratch(std::uint16_t tile,
                                                                                  std::uint32_t rows,
                                                                                  std::uint32_t columns,
                                                                                  const mid::ElementOrder& order,
                                                                                  mid::MemoryClass memory_class) {
  // A scratch shard has no padding: its physical extents equal its logical ones, and the caller
  // picks its memory class.
  return push_shard(attention_shard(tile, rows, rows, columns, columns, order, memory_class));
}

std::expected<void, LowLoweringError> LoweringState::append_attention_rearrange(std::span<TileWorkList> lists,
                                                                                std::uint16_t tile, LowShardId source,
                                                                                LowShardId destination,
                                                                                const WorkProvenance& provenance) {
  // The kernel's layouts come from the shards' own formats, so the rearrangement converts exactly
  // between the two shards as they were pushed.
  const mid::TensorFormat& from = shard(source).tensor_type.format;
  const mid::TensorFormat& to = shard(destination).tensor_type.format;
  // One kernel run on the given tile reads the whole source view and writes the whole destination
  // view.
  return append_kernel(
      lists, tile,
      KernelRun::create(provenance, tile_kernel::Planned{mid::tile_kernel_spec::Rearrange{from.layout, to.layout}},
                        {KernelOperand{{full_view(source)}}}, full_view(destination),
                        kernel_requirements::Conversion{rearranged_operand(from), rearranged_operand(to)}));
}

std::expected<void, LowLoweringError> LoweringState::gather_deferred_panel(
    mid::MidValueId value, std::uint32_t batch, std::uint32_t row_start, std::uint32_t rows, std::uint32_t column_start,
    std::uint32_t columns, LowShardId destination, TransferMap& transfers, CopyList& copies) {
  // The operator output the value derives from, through deferred rearrangements; bounded by their
  // number, so a cycle among them still ends.
  const DeferredOutputStaging* staging = nullptr;
  // The loop starts from the value itself. Each turn either finds the deferred output or steps one
  // conversion back.
  mid::MidValueId resolved = value;
  // At most one more turn than there are conversions, so a cycle such as 3 to 0 to 3 stops with
  // staging still null, and the call is refused.
  for (std::size_t step = 0; step <= deferred_conversions.size() && staging == nullptr; ++step) {
    if (const auto output = deferred_outputs.find(resolved); output != deferred_outputs.end()) {
      staging = &output->second;
    } else if (const auto conversion = deferred_conversions.find(resolved); conversion != deferred_conversions.end()) {
      resolved = conversion->second;
    } else {
      break;
    }
  }
  if (staging == nullptr) return invalid_plan();
  // The shape used below is that of the value asked for, not of the resolved output. A value
  // without shards fails here with the error shards_of gives.
  QUELM_TRY(const std::span<const LowShardId> deferred_shards, shards_of(value));
  // Checked before front() is read below.
  if (staging->staging_shards.empty()) return invalid_plan();

  // The slice is [batch, batch+1) by rows by columns in the deferred value's coordinates. An end
  // that would overflow 32 bits refuses the plan.
  const std::optional<std::uint32_t> batch_end = checked_add(batch, 1u);
  const std::optional<std::uint32_t> row_end = checked_add(row_start, rows);
  const std::optional<std::uint32_t> column_end = checked_add(column_start, columns);
  if (!batch_end || !row_end || !column_end) return invalid_plan();
  const std::vector<mid::SliceRange> slice{{batch, *batch_end}, {row_start, *row_end}, {column_start, *column_end}};
  // Translates the slice through the split of the last axis into the leading one. For a two-part
  // split of an 80-column projection, batch 1, rows [8,16), columns [16,32) become staging index
  // [0,1), rows [8,16), columns [56,72). A slice outside the value, such as batch 2 of two or row
  // 65 of 64, gives no mapping.
  const std::optional<mid::DeferredSliceMapping> mapping =
      mid::map_slice(mid::deferred_transform::SplitLastAxisIntoLeading{staging->parts},
                     shard(staging->staging_shards.front()).tensor_type.shape,
                     shard(deferred_shards.front()).tensor_type.shape, slice);
  if (!mapping) return invalid_plan();
  std::vector<ShardExtent> region;
  region.reserve(mapping->ranges.size());
  // Each mapped range becomes an extent of the region, with the physical end equal to the logical
  // end; an axis number that does not fit 16 bits is an IdOverflow.
  for (std::size_t axis = 0; axis < mapping->ranges.size(); ++axis) {
    const std::optional<std::uint16_t> number = checked_cast<std::uint16_t>(axis);
    if (!number) return std::unexpected(low_lowering_error::IdOverflow{});
    const mid::SliceRange& range = mapping->ranges[axis];
    region.push_back(ShardExtent{*number, range.start, range.end, range.end});
  }

  // Counts the elements taken from all staging shards together. Staging that covers the panel
  // twice, or only half of it, fails the check below.
  std::uint64_t covered = 0;
  for (const LowShardId id : staging->staging_shards) {
    // A staging shard that does not overlap the region gives no intersection and adds nothing.
    std::optional<std::vector<ShardExtent>> intersection = logical_intersection(shard(id).extents, region);
    if (!intersection) continue;

    // The destination's rows and columns are the source axes the mapping names, from the region's
    // start.
    std::vector<ShardExtent> placed;
    std::uint64_t elements = 1;
    // mapping->axes names, in order, which region axes become the destination's axes 0 and 1.
    // Offsets are taken from the region's start: a piece of staging columns [40,48) within a
    // region starting at column 32 lands at destination columns [8,16).
    for (std::size_t position = 0; position < mapping->axes.size(); ++position) {
      const std::size_t axis = mapping->axes[position];
      if (axis >= intersection->size()) return invalid_plan();
      const ShardExtent& piece = (*intersection)[axis];
      const std::uint32_t start = piece.start - region[axis].start;
      const std::uint32_t end = piece.logical_end - region[axis].start;
      placed.push_back(ShardExtent{static_cast<std::uint16_t>(position), start, end, end});
      // Saturating, so an overflowing count cannot wrap back to the expected total.
      elements = saturating_mul<std::uint64_t>(elements, length(piece));
    }
    covered = saturating_add(covered, elements);

    ShardView source{id, std::move(*intersection)};
    ShardView target{destination, std::move(placed)};
    // Same tile: copies of logical spans go to the caller's list. Otherwise the piece is a
    // transfer keyed by the source view, and each further destination of that view is appended to
    // its list.
    if (shard(id).tile == shard(destination).tile) {
      QUELM_TRY_VOID(append_logical_span_copies(shards, source, target, shard(destination).tile, copies));
    } else {
      transfers[std::move(source)].push_back(std::move(target));
    }
  }
  // The check comes after the loop, so copies and transfers recorded for a refused panel stay in
  // the caller's containers.
  if (covered != std::uint64_t{rows} * columns) return invalid_plan();
  return {};
}

std::expected<std::vector<PreparedDistributedPanel>, LowLoweringError>
LoweringState::prepare_distributed_attention_panels(mid::MidValueId value, const BatchBuffers& batches,
                                                    std::uint32_t row_start, std::uint32_t rows, std::uint32_t columns,
                                                    std::uint32_t padded_columns, const mid::ElementOrder& order,
                                                    std::uint32_t panel_base, TransferMap& transfers,
                                                    std::span<TileWorkList> lists) {
  // Zero rows or zero padded columns are refused before any buffer is pushed.
  if (rows == 0 || padded_columns == 0) return invalid_plan();
  std::vector<PreparedDistributedPanel> panels;
  for (const auto& [batch, buffers] : batches) {
    // A batch listed without buffers is an internal fault and aborts, rather than returning an
    // error.
    QUELM_ASSERT(!buffers.empty(), "attention panels of a batch index without buffers");
    // Panels that would start at or past the real width hold nothing.
    for (std::uint32_t panel = 0; std::uint64_t{panel} * kPanelColumns < columns; ++panel) {
      const std::uint32_t first_column = panel * kPanelColumns;
      const std::uint32_t width = std::min(kPanelColumns, columns - first_column);
      // Round-robin over the batch's buffers, so the panels of one batch spread over its tiles.
      const std::uint32_t turn = saturating_add(panel_base, panel);
      const std::uint16_t tile = shard(buffers[turn % buffers.size()]).tile;

      // The gathered buffer is row-major and unpadded, exactly rows by width.
      QUELM_TRY(const LowShardId gathered,
                push_attention_buffer(tile, rows, rows, width, width, mid::element_order::RowMajor{}));
      CopyList copies;
      // Transfers go into the shared map; the copies of this panel are appended to the tile's work
      // list right away.
      QUELM_TRY_VOID(
          gather_deferred_panel(value, batch, row_start, rows, first_column, width, gathered, transfers, copies));
      QUELM_TRY_VOID(append_local_copies(lists, std::move(copies)));
      // The prepared buffer has the same logical size, padded to 64 rows and 16 columns in the
      // caller's order. Width 8 gives extents {0,0,64,64} and {1,0,8,16}. More than 64 rows is
      // refused by push_attention_buffer.
      QUELM_TRY(const LowShardId prepared, push_attention_buffer(tile, rows, kPanelRows, width, kPanelColumns, order));
      // The record pairs the gathered and the prepared buffer. This function appends no kernel
      // between them.
      panels.push_back(PreparedDistributedPanel{
          .buffers = buffers, .panel = panel, .source = gathered, .destination = prepared, .tile = tile});
    }
  }
  return panels;
}

std::expected<void, LowLoweringError> LoweringState::append_prepared_panel_broadcasts(
    std::span<const PreparedDistributedPanel> panels, TransferMap& transfers, std::span<TileWorkList> lists) {
  for (const PreparedDistributedPanel& panel : panels) {
    const ShardView prepared = full_view(panel.destination);
    // The window is [panel*16, panel*16+16): panel 2 covers columns [32,48). A product or sum that
    // overflows 32 bits refuses the plan.
    const std::optional<std::uint32_t> first_column = checked_mul(panel.panel, kPanelColumns);
    const std::optional<std::uint32_t> end_column =
        first_column ? checked_add(*first_column, kPanelColumns) : std::nullopt;
    if (!end_column) return invalid_plan();
    for (const LowShardId buffer : panel.buffers) {
      const ExtentNarrowing columns{1, *first_column, *end_column};
      // Narrows axis 1 of the batch buffer to the window. In the tests, a window starting at the
      // buffer's physical end, such as panel 3 of a 48-column buffer, is refused here.
      QUELM_TRY(ShardView target, narrow_view(buffer, std::span(&columns, 1)));
      // The buffer on the preparing tile gets span copies at once. In the tests, these cover the
      // whole padded panel: 64*16*2 bytes for a panel of width 8. Buffers on other tiles receive
      // the full prepared view by transfer.
      if (shard(buffer).tile == panel.tile) {
        CopyList copies;
        QUELM_TRY_VOID(append_span_copies(shards, prepared, target, panel.tile, copies));
        QUELM_TRY_VOID(append_local_copies(lists, std::move(copies)));
      } else {
        transfers[prepared].push_back(std::move(target));
      }
    }
  }
  return {};
}

}  // namespace quelm::low
