/*
 * Places a whole program: it checks the caller's standard ranges, groups shards into storage roots
 * once, and places every tile in parallel with place_tile. It then merges the per-tile results
 * into one Placement. Each tile result carries its tile index, which picks its slot in
 * free_standard_ranges. Shard addresses are collected into a vector indexed by shard before the
 * ordered map is filled.
 */
#include "quelm/place/place.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "quelm/place/roots.h"
#include "quelm/place/tile_job.h"
#include "quelm/support/parallel.h"
#include "quelm/support/try.h"

namespace quelm::place {

namespace {

// Standard ranges lie below interleaved memory, each in order and apart from every other, so that no
// two classes or ranges can hand out one byte twice.
std::expected<void, PlacementError> check_standard_ranges(std::span<const AddressRange> ranges) {
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const AddressRange range = ranges[i];
    const auto refuse = [&] {
      return std::unexpected(placement_error::InvalidStandardRange{static_cast<std::uint32_t>(i)});
    };
    // Refuses an inverted range or one ending above the interleaved base; an empty range passes.
    if (range.start > range.end || range.end > IPU21_INTERLEAVED_MEMORY_BASE) return refuse();
    for (std::size_t j = 0; j < i; ++j) {
      // This is a half-open overlap test against every earlier range: [0x100, 0x200) and [0x200,
      // 0x300) touch but pass, while [0x100, 0x201) would make the later range the refused index.
      if (range.start < ranges[j].end && ranges[j].start < range.end) return refuse();
    }
  }
  return {};
}

}  // namespace

std::expected<Placement, PlacementError> place(const low::LowProgram& program) {
  constexpr std::array<AddressRange, 1> kStandard{{{IPU21_DATA_BASE, IPU21_INTERLEAVED_MEMORY_BASE}}};
  return place_with_standard_ranges(program, kStandard);
}

std::expected<Placement, PlacementError> place_with_standard_ranges(const low::LowProgram& program,
                                                                    std::span<const AddressRange> standard_ranges) {
  QUELM_TRY_VOID(check_standard_ranges(standard_ranges));
  QUELM_TRY(const StorageRoots roots, storage_roots(program));
  QUELM_TRY(std::vector<TilePlacement> tiles, try_parallel_map_index(program.tile_count, [&](std::size_t tile) {
              return place_tile(program, roots, standard_ranges, tile);
            }));
  Placement placement;
  placement.free_standard_ranges.resize(program.tile_count);
  // Shard ids are dense: the map is filled in ascending order, each entry at its end.
  std::vector<std::optional<std::uint32_t>> addresses(program.shards.size());
  for (TilePlacement& tile : tiles) {
    placement.free_standard_ranges[tile.tile] = std::move(tile.free_standard_ranges);
    for (const auto& [shard, address] : tile.addresses) {
      // No two tile results may name the same shard.
      QUELM_ASSERT(!addresses[shard.index()].has_value(), "shard {} placed twice", shard.value);
      addresses[shard.index()] = address;
    }
  }
  for (std::uint32_t shard = 0; shard < addresses.size(); ++shard) {
    if (addresses[shard])
      placement.addresses.emplace_hint(placement.addresses.end(), low::LowShardId{shard}, *addresses[shard]);
  }
  return placement;
}

}  // namespace quelm::place
