/*
 * Tests the plateau score on empty and fixed schedules, and the candidate step on a phase whose
 * bottleneck has one transfer and on random phases. It also tests the search on tiny phases, on
 * random phases, and on phases either side of the reporting threshold. Phases are list-scheduled
 * through optimize_pending_schedule with its last flag off, which the last test shows leaves the
 * search out. Random phases come from a seeded WyRand, so every run sees the same phases.
 */
#include "quelm/exchange/shifting_bottleneck.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "quelm/exchange/hazards.h"
#include "quelm/exchange/optimize.h"
#include "quelm/exchange/testing/captured_output.h"
#include "quelm/exchange/testing/solver_patience.h"
#include "quelm/exchange/testing/transfers.h"
#include "quelm/testing/wyrand.h"

namespace quelm::exchange {
namespace {

using testing::chunk;
using testing::kPatientSeconds;
using testing::Phase;
using testing::RandomPhaseShape;

// Stops the process instead of returning when the list schedule fails, so every test starts from a
// complete schedule.
OptimizedSchedule list_scheduled(const Phase& phase) {
  auto optimized = optimize_pending_schedule(phase.topology, phase.transfers, phase.receive, phase.tile_count, false);
  QUELM_ASSERT(optimized.has_value(), "the list schedule failed: {}", debug(optimized.error()));
  return std::move(*optimized);
}

// A random phase with enough transfers per tile for bottleneck cores of more than 8.
Phase random_phase(quelm::testing::WyRand& rng, std::uint32_t transfers, std::uint16_t tiles) {
  // Word sizes and shared slots vary per phase, and up to three destinations per transfer produce
  // multicasts.
  const RandomPhaseShape shape{
      .tiles = tiles,
      .transfers = transfers,
      .max_destinations = 3,
      .max_words = rng.coin() ? 64u : 512u,
      .shared_slots = rng.range(0, 2) == 0 ? 0u : rng.range(2, 16),
  };
  return Phase(testing::random_phase(rng, shape), tiles);
}

// The text's lines, each with its line feed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  // getline strips the line feed, so it is appended again for report_line to match its trailing
  // line feed.
  for (std::string line; std::getline(stream, line);) lines.push_back(line + "\n");
  return lines;
}

TEST(SchedulePlateauScore, CountsTheTilesThatEndAtTheHorizonAndSumsEveryTile) {
  // With no tiles, both the count and the sum are 0.
  EXPECT_EQ(schedule_plateau_score(MaterializedSchedule(0, 0)), (PlateauScore{0, 0, 0}));
  // No placement: every tile ends at 0, which is the horizon.
  EXPECT_EQ(schedule_plateau_score(MaterializedSchedule(3, 0)), (PlateauScore{0, 3, 0}));

  // Two equal transfers between disjoint pairs of tiles: their receivers end at the horizon.
  const Phase phase({chunk(0, 0x1000, 100, {{2, 0x2000}}), chunk(1, 0x1000, 100, {{3, 0x2000}})}, 5);
  const MaterializedSchedule schedule = list_scheduled(phase).schedule;
  std::vector<std::uint32_t> cycles;
  for (const auto& tile : schedule.builder.schedules()) cycles.push_back(tile.horizon());
  // The senders end at 243 and 242 and both receivers at 272, the horizon, so the count is 2 and
  // the sum is 1029.
  ASSERT_EQ(cycles, (std::vector<std::uint32_t>{243, 242, 272, 272, 0}));
  ASSERT_EQ(schedule.horizon, 272u);
  EXPECT_EQ(schedule_plateau_score(schedule), (PlateauScore{272, 2, 243 + 242 + 272 + 272}));
  EXPECT_EQ(plateau_text(PlateauScore{412, 2, 1580}), "(412, 2, 1580)");
}

// Only transfer 1 reaches tile 3, and tile 3 sends nothing, so its receive core holds a single
// transfer and the candidate step gives up. The search therefore materialises nothing and leaves
// best, including the kind the list schedule gave it, as it was.
TEST(ShiftingBottleneckCandidate, ATileWithOneTransferInItsRoleEndsTheSearch) {
  // Tile 3 receives only the long transfer and ends last.
  const Phase phase({chunk(0, 0x1000, 50, {{2, 0x2000}}), chunk(1, 0x1000, 2000, {{3, 0x3000}})});
  OptimizedSchedule best = list_scheduled(phase);
  ASSERT_EQ(best.schedule.builder.schedules()[3].horizon(), best.schedule.horizon);
  const std::vector<HazardPair> hazards = memory_dependencies(phase.transfers, phase.tile_count);
  EXPECT_EQ(shifting_bottleneck_candidate(phase.inputs(), hazards, best.schedule, std::vector<bool>(4, false),
                                          kPatientSeconds),
            std::nullopt);

  const OptimizedSchedule before = best;
  const auto materialised = shifting_bottleneck_search(phase.inputs(), best, kPatientSeconds);
  ASSERT_TRUE(materialised) << debug(materialised.error());
  EXPECT_EQ(*materialised, 0u);
  EXPECT_EQ(best.schedule.order, before.schedule.order);
  EXPECT_EQ(best.selected_kind, FULL_DUPLEX_CANDIDATE);
}

TEST(ShiftingBottleneckCandidate, RefillsTheCoreSlotsAndMovesOnlyTheLastEightOfTheCore) {
  quelm::testing::WyRand rng(quelm::testing::seed_word("sbcandid"));
  std::size_t candidates = 0;
  std::size_t long_cores = 0;
  // Each of 24 seeded rounds list-schedules a random phase and checks any candidate against the
  // rules of shifting_bottleneck_candidate.
  for (int round = 0; round < 24; ++round) {
    const auto tiles = static_cast<std::uint16_t>(rng.range(3, 8));
    const Phase phase = random_phase(rng, rng.range(16, 120), tiles);
    SCOPED_TRACE(fmt::format("round {}: {} transfers on {} tiles", round, phase.transfers.size(), tiles));
    const MaterializedSchedule working = list_scheduled(phase).schedule;
    const std::vector<HazardPair> hazards = memory_dependencies(phase.transfers, tiles);
    std::vector<bool> fixed(tiles, false);
    const std::optional<BottleneckCandidate> candidate =
        shifting_bottleneck_candidate(phase.inputs(), hazards, working, fixed, kPatientSeconds);
    // Rounds without a candidate are allowed; the counts checked at the end make sure enough
    // rounds produce one.
    if (!candidate) continue;
    ++candidates;

    // The highest tile at the horizon, in the role it is free last in.
    const auto& programs = working.builder.schedules();
    EXPECT_EQ(programs[candidate->tile].horizon(), working.horizon);
    // Every tile above the candidate's tile must end before the horizon, or it would have been
    // chosen instead.
    for (std::size_t tile = candidate->tile + 1u; tile < tiles; ++tile)
      EXPECT_LT(programs[tile].horizon(), working.horizon);
    const TileFreeCycles free = working.tile_free[candidate->tile];
    EXPECT_EQ(candidate->role, free.receive > free.send ? ExchangeActivityKind::Receive : ExchangeActivityKind::Send);

    // Only the core's slots change; all but the core's last eight keep their sequence.
    const auto in_core = [&](std::size_t t) { return std::ranges::find(candidate->core, t) != candidate->core.end(); };
    ASSERT_EQ(candidate->order.size(), working.order.size());
    std::vector<std::size_t> new_core;
    // Slot by slot, core slots must stay core slots and every other slot must keep its transfer;
    // new_core gathers the core in its new order.
    for (std::size_t slot = 0; slot < working.order.size(); ++slot) {
      EXPECT_EQ(in_core(working.order[slot]), in_core(candidate->order[slot])) << "slot " << slot;
      if (!in_core(working.order[slot])) {
        EXPECT_EQ(working.order[slot], candidate->order[slot]) << "slot " << slot;
      }
      if (in_core(candidate->order[slot])) new_core.push_back(candidate->order[slot]);
    }
    ASSERT_GE(candidate->core.size(), 2u);
    // Everything before the last eight is the fixed prefix: a core of 11 keeps its first 3, and a
    // core of 6 keeps none.
    const std::size_t kept = candidate->core.size() - std::min<std::size_t>(candidate->core.size(), 8);
    if (kept > 0) ++long_cores;
    // The prefix matches, the core is only reordered, and the order really changed, since a
    // candidate with an unchanged suffix is never returned.
    EXPECT_TRUE(std::ranges::equal(std::span(new_core).first(kept), std::span(candidate->core).first(kept)));
    EXPECT_TRUE(std::ranges::is_permutation(new_core, candidate->core));
    EXPECT_NE(new_core, candidate->core);

    // A permutation of the transfers that runs every hazard forward.
    std::vector<std::size_t> positions(phase.transfers.size(), std::numeric_limits<std::size_t>::max());
    for (std::size_t p = 0; p < candidate->order.size(); ++p) {
      ASSERT_EQ(positions.at(candidate->order[p]), std::numeric_limits<std::size_t>::max());
      positions[candidate->order[p]] = p;
    }
    for (const HazardPair& pair : hazards) EXPECT_LT(positions[pair.earlier], positions[pair.later]);

    // A fixed tile is passed over.
    fixed[candidate->tile] = true;
    const std::optional<BottleneckCandidate> next =
        shifting_bottleneck_candidate(phase.inputs(), hazards, working, fixed, kPatientSeconds);
    if (next) {
      EXPECT_LT(next->tile, candidate->tile);
    }
  }
  // These floors keep the rounds from passing without producing candidates, including cores long
  // enough to have a fixed prefix.
  EXPECT_GE(candidates, 6u);
  EXPECT_GE(long_cores, 2u);
}

// For empty and single-transfer phases the search returns 0 at once, and the list schedule's kind
// stays.
TEST(ShiftingBottleneckSearch, FewerThanTwoTransfersAreLeftAlone) {
  for (const std::vector<PendingTransfer>& transfers :
       {std::vector<PendingTransfer>{}, std::vector<PendingTransfer>{chunk(0, 0x1000, 100, {{1, 0x2000}})}}) {
    const Phase phase(transfers);
    OptimizedSchedule best = list_scheduled(phase);
    const auto materialised = shifting_bottleneck_search(phase.inputs(), best, kPatientSeconds);
    ASSERT_TRUE(materialised) << debug(materialised.error());
    EXPECT_EQ(*materialised, 0u);
    EXPECT_EQ(best.selected_kind, FULL_DUPLEX_CANDIDATE);
  }
}

TEST(ShiftingBottleneckSearch, NeverLengthensTheBestAndReplacesItOnlyWhenStrictlyShorter) {
  quelm::testing::WyRand rng(quelm::testing::seed_word("sbsearch"));
  std::size_t materialised_total = 0;
  std::size_t improved = 0;
  // Each of 16 seeded rounds checks the search's contract: at most kShiftingBottleneckPasses
  // materialisations, a best no longer than before, and the bound and initial horizon untouched.
  for (int round = 0; round < 16; ++round) {
    const auto tiles = static_cast<std::uint16_t>(rng.range(3, 8));
    const Phase phase = random_phase(rng, rng.range(16, 120), tiles);
    SCOPED_TRACE(fmt::format("round {}: {} transfers on {} tiles", round, phase.transfers.size(), tiles));
    OptimizedSchedule best = list_scheduled(phase);
    const OptimizedSchedule before = best;
    const auto materialised = shifting_bottleneck_search(phase.inputs(), best, kPatientSeconds);
    ASSERT_TRUE(materialised) << debug(materialised.error());
    EXPECT_LE(*materialised, kShiftingBottleneckPasses);
    materialised_total += *materialised;

    EXPECT_LE(best.schedule.horizon, before.schedule.horizon);
    EXPECT_EQ(best.initial_horizon, before.initial_horizon);
    EXPECT_EQ(best.endpoint_lower_bound, before.endpoint_lower_bound);
    // A new kind means a strictly shorter horizon, and placing that order again from scratch must
    // reproduce its activities exactly. Otherwise the order, horizon and kind are still the list
    // schedule's.
    if (best.selected_kind == SHIFTING_BOTTLENECK_CANDIDATE) {
      ++improved;
      EXPECT_LT(best.schedule.horizon, before.schedule.horizon);
      // The new best is its order placed in full.
      const auto again = materialize_schedule_order(phase.inputs(), best.schedule.order);
      ASSERT_TRUE(again) << debug(again.error());
      EXPECT_EQ(again->activities, best.schedule.activities);
      EXPECT_EQ(again->horizon, best.schedule.horizon);
    } else {
      EXPECT_EQ(best.selected_kind, before.selected_kind);
      EXPECT_EQ(best.schedule.order, before.schedule.order);
      EXPECT_EQ(best.schedule.horizon, before.schedule.horizon);
    }
  }
  // These floors make sure the rounds exercise materialisation and at least one improvement.
  EXPECT_GE(materialised_total, 6u);
  EXPECT_GE(improved, 1u);
}

// One report line, as the search writes it.
const std::regex& report_line() {
  // Compiled once and shared. Each line must end in a line feed, and the scores appear as
  // plateau_text writes them.
  static const std::regex line(
      R"(exchange shifting-bottleneck candidate: transfers=\d+ state=\(\d+, \d+, \d+\) candidate=\(\d+, \d+, \d+\)\n)");
  return line;
}

// Seed 1 gives both phases. Reporting needs strictly more than kShiftingBottleneckReportTransfers,
// so 1000 transfers must print nothing and 1001 must print one line per materialised candidate.
TEST(ShiftingBottleneckSearch, WritesOneLinePerCandidateOnStandardErrorAboveAThousandTransfers) {
  // On this phase of 8 tiles the search materialises a candidate both with 1000 and with 1001
  // transfers.
  for (const std::uint32_t transfers : {1000u, 1001u}) {
    quelm::testing::WyRand rng(1);
    const Phase phase = random_phase(rng, transfers, 8);
    OptimizedSchedule best = list_scheduled(phase);
    // Taken before the search, since best may change; it must match the state on the first line.
    const std::string state = plateau_text(schedule_plateau_score(best.schedule));
    testing::CapturedOutput output;
    const auto materialised = shifting_bottleneck_search(phase.inputs(), best, kPatientSeconds);
    const std::string text = output.read();
    ASSERT_TRUE(materialised) << debug(materialised.error());
    ASSERT_GE(*materialised, 1u) << transfers;
    if (transfers <= kShiftingBottleneckReportTransfers) {
      EXPECT_EQ(text, "");
      continue;
    }
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), *materialised) << text;
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, report_line())) << line;
    // The first candidate is reported against the schedule the search started from.
    EXPECT_TRUE(text.starts_with(
        fmt::format("exchange shifting-bottleneck candidate: transfers=1001 state={} candidate=(", state)))
        << text;
  }
}

// Runs the full optimisation on the 1001-transfer phase twice. With the flag off it must write
// nothing and never select the search's kind; with it on it may write at most one line per pass.
TEST(OptimizePendingSchedule, RunsTheShiftingBottleneckSearchOnlyWithItsFlag) {
  quelm::testing::WyRand rng(1);
  const Phase phase = random_phase(rng, 1001, 8);
  const auto optimize = [&](bool flag) {
    testing::CapturedOutput output;
    auto optimized = optimize_pending_schedule(phase.topology, phase.transfers, phase.receive, phase.tile_count, flag);
    const std::string text = output.read();
    QUELM_ASSERT(optimized.has_value(), "optimisation failed: {}", debug(optimized.error()));
    return std::pair{std::move(*optimized), text};
  };
  const auto [off, off_text] = optimize(false);
  EXPECT_EQ(off_text, "");
  EXPECT_NE(off.selected_kind, SHIFTING_BOTTLENECK_CANDIDATE);

  // The solver's time limit may cut the search short on a slow machine; every line it writes is
  // well formed.
  const auto [on, on_text] = optimize(true);
  const std::vector<std::string> lines = lines_of(on_text);
  EXPECT_LE(lines.size(), kShiftingBottleneckPasses);
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, report_line())) << line;
  // The chosen schedule must not end after initial_horizon.
  EXPECT_LE(on.schedule.horizon, on.initial_horizon);
}

}  // namespace
}  // namespace quelm::exchange
