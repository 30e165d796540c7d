// Shards: the pieces of a tensor that live on one tile, and windows on them. Every later stage
// addresses tile data through these records.
//
// The storage mappings read these records, so this header stays on the planning value types.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/plan.h"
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

namespace shard_definition {

// Part of a mid value: every shard made when the values are cut up front.
struct Value {
  mid::MidValueId value;
  friend bool operator==(const Value&, const Value&) = default;
};
QUELM_TUPLE(Value, (value))

// A receive buffer that an exchange phase fills.
struct ExchangeStaging {
  friend bool operator==(const ExchangeStaging&, const ExchangeStaging&) = default;
};
QUELM_RECORD(ExchangeStaging, ())

// A same-tile copy of the named shard.
struct LocalCopy {
  LowShardId source;
  friend bool operator==(const LocalCopy&, const LocalCopy&) = default;
};
QUELM_TUPLE(LocalCopy, (source))

// Kernel scratch or staging storage.
struct Staging {
  friend bool operator==(const Staging&, const Staging&) = default;
};
QUELM_RECORD(Staging, ())

// Shares the named shard's storage; never the destination of an exchange.
struct Alias {
  LowShardId target;
  friend bool operator==(const Alias&, const Alias&) = default;
};
QUELM_TUPLE(Alias, (target))

// Shares the named shard's storage, and the work producing this shard writes into it (a repeat
// body's yield written in place of its argument).
struct WritableAlias {
  LowShardId target;
  friend bool operator==(const WritableAlias&, const WritableAlias&) = default;
};
QUELM_TUPLE(WritableAlias, (target))

// No storage of its own: a deferred value's shard, never read.
struct Unmaterialized {
  friend bool operator==(const Unmaterialized&, const Unmaterialized&) = default;
};
QUELM_RECORD(Unmaterialized, ())

}  // namespace shard_definition

// What a shard holds and whose storage it may share.
using ShardDefinition = std::variant<shard_definition::Value, shard_definition::ExchangeStaging,
                                     shard_definition::LocalCopy, shard_definition::Staging, shard_definition::Alias,
                                     shard_definition::WritableAlias, shard_definition::Unmaterialized>;

// One piece of a tensor on one tile. Its storage holds, per axis, the indices from start to
// physical_end, numbered in the element order of the tensor type's layout.
struct LowShard {
  // The type of the whole tensor (or buffer) the shard is a piece of.
  mid::TensorType tensor_type;
  // One per axis of tensor_type, axis i at index i.
  std::vector<ShardExtent> extents;
  ShardDefinition definition;
  // Its own index in the program's shard list.
  LowShardId id;
  // The tile whose memory holds it.
  std::uint16_t tile = 0;
  friend bool operator==(const LowShard&, const LowShard&) = default;
};
QUELM_RECORD(LowShard, (tensor_type, extents, definition, id, tile))

// A window on one shard: extent i lies inside extent i of the shard. Ordered by shard, then by the
// extents lexicographically: transfers are gathered in this order.
struct ShardView {
  LowShardId shard;
  std::vector<ShardExtent> extents;
  friend bool operator==(const ShardView&, const ShardView&) = default;
  friend auto operator<=>(const ShardView&, const ShardView&) = default;
};
QUELM_RECORD(ShardView, (shard, extents))

}  // namespace quelm::low
