#include "quelm/estimate/traffic.h"

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "quelm/estimate/boxes.h"
#include "quelm/support/arith.h"

namespace quelm::estimate {

namespace {

using detail::BoxList;

// A fixed-seed mix of a box's ranges (the grouping is only looked up, never walked in hash order).
std::size_t hash_box(std::span<const ElementRange> ranges) {
  auto mix = [](std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
  };
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  for (const ElementRange& range : ranges)
    h = mix(h ^ ((std::uint64_t{range.start} << 32) | range.end)) + 0x632BE59BD9B4E019ull;
  return static_cast<std::size_t>(mix(h));
}

bool is_empty(std::span<const ElementRange> box) {
  return std::ranges::any_of(box, [](const ElementRange& range) { return range.start >= range.end; });
}

// Every distinct non-empty box once, with the tiles that hold it in increasing order (the boxes
// arrive in tile order).
struct BoxGroups {
  std::vector<std::uint32_t> box;
  std::vector<std::uint32_t> tile_offsets;
  std::vector<std::uint16_t> tiles;

  std::size_t size() const { return box.size(); }
  std::span<const std::uint16_t> holders(std::size_t group) const {
    return {tiles.data() + tile_offsets[group], tile_offsets[group + 1] - tile_offsets[group]};
  }
};

BoxGroups group_boxes(const BoxList& boxes) {
  struct Hash {
    using is_avalanching = std::true_type;
    const BoxList* boxes;
    std::size_t operator()(std::uint32_t i) const { return hash_box(boxes->box(i)); }
  };
  struct Equal {
    const BoxList* boxes;
    bool operator()(std::uint32_t a, std::uint32_t b) const { return std::ranges::equal(boxes->box(a), boxes->box(b)); }
  };
  boost::unordered_flat_map<std::uint32_t, std::uint32_t, Hash, Equal> index(boxes.size(), Hash{&boxes}, Equal{&boxes});
  constexpr std::uint32_t kSkipped = UINT32_MAX;
  std::vector<std::uint32_t> group_of(boxes.size(), kSkipped);
  BoxGroups groups;
  for (std::uint32_t i = 0; i < boxes.size(); ++i) {
    if (is_empty(boxes.box(i))) continue;
    const auto [it, inserted] = index.try_emplace(i, static_cast<std::uint32_t>(groups.box.size()));
    if (inserted) groups.box.push_back(i);
    group_of[i] = it->second;
  }
  groups.tile_offsets.assign(groups.size() + 1, 0);
  for (const std::uint32_t group : group_of) {
    if (group != kSkipped) ++groups.tile_offsets[group + 1];
  }
  for (std::size_t g = 0; g < groups.size(); ++g) groups.tile_offsets[g + 1] += groups.tile_offsets[g];
  groups.tiles.resize(groups.tile_offsets.back());
  std::vector<std::uint32_t> fill(groups.tile_offsets.begin(), groups.tile_offsets.end() - 1);
  for (std::uint32_t i = 0; i < boxes.size(); ++i) {
    if (group_of[i] != kSkipped) groups.tiles[fill[group_of[i]]++] = boxes.tiles[i];
  }
  return groups;
}

// Finds the source boxes that may meet a target box through one axis on which the distinct source
// ranges never partly overlap (tiled axes always qualify): sorted, the ranges a target range meets
// are one run. Without such an axis every source box is a candidate.
//
// Of the axes that qualify, the index takes the one that leaves the fewest candidates for the
// targets at hand. With R distinct source ranges over an extent E, a target range of length L
// meets about L R / E + 1 of them, each holding about 1 / R of the sources: so the axis with the
// least mean L / E + 1 / R. Row-shaped targets (a flat layout) then look sources up by their
// short axes rather than along the rows. The choice only decides which sources are tried.
class SourceIndex {
 public:
  SourceIndex(const BoxList& boxes, const BoxGroups& groups, const BoxList& target_boxes,
              const BoxGroups& target_groups) {
    const std::size_t rank = boxes.rank;
    std::vector<std::uint64_t> target_lengths(rank, 0);
    for (const std::uint32_t box : target_groups.box) {
      const auto target = target_boxes.box(box);
      for (std::size_t axis = 0; axis < rank; ++axis) target_lengths[axis] += target[axis].end - target[axis].start;
    }
    const double targets = static_cast<double>(std::max<std::size_t>(target_groups.size(), 1));
    std::size_t best = 0;
    double best_share = 0;
    // Each range as one word ordered as the ranges are (start, then end), which sorts several
    // times faster; runs of equal ranges, common in tile order, are dropped before the sort.
    std::vector<std::uint64_t> ranges;
    ranges.reserve(groups.size());
    for (std::size_t axis = 0; axis < rank; ++axis) {
      ranges.clear();
      for (const std::uint32_t box : groups.box) {
        const ElementRange range = boxes.box(box)[axis];
        const std::uint64_t word = (std::uint64_t{range.start} << 32) | range.end;
        if (ranges.empty() || ranges.back() != word) ranges.push_back(word);
      }
      std::ranges::sort(ranges);
      ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
      // Sorted by start, no range ends past the next one's start.
      const bool disjoint = std::adjacent_find(ranges.begin(), ranges.end(), [](std::uint64_t a, std::uint64_t b) {
                              return static_cast<std::uint32_t>(a) > (b >> 32);
                            }) == ranges.end();
      if (!disjoint || ranges.empty()) continue;
      // Sorted and disjoint, the last range ends last.
      const double extent = static_cast<double>(static_cast<std::uint32_t>(ranges.back()));
      const double share =
          static_cast<double>(target_lengths[axis]) / (targets * extent) + 1.0 / static_cast<double>(ranges.size());
      if (best == 0 || share < best_share) {
        best = ranges.size();
        best_share = share;
        axis_ = axis;
        ranges_.clear();
        for (const std::uint64_t word : ranges)
          ranges_.push_back(ElementRange{static_cast<std::uint32_t>(word >> 32), static_cast<std::uint32_t>(word)});
      }
    }
    if (best == 0) {
      axis_ = rank;
      ranges_.assign(1, ElementRange{});
      offsets_ = {0, static_cast<std::uint32_t>(groups.size())};
      sources_.resize(groups.size());
      for (std::uint32_t g = 0; g < groups.size(); ++g) sources_[g] = g;
      return;
    }
    std::vector<std::uint32_t> slot(groups.size());
    offsets_.assign(ranges_.size() + 1, 0);
    for (std::uint32_t g = 0; g < groups.size(); ++g) {
      slot[g] = static_cast<std::uint32_t>(std::ranges::lower_bound(ranges_, boxes.box(groups.box[g])[axis_]) -
                                           ranges_.begin());
      ++offsets_[slot[g] + 1];
    }
    for (std::size_t s = 0; s < ranges_.size(); ++s) offsets_[s + 1] += offsets_[s];
    sources_.resize(groups.size());
    std::vector<std::uint32_t> fill(offsets_.begin(), offsets_.end() - 1);
    for (std::uint32_t g = 0; g < groups.size(); ++g) sources_[fill[slot[g]]++] = g;
  }

  // The source groups whose range on the index axis meets the target box's range.
  std::span<const std::uint32_t> candidates(std::span<const ElementRange> target) const {
    if (axis_ == target.size()) return sources_;
    const ElementRange range = target[axis_];
    const auto lo = std::ranges::partition_point(ranges_, [&](const ElementRange& r) { return r.end <= range.start; });
    const auto hi = std::ranges::partition_point(ranges_, [&](const ElementRange& r) { return r.start < range.end; });
    if (lo >= hi) return {};
    const auto first = offsets_[static_cast<std::size_t>(lo - ranges_.begin())];
    const auto last = offsets_[static_cast<std::size_t>(hi - ranges_.begin())];
    return {sources_.data() + first, last - first};
  }

 private:
  std::size_t axis_ = 0;
  std::vector<ElementRange> ranges_;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> sources_;
};

// Whether some target tile also holds the source box, and whether some does not. Both lists are
// sorted.
std::pair<bool, bool> compare_holders(std::span<const std::uint16_t> target, std::span<const std::uint16_t> source) {
  bool shared = false;
  bool missing = false;
  std::size_t s = 0;
  for (const std::uint16_t tile : target) {
    while (s < source.size() && source[s] < tile) ++s;
    if (s < source.size() && source[s] == tile) {
      shared = true;
    } else {
      missing = true;
    }
    if (shared && missing) break;
  }
  return {shared, missing};
}

// Per sending tile (or tile pair): the bytes and the number of routed fragments, and their maxima.
struct SenderTotals {
  explicit SenderTotals(std::size_t senders) : bytes(senders, 0), fragments(senders, 0) {}

  std::vector<std::uint64_t> bytes;
  std::vector<std::uint64_t> fragments;

  void add(std::size_t sender, std::uint64_t payload) {
    bytes[sender] = saturating_add(bytes[sender], payload);
    ++fragments[sender];
  }
  std::uint64_t maximum_bytes() const { return bytes.empty() ? 0 : std::ranges::max(bytes); }
  std::uint64_t maximum_fragments() const { return fragments.empty() ? 0 : std::ranges::max(fragments); }
};

}  // namespace

std::optional<ConversionTraffic> conversion_traffic(const graph::TensorShape& shape, const mid::Precision& precision,
                                                    const mid::Layout& from, const mid::Layout& to) {
  const auto source_boxes = detail::layout_boxes(shape, from);
  if (!source_boxes) return std::nullopt;
  const auto target_boxes = detail::layout_boxes(shape, to);
  if (!target_boxes) return std::nullopt;

  const std::size_t rank = shape.size();
  const std::uint64_t element = mid::element_bytes(precision);
  const BoxGroups sources = group_boxes(*source_boxes);
  const BoxGroups targets = group_boxes(*target_boxes);
  const SourceIndex index(*source_boxes, sources, *target_boxes, targets);
  // Distinct boxes of one layout never overlap, so each routed (sending tile, fragment box) pair
  // comes from exactly one pair of distinct source and target boxes: the set of routed fragments
  // is counted as the pairs are met, without storing it.
  const std::size_t senders = std::size_t{from.tiling.tile_count} + 1;
  SenderTotals per_tile(senders);
  SenderTotals per_bus(senders / 2 + 1);

  ConversionTraffic traffic;
  bool any_local = false;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    const auto target = target_boxes->box(targets.box[t]);
    const auto target_tiles = targets.holders(t);
    std::uint64_t received = 0;
    std::uint64_t intersections = 0;
    std::uint64_t largest_local = 0;
    bool local_here = false;
    for (const std::uint32_t s : index.candidates(target)) {
      const auto source = source_boxes->box(sources.box[s]);
      std::uint64_t bytes = element;
      bool empty = false;
      for (std::size_t axis = 0; axis < rank; ++axis) {
        const std::uint32_t start = std::max(source[axis].start, target[axis].start);
        const std::uint32_t end = std::min(source[axis].end, target[axis].end);
        if (start >= end) {
          empty = true;
          break;
        }
        bytes = saturating_mul<std::uint64_t>(bytes, end - start);
      }
      if (empty) continue;
      received = saturating_add(received, bytes);
      ++intersections;
      const auto source_tiles = sources.holders(s);
      const auto [shared, missing] = compare_holders(target_tiles, source_tiles);
      if (shared) {
        local_here = true;
        largest_local = std::max(largest_local, bytes);
      }
      if (missing) {
        const std::uint16_t sender = source_tiles.front();
        ++traffic.remote_fragments;
        traffic.source_payload_bytes = saturating_add(traffic.source_payload_bytes, bytes);
        per_tile.add(sender, bytes);
        per_bus.add(sender / 2u, bytes);
      }
    }
    any_local = any_local || local_here;
    traffic.maximum_destination_bytes = std::max(traffic.maximum_destination_bytes, received);
    traffic.maximum_remote_destination_bytes =
        std::max(traffic.maximum_remote_destination_bytes, saturating_sub(received, largest_local));
    traffic.maximum_local_bytes = std::max(traffic.maximum_local_bytes, largest_local);
    traffic.maximum_intersections = std::max(traffic.maximum_intersections, intersections);
  }
  traffic.maximum_local_intersections = any_local ? 1 : 0;

  traffic.maximum_source_payload_bytes = per_tile.maximum_bytes();
  traffic.maximum_source_fragments = per_tile.maximum_fragments();
  traffic.maximum_source_bus_payload_bytes = per_bus.maximum_bytes();
  traffic.maximum_source_bus_fragments = per_bus.maximum_fragments();
  traffic.maximum_routed_fragments =
      from.order == to.order
          ? traffic.maximum_intersections
          : div_ceil<std::uint64_t>(saturating_sub(traffic.maximum_destination_bytes, traffic.maximum_local_bytes), 4);
  return traffic;
}

}  // namespace quelm::estimate
