// Shards: the pieces of a tensor that live on one tile, and windows on them. Every later stage
// addresses tile data through these records.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quelm/mid/layout.h"
#include "quelm/support/debug.h"

namespace quelm::low {

// Index of a shard in the low program's shard list.
struct LowShardId {
  std::uint32_t value = 0;
  std::size_t index() const { return value; }
  friend bool operator==(const LowShardId&, const LowShardId&) = default;
  friend auto operator<=>(const LowShardId&, const LowShardId&) = default;
};
QUELM_TUPLE(LowShardId, (value))

// One range on one tensor axis, ends exclusive: start <= logical_end <= physical_end. Indices from
// logical_end to physical_end are padding; they are stored but carry no data.
struct ShardExtent {
  std::uint16_t axis = 0;
  std::uint32_t start = 0;
  std::uint32_t logical_end = 0;
  std::uint32_t physical_end = 0;
  friend bool operator==(const ShardExtent&, const ShardExtent&) = default;
  friend auto operator<=>(const ShardExtent&, const ShardExtent&) = default;
};
QUELM_RECORD(ShardExtent, (axis, start, logical_end, physical_end))

// One piece of a tensor on one tile. Its storage holds, per axis, the indices from start to
// physical_end, numbered in the element order of the tensor type's layout.
struct LowShard {
  // The type of the whole tensor the shard is a piece of.
  mid::TensorType tensor_type;
  // One per axis of tensor_type, axis i at index i.
  std::vector<ShardExtent> extents;
  LowShardId id;
};
QUELM_RECORD(LowShard, (tensor_type, extents, id))

// A window on one shard: extent i lies inside extent i of the shard.
struct ShardView {
  LowShardId shard;
  std::vector<ShardExtent> extents;
  friend bool operator==(const ShardView&, const ShardView&) = default;
  friend auto operator<=>(const ShardView&, const ShardView&) = default;
};
QUELM_RECORD(ShardView, (shard, extents))

}  // namespace quelm::low
