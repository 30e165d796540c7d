/*
 * Tests schedule_exchange_problem in three ways. A table of snapshots, each breaking one replay
 * rule, must be refused with its exact error. An empty problem must give an idle phase. A small
 * three-transfer phase must replay, pass the validator and replay again identically. The helpers
 * build transfers and problems, with phase 7 by default so that messages name it.
 */
#include "quelm/exchange/replay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "drovan/words.h"
#include "quelm/exchange/testing/transfers.h"
#include "quelm/exchange/validate.h"

namespace quelm::exchange {
namespace {

ExchangeScheduleTransfer transfer(std::uint16_t source, std::uint32_t source_address, std::uint32_t words,
                                  std::vector<TransferDestination> destinations) {
  // The aggregate order is destinations, source tile, source address, words, which differs from
  // the helper's parameter order.
  return ExchangeScheduleTransfer{std::move(destinations), source, source_address, words};
}

ExchangeScheduleProblem problem(std::vector<ExchangeScheduleTransfer> transfers, std::uint32_t phase = 7) {
  return ExchangeScheduleProblem{std::move(transfers), low::ExchangePhaseId{phase}};
}

TEST(ScheduleExchangeProblem, RefusesEverySnapshotThatBreaksAReplayRule) {
  using exchange_lowering_error::InvalidSnapshot;
  using exchange_lowering_error::Overflow;
  // The "source outside" case puts this valid transfer first, so the error must name transfer 1.
  // This shows the index comes from the transfer's position.
  const ExchangeScheduleTransfer fine = transfer(0, 0x1000, 4, {{1, 0x2000}});
  struct Case {
    std::string name;
    std::uint16_t tiles;
    std::vector<ExchangeScheduleTransfer> transfers;
    ExchangeLoweringError error;
  };
  // Each case breaks one rule, and only the first broken rule is reported. 4098 is printed as
  // 0x1002. 0xFFFFFFF8 and 0xFFFFFFF4, each plus 16 bytes, pass 2^32.
  const std::vector<Case> cases = {
      {"no tiles", 0, {}, InvalidSnapshot{"tile count 0 is outside the C600 topology"}},
      {"more tiles than the C600", 1473, {}, InvalidSnapshot{"tile count 1473 is outside the C600 topology"}},
      {"a source outside",
       4,
       {fine, transfer(4, 0x1000, 4, {{1, 0x2000}})},
       InvalidSnapshot{"phase 7 transfer 1 has source tile 4 outside 0..4"}},
      {"no words",
       4,
       {transfer(0, 0x1000, 0, {{1, 0x2000}})},
       InvalidSnapshot{"phase 7 transfer 0 has invalid word count 0"}},
      {"too many words",
       4,
       {transfer(0, 0x1000, 4149, {{1, 0x2000}})},
       InvalidSnapshot{"phase 7 transfer 0 has invalid word count 4149"}},
      {"an unaligned source",
       4,
       {transfer(0, 4098, 4, {{1, 0x2000}})},
       InvalidSnapshot{"phase 7 transfer 0 has unaligned source address 0x1002"}},
      {"a source run past 32 bits", 4, {transfer(0, 0xFFFFFFF8, 4, {{1, 0x2000}})}, Overflow{}},
      {"no destinations", 4, {transfer(0, 0x1000, 4, {})}, InvalidSnapshot{"phase 7 transfer 0 has no destinations"}},
      {"a destination outside",
       4,
       {transfer(0, 0x1000, 4, {{4, 0x2000}})},
       InvalidSnapshot{"phase 7 transfer 0 has invalid destination tile 4"}},
      {"the source as destination",
       4,
       {transfer(0, 0x1000, 4, {{1, 0x2000}, {0, 0x2000}})},
       InvalidSnapshot{"phase 7 transfer 0 has invalid destination tile 0"}},
      {"a destination named twice",
       4,
       {transfer(0, 0x1000, 4, {{1, 0x2000}, {2, 0x2000}, {1, 0x3000}})},
       InvalidSnapshot{"phase 7 transfer 0 has invalid destination tile 1"}},
      {"an unaligned destination",
       4,
       {transfer(0, 0x1000, 4, {{1, 0x2002}})},
       InvalidSnapshot{"phase 7 transfer 0 has unaligned destination address 0x2002"}},
      {"a destination run past 32 bits", 4, {transfer(0, 0x1000, 4, {{1, 0xFFFFFFF4}})}, Overflow{}},
  };
  // ASSERT_FALSE ends the test at the first case that wrongly succeeds. Calling error() on that
  // success would not be meaningful.
  for (const Case& c : cases) {
    const auto replayed = schedule_exchange_problem(c.tiles, problem(c.transfers));
    ASSERT_FALSE(replayed) << c.name;
    EXPECT_EQ(replayed.error(), c.error) << c.name;
  }
}

// With no transfers, every tile is inactive with a program of only RETURN_INSTRUCTION, and the
// phase lasts zero cycles. The validator still accepts it.
TEST(ScheduleExchangeProblem, AnEmptyProblemGivesAnIdlePhase) {
  const auto replayed = schedule_exchange_problem(3, problem({}));
  ASSERT_TRUE(replayed) << debug(replayed.error());
  const PhysicalExchangePhase& phase = replayed->phase;
  EXPECT_EQ(phase.id, low::ExchangePhaseId{7});
  EXPECT_EQ(phase.active, std::vector<bool>(3, false));
  EXPECT_EQ(phase.programs, std::vector<std::vector<std::uint32_t>>(3, {drovan::RETURN_INSTRUCTION}));
  EXPECT_EQ(phase.incoming_bases, std::vector<std::uint32_t>(3, 0));
  EXPECT_EQ(phase.tile_event_cycles, std::vector<std::uint32_t>(3, 0));
  EXPECT_EQ(phase.event_cycles, 0u);
  EXPECT_EQ(phase.activities, std::vector<std::vector<ExchangeActivity>>(3));
  EXPECT_EQ(phase.repeat_patches, std::vector<std::vector<ExchangeRowPatch>>(3));
  EXPECT_TRUE(validate_exchange_schedule(3, problem({}), phase));
}

// Tile 4 takes no part, so it is inactive. Tile 0's single receive is point-to-point, so its base
// is 0x9000. Tile 1 receives two transfers and tile 3 only a multicast, so both bases are 0.
TEST(ScheduleExchangeProblem, ReplaysAPhaseThatValidatesWithItsFigures) {
  const ExchangeScheduleProblem captured =
      problem({transfer(0, 0x1000, 64, {{1, 0x2000}}), transfer(2, 0x1000, 32, {{1, 0x3000}, {3, 0x3000}}),
               transfer(1, 0x8000, 16, {{0, 0x9000}})});
  const auto replayed = schedule_exchange_problem(5, captured);
  ASSERT_TRUE(replayed) << debug(replayed.error());
  const PhysicalExchangePhase& phase = replayed->phase;
  EXPECT_EQ(phase.active, (std::vector<bool>{true, true, true, true, false}));
  EXPECT_EQ(phase.incoming_bases, (std::vector<std::uint32_t>{0x9000, 0, 0, 0, 0}));
  EXPECT_EQ(replayed->endpoint_lower_bound, 96u);
  // The initial horizon equals the final length and no neighbourhood step improved anything, so
  // the first schedule was kept.
  EXPECT_EQ(replayed->initial_horizon, phase.event_cycles);
  EXPECT_EQ(replayed->neighborhood_improvements, 0u);
  for (const auto& program : phase.programs) EXPECT_EQ(program.back(), drovan::RETURN_INSTRUCTION);
  const auto valid = validate_exchange_schedule(5, captured, phase);
  EXPECT_TRUE(valid) << debug(valid.error());
  // Replaying again gives an equal result, figures included.
  EXPECT_EQ(schedule_exchange_problem(5, captured), replayed);
}

}  // namespace
}  // namespace quelm::exchange
