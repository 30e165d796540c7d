/*
 * Produces the brute-force traffic figures by intersecting every target box with every source box
 * of the two layouts. For each target box, it keeps each distinct overlap region once with the
 * tile that supplies it, and totals that box's bytes and counts. Remote (tile, region) pairs
 * collect in one set shared by all targets. The sender maxima per tile and per bus, and the routed
 * fragment count, are derived from that set and those totals afterwards.
 */
#include "quelm/estimate/testing/traffic_reference.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "quelm/estimate/shard.h"
#include "quelm/support/arith.h"
#include "quelm/testing/check.h"

namespace quelm::estimate::testing {

ConversionTraffic conversion_traffic_reference(const graph::TensorShape& shape, const mid::Layout& from,
                                               const mid::Layout& to) {
  using Region = std::vector<ElementRange>;
  const auto sources = layout_extents(shape, from);
  const auto targets = layout_extents(shape, to);
  // Both layouts must yield boxes; on a layout that does not fit, the reference fails the check
  // instead of returning none.
  if (!sources || !targets) quelm::testing::fail_check("layout_extents gave no boxes for the reference model");

  auto region_bytes = [](const Region& region) {
    std::uint64_t bytes = 2;
    for (const ElementRange& range : region) bytes = saturating_mul<std::uint64_t>(bytes, range.end - range.start);
    return bytes;
  };

  ConversionTraffic traffic;
  // Keyed by supplying tile and region, so a fragment that two target boxes need from the same
  // tile counts once in the sender totals.
  std::set<std::pair<std::uint16_t, Region>> remote;
  for (const TileBox& target : *targets) {
    std::map<Region, std::uint16_t> supplier;
    for (const TileBox& source : *sources) {
      if (source.ranges.size() != target.ranges.size()) continue;
      Region region;
      bool empty = false;
      for (std::size_t axis = 0; axis < target.ranges.size(); ++axis) {
        const std::uint32_t start = std::max(source.ranges[axis].start, target.ranges[axis].start);
        const std::uint32_t end = std::min(source.ranges[axis].end, target.ranges[axis].end);
        if (start >= end) empty = true;
        region.push_back(ElementRange{start, end});
      }
      if (empty) continue;
      // try_emplace keeps the first source tile that yields a region; a source on the target's own
      // tile then overrides it, making the region local.
      supplier.try_emplace(region, source.tile);
      if (source.tile == target.tile) supplier[region] = target.tile;
    }
    std::uint64_t total = 0;
    std::uint64_t local = 0;
    std::uint64_t local_count = 0;
    // The map is keyed by region, so equal regions from several source boxes count once per
    // target.
    for (const auto& [region, tile] : supplier) {
      const std::uint64_t bytes = region_bytes(region);
      total += bytes;
      if (tile == target.tile) {
        local += bytes;
        ++local_count;
      } else {
        remote.emplace(tile, region);
      }
    }
    traffic.maximum_destination_bytes = std::max(traffic.maximum_destination_bytes, total);
    traffic.maximum_remote_destination_bytes =
        std::max(traffic.maximum_remote_destination_bytes, total > local ? total - local : 0);
    traffic.maximum_local_bytes = std::max(traffic.maximum_local_bytes, local);
    traffic.maximum_intersections = std::max<std::uint64_t>(traffic.maximum_intersections, supplier.size());
    traffic.maximum_local_intersections = std::max(traffic.maximum_local_intersections, local_count);
  }

  traffic.remote_fragments = remote.size();
  // With the same order, each intersection is one routed fragment. Otherwise, the largest
  // destination total minus the largest local total is counted in 4-byte units rounded up, so 10
  // bytes make 3.
  if (from.order == to.order) {
    traffic.maximum_routed_fragments = traffic.maximum_intersections;
  } else {
    const std::uint64_t remote_bytes = traffic.maximum_destination_bytes > traffic.maximum_local_bytes
                                           ? traffic.maximum_destination_bytes - traffic.maximum_local_bytes
                                           : 0;
    traffic.maximum_routed_fragments = (remote_bytes + 3) / 4;
  }
  std::map<std::uint16_t, std::pair<std::uint64_t, std::uint64_t>> per_tile;
  std::map<std::uint16_t, std::pair<std::uint64_t, std::uint64_t>> per_bus;
  for (const auto& [tile, region] : remote) {
    const std::uint64_t bytes = region_bytes(region);
    traffic.source_payload_bytes += bytes;
    per_tile[tile].first += bytes;
    ++per_tile[tile].second;
    // Tiles pair up on a bus by tile / 2, so tiles 4 and 5 both count toward bus 2.
    per_bus[static_cast<std::uint16_t>(tile / 2)].first += bytes;
    ++per_bus[static_cast<std::uint16_t>(tile / 2)].second;
  }
  for (const auto& [tile, sums] : per_tile) {
    traffic.maximum_source_payload_bytes = std::max(traffic.maximum_source_payload_bytes, sums.first);
    traffic.maximum_source_fragments = std::max(traffic.maximum_source_fragments, sums.second);
  }
  for (const auto& [bus, sums] : per_bus) {
    traffic.maximum_source_bus_payload_bytes = std::max(traffic.maximum_source_bus_payload_bytes, sums.first);
    traffic.maximum_source_bus_fragments = std::max(traffic.maximum_source_bus_fragments, sums.second);
  }
  return traffic;
}

}  // namespace quelm::estimate::testing
