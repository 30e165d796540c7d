/*
 * Checks the phase-level scheduling entry points: chunk coalescing case by case, the endpoint
 * lower bound including its 32-bit clamp, the list schedule on empty and single-transfer phases,
 * that re-materialising the selected order reproduces it and does not count as shorter, that a
 * strictly shorter candidate replaces the best, and that malformed or hazard-breaking orders are
 * refused with the expected errors.
 */
#include "quelm/exchange/optimize.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "drovan/topology.h"
#include "quelm/exchange/testing/transfers.h"

namespace quelm::exchange {
namespace {

using testing::chunk;
using testing::Phase;

// `words` lists the word count of each chunk coalescing should return, in order.
struct CoalesceCase {
  std::string name;
  std::vector<PendingTransfer> input;
  std::vector<std::uint32_t> words;
};

TEST(CoalescePendingTransfers, MergesOnlyChunksThatContinueTheLastOneOnEverySide) {
  // The fifth argument of `chunk` is the source shard and the sixth the source offset, as the
  // shard and offset cases show. In the first two cases both chunks adjoin, since 4000 words are
  // 16000 bytes, so only the size cap decides: the sum 4200 is refused while 2000 + 2148 = 4148
  // merges.
  const std::vector<CoalesceCase> cases = {
      {"4000 and 200 words stay apart",
       {chunk(0, 0x1000, 4000, {{1, 0x9000}}, 3, 0), chunk(0, 0x1000 + 16000, 200, {{1, 0x9000 + 16000}}, 3, 16000)},
       {4000, 200}},
      {"2000 and 2148 words make one chunk of 4148",
       {chunk(0, 0x1000, 2000, {{1, 0x9000}}, 3, 0), chunk(0, 0x1000 + 8000, 2148, {{1, 0x9000 + 8000}}, 3, 8000)},
       {4148}},
      {"runs of three merge into the last chunk",
       {chunk(0, 0x100, 1, {{1, 0x200}, {2, 0x300}}, 3, 0x10), chunk(0, 0x104, 2, {{1, 0x204}, {2, 0x304}}, 3, 0x14),
        chunk(0, 0x10C, 3, {{1, 0x20C}, {2, 0x30C}}, 3, 0x1C)},
       {6}},
      {"another source shard", {chunk(0, 0x100, 1, {{1, 0x200}}, 3), chunk(0, 0x104, 1, {{1, 0x204}}, 4, 4)}, {1, 1}},
      {"another source tile", {chunk(0, 0x100, 1, {{1, 0x200}}, 3), chunk(2, 0x104, 1, {{1, 0x204}}, 3, 4)}, {1, 1}},
      {"a gap in the source offset",
       {chunk(0, 0x100, 1, {{1, 0x200}}, 3), chunk(0, 0x104, 1, {{1, 0x204}}, 3, 8)},
       {1, 1}},
      {"a gap in the source address",
       {chunk(0, 0x100, 1, {{1, 0x200}}, 3), chunk(0, 0x108, 1, {{1, 0x204}}, 3, 4)},
       {1, 1}},
      {"another destination count",
       {chunk(0, 0x100, 1, {{1, 0x200}}, 3), chunk(0, 0x104, 1, {{1, 0x204}, {2, 0x300}}, 3, 4)},
       {1, 1}},
      {"another destination tile",
       {chunk(0, 0x100, 1, {{1, 0x200}}, 3), chunk(0, 0x104, 1, {{2, 0x204}}, 3, 4)},
       {1, 1}},
      {"a gap at one destination",
       {chunk(0, 0x100, 1, {{1, 0x200}, {2, 0x300}}, 3), chunk(0, 0x104, 1, {{1, 0x204}, {2, 0x308}}, 3, 4)},
       {1, 1}},
      {"a destination address past 32 bits",
       {chunk(0, 0x100, 1, {{1, 0xFFFFFFFC}}, 3), chunk(0, 0x104, 1, {{1, 0}}, 3, 4)},
       {1, 1}},
      {"only the last chunk is a merge target",
       {chunk(0, 0x100, 1, {{1, 0x200}}, 3), chunk(5, 0x100, 1, {{1, 0x900}}, 9),
        chunk(0, 0x104, 1, {{1, 0x204}}, 3, 4)},
       {1, 1, 1}},
  };
  // Each case is fed from a fresh copy, since `coalesce_pending_transfers` takes its vector by
  // value.
  for (const CoalesceCase& c : cases) {
    std::vector<std::uint32_t> words;
    for (const PendingTransfer& t : coalesce_pending_transfers(c.input)) words.push_back(t.words);
    EXPECT_EQ(words, c.words) << c.name;
  }
  // A merge keeps the first chunk's addresses and offset.
  const auto merged = coalesce_pending_transfers(
      {chunk(0, 0x100, 1, {{1, 0x200}}, 3, 0x10), chunk(0, 0x104, 2, {{1, 0x204}}, 3, 0x14)});
  EXPECT_EQ(merged, (std::vector<PendingTransfer>{chunk(0, 0x100, 3, {{1, 0x200}}, 3, 0x10)}));
}

TEST(EndpointLowerBound, CountsEachDirectionOfEachTileSeparately) {
  // No transfers give a bound of 0 whatever the tile count.
  EXPECT_EQ(endpoint_lower_bound({}, 4), 0u);
  // A multicast counts once on its source and once on each destination.
  EXPECT_EQ(endpoint_lower_bound(std::vector{chunk(0, 0, 10, {{1, 0}, {2, 0}, {3, 0}})}, 4), 10u);
  // Tile 1 sends 7 and receives 10 + 5: receives are the bound.
  EXPECT_EQ(endpoint_lower_bound(
                std::vector{chunk(0, 0, 10, {{1, 0}}), chunk(2, 0, 5, {{1, 0}}), chunk(1, 0, 7, {{3, 0}})}, 4),
            15u);
  // Tile 0 sends 0xFFFFFFFF + 2 = 2^32 + 1 words, summed in 64 bits and then clamped to
  // 0xFFFFFFFF.
  EXPECT_EQ(endpoint_lower_bound(std::vector{chunk(0, 0, 0xFFFFFFFF, {{1, 0}}), chunk(0, 0, 2, {{2, 0}})}, 3),
            0xFFFFFFFFu);
}

TEST(OptimizePendingSchedule, NoTransfersGiveTheEmptyFullDuplexSchedule) {
  const Phase phase({});
  // The last argument turns off the shifting-bottleneck search.
  const auto optimized = optimize_pending_schedule(phase.topology, phase.transfers, phase.receive, 4, false);
  ASSERT_TRUE(optimized) << debug(optimized.error());
  EXPECT_EQ(optimized->selected_kind, FULL_DUPLEX_CANDIDATE);
  EXPECT_EQ(optimized->neighborhood_improvements, 0u);
  EXPECT_EQ(optimized->endpoint_lower_bound, 0u);
  EXPECT_EQ(optimized->initial_horizon, 0u);
  // With nothing to place, the builder reports no event cycles.
  EXPECT_EQ(optimized->schedule.horizon, 0u);
  EXPECT_TRUE(optimized->schedule.order.empty());
}

TEST(OptimizePendingSchedule, OneTransferIsTheListSchedule) {
  const Phase phase({chunk(0, 0x1000, 100, {{1, 0x2000}})});
  const auto optimized = optimize_pending_schedule(phase.topology, phase.transfers, phase.receive, 4, false);
  ASSERT_TRUE(optimized) << debug(optimized.error());
  EXPECT_EQ(optimized->selected_kind, FULL_DUPLEX_CANDIDATE);
  EXPECT_EQ(optimized->schedule.order, (std::vector<std::size_t>{0}));
  EXPECT_EQ(optimized->neighborhood_improvements, 0u);
  EXPECT_EQ(optimized->endpoint_lower_bound, 100u);
  EXPECT_EQ(optimized->initial_horizon, optimized->schedule.horizon);
  // The horizon lies strictly above the 100-word endpoint bound for this single transfer.
  EXPECT_GT(optimized->schedule.horizon, 100u);
}

TEST(OptimizePendingSchedule, TheListOrderMaterialisesToTheSameScheduleAndDoesNotReplaceIt) {
  const Phase phase({chunk(0, 0x1000, 100, {{1, 0x2000}}), chunk(2, 0x1000, 50, {{1, 0x3000}, {3, 0x3000}}),
                     chunk(1, 0x2000, 20, {{3, 0x4000}}), chunk(3, 0x3000, 60, {{0, 0x8000}})});
  auto optimized = optimize_pending_schedule(phase.topology, phase.transfers, phase.receive, 4, false);
  ASSERT_TRUE(optimized) << debug(optimized.error());
  const std::vector<std::size_t> order = optimized->schedule.order;
  // Materialising the same order again must reproduce the horizon, activities and placements
  // exactly.
  const auto again = materialize_schedule_order(phase.inputs(), order);
  ASSERT_TRUE(again) << debug(again.error());
  EXPECT_EQ(again->horizon, optimized->schedule.horizon);
  EXPECT_EQ(again->activities, optimized->schedule.activities);
  EXPECT_EQ(again->placements, optimized->schedule.placements);

  // An equal horizon is not strictly shorter, so the best and its kind stay.
  const auto kept = keep_if_shorter(phase.inputs(), order, CRITICAL_NEIGHBORHOOD_CANDIDATE, *optimized);
  ASSERT_TRUE(kept) << debug(kept.error());
  EXPECT_FALSE(*kept);
  EXPECT_EQ(optimized->selected_kind, FULL_DUPLEX_CANDIDATE);
}

TEST(KeepIfShorter, AStrictlyShorterCandidateReplacesTheBest) {
  // The selected order materialised again is as long as the best; made to look one cycle longer, the
  // best is replaced by it.
  const Phase phase({chunk(0, 0x1000, 100, {{1, 0x2000}}), chunk(0, 0x4000, 10, {{2, 0x2000}})});
  auto best = optimize_pending_schedule(phase.topology, phase.transfers, phase.receive, 4, false).value();
  const std::uint32_t horizon = best.schedule.horizon;
  // Raising the stored horizon by one makes the same order, materialised again, strictly shorter
  // than the best.
  best.schedule.horizon = horizon + 1;
  const std::vector<std::size_t> order = best.schedule.order;
  const auto kept = keep_if_shorter(phase.inputs(), order, MATCHING_WAVES_CANDIDATE, best);
  ASSERT_TRUE(kept) << debug(kept.error());
  EXPECT_TRUE(*kept);
  EXPECT_EQ(best.selected_kind, MATCHING_WAVES_CANDIDATE);
  // The replacement carries the freshly materialised horizon, not the inflated one.
  EXPECT_EQ(best.schedule.horizon, horizon);
}

TEST(MaterializeScheduleOrder, RefusesOrdersThatAreNotHazardRespectingPermutations) {
  // 1 reads what 0 writes on tile 1.
  const Phase phase(
      {chunk(0, 0x1000, 8, {{1, 0x2000}}), chunk(1, 0x2000, 8, {{2, 0x2000}}), chunk(3, 0x1000, 8, {{2, 0x8000}})});
  struct Case {
    std::string name;
    std::vector<std::size_t> order;
    ExchangeLoweringError error;
  };
  using exchange_lowering_error::Invariant;
  const std::vector<Case> cases = {
      {"too short", {0, 1}, exchange_lowering_error::Overflow{}},
      {"too long", {0, 1, 2, 2}, exchange_lowering_error::Overflow{}},
      {"a repeated transfer", {0, 2, 2}, Invariant{"schedule order is not a permutation of the transfers"}},
      {"a transfer out of range", {0, 1, 3}, Invariant{"schedule order is not a permutation of the transfers"}},
      {"a hazard run backwards",
       {2, 1, 0},
       Invariant{"schedule order places transfer 1 before its hazard predecessor 0"}},
  };
  for (const Case& c : cases) {
    // Transfer 2 shares no tile with 1's source side, so only the 0-before-1 hazard constrains
    // these orders.
    const auto schedule = materialize_schedule_order(phase.inputs(), c.order);
    ASSERT_FALSE(schedule) << c.name;
    EXPECT_EQ(schedule.error(), c.error) << c.name;
  }
  const auto valid = materialize_schedule_order(phase.inputs(), std::vector<std::size_t>{2, 0, 1});
  ASSERT_TRUE(valid) << debug(valid.error());
  EXPECT_EQ(valid->order, (std::vector<std::size_t>{2, 0, 1}));
  // In the valid order, 1 waits for the end of its hazard predecessor 0.
  EXPECT_GE(valid->placements[1]->start_cycle, valid->placements[0]->end_cycle);
}

}  // namespace
}  // namespace quelm::exchange
