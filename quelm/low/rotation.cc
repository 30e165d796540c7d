#include "quelm/low/rotation.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>

#include "quelm/support/arith.h"
#include "quelm/support/assert.h"

namespace quelm::low {

OwnerGroupBalancer::OwnerGroupBalancer(std::uint16_t tile_count) : loads_(tile_count, 0) {
  QUELM_ASSERT(tile_count > 0, "owner groups need at least one tile");
}

std::uint16_t OwnerGroupBalancer::choose_rotation(std::span<const Placement> placements) const {
  const std::uint32_t tiles = static_cast<std::uint32_t>(loads_.size());

  // The bytes per tile before rotation; saturating sums add up the same in any grouping.
  std::vector<Placement> sums(placements.begin(), placements.end());
  std::ranges::sort(sums, {}, &Placement::tile);
  std::size_t distinct = 0;
  for (const Placement& placement : sums) {
    QUELM_ASSERT(placement.tile < tiles, "placement on tile {} of {}", placement.tile, tiles);
    if (distinct > 0 && sums[distinct - 1].tile == placement.tile) {
      sums[distinct - 1].bytes = saturating_add(sums[distinct - 1].bytes, placement.bytes);
    } else {
      sums[distinct++] = placement;
    }
  }
  sums.resize(distinct);
  if (sums.empty()) return 0;

  // The same bytes on every tile: every rotation leaves the same loads.
  if (sums.size() == tiles &&
      std::ranges::all_of(sums, [&](const Placement& sum) { return sum.bytes == sums.front().bytes; })) {
    return 0;
  }

  // No rotation can beat this bound: loads only grow, and the largest sum lands on some tile.
  const auto [least_load, most_load] = std::ranges::minmax(loads_);
  const std::uint64_t largest_sum = std::ranges::max(sums, {}, &Placement::bytes).bytes;
  const std::uint64_t bound = std::max(most_load, saturating_add(largest_sum, least_load));

  // Tiles by descending load: the largest load a rotation leaves untouched is the first of them it
  // does not touch.
  std::vector<std::uint32_t> by_load;
  if (sums.size() < tiles) {
    by_load.resize(tiles);
    std::iota(by_load.begin(), by_load.end(), 0u);
    std::ranges::sort(by_load, [&](std::uint32_t a, std::uint32_t b) { return loads_[a] > loads_[b]; });
  }
  std::vector<std::uint32_t> touched_by(tiles, 0);

  // The largest load under a rotation, or any value not below `best` once it cannot win.
  const auto largest_load = [&](std::uint32_t rotation, std::optional<std::uint64_t> best) {
    const std::uint32_t stamp = rotation + 1;
    std::uint64_t largest = 0;
    for (const Placement& sum : sums) {
      const std::uint32_t tile = (sum.tile + rotation) % tiles;
      touched_by[tile] = stamp;
      largest = std::max(largest, saturating_add(loads_[tile], sum.bytes));
      if (best && largest >= *best) return largest;
    }
    for (const std::uint32_t tile : by_load) {
      if (touched_by[tile] == stamp) continue;
      return std::max(largest, loads_[tile]);
    }
    return largest;
  };

  std::uint16_t best_rotation = 0;
  std::uint64_t best = largest_load(0, std::nullopt);
  for (std::uint32_t rotation = 1; rotation < tiles && best != bound; ++rotation) {
    const std::uint64_t largest = largest_load(rotation, best);
    if (largest < best) {
      best = largest;
      best_rotation = static_cast<std::uint16_t>(rotation);
    }
  }
  return best_rotation;
}

bool OwnerGroupBalancer::add(std::uint16_t tile, std::uint64_t bytes) {
  std::uint64_t& load = at(loads_, tile);
  const auto sum = checked_add(load, bytes);
  if (!sum) return false;
  load = *sum;
  return true;
}

}  // namespace quelm::low
