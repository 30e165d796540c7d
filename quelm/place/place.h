// Tile memory placement: every materialized shard of a low program gets a byte address in the memory
// of its tile. Shards that must share bytes are placed once, as one storage root; a root lives from
// the first to the last step of its tile's work at which a member is used, and roots whose lifetimes
// do not overlap reuse each other's bytes. Tiles are placed in parallel, each independently.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "quelm/low/program.h"
#include "quelm/low_shard/shard.h"
#include "quelm/memory/address_range.h"
#include "quelm/place/error.h"
#include "quelm/support/debug.h"
#include "quelm/support/tile_memory.h"

namespace quelm::place {

using memory::AddressRange;

// The tile's memory map (data from IPU21_DATA_BASE, the standard class below
// IPU21_INTERLEAVED_MEMORY_BASE, interleaved memory up to IPU21_INTERLEAVED_REGION_LIMIT) and its
// memory elements, under the names placement is read by.
using quelm::IPU21_DATA_BASE;
using quelm::IPU21_INTERLEAVED_ELEMENT_BYTES;
using quelm::IPU21_INTERLEAVED_MEMORY_BASE;
using quelm::IPU21_INTERLEAVED_REGION_LIMIT;
using quelm::IPU21_STANDARD_ELEMENT_BYTES;

struct Placement {
  // Per tile (index = tile, one per tile of the program): the parts of the tile's standard-class
  // regions that no standard allocation ever used, region by region, each region's gaps in address
  // order. The regions are the standard ranges followed by the interleaved memory above the
  // interleaved class's high-water mark rounded up to 32 KiB.
  std::vector<std::vector<AddressRange>> free_standard_ranges;
  // The start address of every shard that received storage. The members of one storage root share
  // one address, except that the members of an iterated group lie at multiples of its stride. A
  // shard is absent only when its root received no storage: none of its members was ever used and
  // all are Unmaterialized.
  std::map<low::LowShardId, std::uint32_t> addresses;
  friend bool operator==(const Placement&, const Placement&) = default;
};
QUELM_RECORD(Placement, (free_standard_ranges, addresses))

// place_with_standard_ranges with the one standard range [IPU21_DATA_BASE,
// IPU21_INTERLEAVED_MEMORY_BASE).
[[nodiscard]] std::expected<Placement, PlacementError> place(const low::LowProgram& program);

// Places the standard class into `standard_ranges` (in this order, each below interleaved memory,
// none overlapping another), followed by whatever interleaved memory the interleaved class leaves
// above its high-water mark. Of several tiles that fail, the lowest tile's error is returned.
[[nodiscard]] std::expected<Placement, PlacementError> place_with_standard_ranges(
    const low::LowProgram& program, std::span<const AddressRange> standard_ranges);

}  // namespace quelm::place
