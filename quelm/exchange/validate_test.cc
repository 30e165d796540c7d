/*
 * Table-driven tests of validate_exchange_schedule built on a hand-written valid five-tile phase
 * with a unicast and a two-way multicast. Each case edits either the activities before the phase
 * is finished, or the finished phase itself. It then expects success or one exact error. The first
 * test walks the checks in the validator's order. The second test makes a send and a receive of
 * one tile overlap in time and varies only their addresses, so memory-element sharing alone
 * decides the result.
 */
#include "quelm/exchange/validate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drovan/words.h"

namespace quelm::exchange {
namespace {

using Kind = ExchangeActivityKind;

// A phase written by hand: every active tile's program is one delay word of its cycles, so that
// it decodes to exactly the cycles recorded for it.
struct HandPhase {
  // Transfer 0 goes from tile 0 at 0x1000 to tile 1, and transfer 1 goes from tile 0 at 0x5000 to
  // tiles 2 and 3, both 10 words. Tile 4 has no activity and stays idle.
  HandPhase() {
    problem.phase = low::ExchangePhaseId{7};
    problem.transfers = {
        ExchangeScheduleTransfer{{{1, 0x2000}}, 0, 0x1000, 10},
        ExchangeScheduleTransfer{{{2, 0x2000}, {3, 0x2000}}, 0, 0x5000, 10},
    };
    phase.id = problem.phase;
    phase.activities.assign(kTiles, {});
    // Fields are transfer, kind, start, end, memory end, address and words. Tile 0's sends occupy
    // [10, 20) and [20, 30), so they just follow each other on its send bus.
    add(0, {0, Kind::Send, 10, 20, 25, 0x1000, 10});
    add(0, {1, Kind::Send, 20, 30, 35, 0x5000, 10});
    // Each receive matches a destination of its transfer by tile and address, and every memory end
    // stays within the 40 recorded cycles.
    add(1, {0, Kind::Receive, 12, 22, 24, 0x2000, 10});
    add(2, {1, Kind::Receive, 22, 32, 34, 0x2000, 10});
    add(3, {1, Kind::Receive, 22, 32, 34, 0x2000, 10});
  }

  // Only records the activity. Flags, programs and horizons are derived in finished(), so adding
  // to an idle tile makes it active.
  void add(std::uint16_t tile, ExchangeActivity activity) { phase.activities[tile].push_back(activity); }
  // The programs, flags and cycles of the activities: 40 cycles on every tile with an activity.
  PhysicalExchangePhase finished() const {
    // Works on a copy, so the hand phase itself keeps only activities and can be finished again.
    PhysicalExchangePhase result = phase;
    result.active.assign(kTiles, false);
    // Idle tiles keep a bare return, which decodes to no cycles and so agrees with their false
    // flag and zero horizon.
    result.programs.assign(kTiles, {drovan::RETURN_INSTRUCTION});
    result.incoming_bases.assign(kTiles, 0);
    result.tile_event_cycles.assign(kTiles, 0);
    result.repeat_patches.assign(kTiles, {});
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      if (phase.activities[tile].empty()) continue;
      result.active[tile] = true;
      // The word carries kCycles - 1 = 39, which decodes to 40 cycles, as the "decoded horizon 40"
      // case shows.
      result.programs[tile] = {0x40A00000u | (kCycles - 1), drovan::RETURN_INSTRUCTION};
      result.tile_event_cycles[tile] = kCycles;
    }
    // Equals the largest tile horizon, as the validator requires.
    result.event_cycles = kCycles;
    return result;
  }

  static constexpr std::uint16_t kTiles = 5;
  static constexpr std::uint32_t kCycles = 40;
  ExchangeScheduleProblem problem;
  PhysicalExchangePhase phase;
};

struct Case {
  std::string name;
  // Changes the activities (and problem) before the phase is finished, if given.
  std::function<void(HandPhase&)> activities;
  // Changes the finished phase, if given.
  std::function<void(PhysicalExchangePhase&)> finished;
  // None for a phase that validates.
  std::optional<ExchangeLoweringError> error;
};

// Builds the error the same way the validator does, so EXPECT_EQ can compare whole errors.
std::optional<ExchangeLoweringError> invariant(std::string text) {
  return exchange_lowering_error::Invariant{std::move(text)};
}
const std::optional<ExchangeLoweringError> kValid = std::nullopt;

// at() throws on a bad tile or index, so a case aimed at a missing activity fails loudly instead
// of reading out of range.
ExchangeActivity& activity(PhysicalExchangePhase& phase, std::uint16_t tile, std::size_t index) {
  return phase.activities.at(tile).at(index);
}

TEST(ValidateExchangeSchedule, ReportsTheFirstViolationInCheckOrder) {
  // Each change is chosen to pass every earlier check and trip only the one it names. A tile
  // horizon of 39 leaves the phase horizon 40 equal to the maximum, so decoding tile 0 is what
  // fails. Removing tile 0's second send leaves the tile active, so only the send tally sees it.
  // Clearing tile 3 makes finished() mark it idle, so only transfer 1's receive tally fails.
  const std::vector<Case> cases = {
      {"another phase id",
       {},
       [](auto& p) { p.id = low::ExchangePhaseId{8}; },
       invariant("phase id 8 differs from snapshot phase 7")},
      {"too few flags and programs, flags first",
       {},
       [](auto& p) {
         // Both fields are short, and the validator names active because it is listed first.
         p.active.pop_back();
         p.programs.pop_back();
       },
       invariant("phase 7 has 4 active entries for 5 tiles")},
      {"a program short",
       {},
       [](auto& p) { p.programs.pop_back(); },
       invariant("phase 7 has 4 programs entries for 5 tiles")},
      {"incoming bases short",
       {},
       [](auto& p) { p.incoming_bases.pop_back(); },
       invariant("phase 7 has 4 incoming bases entries for 5 tiles")},
      {"tile horizons long",
       {},
       [](auto& p) { p.tile_event_cycles.push_back(0); },
       invariant("phase 7 has 6 tile horizons entries for 5 tiles")},
      {"activities short",
       {},
       [](auto& p) { p.activities.pop_back(); },
       invariant("phase 7 has 4 activities entries for 5 tiles")},
      {"repeat patches short",
       {},
       [](auto& p) { p.repeat_patches.pop_back(); },
       invariant("phase 7 has 4 repeat patches entries for 5 tiles")},
      {"a repeat patch",
       {},
       [](auto& p) {
         // The shape stays right; only the patch being there fails.
         p.repeat_patches[4].push_back(ExchangeRowPatch{0, {1}});
       },
       invariant("standalone phase 7 unexpectedly contains repeat patches")},
      {"a phase horizon past every tile's",
       {},
       [](auto& p) { p.event_cycles = 41; },
       invariant("phase 7 horizon 41 differs from maximum tile horizon 40")},
      {"a tile horizon other than its program's",
       {},
       [](auto& p) { p.tile_event_cycles[0] = 39; },
       invariant("phase 7 tile 0 decoded horizon 40 differs from 39")},
      {"a program that cannot be decoded",
       {},
       [](auto& p) { p.programs[4] = {0xF0000000u}; },
       ExchangeLoweringError{
           exchange_lowering_error::Exchange{drovan::exchange_error::Schedule{"truncated SENDPICP payload"}}}},
      {"activities on an inactive tile",
       {},
       [](auto& p) { p.active[1] = false; },
       invariant("phase 7 tile 1 has inconsistent active state")},
      {"an active tile whose program takes no cycles",
       {},
       [](auto& p) { p.active[4] = true; },
       invariant("phase 7 tile 4 has inconsistent active state")},
      {"an activity ending after its memory",
       {},
       [](auto& p) { activity(p, 0, 0).end_cycle = 26; },
       invariant("phase 7 tile 0 transfer 0 has invalid cycle interval")},
      {"an activity past the tile's program",
       {},
       [](auto& p) { activity(p, 0, 1).memory_end_cycle = 41; },
       invariant("phase 7 tile 0 transfer 1 has invalid cycle interval")},
      {"a missing transfer",
       {},
       [](auto& p) { activity(p, 1, 0).transfer = 9; },
       invariant("phase 7 tile 1 references missing transfer 9")},
      {"a wrong word count",
       {},
       [](auto& p) { activity(p, 2, 0).words = 9; },
       invariant("phase 7 tile 2 transfer 1 has wrong word count")},
      {"a receive at another address",
       {},
       [](auto& p) { activity(p, 1, 0).address = 0x2004; },
       invariant("phase 7 transfer 0 has an unexpected receive activity on tile 1")},
      {"a fourth receive of a three-way multicast",
       [](HandPhase& h) {
         // Tile 4 is not a destination of transfer 1, so the receive matches nothing; finished()
         // then makes tile 4 active, so the active check passes.
         h.add(4, {1, Kind::Receive, 22, 32, 34, 0x2000, 10});
       },
       {},
       invariant("phase 7 transfer 1 has an unexpected receive activity on tile 4")},
      {"a send from another address",
       {},
       [](auto& p) { activity(p, 0, 1).address = 0x5004; },
       invariant("phase 7 transfer 1 has a mismatched send activity")},
      {"a send from another tile",
       [](HandPhase& h) {
         // Tile 4 is not transfer 0's source. Its activity fails inside the tile loop, before the
         // tallies could see two sends.
         h.add(4, {0, Kind::Send, 0, 10, 12, 0x1000, 10});
       },
       {},
       invariant("phase 7 transfer 0 has a mismatched send activity")},
      {"sends that follow each other", {}, {}, kValid},
      {"sends that overlap by one cycle",
       {},
       [](auto& p) { activity(p, 0, 0).end_cycle = 21; },
       invariant("phase 7 tile 0 has overlapping Send bus intervals")},
      {"receives that overlap by one cycle",
       [](HandPhase& h) {
         // A third transfer from tile 4 to tile 1. Its receive [21, 31) overlaps tile 1's receive
         // [12, 22) by one cycle, since 21 < 22.
         h.problem.transfers.push_back(ExchangeScheduleTransfer{{{1, 0x6000}}, 4, 0x1000, 10});
         h.add(4, {2, Kind::Send, 21, 31, 33, 0x1000, 10});
         h.add(1, {2, Kind::Receive, 21, 31, 33, 0x6000, 10});
       },
       {},
       invariant("phase 7 tile 1 has overlapping Receive bus intervals")},
      {"receives that follow each other",
       [](HandPhase& h) {
         // As above but starting at 22, where the earlier receive ends, which half-open intervals
         // allow.
         h.problem.transfers.push_back(ExchangeScheduleTransfer{{{1, 0x6000}}, 4, 0x1000, 10});
         h.add(4, {2, Kind::Send, 22, 32, 33, 0x1000, 10});
         h.add(1, {2, Kind::Receive, 22, 32, 33, 0x6000, 10});
       },
       {},
       kValid},
      {"a missing send",
       [](HandPhase& h) { h.phase.activities[0].pop_back(); },
       {},
       invariant("phase 7 transfer 1 has 0 send activities")},
      {"a missing receive",
       [](HandPhase& h) { h.phase.activities[3].clear(); },
       {},
       invariant("phase 7 transfer 1 does not have exactly one activity per destination")},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh hand phase, so no change carries into the next.
    HandPhase hand;
    // Edits here come before finished(), so flags, programs and horizons follow them. Edits in the
    // second hook come after it and can break that agreement.
    if (c.activities) c.activities(hand);
    PhysicalExchangePhase phase = hand.finished();
    if (c.finished) c.finished(phase);
    const auto valid = validate_exchange_schedule(HandPhase::kTiles, hand.problem, phase);
    if (!c.error) {
      // gtest streams the message only on failure, so error() is read only when the result holds
      // an error.
      EXPECT_TRUE(valid) << c.name << ": " << debug(valid.error());
    } else {
      // ASSERT ends the test here on success, before error() would be read.
      ASSERT_FALSE(valid) << c.name;
      EXPECT_EQ(valid.error(), *c.error) << c.name;
    }
  }
}

TEST(ValidateExchangeSchedule, ASendAndAReceiveOfOneTileMayOverlapInTimeOnlyInDifferentElements) {
  struct ElementCase {
    std::string name;
    std::uint32_t receive_address;
    std::uint32_t send_address;
    bool valid;
  };
  const std::vector<ElementCase> cases = {
      {"different 16 KiB elements", 0x2000, 0x4000, true},
      {"one 16 KiB element", 0x2000, 0x3FFC, false},
      {"one 32 KiB element", 0x80000, 0x87000, false},
      {"different 32 KiB elements", 0x80000, 0x88000, true},
  };
  for (const ElementCase& c : cases) {
    // Tile 1 receives transfer 0 during [12, 24) and sends transfer 2 during [15, 27).
    HandPhase hand;
    // The problem's destination and the activity change together, or the receive-match check would
    // fail first.
    hand.problem.transfers[0].destinations[0].address = c.receive_address;
    hand.phase.activities[1][0].address = c.receive_address;
    // Transfer 2 goes from tile 1 to tile 4. Tile 1's send window [15, 27) overlaps its receive
    // window [12, 24) in time. The two use different buses, so the result rests only on whether
    // the addresses fall in one memory element.
    hand.problem.transfers.push_back(ExchangeScheduleTransfer{{{4, 0x2000}}, 1, c.send_address, 10});
    hand.add(1, {2, Kind::Send, 15, 25, 27, c.send_address, 10});
    // Tile 4's receive is its only activity and ends within 40 cycles, so tile 4 passes every
    // other check.
    hand.add(4, {2, Kind::Receive, 17, 27, 29, 0x2000, 10});
    const auto valid = validate_exchange_schedule(HandPhase::kTiles, hand.problem, hand.finished());
    if (c.valid) {
      EXPECT_TRUE(valid) << c.name << ": " << debug(valid.error());
    } else {
      // Compares the whole result, so both the error kind and the exact message must match.
      EXPECT_EQ(valid, std::unexpected(ExchangeLoweringError{exchange_lowering_error::Invariant{
                           "phase 7 tile 1 overlaps send/receive access to one SRAM element"}}))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace quelm::exchange
