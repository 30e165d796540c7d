/*
 * Works out how a tensor's elements are dealt over the tiles of its layout, and what each tile's
 * share costs in bytes. resolve_layout turns the padded shape and the tilings into one AxisPlan
 * per axis, using the steps from tile_strides. layout_boxes turns those plans into one box per
 * tile, or for a flat layout one box per row a tile's share touches, and layout_extents copies
 * them out as TileBox values. The byte estimates work from the same padded extents, and
 * maximum_shard_bytes memoizes its result per thread.
 */
#include "quelm/estimate/shard.h"

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
#include <limits>
#include <variant>

#include "quelm/estimate/boxes.h"
#include "quelm/mid_types/precision.h"
#include "quelm/mid_types/type_hash.h"
#include "quelm/support/arith.h"
#include "quelm/support/word_hash.h"

namespace quelm::estimate {

namespace {

// The tile step of every tiling, in declared order; none when a stride is 0 or the running product
// passes 32 bits.
std::optional<boost::container::small_vector<std::uint32_t, 8>> tile_strides(const mid::TensorTiling& tiling) {
  boost::container::small_vector<std::uint32_t, 8> strides;
  // An axis without an explicit stride steps over everything placed before it: the replicas and
  // the partitions of every earlier tiling. With 2 replicas and a first tiling of 3 partitions,
  // the first stride is 2 and the next default is 6.
  std::uint32_t running = tiling.replicas;
  for (const auto& axis : tiling.axes) {
    const std::uint32_t stride = axis.tile_stride ? *axis.tile_stride : running;
    if (stride == 0) return std::nullopt;
    strides.push_back(stride);
    // The product advances even for tilings with an explicit stride, so later default strides
    // still count those partitions.
    const auto next = checked_mul<std::uint32_t>(running, axis.partitions);
    if (!next) return std::nullopt;
    running = *next;
  }
  return strides;
}

}  // namespace

namespace detail {

std::optional<ResolvedLayout> resolve_layout(const graph::TensorShape& shape, const mid::Layout& layout) {
  const auto padded = layout.padded_shape(shape);
  if (!padded) return std::nullopt;
  const auto strides = tile_strides(layout.tiling);
  if (!strides) return std::nullopt;

  ResolvedLayout resolved;
  // Every axis starts as one whole block of its padded extent, over one partition with stride 1;
  // tile_axis_plan reports this plan for axes no tiling names.
  for (const std::uint32_t extent : *padded) resolved.axes.push_back(AxisPlan{1, extent, 1, 1});
  resolved.tiled.assign(shape.size(), false);
  for (std::size_t i = 0; i < layout.tiling.axes.size(); ++i) {
    const auto& tiling = layout.tiling.axes[i];
    // A tiling that names no axis of this rank is skipped, but index i still picks its stride,
    // because the strides were built in the same tiling order.
    const auto axis = mid::resolve_axis(tiling.axis, shape.size());
    if (!axis || resolved.tiled[*axis]) continue;  // only the first tiling of an axis counts
    resolved.tiled[*axis] = true;
    QUELM_ASSERT(tiling.block_size != 0, "axis tiling with block size 0");
    // Blocks round down: a padded extent of 12 with block size 4 gives 3 blocks.
    resolved.axes[*axis] =
        AxisPlan{(*padded)[*axis] / tiling.block_size, tiling.block_size, tiling.partitions, (*strides)[i]};
  }
  return resolved;
}

namespace {

// Whole blocks of the flat element sequence dealt over the tiles; each tile gets one box per row
// (last-axis line) its elements touch.
BoxList flat_boxes(const graph::TensorShape& shape, const mid::Layout& layout) {
  BoxList boxes;
  boxes.rank = shape.size();
  const std::uint64_t block = layout.tiling.axes.front().block_size;
  const std::uint64_t tiles = layout.tiling.tile_count;
  const std::uint64_t last = shape.back();
  QUELM_ASSERT(block != 0 && tiles != 0 && last != 0, "flat layout without blocks, tiles or a last extent");
  // Rounding down loses nothing here, because layout_boxes first has padded_shape refuse element
  // counts that are not whole blocks.
  const std::uint64_t blocks = graph::element_count(shape) / block;
  const std::uint64_t per_tile = blocks / tiles;
  const std::uint64_t extra = blocks % tiles;
  const std::size_t leading = shape.size() - 1;
  std::vector<std::uint32_t> coordinates(leading);

  for (std::uint64_t tile = 0; tile < tiles; ++tile) {
    // The first extra tiles take one block more, so tile t starts after per_tile * t blocks plus
    // one for each earlier tile that took an extra. For shape {3, 4}, block 3 and 2 tiles there
    // are 4 blocks, 2 each, so tile 1 covers elements [6, 12), which is rows 1 and 2.
    const std::uint64_t first_block = per_tile * tile + std::min(extra, tile);
    const std::uint64_t start = first_block * block;
    const std::uint64_t end = (first_block + per_tile + (tile < extra ? 1 : 0)) * block;
    const std::uint64_t first_row = start / last;
    const std::uint64_t end_row = div_ceil(end, last);
    // A tile with no blocks whose start falls on a row boundary spans no rows and gets no box.
    if (first_row >= end_row) continue;

    // The leading coordinates of the first row, the axis before the last varying fastest.
    std::uint64_t rest = first_row;
    for (std::size_t axis = leading; axis-- > 0;) {
      coordinates[axis] = static_cast<std::uint32_t>(rest % shape[axis]);
      rest /= shape[axis];
    }
    for (std::uint64_t row = first_row; row < end_row; ++row) {
      boxes.tiles.push_back(static_cast<std::uint16_t>(tile));
      for (std::size_t axis = 0; axis < leading; ++axis) {
        boxes.ranges.push_back(ElementRange{coordinates[axis], coordinates[axis] + 1});
      }
      // Only the first row can start mid-line and only the last can end mid-line; in the example,
      // tile 1 gets [2, 4) of row 1 and all of [0, 4) of row 2.
      const std::uint64_t line_start = row == first_row ? start % last : 0;
      const std::uint64_t line_end = row + 1 == end_row && end % last != 0 ? end % last : last;
      boxes.ranges.push_back(
          ElementRange{static_cast<std::uint32_t>(line_start), static_cast<std::uint32_t>(line_end)});
      // Advances the leading coordinates like an odometer to the next row, carrying into the
      // earlier axis whenever one wraps to 0.
      for (std::size_t axis = leading; axis-- > 0;) {
        if (++coordinates[axis] < shape[axis]) break;
        coordinates[axis] = 0;
      }
    }
  }
  return boxes;
}

}  // namespace

std::optional<BoxList> layout_boxes(const graph::TensorShape& shape, const mid::Layout& layout) {
  if (mid::is_flat(layout.tiling)) {
    // The flat layout keeps the shape; padded_shape refuses rank 0 and blocks that do not fit.
    if (!layout.padded_shape(shape)) return std::nullopt;
    return flat_boxes(shape, layout);
  }
  const auto resolved = resolve_layout(shape, layout);
  if (!resolved) return std::nullopt;
  // padded_shape refuses tilings that name no axis, so every tiling is resolved here.
  BoxList boxes;
  boxes.rank = shape.size();
  const std::uint16_t tiles = layout.tiling.tile_count;
  boxes.tiles.reserve(tiles);
  // One box per tile in tile order, so replicas repeat the box of the partition they share.
  boxes.ranges.reserve(std::size_t{tiles} * boxes.rank);
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    boxes.tiles.push_back(static_cast<std::uint16_t>(tile));
    for (std::size_t axis = 0; axis < boxes.rank; ++axis) {
      if (!resolved->tiled[axis]) {
        boxes.ranges.push_back(ElementRange{0, shape[axis]});
        continue;
      }
      const ElementRange range = partition_range(resolved->axes[axis], tile);
      // The end is clamped to the unpadded extent but kept no lower than start, so a partition
      // lying wholly in padding gives an empty range rather than an inverted one. For extent 10 in
      // blocks of 4 over 2 partitions, the second range [8, 12) becomes [8, 10).
      boxes.ranges.push_back(ElementRange{range.start, std::max(range.start, std::min(shape[axis], range.end))});
    }
  }
  return boxes;
}

}  // namespace detail

std::optional<AxisPlan> tile_axis_plan(const mid::TensorType& type, std::size_t axis) {
  QUELM_ASSERT(axis < type.shape.size(), "axis {} outside rank {}", axis, type.shape.size());
  const auto resolved = detail::resolve_layout(type.shape, type.format.layout);
  if (!resolved) return std::nullopt;
  return resolved->axes[axis];
}

std::uint32_t per_tile_extent(const AxisPlan& plan) {
  // The largest partition holds the rounded-up share of blocks: 3 blocks of 4 over 2 partitions
  // give 2 blocks, or 8 elements. The 64-bit product saturates rather than truncating to 32 bits.
  const std::uint64_t blocks = div_ceil<std::uint64_t>(plan.blocks, plan.partitions);
  return saturating_cast<std::uint32_t>(blocks * plan.block_size);
}

std::optional<std::vector<TileBox>> layout_extents(const graph::TensorShape& shape, const mid::Layout& layout) {
  const auto boxes = detail::layout_boxes(shape, layout);
  if (!boxes) return std::nullopt;
  std::vector<TileBox> result;
  result.reserve(boxes->size());
  for (std::size_t i = 0; i < boxes->size(); ++i) {
    const auto ranges = boxes->box(i);
    result.push_back(TileBox{boxes->tiles[i], std::vector<ElementRange>(ranges.begin(), ranges.end())});
  }
  return result;
}

graph::TensorShape padded_or_unpadded(const mid::TensorType& type) {
  auto padded = type.format.layout.padded_shape(type.shape);
  return padded ? std::move(*padded) : type.shape;
}

std::uint64_t average_shard_bytes(const mid::TensorType& type) {
  const auto& tiling = type.format.layout.tiling;
  const std::uint64_t elements = graph::element_count(padded_or_unpadded(type));
  // Replicas multiply the stored bytes, which raises the average, while the maximum per tile
  // ignores them. A tile count of 0 is divided as 1.
  const std::uint64_t bytes = saturating_mul<std::uint64_t>(saturating_mul<std::uint64_t>(elements, tiling.replicas),
                                                            mid::element_bytes(type.format.precision));
  return div_ceil<std::uint64_t>(bytes, std::max<std::uint64_t>(tiling.tile_count, 1));
}

namespace {

std::uint64_t computed_maximum_shard_bytes(const mid::TensorType& type) {
  const auto& layout = type.format.layout;
  const std::uint64_t element = mid::element_bytes(type.format.precision);
  if (mid::is_flat(layout.tiling)) {
    // No padding step: whole blocks of the unpadded element count, the last tile's share rounded up.
    const std::uint64_t block = layout.tiling.axes.front().block_size;
    // For 10 elements in blocks of 4 over 2 tiles, this gives 3 blocks, then 2 blocks for the
    // heavier tile: 8 elements.
    const std::uint64_t blocks =
        div_ceil(div_ceil(graph::element_count(type.shape), block), std::uint64_t{layout.tiling.tile_count});
    return saturating_mul(saturating_mul(blocks, block), element);
  }
  auto padded = layout.padded_shape(type.shape);
  // A layout that does not fit its shape gets no bounded shard size.
  if (!padded) return kUnbounded;
  std::uint64_t elements = 1;
  boost::container::small_vector<bool, 8> seen(type.shape.size(), false);
  for (const auto& tiling : layout.tiling.axes) {
    const auto axis = mid::resolve_axis(tiling.axis, type.shape.size());
    // As in resolve_layout, only the first tiling of an axis counts and tilings naming no axis are
    // skipped, so both agree on the plan.
    if (!axis || seen[*axis]) continue;
    seen[*axis] = true;
    const std::uint64_t blocks = (*padded)[*axis] / tiling.block_size;
    // Each tiled axis contributes its largest partition in whole blocks; untiled axes contribute
    // their whole padded extent below.
    elements = saturating_mul(elements, tiling.block_size * div_ceil<std::uint64_t>(blocks, tiling.partitions));
  }
  for (std::size_t axis = 0; axis < padded->size(); ++axis) {
    if (!seen[axis]) elements = saturating_mul<std::uint64_t>(elements, (*padded)[axis]);
  }
  return saturating_mul(elements, element);
}

// A hash of most of what decides a type's equality (equal types hash equal).
std::size_t type_hash(const mid::TensorType& type) {
  WordHasher hasher;
  mid::add_words(hasher, type);
  return hasher.finish();
}

// The types a thread sized last, one per slot by hash: the plan search sizes the values of each
// branch again for every expansion it measures.
struct ShardSizeCache {
  struct Slot {
    bool used = false;
    mid::TensorType type;
    std::uint64_t bytes = 0;
  };
  static constexpr std::size_t kSlots = 256;
  std::array<Slot, kSlots> slots;
};

}  // namespace

std::uint64_t maximum_shard_bytes(const mid::TensorType& type) {
  // thread_local gives each thread its own cache, so lookups share no state across threads.
  thread_local ShardSizeCache cache;
  ShardSizeCache::Slot& slot = cache.slots[type_hash(type) % ShardSizeCache::kSlots];
  if (slot.used && slot.type == type) return slot.bytes;
  slot.bytes = computed_maximum_shard_bytes(type);
  slot.type = type;
  slot.used = true;
  return slot.bytes;
}

}  // namespace quelm::estimate
