// Random phases through the scheduler, its candidate orders, the replay and the validator.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "drovan/topology.h"
#include "quelm/exchange/finish.h"
#include "quelm/exchange/hazards.h"
#include "quelm/exchange/materialize.h"
#include "quelm/exchange/neighborhood.h"
#include "quelm/exchange/optimize.h"
#include "quelm/exchange/replay.h"
#include "quelm/exchange/testing/transfers.h"
#include "quelm/exchange/validate.h"
#include "quelm/exchange/waves.h"
#include "quelm/testing/wyrand.h"

namespace quelm::exchange {
namespace {

using testing::RandomPhaseShape;

// Each of the 300 rounds draws its phase from a fixed seed, so a failure reproduces, and
// SCOPED_TRACE names the round and shape that broke.
TEST(ScheduleProperty, EveryRandomPhaseIsScheduledInHazardOrderAndReplaysToTheSameValidPhase) {
  quelm::testing::WyRand rng(quelm::testing::seed_word("schedprp"));
  const drovan::Topology c600 = drovan::Topology::c600();
  for (int round = 0; round < 300; ++round) {
    // The largest chunk size is 4148 words, the same value the records header gives for
    // MAXIMUM_TRANSFER_WORDS. On rounds where the first draw is 0, shared_slots is zero; otherwise
    // it is drawn again from 1 to 16.
    const RandomPhaseShape shape{
        .tiles = static_cast<std::uint16_t>(rng.range(2, 24)),
        .transfers = rng.range(1, 80),
        .max_destinations = rng.range(1, 5),
        .max_words = rng.coin() ? 64u : 4148u,
        .shared_slots = rng.range(0, 2) == 0 ? 0u : rng.range(1, 16),
    };
    const std::vector<PendingTransfer> transfers = testing::random_phase(rng, shape);
    SCOPED_TRACE(fmt::format("round {}: {} chunks on {} tiles, {} shared slots", round, transfers.size(), shape.tiles,
                             shape.shared_slots));
    // value() stops the test if the receive configuration fails, so every random phase must
    // produce one.
    const ReceiveConfiguration receive = receive_configuration(transfers, shape.tiles).value();
    const auto optimized = optimize_pending_schedule(c600, transfers, receive, shape.tiles, false);
    ASSERT_TRUE(optimized) << debug(optimized.error());
    const MaterializedSchedule& schedule = optimized->schedule;

    // Every transfer placed once, every hazard in order and in time.
    std::vector<std::size_t> positions(transfers.size(), std::numeric_limits<std::size_t>::max());
    // Each position starts at the size_t maximum. If an index is missing from the order, it keeps
    // that value. at() throws on an index past the transfer list.
    for (std::size_t p = 0; p < schedule.order.size(); ++p) positions.at(schedule.order[p]) = p;
    ASSERT_EQ(schedule.order.size(), transfers.size());
    for (std::size_t t = 0; t < transfers.size(); ++t) ASSERT_TRUE(schedule.placements[t].has_value()) << t;
    // For each hazard pair, the earlier transfer must come first in the order. The later
    // transfer's placement must also start no sooner than the earlier one's end cycle.
    for (const HazardPair& pair : memory_dependencies(transfers, shape.tiles)) {
      EXPECT_LT(positions[pair.earlier], positions[pair.later]);
      EXPECT_GE(schedule.placements[pair.later]->start_cycle, schedule.placements[pair.earlier]->end_cycle);
    }
    // The optimiser's lower bound is a floor that the chosen horizon can never beat.
    EXPECT_GE(schedule.horizon, optimized->endpoint_lower_bound);

    // The selected order placed again is the same schedule.
    const auto again =
        materialize_schedule_order(ScheduleInputs{c600, transfers, receive, shape.tiles}, schedule.order);
    ASSERT_TRUE(again) << debug(again.error());
    EXPECT_EQ(again->activities, schedule.activities);
    EXPECT_EQ(again->horizon, schedule.horizon);

    // The problem keeps no shards or offsets, and replay builds its topology from only the first
    // tiles of the C600. The activities are still expected to match the live schedule exactly.
    const ExchangeScheduleProblem problem = testing::problem_of(transfers, static_cast<std::uint32_t>(round));
    const auto replayed = schedule_exchange_problem(shape.tiles, problem);
    ASSERT_TRUE(replayed) << debug(replayed.error());
    EXPECT_EQ(replayed->phase.activities, schedule.activities);
    const auto valid = validate_exchange_schedule(shape.tiles, problem, replayed->phase);
    EXPECT_TRUE(valid) << debug(valid.error());
    // A second replay must equal the first, so replay is deterministic.
    EXPECT_EQ(schedule_exchange_problem(shape.tiles, problem), replayed);
  }
}

// Every transfer exactly once, every hazard forward.
void expect_hazard_order(std::span<const std::size_t> order, std::span<const PendingTransfer> transfers,
                         std::uint16_t tiles) {
  // Each slot holds the size_t maximum until its transfer is seen. A second sighting is then
  // caught as a duplicate. An ASSERT inside this void helper only returns from the helper, not
  // from the calling test.
  std::vector<std::size_t> positions(transfers.size(), std::numeric_limits<std::size_t>::max());
  for (std::size_t p = 0; p < order.size(); ++p) {
    ASSERT_LT(order[p], transfers.size());
    ASSERT_EQ(positions[order[p]], std::numeric_limits<std::size_t>::max()) << order[p] << " twice";
    positions[order[p]] = p;
  }
  ASSERT_EQ(order.size(), transfers.size());
  for (const HazardPair& pair : memory_dependencies(transfers, tiles)) {
    EXPECT_LT(positions[pair.earlier], positions[pair.later]);
  }
}

// Half the rounds are point-to-point only, with at most one destination. This gives the
// matching-wave candidate phases it can order.
TEST(ScheduleProperty, CandidateOrdersKeepEveryHazardAndTheSelectedScheduleIsNeverLonger) {
  quelm::testing::WyRand rng(quelm::testing::seed_word("candprp"));
  const drovan::Topology c600 = drovan::Topology::c600();
  // Counts how many rounds each candidate kind wins. Missing keys read as zero in the final check.
  std::map<std::string_view, int> selected;
  for (int round = 0; round < 200; ++round) {
    const bool point_to_point = rng.coin();
    const RandomPhaseShape shape{
        .tiles = static_cast<std::uint16_t>(rng.range(2, 24)),
        .transfers = rng.range(1, 120),
        .max_destinations = point_to_point ? 1 : rng.range(1, 5),
        .max_words = rng.coin() ? 64u : 1024u,
        .shared_slots = rng.range(0, 2) == 0 ? 0u : rng.range(1, 16),
    };
    const std::vector<PendingTransfer> transfers = testing::random_phase(rng, shape);
    SCOPED_TRACE(fmt::format("round {}: {} chunks on {} tiles", round, transfers.size(), shape.tiles));
    const ReceiveConfiguration receive = receive_configuration(transfers, shape.tiles).value();
    auto optimized = optimize_pending_schedule(c600, transfers, receive, shape.tiles, false);
    ASSERT_TRUE(optimized) << debug(optimized.error());
    ++selected[optimized->selected_kind];
    // The selected schedule is never longer than the initial one.
    EXPECT_LE(optimized->schedule.horizon, optimized->initial_horizon);
    // Improvement steps are nonzero exactly when the critical-neighbourhood candidate won.
    EXPECT_EQ(optimized->neighborhood_improvements != 0, optimized->selected_kind == CRITICAL_NEIGHBORHOOD_CANDIDATE);

    // A wave order is not always produced, so it is checked only when present.
    if (const auto waves = point_to_point_matching_wave_order(transfers, shape.tiles, optimized->schedule.order)) {
      expect_hazard_order(*waves, transfers, shape.tiles);
    }
    expect_hazard_order(critical_neighborhood_order(transfers, shape.tiles, optimized->schedule), transfers,
                        shape.tiles);

    // The horizon is read before the schedule is moved into finish_phase.
    const std::uint32_t horizon = optimized->schedule.horizon;
    const auto finished = finish_phase(low::ExchangePhaseId{0}, std::move(optimized->schedule), receive.incoming_bases);
    ASSERT_TRUE(finished) << debug(finished.error());
    EXPECT_EQ(finished->program_event_cycles, horizon);
  }
  // Each candidate wins somewhere.
  for (const std::string_view kind :
       {FULL_DUPLEX_CANDIDATE, MATCHING_WAVES_CANDIDATE, CRITICAL_NEIGHBORHOOD_CANDIDATE}) {
    // With this fixed seed, each of the three candidate kinds must win at least one of the 200
    // rounds.
    EXPECT_GT(selected[kind], 0) << kind;
  }
}

}  // namespace
}  // namespace quelm::exchange
