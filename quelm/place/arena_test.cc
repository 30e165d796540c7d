/*
 * Tests the Arena by scripts: each script builds a fresh arena, makes its calls in order and
 * checks each returned address, then compares the free list, active list, cursor and regions with
 * the expected ones. Separate tests cover the allocated history and the empty-region assertion.
 */
#include "quelm/place/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelm::place {
namespace {

using Ranges = std::vector<AddressRange>;

// One allocate call, with its arguments in parameter order and the address it must return, kNone
// for a failure.
struct Call {
  std::uint32_t size = 0;
  std::uint32_t alignment = 0;
  std::uint32_t now = 0;
  std::uint32_t until = 0;
  std::optional<std::uint32_t> result;
};

// A named script: how the arena is built, its calls, and the exact state expected after the last
// call.
struct Script {
  std::string name;
  Ranges regions;
  bool lowest_address_first = false;
  std::vector<Call> calls;
  Ranges free_after;
  std::vector<ActiveAllocation> active_after;
  std::uint32_t maximum_cursor = 0;
};

// Spells a failing call's expected result in the script table.
constexpr std::optional<std::uint32_t> kNone = std::nullopt;

// Worked case from the script "best fit counts only the space behind": 0x40 bytes at alignment
// 0x40 start at 0x140 in [0x104, 0x180) and leave no slack, while in [0x200, 0x250) they start at
// 0x200 with 0x10 behind, so 0x140 wins and [0x104, 0x140) stays free.
TEST(ArenaTest, ScriptsOfCallsEndInTheirFreeListsAndCursors) {
  const Script scripts[] = {
      {"nothing allocated: the cursor is the first region's start",
       {{0x300, 0x400}, {0x100, 0x200}},
       true,
       {},
       {{0x300, 0x400}, {0x100, 0x200}},
       {},
       0x300},
      {"best fit: equal space behind goes to the lower address, not the earlier range",
       {{0x300, 0x340}, {0x100, 0x140}},
       false,
       {{0x40, 4, 0, 0, 0x100}},
       {{0x300, 0x340}},
       {{0, 0x100, 0x40}},
       0x300},
      {"best fit: less space behind wins over a lower address",
       {{0x100, 0x200}, {0x300, 0x340}},
       false,
       {{0x40, 4, 0, 0, 0x300}},
       {{0x100, 0x200}},
       {{0, 0x300, 0x40}},
       0x340},
      {"best fit counts only the space behind, not the padding in front",
       {{0x104, 0x180}, {0x200, 0x250}},
       false,
       {{0x40, 0x40, 0, 0, 0x140}},
       {{0x104, 0x140}, {0x200, 0x250}},
       {{0, 0x140, 0x40}},
       0x180},
      {"lowest address first takes the lowest start despite more slack",
       {{0x300, 0x340}, {0x100, 0x200}},
       true,
       {{0x40, 4, 0, 0, 0x100}},
       {{0x140, 0x200}, {0x300, 0x340}},
       {{0, 0x100, 0x40}},
       0x300},
      {"padding in front and space behind return as ranges of their own",
       {{0x104, 0x200}},
       true,
       {{0x10, 0x40, 0, 0, 0x140}},
       {{0x104, 0x140}, {0x150, 0x200}},
       {{0, 0x140, 0x10}},
       0x150},
      {"an allocation whose last use is the next first use stays reserved",
       {{0x100, 0x140}},
       true,
       {{0x40, 4, 1, 3, 0x100}, {0x40, 4, 3, 3, kNone}},
       {},
       {{3, 0x100, 0x40}},
       0x140},
      {"one step earlier it is released first and merges with touching neighbours",
       {{0x100, 0x200}},
       true,
       {{0x40, 4, 1, 9, 0x100}, {0x40, 4, 1, 3, 0x140}, {0xC0, 4, 4, 4, 0x140}},
       {},
       {{9, 0x100, 0x40}, {4, 0x140, 0xC0}},
       0x200},
      {"releases merge only exactly adjacent ranges",
       {{0x100, 0x200}},
       true,
       {{0x10, 0x10, 0, 0, 0x100}, {0x10, 0x40, 0, 5, 0x140}, {0xC0, 4, 1, 1, kNone}},
       {{0x100, 0x140}, {0x150, 0x200}},
       {{5, 0x140, 0x10}},
       0x150},
      {"touching regions stay apart until a release merges them",
       {{0x100, 0x140}, {0x140, 0x180}},
       true,
       {{0x50, 4, 0, 0, kNone}, {0x10, 4, 0, 0, 0x100}, {0x50, 4, 1, 1, 0x100}},
       {{0x150, 0x180}},
       {{1, 0x100, 0x50}},
       0x150},
      {"releases made by a failing call stay made",
       {{0x100, 0x180}},
       true,
       {{0x40, 4, 0, 0, 0x100}, {0x40, 4, 0, 5, 0x140}, {0x80, 4, 1, 1, kNone}},
       {{0x100, 0x140}},
       {{5, 0x140, 0x40}},
       0x180},
      {"alignment 0 counts as 1",
       {{0x101, 0x200}},
       true,
       {{0x10, 0, 0, 0, 0x101}},
       {{0x111, 0x200}},
       {{0, 0x101, 0x10}},
       0x111},
      {"alignment 3 never allocates", {{0x100, 0x200}}, true, {{0x10, 3, 0, 0, kNone}}, {{0x100, 0x200}}, {}, 0x100},
      {"an aligned start that passes 32 bits is no candidate",
       {{0xFFFFFFF1, 0xFFFFFFFF}},
       true,
       {{0, 0x10, 0, 0, kNone}},
       {{0xFFFFFFF1, 0xFFFFFFFF}},
       {},
       0xFFFFFFF1},
      {"size 0 takes an aligned address inside a free range",
       {{0x104, 0x200}},
       true,
       {{0, 0x40, 0, 0, 0x140}},
       {{0x104, 0x140}, {0x140, 0x200}},
       {{0, 0x140, 0}},
       0x140},
      {"an empty release merges into the neighbour ending at its address",
       {{0x100, 0x200}},
       true,
       {{0x40, 4, 0, 0, 0x100}, {0, 4, 0, 0, 0x140}, {0xC0, 4, 0, 9, 0x140}, {0x10, 4, 1, 1, 0x100}},
       {{0x110, 0x140}},
       {{9, 0x140, 0xC0}, {1, 0x100, 0x10}},
       0x200},
      {"an empty release with no neighbour stays an entry of its own",
       {{0x100, 0x200}},
       true,
       {{0x40, 4, 0, 9, 0x100}, {0, 4, 0, 0, 0x140}, {0xC0, 4, 0, 9, 0x140}, {4, 4, 1, 1, kNone}},
       {{0x140, 0x140}},
       {{9, 0x100, 0x40}, {9, 0x140, 0xC0}},
       0x200},
  };
  // Each script runs on a fresh arena, so no state carries over between scripts.
  for (const Script& script : scripts) {
    Arena arena(script.regions, script.lowest_address_first);
    for (std::size_t i = 0; i < script.calls.size(); ++i) {
      const Call& call = script.calls[i];
      // In "an aligned start that passes 32 bits", 0xFFFFFFF1 rounded up to 0x10 passes 32 bits,
      // so align_up gives nothing and even a size 0 request fails.
      EXPECT_EQ(arena.allocate(call.size, call.alignment, call.now, call.until), call.result)
          << script.name << ", call " << i;
    }
    // Compared exactly, order and zero-length entries included. In "one step earlier", the step 4
    // call releases [0x140, 0x180), which merges with [0x180, 0x200) into [0x140, 0x200); that
    // range exactly holds the 0xC0 request, so the list ends empty.
    EXPECT_EQ(arena.free_ranges(), script.free_after) << script.name;
    EXPECT_EQ(arena.active(), script.active_after) << script.name;
    EXPECT_EQ(arena.maximum_cursor(), script.maximum_cursor) << script.name;
    // Regions never change, whatever the calls.
    EXPECT_EQ(arena.regions(), script.regions) << script.name;
  }
}

// The first call takes [0x100, 0x140) until step 0. The call at step 1 releases those bytes, so
// best fit puts 0x20 bytes at 0x100 and leaves [0x120, 0x200), from which the third call takes
// [0x120, 0x150). The released range stays in allocated.
TEST(ArenaTest, AllocatedKeepsEveryRangeEverHandedOut) {
  Arena arena({{0x100, 0x200}}, false);
  ASSERT_EQ(arena.allocate(0x40, 4, 0, 0), 0x100u);
  ASSERT_EQ(arena.allocate(0x20, 4, 1, 1), 0x100u);
  ASSERT_EQ(arena.allocate(0x30, 4, 1, 2), 0x120u);
  EXPECT_EQ(arena.allocated(), (Ranges{{0x100, 0x140}, {0x100, 0x120}, {0x120, 0x150}}));
  EXPECT_EQ(arena.maximum_cursor(), 0x150u);
}

// The constructor asserts on an empty region list, and the death message must contain the
// assertion's text.
TEST(ArenaDeathTest, NeedsARegion) { EXPECT_DEATH(Arena({}, true), "at least one region"); }

}  // namespace
}  // namespace quelm::place
