// Scenario check of the tile memory map: random requests around a fixed reservation.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "quelm/memory/tile_memory_map.h"
#include "quelm/testing/check.h"

namespace quelm::memory::tests {
namespace {

using quelm::testing::require;
using quelm::testing::seed_word;
using quelm::testing::WyRand;

}  // namespace

// Every granted request starts at a multiple of its alignment and spans exactly its bytes, and no
// two reserved ranges overlap, the fixed one included.
QUELM_CHECK(randomized_memory_requests_are_aligned_bounded_and_disjoint) {
  testing::for_each_case(seed_word("memory"), 128, [](WyRand& rng, std::uint64_t) {
    TileMemoryMap map = require(TileMemoryMap::create({{0x4C000, 0xE8000}}));
    require(map.reserve("fixed", 0x50000, 0x58000));
    const std::uint64_t requests = rng.wide_range(1, 24);
    for (std::uint64_t i = 0; i < requests; ++i) {
      const std::uint32_t alignment = 4u << rng.range(0, 12);
      const std::uint32_t bytes = 4 * rng.range(1, 1024);
      const std::uint32_t end_alignment = 1u << rng.range(0, 14);
      const std::uint32_t tail = rng.range(0, 64);
      const auto allocation = map.allocate({"random", 0x4C000, 0xE8000, bytes, alignment, end_alignment, tail});
      if (!allocation) continue;
      QASSERT(allocation->range.start % alignment == 0);
      const AddressRange range = allocation->range;
      QASSERT_EQ(range.end < range.start ? 0u : range.end - range.start, bytes);
    }
    std::vector<AddressRange> reserved;
    for (const TileMemoryAllocation& allocation : map.allocations()) reserved.push_back(allocation.reserved);
    std::ranges::stable_sort(reserved, {}, &AddressRange::start);
    for (std::size_t i = 1; i < reserved.size(); ++i) QASSERT(reserved[i - 1].end <= reserved[i].start);
  });
}

}  // namespace quelm::memory::tests
