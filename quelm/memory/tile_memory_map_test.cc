/*
 * Tests TileMemoryMap through its public calls. Each table case builds a map from given free
 * ranges, makes one create, reserve or allocate call, and compares the result, the free list and
 * the allocation list with expected values. Refused cases also check that nothing changed. A
 * randomized test drives many reservations and requests over one space, checks each grant's
 * promises and each refusal's justification, and finally checks that the free and reserved ranges
 * tile the space.
 */
#include "quelm/memory/tile_memory_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quelm/testing/wyrand.h"

namespace quelm::memory {
namespace {

using Ranges = std::vector<AddressRange>;

// The defaults are alignment 4, end alignment 1 and no tail, so most cases give only the window
// and the byte count.
TileMemoryRequest request(std::uint32_t lower, std::uint32_t upper, std::uint32_t bytes, std::uint32_t alignment = 4,
                          std::uint32_t end_alignment = 1, std::uint32_t tail = 0) {
  return {"r", lower, upper, bytes, alignment, end_alignment, tail};
}

// Expects creation to succeed and reports the error's debug form otherwise; cases pass only ranges
// that create accepts.
TileMemoryMap map_of(Ranges free) {
  auto map = TileMemoryMap::create(std::move(free));
  EXPECT_TRUE(map.has_value()) << debug(map.error());
  return std::move(map).value();
}

// A map would grant bytes twice from ranges that overlap: two requests of 0x100 bytes from
// [0x1000, 0x1100) and [0x1080, 0x1180) would get both.
TEST(TileMemoryMapTest, CreationRefusesRangesThatAreEmptyInvertedOrOverlap) {
  struct Case {
    std::string name;
    Ranges free;
    std::size_t refused;
  };
  // The refused index is the first range that fails. In "ending inside the next one by address",
  // [0x2000, 0x3001) does not overlap the range just before it in the list. The map's by-start
  // lookup finds [0x3000, 0x4000), and 0x3000 < 0x3001 refuses it as index 2.
  const Case cases[] = {
      {"overlapping", {{0x1000, 0x1100}, {0x1080, 0x1180}}, 1},
      {"one range given twice", {{0x1000, 0x1100}, {0x1000, 0x1100}}, 1},
      {"inside an earlier one", {{0x1000, 0x2000}, {0x1100, 0x1200}}, 1},
      {"around two earlier ones, out of order", {{0x3000, 0x4000}, {0x1000, 0x1100}, {0x0F00, 0x3001}}, 2},
      {"ending inside the next one by address", {{0x3000, 0x4000}, {0x1000, 0x1100}, {0x2000, 0x3001}}, 2},
      {"inverted", {{0x100, 0x200}, {0x300, 0x280}}, 1},
      {"empty", {{0x100, 0x100}, {0x200, 0x300}}, 0},
  };
  for (const Case& c : cases) {
    const auto map = TileMemoryMap::create(c.free);
    ASSERT_FALSE(map.has_value()) << c.name;
    EXPECT_EQ(map.error(), MemoryLayoutError(memory_layout_error::InvalidFreeRange{c.refused})) << c.name;
  }

  // Touching ranges stay apart and in the order given.
  const Ranges touching = {{0x200, 0x300}, {0x100, 0x200}, {0x300, 0x400}};
  // create keeps the list exactly as given; only a reservation re-sorts it.
  const TileMemoryMap map = map_of(touching);
  EXPECT_EQ(map.free(), touching);
  EXPECT_TRUE(map.allocations().empty());
}

TEST(TileMemoryMapTest, ReservationsTakeExactlyTheirRangeOutOfTheFirstHolder) {
  struct Case {
    std::string name;
    Ranges free;
    AddressRange fixed;
    Ranges free_after;
  };
  // In "inside", the holder [0x100, 0x200) is erased and the pieces [0x100, 0x140) and [0x180,
  // 0x200) are pushed behind [0x300, 0x400). The stable sort by start then gives the expected
  // order.
  const Case cases[] = {
      {"equal to a free range: no empty pieces", {{0x100, 0x200}, {0x300, 0x400}}, {0x100, 0x200}, {{0x300, 0x400}}},
      {"inside: both pieces, sorted by start",
       {{0x300, 0x400}, {0x100, 0x200}},
       {0x140, 0x180},
       {{0x100, 0x140}, {0x180, 0x200}, {0x300, 0x400}}},
      {"at the start: only the piece behind", {{0x100, 0x200}}, {0x100, 0x180}, {{0x180, 0x200}}},
      {"at the end: only the piece in front", {{0x100, 0x200}}, {0x180, 0x200}, {{0x100, 0x180}}},
  };
  for (const Case& c : cases) {
    TileMemoryMap map = map_of(c.free);
    const auto allocation = map.reserve("fixed", c.fixed.start, c.fixed.end);
    ASSERT_TRUE(allocation.has_value()) << c.name;
    // A fixed reservation records the same range as both its data and its reserved bytes.
    EXPECT_EQ(*allocation, (TileMemoryAllocation{"fixed", c.fixed, c.fixed})) << c.name;
    EXPECT_EQ(map.free(), c.free_after) << c.name;
    EXPECT_EQ(map.allocations(), std::vector{*allocation}) << c.name;
  }
}

TEST(TileMemoryMapTest, RefusedReservationsChangeNothing) {
  struct Case {
    std::string name;
    AddressRange fixed;
    MemoryLayoutError error;
  };
  // The two ranges touch at 0x200. A reservation across that address fits neither one alone, so it
  // is refused as an Overlap.
  const Ranges touching = {{0x100, 0x200}, {0x200, 0x300}};
  const Case cases[] = {
      {"empty", {0x180, 0x180}, memory_layout_error::Invalid{"fixed"}},
      {"inverted", {0x190, 0x180}, memory_layout_error::Invalid{"fixed"}},
      {"across two touching free ranges: they are never merged",
       {0x180, 0x280},
       memory_layout_error::Overlap{"fixed", 0x180, 0x280}},
      {"outside every range", {0x300, 0x380}, memory_layout_error::Overlap{"fixed", 0x300, 0x380}},
  };
  for (const Case& c : cases) {
    TileMemoryMap map = map_of(touching);
    EXPECT_EQ(map.reserve("fixed", c.fixed.start, c.fixed.end), std::unexpected(c.error)) << c.name;
    EXPECT_EQ(map.free(), touching) << c.name;
    EXPECT_TRUE(map.allocations().empty()) << c.name;
  }
}

TEST(TileMemoryMapTest, RequestsTakeTheFirstRangeThatHoldsTheirAlignedTailedEnd) {
  struct Case {
    std::string name;
    Ranges free;
    TileMemoryRequest request;
    TileMemoryAllocation allocation;
    Ranges free_after;
  };
  // In the tail case, the data ends at 0x110, the 8-byte tail reaches 0x118, and end alignment
  // 0x40 lifts the reserved end to 0x140. In the 32-bit case, the first range's start 0xFFFFFF00
  // plus 0x200 bytes overflows, so that range is skipped. Splitting [0x100, 0x400) then sorts
  // [0x300, 0x400) ahead of it.
  const Case cases[] = {
      {"end alignment 1 and no tail reserve exactly the range",
       {{0x100, 0x400}},
       request(0, 0x1000, 0x10, 4, 1, 0),
       {"r", {0x100, 0x110}, {0x100, 0x110}},
       {{0x110, 0x400}}},
      {"start aligned up; the padding in front stays free",
       {{0x104, 0x400}},
       request(0, 0x1000, 0x10, 0x40),
       {"r", {0x140, 0x150}, {0x140, 0x150}},
       {{0x104, 0x140}, {0x150, 0x400}}},
      {"tail and end alignment extend only the reserved range",
       {{0x100, 0x400}},
       request(0, 0x1000, 0x10, 4, 0x40, 8),
       {"r", {0x100, 0x110}, {0x100, 0x140}},
       {{0x140, 0x400}}},
      {"a first range that holds the data but not the tail is passed over",
       {{0x100, 0x110}, {0x200, 0x400}},
       request(0, 0x1000, 0x10, 4, 1, 4),
       {"r", {0x200, 0x210}, {0x200, 0x214}},
       {{0x100, 0x110}, {0x214, 0x400}}},
      {"the start is at least lower",
       {{0x100, 0x400}},
       request(0x201, 0x1000, 0x10, 4),
       {"r", {0x204, 0x214}, {0x204, 0x214}},
       {{0x100, 0x204}, {0x214, 0x400}}},
      {"the reserved end is at most upper",
       {{0x100, 0x200}, {0x300, 0x400}},
       request(0, 0x380, 0x100, 4),
       {"r", {0x100, 0x200}, {0x100, 0x200}},
       {{0x300, 0x400}}},
      {"list order, not address order, decides",
       {{0x300, 0x400}, {0x100, 0x200}},
       request(0, 0x1000, 0x10),
       {"r", {0x300, 0x310}, {0x300, 0x310}},
       {{0x100, 0x200}, {0x310, 0x400}}},
      {"a range whose data end passes 32 bits is skipped",
       {{0xFFFFFF00, 0xFFFFFFFF}, {0x100, 0x400}},
       request(0, 0xFFFFFFFF, 0x200),
       {"r", {0x100, 0x300}, {0x100, 0x300}},
       {{0x300, 0x400}, {0xFFFFFF00, 0xFFFFFFFF}}},
  };
  for (const Case& c : cases) {
    TileMemoryMap map = map_of(c.free);
    EXPECT_EQ(map.allocate(c.request), c.allocation) << c.name;
    EXPECT_EQ(map.free(), c.free_after) << c.name;
    EXPECT_EQ(map.allocations(), std::vector{c.allocation}) << c.name;
  }
}

TEST(TileMemoryMapTest, RefusedRequestsChangeNothing) {
  struct Case {
    std::string name;
    Ranges free;
    TileMemoryRequest request;
    MemoryLayoutError error;
  };
  const Ranges plain = {{0x100, 0x400}};
  // In "aligned end passes 32 bits", the end 0xFFFFFF80 cannot be aligned up to 0x1000 within 32
  // bits, so the request is refused outright even though [0x100, 0x400) could hold it. In "the
  // window cuts every range short", the end 0x201 passes upper 0x200, which gives OutOfMemory.
  const Case cases[] = {
      {"zero bytes", plain, request(0, 0x1000, 0), memory_layout_error::Invalid{"r"}},
      {"alignment 0", plain, request(0, 0x1000, 4, 0), memory_layout_error::Invalid{"r"}},
      {"alignment 3", plain, request(0, 0x1000, 4, 3), memory_layout_error::Invalid{"r"}},
      {"end alignment 0", plain, request(0, 0x1000, 4, 4, 0), memory_layout_error::Invalid{"r"}},
      {"end alignment 12", plain, request(0, 0x1000, 4, 4, 12), memory_layout_error::Invalid{"r"}},
      {"lower equal to upper", plain, request(0x200, 0x200, 4), memory_layout_error::Invalid{"r"}},
      {"aligned start passes 32 bits",
       {{0xFFFFFFF0, 0xFFFFFFFF}},
       request(0, 0xFFFFFFFF, 4, 0x100),
       memory_layout_error::Invalid{"r"}},
      {"aligned end passes 32 bits",
       {{0xFFFFFF00, 0xFFFFFFFF}, {0x100, 0x400}},
       request(0, 0xFFFFFFFF, 0x80, 4, 0x1000),
       memory_layout_error::Invalid{"r"}},
      {"no range holds it", plain, request(0, 0x1000, 0x301), memory_layout_error::OutOfMemory{"r", 0x301}},
      {"the window cuts every range short", plain, request(0, 0x200, 0x101),
       memory_layout_error::OutOfMemory{"r", 0x101}},
  };
  for (const Case& c : cases) {
    TileMemoryMap map = map_of(c.free);
    EXPECT_EQ(map.allocate(c.request), std::unexpected(c.error)) << c.name;
    // c.free is the list the map started from, so this also checks that a refusal does not re-sort
    // it.
    EXPECT_EQ(map.free(), c.free) << c.name;
    EXPECT_TRUE(map.allocations().empty()) << c.name;
  }
}

// Random reservations and requests on a reference model of the space: every byte is either free or
// in exactly one reserved range, every grant keeps its request's promises, and a refusal comes only
// when no free range could have held the request.
TEST(TileMemoryMapTest, RandomGrantsPartitionTheSpaceAndKeepTheirPromises) {
  // There is one free range, so every grant is split from it and the final pieces must tile
  // exactly [0x1000, 0x9000).
  constexpr AddressRange space{0x1000, 0x9000};
  // A fixed seed makes a failing trial repeat.
  testing::WyRand rng(0x6D656D6D6170);
  for (int trial = 0; trial < 200; ++trial) {
    TileMemoryMap map = map_of({space});
    for (int step = 0; step < 40; ++step) {
      // An occasional fixed reservation at a random start. Its result is ignored because an empty
      // or uncontained range is refused and leaves the map unchanged.
      if (rng.range(0, 7) == 0) {
        const std::uint32_t start = rng.range(space.start, space.end);
        (void)map.reserve("fixed", start, start + rng.range(0, 0x400));
        continue;
      }
      // The values stay small, so no alignment or sum passes 32 bits. bytes is at least 1, the
      // alignments are powers of two and upper is above lower, so the only refusal expected is
      // OutOfMemory.
      const std::uint32_t lower = rng.range(0, space.end);
      const TileMemoryRequest r{"r",
                                lower,
                                lower + rng.range(1, 0x6000),
                                rng.range(1, 0x800),
                                1u << rng.range(0, 10),
                                1u << rng.range(0, 10),
                                rng.range(0, 64)};
      const std::vector<AddressRange> before = map.free();
      const auto granted = map.allocate(r);
      if (!granted) {
        ASSERT_EQ(granted.error(), MemoryLayoutError(memory_layout_error::OutOfMemory{"r", r.bytes}));
        // For each free range as it stood before the call, recomputes the aligned start and the
        // aligned, tailed end the map would try, and requires each end to pass the window or that
        // range's end.
        for (const AddressRange& f : before) {
          const std::uint32_t start = *align_up(std::max(f.start, r.lower), r.alignment);
          const std::uint64_t end = *align_up(start + r.bytes + r.tail_bytes, r.end_alignment);
          ASSERT_GT(end, std::min(r.upper, f.end)) << "a free range could hold the refused request";
        }
        continue;
      }
      const TileMemoryAllocation& a = *granted;
      // Checks the grant's promises: an aligned start inside the window, exactly the bytes asked
      // for, and a reserved range that starts with the data and reaches past the tail to an
      // aligned end no higher than upper.
      ASSERT_EQ(a.range.start % r.alignment, 0u);
      ASSERT_EQ(a.range.end - a.range.start, r.bytes);
      ASSERT_EQ(a.reserved.start, a.range.start);
      ASSERT_GE(a.reserved.end, a.range.end + r.tail_bytes);
      ASSERT_EQ(a.reserved.end % r.end_alignment, 0u);
      ASSERT_GE(a.range.start, r.lower);
      ASSERT_LE(a.reserved.end, r.upper);
    }
    // Sorted together, the free and reserved pieces must each begin where the last one ended, with
    // no gap or overlap, and the last must end at 0x9000.
    std::vector<AddressRange> pieces = map.free();
    for (const TileMemoryAllocation& a : map.allocations()) pieces.push_back(a.reserved);
    std::ranges::sort(pieces);
    std::uint32_t cursor = space.start;
    for (const AddressRange& piece : pieces) {
      ASSERT_EQ(piece.start, cursor) << "a gap or an overlap in the space at trial " << trial;
      cursor = piece.end;
    }
    ASSERT_EQ(cursor, space.end);
    // Each reservation re-sorts the list whenever two or more ranges remain, so it stays ordered
    // by start.
    ASSERT_TRUE(std::ranges::is_sorted(map.free(), {}, &AddressRange::start));
  }
}

}  // namespace
}  // namespace quelm::memory
