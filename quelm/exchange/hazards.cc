/*
 * Maps byte addresses to memory elements and finds ordering hazards among one phase's transfers.
 * element_range turns a word span into its first and last element, with the end saturating, and
 * both span helpers build on it. memory_dependencies gathers each transfer's source read and
 * destination writes per tile, in transfer order. sweep_tile then cuts each tile's addresses at
 * every access boundary. For each segment it tracks the last writer and the readers since that
 * write, emitting pairs as it goes.
 */
#include "quelm/exchange/hazards.h"

#include <algorithm>
#include <optional>

#include "quelm/support/arith.h"
#include "quelm/support/assert.h"

namespace quelm::exchange {

MemoryElement memory_element(std::uint32_t address) {
  // Example: 0x7FFFF / 0x4000 gives lower 31, while 0x88000 gives (0x8000) / 0x8000, which is
  // upper 1.
  if (address < UPPER_MEMORY_REGION_BASE) return MemoryElement{false, address / LOWER_MEMORY_ELEMENT_BYTES};
  return MemoryElement{true, (address - UPPER_MEMORY_REGION_BASE) / UPPER_MEMORY_ELEMENT_BYTES};
}

namespace {

// The first and last element a word span touches; none for an empty span. Elements tile the
// address space without gaps, so a span touches exactly the elements between these two.
std::optional<std::pair<MemoryElement, MemoryElement>> element_range(std::uint32_t address, std::uint32_t words) {
  // Saturation keeps end at or below 2^32 - 1. For 0xFFFFFFFC with 1 word, end is 0xFFFFFFFF and
  // the last byte is 0xFFFFFFFE.
  const std::uint32_t end = saturating_add(address, saturating_mul(words, 4u));
  // Zero words, or an address already at the saturated end, gives end == address and so no
  // elements.
  if (address >= end) return std::nullopt;
  return std::pair{memory_element(address), memory_element(end - 1)};
}

// One access of the hazard sweep on one tile.
struct TransferAccess {
  std::size_t transfer = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool write = false;
};

// One address segment during the sweep.
struct AccessFrontier {
  std::optional<std::size_t> writer;
  std::vector<std::size_t> readers;
};

void sweep_tile(std::span<const TransferAccess> accesses, std::vector<HazardPair>& pairs) {
  std::vector<std::uint64_t> boundaries;
  boundaries.reserve(2 * accesses.size());
  for (const TransferAccess& access : accesses) {
    boundaries.push_back(access.start);
    boundaries.push_back(access.end);
  }
  std::ranges::sort(boundaries);
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
  // Fewer than two distinct boundaries means every access is empty and there is no segment to
  // sweep.
  if (boundaries.size() < 2) return;
  // Segment i covers [boundaries[i], boundaries[i+1]).
  std::vector<AccessFrontier> segments(boundaries.size() - 1);
  // Accesses arrive in ascending transfer order, so every earlier index emitted below is smaller
  // than t.
  for (const TransferAccess& access : accesses) {
    const auto first =
        static_cast<std::size_t>(std::ranges::lower_bound(boundaries, access.start) - boundaries.begin());
    // Both ends are exact boundary values, so first..last names exactly the segments the access
    // covers. An empty access gives first == last.
    const auto last = static_cast<std::size_t>(std::ranges::lower_bound(boundaries, access.end) - boundaries.begin());
    const std::size_t t = access.transfer;
    for (std::size_t segment = first; segment < last; ++segment) {
      AccessFrontier& frontier = segments[segment];
      // Orders only against the last writer: earlier writers were already ordered before it. For
      // three writes this yields {0,1},{1,2} rather than also {0,2}.
      if (frontier.writer && *frontier.writer != t) pairs.push_back(HazardPair{*frontier.writer, t});
      if (access.write) {
        for (const std::size_t reader : frontier.readers) {
          if (reader != t) pairs.push_back(HazardPair{reader, t});
        }
        frontier.writer = t;
        // Later accesses are ordered against this write alone, which already follows every reader
        // and writer it replaces.
        frontier.readers.clear();
      } else if (frontier.readers.empty() || frontier.readers.back() != t) {
        frontier.readers.push_back(t);
      }
    }
  }
}

}  // namespace

std::vector<MemoryElement> memory_elements(std::uint32_t address, std::uint32_t words) {
  std::vector<MemoryElement> elements;
  const auto range = element_range(address, words);
  if (!range) return elements;
  const auto [first, last] = *range;
  // Element numbering restarts at the region base, so a span crossing it lists the rest of the
  // lower elements and then the upper ones from 0.
  if (!first.upper && last.upper) {
    const MemoryElement last_lower = memory_element(UPPER_MEMORY_REGION_BASE - 1);
    for (std::uint32_t i = first.index; i <= last_lower.index; ++i) elements.push_back(MemoryElement{false, i});
    for (std::uint32_t i = 0; i <= last.index; ++i) elements.push_back(MemoryElement{true, i});
  } else {
    for (std::uint32_t i = first.index; i <= last.index; ++i) elements.push_back(MemoryElement{first.upper, i});
  }
  return elements;
}

bool spans_share_effective_memory_element(std::uint32_t a, std::uint32_t words_a, std::uint32_t b,
                                          std::uint32_t words_b) {
  const auto first = element_range(a, words_a);
  const auto second = element_range(b, words_b);
  if (!first || !second) return false;
  // Closed-interval overlap on elements, which holds because MemoryElement compares in address
  // order.
  return first->first <= second->second && second->first <= first->second;
}

std::vector<HazardPair> memory_dependencies(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  std::vector<std::vector<TransferAccess>> per_tile(tile_count);
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    const PendingTransfer& transfer = transfers[t];
    // 64-bit arithmetic, so address + bytes cannot wrap.
    const std::uint64_t bytes = std::uint64_t{transfer.words} * 4;
    at(per_tile, transfer.source_tile)
        .push_back(TransferAccess{t, transfer.source_address, transfer.source_address + bytes, false});
    for (const TransferDestination& destination : transfer.destinations) {
      at(per_tile, destination.tile)
          .push_back(TransferAccess{t, destination.address, destination.address + bytes, true});
    }
  }
  std::vector<HazardPair> pairs;
  for (const auto& accesses : per_tile) sweep_tile(accesses, pairs);
  // A pair can arise in several segments or on several tiles, so sorting and then unique removes
  // the repeats.
  std::ranges::sort(pairs);
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

}  // namespace quelm::exchange
