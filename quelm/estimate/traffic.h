// The movement of data between tiles that converting a tensor from one layout to another causes.
#pragma once

#include <cstdint>
#include <optional>

#include "quelm/graph/ids.h"
#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/precision.h"
#include "quelm/support/debug.h"

namespace quelm::estimate {

// A fragment is the intersection of a source box and a target box; a routed fragment is one that
// some tile holding the target box must receive, sent once by the lowest tile holding the source
// box. Bytes and counts are per tile unless they say otherwise.
struct ConversionTraffic {
  // Bytes of all routed fragments together.
  std::uint64_t source_payload_bytes = 0;
  // The largest sum of routed-fragment bytes one tile sends.
  std::uint64_t maximum_source_payload_bytes = 0;
  // Distinct routed fragments (sending tile, fragment box).
  std::uint64_t remote_fragments = 0;
  std::uint64_t maximum_source_fragments = 0;
  // The same maxima per tile pair (tiles 2k and 2k + 1 share a bus).
  std::uint64_t maximum_source_bus_payload_bytes = 0;
  std::uint64_t maximum_source_bus_fragments = 0;
  // The largest intersection count when the element orders are equal; otherwise the remote
  // destination bytes counted in 4-byte words.
  std::uint64_t maximum_routed_fragments = 0;
  // The most bytes any target box receives, local and remote.
  std::uint64_t maximum_destination_bytes = 0;
  // The most bytes any target box receives beyond its largest local fragment.
  std::uint64_t maximum_remote_destination_bytes = 0;
  // The largest local fragment of any target box.
  std::uint64_t maximum_local_bytes = 0;
  // The most source boxes that meet one target box.
  std::uint64_t maximum_intersections = 0;
  // 1 when some target box has a local fragment.
  std::uint64_t maximum_local_intersections = 0;
  friend bool operator==(const ConversionTraffic&, const ConversionTraffic&) = default;
};
QUELM_RECORD(ConversionTraffic,
             (source_payload_bytes, maximum_source_payload_bytes, remote_fragments, maximum_source_fragments,
              maximum_source_bus_payload_bytes, maximum_source_bus_fragments, maximum_routed_fragments,
              maximum_destination_bytes, maximum_remote_destination_bytes, maximum_local_bytes, maximum_intersections,
              maximum_local_intersections))

// None when either layout does not fit the shape (layout_extents gives none).
std::optional<ConversionTraffic> conversion_traffic(const graph::TensorShape& shape, const mid::Precision& precision,
                                                    const mid::Layout& from, const mid::Layout& to);

}  // namespace quelm::estimate
