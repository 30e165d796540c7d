// Memory hazards between the chunks of one phase, and the memory elements in which a tile's sends
// and receives must not meet.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quelm/exchange/records.h"
#include "quelm/support/debug.h"

namespace quelm::exchange {

// Tile memory is counted in elements of 16 KiB below 0x80000 and of 32 KiB from there on, numbered
// separately in the two regions.
inline constexpr std::uint32_t UPPER_MEMORY_REGION_BASE = 0x80000;
inline constexpr std::uint32_t LOWER_MEMORY_ELEMENT_BYTES = 0x4000;
inline constexpr std::uint32_t UPPER_MEMORY_ELEMENT_BYTES = 0x8000;

struct MemoryElement {
  bool upper = false;
  std::uint32_t index = 0;
  friend bool operator==(const MemoryElement&, const MemoryElement&) = default;
  // In address order: every lower element before every upper one.
  friend auto operator<=>(const MemoryElement&, const MemoryElement&) = default;
};
QUELM_RECORD(MemoryElement, (upper, index))

MemoryElement memory_element(std::uint32_t address);

// The elements holding a byte of the word span [address, address + 4 words), the end saturating at
// 2^32 - 1, in address order; none for 0 words.
std::vector<MemoryElement> memory_elements(std::uint32_t address, std::uint32_t words);

// Whether some memory element holds a byte of both word spans [a, a + 4 wa) and [b, b + 4 wb), each
// end saturating at 2^32 - 1. A span of 0 words touches no element.
bool spans_share_effective_memory_element(std::uint32_t a, std::uint32_t words_a, std::uint32_t b,
                                          std::uint32_t words_b);

// A hazard: transfer `earlier` must end before transfer `later` starts.
struct HazardPair {
  std::size_t earlier = 0;
  std::size_t later = 0;
  friend bool operator==(const HazardPair&, const HazardPair&) = default;
  friend auto operator<=>(const HazardPair&, const HazardPair&) = default;
};
QUELM_RECORD(HazardPair, (earlier, later))

// Every pair of transfers whose byte ranges overlap on one tile where at least one of the two
// writes (the source run is read on the source tile, every destination run written on its tile),
// earlier < later, in ascending order without repeats. Two reads order nothing; a transfer is never
// ordered against itself. Tiles must be below `tile_count` (stops the process otherwise).
std::vector<HazardPair> memory_dependencies(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

}  // namespace quelm::exchange
