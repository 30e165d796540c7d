// Scenario checks of the per-tile estimates, with the brute-force traffic model the conversion
// traffic estimate is compared against.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "quelm/estimate/shard.h"
#include "quelm/estimate/traffic.h"
#include "quelm/mid_types/layout.h"
#include "quelm/support/arith.h"
#include "quelm/testing/check.h"

namespace quelm::estimate::tests {

// Re-tiling traffic counted box by box on the per-tile boxes of both layouts, every element 2
// bytes. A region that a source box on the target box's own tile can supply is local; any other
// comes from the first source box (in box order) that gives exactly that region, and a region that
// several target boxes need from one source tile is sent once.
ConversionTraffic conversion_traffic_reference(const graph::TensorShape& shape, const mid::Layout& from,
                                               const mid::Layout& to) {
  using Region = std::vector<ElementRange>;
  const auto sources = layout_extents(shape, from);
  const auto targets = layout_extents(shape, to);
  if (!sources || !targets) quelm::testing::fail_check("layout_extents gave no boxes for the reference model");

  auto region_bytes = [](const Region& region) {
    std::uint64_t bytes = 2;
    for (const ElementRange& range : region) bytes = saturating_mul<std::uint64_t>(bytes, range.end - range.start);
    return bytes;
  };

  ConversionTraffic traffic;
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
      supplier.try_emplace(region, source.tile);
      if (source.tile == target.tile) supplier[region] = target.tile;
    }
    std::uint64_t total = 0;
    std::uint64_t local = 0;
    std::uint64_t local_count = 0;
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

namespace {

using mid::tensor_axis::FromEnd;
using quelm::testing::WyRand;

// The average shard of an AMP output grid covers the padded tensor over the tiles and never
// passes the largest shard.
void randomized_average_shard_storage_covers_spatial_work() {
  quelm::testing::for_each_case(quelm::testing::seed_word("spatialw"), 32, [](WyRand& rng, std::uint64_t case_number) {
    const auto row_parts = static_cast<std::uint16_t>(1u << rng.range(0, 4));
    const auto column_parts = static_cast<std::uint16_t>(1u << rng.range(0, 4));
    const std::uint32_t r = rng.range(1, 8);
    const std::uint32_t c = rng.range(1, 4);
    const graph::TensorShape shape = {r * row_parts, 64 * c * column_parts};
    const auto tiles = static_cast<std::uint16_t>(row_parts * column_parts);
    const mid::TensorType type{
        shape, mid::TensorFormat{mid::precision::F16{},
                                 mid::Layout::amp_output_grid(64, tiles, row_parts, column_parts, false)}};

    const auto padded_shape = type.format.layout.padded_shape(shape);
    const std::uint64_t padded = graph::element_count(padded_shape ? *padded_shape : shape);
    const std::uint64_t average = average_shard_bytes(type);
    QASSERT_MSG(saturating_mul<std::uint64_t>(average, tiles) >= saturating_mul<std::uint64_t>(2, padded), "case {}",
                case_number);
    QASSERT_MSG(average <= maximum_shard_bytes(type), "case {}", case_number);
  });
}

// Re-tiling an AMP output grid onto replicated row bands: the estimate equals the reference model
// for grids of either orientation, and the grid whose rows are cut finer into columns sends more,
// smaller fragments.
void randomized_conversion_traffic_counts_fragmented_multicasts() {
  quelm::testing::for_each_case(quelm::testing::seed_word("fragment"), 32, [](WyRand& rng, std::uint64_t case_number) {
    const std::uint32_t i = rng.range(0, 3);
    const std::uint32_t j = rng.range(0, 3);
    const std::uint32_t r = rng.range(1, 4);
    const std::uint32_t q = rng.range(1, 4);
    const auto p = static_cast<std::uint16_t>(1u << (i + 1));
    const auto w = static_cast<std::uint16_t>(1u << (j + 1));
    const std::uint32_t e = std::max(i, j) + 1;
    const auto tiles = static_cast<std::uint16_t>(p * w);
    const graph::TensorShape shape = {r << e, (64 * q) << e};

    const mid::Layout a = mid::Layout::amp_output_grid(64, tiles, p, w, false);
    const mid::Layout b = mid::Layout::amp_output_grid(64, tiles, w, p, false);
    const mid::Layout c{mid::element_order::Amp{mid::AmpMatrixRole::Output},
                        mid::TensorTiling{tiles,
                                          p,
                                          {mid::AxisTiling{FromEnd{2}, w, 1, 1, mid::Padding::Reject, std::nullopt},
                                           mid::AxisTiling{FromEnd{1}, 1, 64, 64, mid::Padding::Zero, std::nullopt}}},
                        mid::MemoryClass::Ipu21Interleaved};

    const auto from_a = conversion_traffic(shape, mid::precision::F16{}, a, c);
    const auto from_b = conversion_traffic(shape, mid::precision::F16{}, b, c);
    if (!from_a || !from_b)
      quelm::testing::fail_check(fmt::format("case {}: conversion traffic gave none", case_number));
    QASSERT_EQ(*from_a, conversion_traffic_reference(shape, a, c), "case {}", case_number);
    QASSERT_EQ(*from_b, conversion_traffic_reference(shape, b, c), "case {}", case_number);
    QASSERT_EQ(from_a->maximum_destination_bytes, from_b->maximum_destination_bytes, "case {}", case_number);
    QASSERT_MSG(from_a->remote_fragments >= from_b->remote_fragments, "case {}: {} {}", case_number, debug(*from_a),
                debug(*from_b));
    QASSERT_MSG(from_a->maximum_intersections >= from_b->maximum_intersections, "case {}: {} {}", case_number,
                debug(*from_a), debug(*from_b));
  });
}

// Grids of two tiled axes (some replicated) to whole rows, one row per tile, and back: the estimate
// equals the reference model whichever source axis it looks sources up by, including rows that
// meet many grid cells along their length.
void randomized_conversion_traffic_between_grids_and_rows() {
  quelm::testing::for_each_case(quelm::testing::seed_word("gridrows"), 48, [](WyRand& rng, std::uint64_t case_number) {
    const auto rows = static_cast<std::uint16_t>(rng.range(1, 4));
    const auto columns = static_cast<std::uint16_t>(rng.range(1, 6));
    const auto replicas = static_cast<std::uint16_t>(rng.range(1, 2));
    const graph::TensorShape shape = {rng.range(1, 3), rows * rng.range(1, 3), columns * rng.range(1, 4)};
    auto tiling = [](std::uint16_t k, std::uint32_t parts) {
      return mid::AxisTiling{FromEnd{k}, static_cast<std::uint16_t>(parts), 1, 1, mid::Padding::Reject, std::nullopt};
    };
    const mid::Layout grid{
        mid::element_order::RowMajor{},
        mid::TensorTiling{
            static_cast<std::uint16_t>(rows * columns * replicas), replicas, {tiling(2, rows), tiling(1, columns)}},
        mid::MemoryClass::Ipu21Standard};
    const mid::Layout whole_rows{
        mid::element_order::RowMajor{},
        mid::TensorTiling{
            static_cast<std::uint16_t>(shape[0] * shape[1]), 1, {tiling(3, shape[0]), tiling(2, shape[1])}},
        mid::MemoryClass::Ipu21Standard};
    const std::vector<std::pair<mid::Layout, mid::Layout>> pairs = {{grid, whole_rows}, {whole_rows, grid}};
    for (const auto& [from, to] : pairs) {
      const auto traffic = conversion_traffic(shape, mid::precision::F16{}, from, to);
      if (!traffic) quelm::testing::fail_check(fmt::format("case {}: conversion traffic gave none", case_number));
      QASSERT_EQ(*traffic, conversion_traffic_reference(shape, from, to), "case {}", case_number);
    }
  });
}

TEST(estimate, randomized_average_shard_storage_covers_spatial_work) {
  randomized_average_shard_storage_covers_spatial_work();
}

TEST(estimate, randomized_conversion_traffic_counts_fragmented_multicasts) {
  randomized_conversion_traffic_counts_fragmented_multicasts();
}

TEST(estimate, randomized_conversion_traffic_between_grids_and_rows) {
  randomized_conversion_traffic_between_grids_and_rows();
}

}  // namespace
}  // namespace quelm::estimate::tests
