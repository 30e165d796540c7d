// How the elements of a tensor fall on the tiles under its layout: per-axis plans, per-tile boxes
// and the bytes of the largest and the average shard.
//
// These never fail: what cannot be computed comes back as none or as the largest 64-bit value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "quelm/graph/ids.h"
#include "quelm/mid_types/layout.h"
#include "quelm/support/assert.h"
#include "quelm/support/debug.h"

namespace quelm::estimate {

// How one axis is dealt over the tiles.
struct AxisPlan {
  // Padded extent divided by the block size, rounded down.
  std::uint32_t blocks = 0;
  std::uint32_t block_size = 0;
  std::uint16_t partitions = 0;
  // Tile-index step between consecutive partitions.
  std::uint32_t tile_stride = 0;
  friend bool operator==(const AxisPlan&, const AxisPlan&) = default;
};
QUELM_RECORD(AxisPlan, (blocks, block_size, partitions, tile_stride))

// A half-open element range [start, end) along one axis.
struct ElementRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const ElementRange&, const ElementRange&) = default;
  friend auto operator<=>(const ElementRange&, const ElementRange&) = default;
};
QUELM_RECORD(ElementRange, (start, end))

// The part of a tensor one tile holds: one range per axis, in axis order.
struct TileBox {
  std::uint16_t tile = 0;
  std::vector<ElementRange> ranges;
  friend bool operator==(const TileBox&, const TileBox&) = default;
};
QUELM_RECORD(TileBox, (tile, ranges))

// What an estimate gives when it cannot be computed (a layout that does not fit its shape, an
// operand of the wrong rank): the largest 64-bit value, which every saturating sum keeps.
inline constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// The plan of one axis (below the rank); none when the layout does not fit the shape or its tile
// strides are unavailable. An axis no tiling names is (1, padded extent, 1, 1).
std::optional<AxisPlan> tile_axis_plan(const mid::TensorType& type, std::size_t axis);

namespace detail {

// The elements of one partition when every partition gets `per_partition` blocks and the first
// `extra` partitions one more.
inline ElementRange partition_elements(std::uint32_t partition, std::uint32_t per_partition, std::uint32_t extra,
                                       std::uint32_t block_size) {
  const std::uint64_t first = std::uint64_t{partition} * per_partition + std::min(partition, extra);
  const std::uint64_t count = per_partition + (partition < extra ? 1u : 0u);
  // Both ends lie within blocks x block size, which is at most the padded extent.
  return ElementRange{static_cast<std::uint32_t>(first * block_size),
                      static_cast<std::uint32_t>((first + count) * block_size)};
}

}  // namespace detail

// The element range that `tile` holds along a planned axis, before clamping to the extent. Inline:
// the estimates call it for every tile of a layout, and the divisions that depend only on the
// plan can then be hoisted out of their loops.
inline ElementRange partition_range(const AxisPlan& plan, std::uint32_t tile) {
  QUELM_ASSERT(plan.tile_stride != 0 && plan.partitions != 0, "axis plan without stride or partitions");
  return detail::partition_elements((tile / plan.tile_stride) % plan.partitions, plan.blocks / plan.partitions,
                                    plan.blocks % plan.partitions, plan.block_size);
}

// The element ranges of tiles 0, 1, 2, ... along a planned axis, in tile order: the same ranges as
// partition_range, stepping the partition like an odometer digit instead of dividing per tile.
class PartitionWalk {
 public:
  explicit PartitionWalk(const AxisPlan& plan)
      : plan_(plan), per_partition_(plan.blocks / plan.partitions), extra_(plan.blocks % plan.partitions) {
    QUELM_ASSERT(plan.tile_stride != 0 && plan.partitions != 0, "axis plan without stride or partitions");
  }

  ElementRange range() const {
    return detail::partition_elements(partition_, per_partition_, extra_, plan_.block_size);
  }

  // Moves on to the next tile.
  void next() {
    if (++within_ < plan_.tile_stride) return;
    within_ = 0;
    if (++partition_ == plan_.partitions) partition_ = 0;
  }

 private:
  AxisPlan plan_;
  std::uint32_t per_partition_;
  std::uint32_t extra_;
  std::uint32_t within_ = 0;
  std::uint32_t partition_ = 0;
};

// Elements per tile along a planned axis: whole blocks of the largest partition, saturating at 32
// bits.
std::uint32_t per_tile_extent(const AxisPlan& plan);

// The boxes each tile holds; none when the layout does not fit the shape. A tiled layout gives one
// box per tile in tile order (replicas show as equal boxes); a flat layout one box per row that a
// tile's elements touch.
std::optional<std::vector<TileBox>> layout_extents(const graph::TensorShape& shape, const mid::Layout& layout);

// Bytes per tile over the whole tile group, replicas included.
std::uint64_t average_shard_bytes(const mid::TensorType& type);

// Bytes of the largest shard on one tile; the largest 64-bit value when the layout does not fit.
std::uint64_t maximum_shard_bytes(const mid::TensorType& type);

// The padded extents, or the unpadded ones when the layout does not fit the shape.
graph::TensorShape padded_or_unpadded(const mid::TensorType& type);

}  // namespace quelm::estimate
