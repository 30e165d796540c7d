// How a tensor type is cut into per-tile shards, and the byte size of a shard's storage.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quelm/low/error.h"
#include "quelm/low_shard/shard.h"
#include "quelm/mid_types/layout.h"
#include "quelm/storage/error.h"
#include "quelm/support/debug.h"

namespace quelm::low {

// The part of a tensor one shard on one tile holds: one extent per axis, axis i at index i.
struct TileExtents {
  std::uint16_t tile = 0;
  std::vector<ShardExtent> extents;
  friend bool operator==(const TileExtents&, const TileExtents&) = default;
};
QUELM_RECORD(TileExtents, (tile, extents))

// The shards of a tensor of this type, in ascending tile order.
//
// A flat layout (one Linear tiling) deals whole grains of the row-major element order over the
// tiles, the first tiles one grain more, and cuts each tile's run at row boundaries: one entry per
// row the run touches (one index on every leading axis), so a tile may have no entry or several.
// Every other layout gives each tile t one entry: along each tiled axis, part
// (t / tile stride) mod partitions of the padded extent's whole blocks, the first parts one block
// more; untiled axes whole. Logical ends are clamped to the tensor's own extents.
[[nodiscard]] std::expected<std::vector<TileExtents>, LowLoweringError> shard_extents(const mid::TensorType& type);

// The bytes of the shard's storage: the product of its extents' physical lengths times the element
// size; Overflow at 2^32 bytes or more.
[[nodiscard]] std::expected<std::uint32_t, storage::StorageError> shard_storage_bytes(const LowShard& shard);

// Where two extent lists of one rank overlap, axis by axis over their logical ranges: the
// overlap with the first list's axis numbers and no padding. None when the ranks differ or some
// axis does not overlap.
[[nodiscard]] std::optional<std::vector<ShardExtent>> logical_intersection(std::span<const ShardExtent> held,
                                                                           std::span<const ShardExtent> requested);

}  // namespace quelm::low
