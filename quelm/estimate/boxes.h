// Internal to the estimate module: a layout resolved against a shape, and per-tile boxes kept in one
// flat array so that the traffic estimate can walk thousands of them without an allocation each.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quelm/estimate/shard.h"
#include "quelm/graph/ids.h"
#include "quelm/mid_types/layout.h"

namespace quelm::estimate::detail {

// Every axis of a shape under a layout that fits it. An axis no tiling names has the plan
// (1, padded extent, 1, 1) and is not `tiled`. Resolved for every candidate the search costs, several
// times each: tensors of usual rank stay off the heap.
struct ResolvedLayout {
  boost::container::small_vector<AxisPlan, 6> axes;
  boost::container::small_vector<bool, 6> tiled;
};

// None when the layout does not fit the shape or its tile strides are unavailable.
std::optional<ResolvedLayout> resolve_layout(const graph::TensorShape& shape, const mid::Layout& layout);

// Boxes of equal rank: box i is held by tiles[i] and spans ranges[i * rank, (i + 1) * rank).
struct BoxList {
  std::size_t rank = 0;
  std::vector<std::uint16_t> tiles;
  std::vector<ElementRange> ranges;

  std::size_t size() const { return tiles.size(); }
  std::span<const ElementRange> box(std::size_t i) const { return {ranges.data() + i * rank, rank}; }
};

// The boxes of layout_extents, in the same order.
std::optional<BoxList> layout_boxes(const graph::TensorShape& shape, const mid::Layout& layout);

}  // namespace quelm::estimate::detail
