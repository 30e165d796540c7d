// Deferred data-movement results: a consumer reads the pieces it needs straight from the
// producer's source instead of a materialised result.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quelm/graph/ids.h"
#include "quelm/support/debug.h"

namespace quelm::mid {

namespace deferred_transform {

// A rank-3 source [B, R, parts x C] read as [B x parts, R, C]: result element (b x parts + k, r, c)
// is source element (b, r, k x C + c).
struct SplitLastAxisIntoLeading {
  std::uint32_t parts = 0;
  friend bool operator==(const SplitLastAxisIntoLeading&, const SplitLastAxisIntoLeading&) = default;
  friend auto operator<=>(const SplitLastAxisIntoLeading&, const SplitLastAxisIntoLeading&) = default;
};
QUELM_RECORD(SplitLastAxisIntoLeading, (parts))

}  // namespace deferred_transform

// How a deferred result derives from its source.
using DeferredTransform = std::variant<deferred_transform::SplitLastAxisIntoLeading>;

// The half-open index range [start, end) along one axis.
struct SliceRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const SliceRange&, const SliceRange&) = default;
};
QUELM_RECORD(SliceRange, (start, end))

// Where a slice of a deferred result lies in the source.
struct DeferredSliceMapping {
  // The source slice, one range per source axis.
  std::vector<SliceRange> ranges;
  // The source axes that carry the requested slice's axes 1 and 2, in order.
  std::vector<std::size_t> axes;
  friend bool operator==(const DeferredSliceMapping&, const DeferredSliceMapping&) = default;
};
QUELM_RECORD(DeferredSliceMapping, (ranges, axes))

// The part of the source that holds `slice` (one range per result axis) of the deferred result;
// none when the shapes do not fit the transform or the slice does not take exactly one index of
// the result's leading axis.
std::optional<DeferredSliceMapping> map_slice(const DeferredTransform& transform, const graph::TensorShape& source,
                                              const graph::TensorShape& result, std::span<const SliceRange> slice);

}  // namespace quelm::mid
