// Lowering states filled by hand, for tests of the steps that read a state's shards.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "quelm/low/extents.h"
#include "quelm/low/state.h"
#include "quelm/mid_types/plan.h"

namespace quelm::low::testing {

inline ShardExtent extent(std::uint16_t axis, std::uint32_t start, std::uint32_t end) {
  return ShardExtent{axis, start, end, end};
}

// A lowering state whose values get their shards one by one.
struct StateBuilder {
  explicit StateBuilder(std::uint16_t tiles, std::size_t values = 8) : state(tiles, values) {}

  // Every value of the graph cut by its layout, unturned, in value order.
  StateBuilder(const mid::MidGraph& graph, std::uint16_t tiles) : state(tiles, graph.values.size()) {
    for (std::size_t index = 0; index < graph.values.size(); ++index) {
      const mid::MidValueId value{static_cast<std::uint32_t>(index)};
      std::vector<TileExtents> entries = shard_extents(graph.values[index].tensor_type).value();
      for (TileExtents& entry : entries) {
        add(value, entry.tile, graph.values[index].tensor_type, std::move(entry.extents));
      }
    }
  }

  // Appends a shard of the value (or, with `definition`, a shard of no value) on `tile`.
  LowShardId add(mid::MidValueId value, std::uint16_t tile, mid::TensorType type, std::vector<ShardExtent> extents) {
    const LowShardId id = shard(tile, std::move(type), std::move(extents), shard_definition::Value{value});
    state.value_shards[value.value].push_back(id);
    return id;
  }
  LowShardId shard(std::uint16_t tile, mid::TensorType type, std::vector<ShardExtent> extents,
                   ShardDefinition definition = shard_definition::Staging{}) {
    return state
        .push_shard(LowShard{.tensor_type = std::move(type),
                             .extents = std::move(extents),
                             .definition = std::move(definition),
                             .id = {},
                             .tile = tile})
        .value();
  }
  // The whole of a shard of `type` holding all of it, on `tile`.
  LowShardId whole_shard(std::uint16_t tile, const mid::TensorType& type,
                         ShardDefinition definition = shard_definition::Staging{}) {
    std::vector<ShardExtent> extents;
    for (std::size_t axis = 0; axis < type.shape.size(); ++axis) {
      extents.push_back(extent(static_cast<std::uint16_t>(axis), 0, type.shape[axis]));
    }
    return shard(tile, type, std::move(extents), std::move(definition));
  }

  LoweringState state;
};

}  // namespace quelm::low::testing
