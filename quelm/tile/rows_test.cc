/*
 * Checks layout_exchange_rows on small phases built with the testing helpers, mostly for tile 0 of
 * a one-tile program. Each test traces addresses by hand: every word takes 4 bytes, a row starts
 * on the next 8-byte boundary, and the tables placed behind it (setup offsets, setup values,
 * repeat patch values) start on 4-byte boundaries. A tile at or beyond tile_count gets the single
 * return row, and only program tiles read the per-tile lists. The last test runs the same phases
 * with and without diagnostics and expects identical layouts whenever the checked run succeeds.
 */
#include "quelm/tile/rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "drovan/words.h"
#include "quelm/tile/testing/phases.h"

namespace quelm::tile {
namespace {

using exchange::ExchangeRowPatch;
using exchange::PhysicalExchangePhase;
using testing::IDLE_PROGRAM;
using testing::phase;
using testing::Program;
using testing::program;
namespace error = tile_lowering_error;

// The return word ends every program the helpers build and is the whole row of an idle tile.
constexpr std::uint32_t RET = drovan::RETURN_INSTRUCTION;

// Lays out without diagnostics. On failure the expectation records the error and an empty layout
// comes back, so the caller's later lookups fail instead of reading an absent value.
ExchangeRowLayout layout(const std::vector<PhysicalExchangePhase>& phases, std::uint16_t tile, std::uint16_t tile_count,
                         std::uint32_t start) {
  const TileResult<ExchangeRowLayout> result = layout_exchange_rows(phases, tile, tile_count, start, false);
  EXPECT_TRUE(result.has_value()) << debug(result.error());
  return result.value_or(ExchangeRowLayout{});
}

// at throws when the layout has no entry for the phase, so a phase left out fails the test.
const PlacedExchange& placed(const ExchangeRowLayout& layout, std::uint32_t phase) {
  return layout.phases.at(low::ExchangePhaseId{phase});
}

// Tile 3 of a one-tile program: all three phases, including phase 2 with a repeat patch on tile 0,
// map to the same one-word row at the start. That row is inactive and has incoming base 0, and its
// end of 0x4D004 is not rounded up to 8.
TEST(ExchangeRowsTest, IdleTileSharesOneReturnRowForAllPhases) {
  const std::vector<PhysicalExchangePhase> phases = {phase(0, {program(0x10, 0x20)}), phase(1, {program(0x30, 0x40)}),
                                                     phase(2, {program(0x50, 0x60)}, {{ExchangeRowPatch{1, {1, 2}}}})};
  // The tile lies beyond the program's one tile, and the diagnostics are not run for it.
  const TileResult<ExchangeRowLayout> result = layout_exchange_rows(phases, 3, 1, 0x4D000, true);
  ASSERT_TRUE(result.has_value()) << debug(result.error());
  const PlacedExchange idle{
      .program = {RET}, .address = 0x4D000, .patches = {}, .setup = std::nullopt, .incoming_base = 0, .active = false};
  for (std::uint32_t p = 0; p < 3; ++p) EXPECT_EQ(placed(*result, p), idle) << p;
  EXPECT_EQ(result->end, 0x4D004u);
}

TEST(ExchangeRowsTest, StartsAndOverflows) {
  const std::vector<PhysicalExchangePhase> one_word = {phase(0, {IDLE_PROGRAM})};
  const std::vector<PhysicalExchangePhase> two_words = {phase(0, {{drovan::delay_word(1), RET}})};
  const struct {
    std::string name;
    std::vector<PhysicalExchangePhase> phases;
    std::uint32_t start;
    TileResult<std::uint32_t> end;
  } cases[] = {
      {"no phases: the start aligned up", {}, 0x101, 0x108},
      {"no phases at the last start", {}, 0xFFFFFFF8, 0xFFFFFFF8},
      {"a start past the last 8-aligned one", {}, 0xFFFFFFF9, std::unexpected(error::Overflow{})},
      {"one word at the last start", one_word, 0xFFFFFFF8, 0xFFFFFFFC},
      {"a row past 32 bits", two_words, 0xFFFFFFF8, std::unexpected(error::Overflow{})},
  };
  // 0x101 aligns up to 0x108, while 0xFFFFFFF9 would align to 2^32, past 32 bits. One word at
  // 0xFFFFFFF8 ends at 0xFFFFFFFC, but two words would end at exactly 2^32 and overflow. Each
  // successful layout has one entry per phase.
  for (const auto& c : cases) {
    const TileResult<ExchangeRowLayout> result = layout_exchange_rows(c.phases, 0, 1, c.start, false);
    ASSERT_EQ(result.has_value(), c.end.has_value()) << c.name;
    if (result) {
      EXPECT_EQ(result->end, *c.end) << c.name;
      EXPECT_EQ(result->phases.size(), c.phases.size()) << c.name;
    } else {
      EXPECT_EQ(result.error(), c.end.error()) << c.name;
    }
  }
}

// The first row's 3 words run from 0x100 to 0x10C, so the second row starts at the next 8-byte
// boundary, 0x110, and its 2 words end at 0x118.
TEST(ExchangeRowsTest, RowsOfTheirOwnFollowOnEightByteBoundaries) {
  const Program first = {drovan::delay_word(1), drovan::delay_word(2), RET};
  const Program second = {drovan::delay_word(3), RET};
  const ExchangeRowLayout result = layout({phase(0, {first}), phase(1, {second})}, 0, 1, 0x100);
  EXPECT_EQ(placed(result, 0).address, 0x100u);
  EXPECT_EQ(placed(result, 0).program, first);
  EXPECT_EQ(placed(result, 1).address, 0x110u);
  EXPECT_EQ(result.end, 0x118u);
}

// The two programs differ in their delay word, not only in addresses, so each gets a row of its
// own with its addresses kept and no setup. Phase 0's 4 words fill 0x200 to 0x210, where phase 1
// begins.
TEST(ExchangeRowsTest, AProgramUsedOnceKeepsItsAddresses) {
  const Program own = program(0x10, 0x20);
  const ExchangeRowLayout result = layout({phase(0, {own}), phase(1, {program(0x10, 0x20, 2)})}, 0, 1, 0x200);
  EXPECT_EQ(placed(result, 0).program, own);
  EXPECT_EQ(placed(result, 0).setup, std::nullopt);
  EXPECT_EQ(placed(result, 1).address, 0x210u);
}

TEST(ExchangeRowsTest, ProgramsDifferingInAddressesShareOneRow) {
  const Program a = program(0x10, 0x20);
  const Program b = program(0x30, 0x40);
  const ExchangeRowLayout result = layout({phase(0, {a}), phase(1, {b})}, 0, 1, 0x1000);
  // The shared row is a with its address fields cleared, and the test expects b's row to be the
  // same words.
  const Program row = drovan::normalized_exchange_address_words(a);
  // The 4-word row fills 0x1000 to 0x1010. The byte offsets {4, 8} of the send and receive-pointer
  // words follow at 0x1010 for 8 bytes. Phase 0's own two words then go at 0x1018 and phase 1's at
  // 0x1020, ending at 0x1028.
  const PlacedExchange expected_a{.program = row,
                                  .address = 0x1000,
                                  .patches = {},
                                  .setup = ExchangeSetupPatch{{4, 8}, 0x1010, {a[1], a[2]}, 0x1018},
                                  .incoming_base = 0x60000,
                                  .active = true};
  PlacedExchange expected_b = expected_a;
  expected_b.setup = ExchangeSetupPatch{{4, 8}, 0x1010, {b[1], b[2]}, 0x1020};
  EXPECT_EQ(placed(result, 0), expected_a);
  EXPECT_EQ(placed(result, 1), expected_b);
  EXPECT_EQ(result.end, 0x1028u);
}

// program(0, 0) leaves both address fields clear, so it already equals its normalised form. Both
// phases reuse the row at 0 with no setup and no offsets table, and the end is just the row's 16
// bytes.
TEST(ExchangeRowsTest, EqualProgramsWithoutAddressesShareWithoutSetup) {
  const Program plain = program(0, 0);
  const ExchangeRowLayout result = layout({phase(0, {plain}), phase(1, {plain})}, 0, 1, 0);
  EXPECT_EQ(placed(result, 1).address, 0u);
  EXPECT_EQ(placed(result, 0).setup, std::nullopt);
  EXPECT_EQ(placed(result, 1).setup, std::nullopt);
  EXPECT_EQ(result.end, 16u);
}

// Phase 1 carries a repeat patch at word 1, so it gets a row of its own at 0x110, and its 3-value
// table at 0x120 ends at 0x12C. Phase 0, left alone, keeps its program with its addresses and has
// no setup.
TEST(ExchangeRowsTest, APatchedRowIsNeverShared) {
  const Program same = program(0x10, 0x20);
  const ExchangeRowLayout result =
      layout({phase(0, {same}), phase(1, {same}, {{ExchangeRowPatch{1, {7, 8, 9}}}})}, 0, 1, 0x100);
  EXPECT_EQ(placed(result, 0), (PlacedExchange{same, 0x100, {}, std::nullopt, 0x60000, true}));
  EXPECT_EQ(placed(result, 1),
            (PlacedExchange{same, 0x110, {ExchangePatch{{7, 8, 9}, 0x120, 1}}, std::nullopt, 0x60000, true}));
  EXPECT_EQ(result.end, 0x12Cu);
}

// Phases of one row that differ from it at different positions: every phase writes its own words at
// every position any of them differs, so that none runs on another's words.
TEST(ExchangeRowsTest, SetupPatchesCoverTheUnionOfDifferences) {
  // send_only differs from the cleared row only at offset 4, receive_only only at offset 8, and
  // none nowhere, yet each phase writes both words. The row fills 0x100 to 0x110 and the offsets
  // sit at 0x110; the three 8-byte value tables follow at 0x118, 0x120 and 0x128.
  const Program none = program(0, 0);
  const Program send_only = program(0x10, 0);
  const Program receive_only = program(0, 0x20);
  const ExchangeRowLayout result =
      layout({phase(0, {none}), phase(1, {send_only}), phase(2, {receive_only})}, 0, 1, 0x100);
  EXPECT_EQ(placed(result, 0).setup, (ExchangeSetupPatch{{4, 8}, 0x110, {none[1], none[2]}, 0x118}));
  EXPECT_EQ(placed(result, 1).setup, (ExchangeSetupPatch{{4, 8}, 0x110, {send_only[1], send_only[2]}, 0x120}));
  EXPECT_EQ(placed(result, 2).setup, (ExchangeSetupPatch{{4, 8}, 0x110, {receive_only[1], receive_only[2]}, 0x128}));
  EXPECT_EQ(result.end, 0x130u);
}

// Each case drops tile 1's entry from one per-tile list of the second phase.
TEST(ExchangeRowsTest, ShortPerTileListsMissTheRow) {
  const auto without = [](auto member) {
    PhysicalExchangePhase shortened = phase(0, {IDLE_PROGRAM, IDLE_PROGRAM});
    (shortened.*member).pop_back();
    return shortened;
  };
  const struct {
    std::string name;
    PhysicalExchangePhase phase;
  } cases[] = {
      {"programs", without(&PhysicalExchangePhase::programs)},
      {"participation", without(&PhysicalExchangePhase::active)},
      {"incoming bases", without(&PhysicalExchangePhase::incoming_bases)},
      {"repeat patches", without(&PhysicalExchangePhase::repeat_patches)},
  };
  for (const auto& c : cases) {
    // The first phase is complete, so only the shortened second phase can raise the error naming
    // tile 1.
    const std::vector<PhysicalExchangePhase> phases = {phase(0, {IDLE_PROGRAM, IDLE_PROGRAM}), c.phase};
    EXPECT_EQ(layout_exchange_rows(phases, 1, 2, 0, false),
              TileResult<ExchangeRowLayout>(std::unexpected(error::MissingExchangeRow{1})))
        << c.name;
    // The lists are long enough for tile 0, and a tile beyond the program reads none of them.
    EXPECT_TRUE(layout_exchange_rows(phases, 0, 2, 0, false).has_value()) << c.name;
    EXPECT_TRUE(layout_exchange_rows(phases, 2, 2, 0, false).has_value()) << c.name;
  }
}

// Phase 0 of one tile running `words` (active when more than one word), with `activities` on it.
PhysicalExchangePhase with_activities(Program words, std::vector<exchange::ExchangeActivity> activities) {
  PhysicalExchangePhase result = phase(0, {std::move(words)});
  result.activities[0] = std::move(activities);
  return result;
}

// Every activity moves 4 words, which is 16 bytes starting at `address`.
exchange::ExchangeActivity activity(std::uint32_t transfer, exchange::ExchangeActivityKind kind,
                                    std::uint32_t address) {
  return {.transfer = transfer,
          .kind = kind,
          .start_cycle = 1,
          .end_cycle = 5,
          .memory_end_cycle = 5,
          .address = address,
          .words = 4};
}

// Rows at 0x4000 lie in the memory element [0x4000, 0x8000).
TEST(ExchangeRowsTest, DiagnosticsRefuseRowsSharingMemoryWithTheirData) {
  using exchange::ExchangeActivityKind;
  const Program own = program(0x10, 0x20);
  // With the activities cleared, tile 0 has no list at all, which the diagnostics report as
  // DiagnosticTile.
  PhysicalExchangePhase no_activity_list = phase(0, {own});
  no_activity_list.activities.clear();
  // The row at 0x4000 ends at 0x4010. 0x3FF0 plus 16 bytes ends exactly at 0x4000, and 0x8000
  // starts the next element. In the second case 0x7FF0 is the first activity inside the element
  // and is the one reported, although 0x4100 is inside too. 0x3FFC runs on to 0x400C, into the
  // element. The idle row ends at 0x4004 and its activity is not looked at.
  const struct {
    std::string name;
    PhysicalExchangePhase phase;
    TileResult<std::uint32_t> end;
  } cases[] = {
      {"data in other elements",
       with_activities(
           own, {activity(0, ExchangeActivityKind::Send, 0x3FF0), activity(1, ExchangeActivityKind::Receive, 0x8000)}),
       0x4010},
      {"the first activity in the row's element",
       with_activities(
           own, {activity(3, ExchangeActivityKind::Send, 0x8000), activity(4, ExchangeActivityKind::Receive, 0x7FF0),
                 activity(5, ExchangeActivityKind::Send, 0x4100)}),
       std::unexpected(error::ExchangeRowDataConflict{.tile = 0,
                                                      .phase = low::ExchangePhaseId{0},
                                                      .row_address = 0x4000,
                                                      .transfer = 4,
                                                      .kind = ExchangeActivityKind::Receive,
                                                      .data_address = 0x7FF0})},
      {"data ending inside the row's element", with_activities(own, {activity(2, ExchangeActivityKind::Send, 0x3FFC)}),
       std::unexpected(
           error::ExchangeRowDataConflict{0, low::ExchangePhaseId{0}, 0x4000, 2, ExchangeActivityKind::Send, 0x3FFC})},
      {"a tile not taking part is not examined",
       with_activities(IDLE_PROGRAM, {activity(0, ExchangeActivityKind::Send, 0x4100)}), 0x4004},
      {"a truncated two-word send", with_activities({drovan::delay_word(1), 0xF0000000u}, {}),
       std::unexpected(error::ExchangeDiagnostic{exchange::exchange_lowering_error::Exchange{
           drovan::exchange_error::Schedule{"truncated SENDPICP payload"}}})},
      {"no activity list for the tile", no_activity_list,
       std::unexpected(error::ExchangeDiagnostic{exchange::exchange_lowering_error::DiagnosticTile{0}})},
  };
  for (const auto& c : cases) {
    const std::vector<PhysicalExchangePhase> phases = {c.phase};
    const TileResult<ExchangeRowLayout> checked = layout_exchange_rows(phases, 0, 1, 0x4000, true);
    ASSERT_EQ(checked.has_value(), c.end.has_value()) << c.name << ": " << (checked ? "" : debug(checked.error()));
    if (checked) {
      EXPECT_EQ(checked->end, *c.end) << c.name;
    } else {
      EXPECT_EQ(checked.error(), c.end.error()) << c.name;
    }
    // Without the flag the same rows are laid out, whatever the data.
    const TileResult<ExchangeRowLayout> unchecked = layout_exchange_rows(phases, 0, 1, 0x4000, false);
    ASSERT_TRUE(unchecked.has_value()) << c.name;
    if (checked) {
      EXPECT_EQ(*checked, *unchecked) << c.name;
    }
  }
}

}  // namespace
}  // namespace quelm::tile
