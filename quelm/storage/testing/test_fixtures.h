// Shards, views and result rendering shared by the storage tests, checks and benchmark.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "quelm/low_shard/shard.h"
#include "quelm/mid_types/layout.h"
#include "quelm/storage/error.h"
#include "quelm/support/debug.h"

namespace quelm::storage::fixtures {

// A tensor type on one tile with one replica.
inline mid::TensorType tensor_type(graph::TensorShape shape, mid::Precision precision, mid::ElementOrder order,
                                   std::vector<mid::AxisTiling> axes = {},
                                   mid::MemoryClass memory_class = mid::MemoryClass::Ipu21Standard) {
  return mid::TensorType{
      std::move(shape),
      mid::TensorFormat{precision,
                        mid::Layout{std::move(order), mid::TensorTiling{1, 1, std::move(axes)}, memory_class}}};
}

// Shard 0 holding the whole tensor: axis i from 0 to its extent.
inline low::LowShard whole_shard(mid::TensorType type) {
  std::vector<low::ShardExtent> extents;
  for (std::size_t axis = 0; axis < type.shape.size(); ++axis) {
    extents.push_back(low::ShardExtent{static_cast<std::uint16_t>(axis), 0, type.shape[axis], type.shape[axis]});
  }
  return low::LowShard{.tensor_type = std::move(type),
                       .extents = std::move(extents),
                       .definition = low::shard_definition::Staging{},
                       .id = low::LowShardId{0},
                       .tile = 0};
}

// A view of `shard` with one [start, end) range per axis; its logical end is its physical end.
inline low::ShardView view_of(const low::LowShard& shard,
                              const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
  low::ShardView view{shard.id, {}};
  for (std::size_t axis = 0; axis < ranges.size(); ++axis) {
    view.extents.push_back(low::ShardExtent{static_cast<std::uint16_t>(axis), ranges[axis].first, ranges[axis].second,
                                            ranges[axis].second});
  }
  return view;
}

// An expected failure, to compare a result with.
inline std::unexpected<StorageError> error(StorageError e) { return std::unexpected(std::move(e)); }

// "Ok(value)" or "Err(error)", so that a failed comparison shows both sides.
template <class T>
std::string render(const std::expected<T, StorageError>& result) {
  return result ? "Ok(" + debug(*result) + ")" : "Err(" + debug(result.error()) + ")";
}

}  // namespace quelm::storage::fixtures
