// The placement of one tile: its interleaved-class storage packed from the bottom of interleaved
// memory, then its standard-class storage in the standard ranges and the interleaved memory the
// interleaved class left, each class through an arena that reuses the bytes of dead storage roots.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "quelm/low/program.h"
#include "quelm/low_shard/shard.h"
#include "quelm/memory/address_range.h"
#include "quelm/mid_types/layout.h"
#include "quelm/place/error.h"
#include "quelm/place/roots.h"

namespace quelm::place {

using memory::AddressRange;

struct TilePlacement {
  std::uint16_t tile = 0;
  // The addresses of the tile's placed shards, in the order they were placed.
  std::vector<std::pair<low::LowShardId, std::uint32_t>> addresses;
  // The parts of the standard arena's regions that no allocation ever used.
  std::vector<AddressRange> free_standard_ranges;
};

// The bytes of one memory element of the class: storage that needs elements of its own takes
// whole ones.
std::uint32_t element_bytes(mid::MemoryClass memory_class);

// The bytes a storage root needs: its largest member plus the access tail, rounded up to whole
// memory elements of its class when it needs elements of its own.
[[nodiscard]] std::expected<std::uint32_t, PlacementError> allocation_bytes(const low::LowProgram& program,
                                                                            std::span<const std::uint32_t> members,
                                                                            const StorageRequirement& requirement);

// Places every storage root of `tile`.
[[nodiscard]] std::expected<TilePlacement, PlacementError> place_tile(const low::LowProgram& program,
                                                                      const StorageRoots& roots,
                                                                      std::span<const AddressRange> standard_ranges,
                                                                      std::size_t tile);

}  // namespace quelm::place
