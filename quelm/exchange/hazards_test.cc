/*
 * Table-driven tests of hazard ordering and of element arithmetic. Each hazard case lists chunks
 * built from a source tile, source address, word count and destination list, together with the
 * exact sorted pairs expected. The element tests check where the 16 KiB and 32 KiB regions meet
 * and where span ends saturate at the top of the address space.
 */
#include "quelm/exchange/hazards.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quelm/exchange/testing/transfers.h"

namespace quelm::exchange {
namespace {

using testing::chunk;

struct HazardCase {
  std::string name;
  std::vector<PendingTransfer> transfers;
  std::vector<HazardPair> expected;
};

// Cases: adjoining ranges end half-open, so 0xF8 + 2 words stops at 0x100, where the read begins.
// In the write, read, write case, transfer 2 meets writer 0 and reader 1 on tile 3. In the last
// case, transfer 2 covers both earlier segments, and transfer 3 then orders only against 2.
TEST(MemoryDependencies, OrderWritesAgainstEveryOverlappingAccessOfTheirTile) {
  const std::vector<HazardCase> cases = {
      {"two reads of one source run order nothing",
       {chunk(0, 0x100, 4, {{1, 0x200}}), chunk(0, 0x100, 4, {{2, 0x300}})},
       {}},
      {"a write read later", {chunk(0, 0x100, 4, {{1, 0x200}}), chunk(1, 0x208, 2, {{2, 0x300}})}, {{0, 1}}},
      {"a read overwritten later", {chunk(0, 0x100, 4, {{1, 0x200}}), chunk(2, 0x300, 2, {{0, 0x10C}})}, {{0, 1}}},
      {"adjoining ranges do not overlap",
       {chunk(0, 0x100, 4, {{1, 0x200}}), chunk(2, 0x300, 2, {{0, 0x110}}), chunk(2, 0x300, 2, {{0, 0xF8}})},
       {}},
      {"three writes chain without skipping",
       {chunk(0, 0x100, 4, {{3, 0x200}}), chunk(1, 0x100, 4, {{3, 0x200}}), chunk(2, 0x100, 4, {{3, 0x200}})},
       {{0, 1}, {1, 2}}},
      {"a write, a read and a write",
       {chunk(0, 0x100, 4, {{3, 0x200}}), chunk(3, 0x200, 4, {{1, 0x400}}), chunk(2, 0x100, 4, {{3, 0x200}})},
       {{0, 1}, {0, 2}, {1, 2}}},
      {"a chunk overlapping its own destination is not ordered against itself", {chunk(0, 0x100, 8, {{0, 0x110}})}, {}},
      {"a write overlapping two earlier segments depends on both writers once",
       {chunk(0, 0x100, 4, {{3, 0x200}}), chunk(1, 0x100, 4, {{3, 0x210}}), chunk(2, 0x100, 8, {{3, 0x200}}),
        chunk(2, 0x100, 8, {{3, 0x200}, {1, 0x500}})},
       {{0, 2}, {1, 2}, {2, 3}}},
  };
  for (const HazardCase& c : cases) {
    // Tile count 4 admits tiles 0 to 3, which are all the cases use.
    EXPECT_EQ(memory_dependencies(c.transfers, 4), c.expected) << c.name;
  }
}

struct ElementCase {
  std::uint32_t a;
  std::uint32_t words_a;
  std::uint32_t b;
  std::uint32_t words_b;
  bool shared;
};

TEST(SpansShareEffectiveMemoryElement, ComparesSixteenKiBElementsBelowAndThirtyTwoKiBAbove) {
  // Saturation cases: 0xFFFF8000 and 0xFFFFFFFC both fall in upper element 0x1FFEF, whereas
  // 0xFFFF0000 falls in 0x1FFEE. Likewise 0x7C000 is lower element 31 and 0x84000 is upper element
  // 0, so those two do not share.
  const std::vector<ElementCase> cases = {
      {0x4000 - 4, 1, 0x4000, 1, false},
      {0x4000 - 8, 2, 0x4000 - 4, 4, true},
      {0x80000 - 4, 2, 0x80000, 1, true},
      {0x80000, 1, 0x80000 + 0x8000 - 4, 1, true},
      {0x80000, 1, 0x80000 + 0x8000, 1, false},
      {0x4000, 0, 0x4000, 4, false},
      {0x4000, 4, 0x4000, 0, false},
      // Spans that overlap across element boundaries, both ways round.
      {0x3000, 0x1000, 0x7000, 1, true},
      {0x7000, 1, 0x3000, 0x1000, true},
      // The lower region ends at 0x80000 exactly: its last element is not an upper one.
      {0x7C000, 1, 0x80000 + 0x4000, 1, false},
      // Ends saturate at 2^32 - 1.
      {0xFFFFFFF0, 0x100, 0xFFFFFFF8, 1, true},
      {0xFFFFFFFC, 1, 0xFFFF8000, 1, true},
      {0xFFFFFFFC, 1, 0xFFFF0000, 1, false},
  };
  for (const ElementCase& c : cases) {
    // The hex message names the failing case by its spans.
    EXPECT_EQ(spans_share_effective_memory_element(c.a, c.words_a, c.b, c.words_b), c.shared)
        << std::hex << c.a << "+" << c.words_a << " " << c.b << "+" << c.words_b;
  }
}

TEST(MemoryElement, NumbersTheTwoRegionsSeparately) {
  EXPECT_EQ(memory_element(0x3FFF), (MemoryElement{false, 0}));
  // 0x7FFFF is the last lower byte: 0x7FFFF / 0x4000 = 31.
  EXPECT_EQ(memory_element(0x7FFFF), (MemoryElement{false, 31}));
  EXPECT_EQ(memory_element(0x80000), (MemoryElement{true, 0}));
  EXPECT_EQ(memory_element(0x88000), (MemoryElement{true, 1}));
}

}  // namespace
}  // namespace quelm::exchange
