// Scenario checks of exchange scheduling: its building blocks (matchings, waves, the list scheduler,
// critical-neighbourhood orders, the bottleneck model) and the replay of captured problems.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "drovan/topology.h"
#include "drovan/words.h"
#include "quelm/exchange/bottleneck.h"
#include "quelm/exchange/hazards.h"
#include "quelm/exchange/lower.h"
#include "quelm/exchange/materialize.h"
#include "quelm/exchange/neighborhood.h"
#include "quelm/exchange/records.h"
#include "quelm/exchange/replay.h"
#include "quelm/exchange/scheduler.h"
#include "quelm/exchange/validate.h"
#include "quelm/exchange/waves.h"
#include "quelm/low/lower.h"
#include "quelm/mid/testing/check_support.h"
#include "quelm/mid/testing/gemm_case.h"
#include "quelm/place/place.h"
#include "quelm/support/arith.h"
#include "quelm/testing/check.h"

namespace quelm::exchange::tests {
namespace {

using quelm::testing::for_each_case;
using quelm::testing::require;
using quelm::testing::seed_word;
using quelm::testing::WyRand;

// `count` distinct tiles below `tiles` other than `source`, drawn one at a time.
std::vector<std::uint16_t> draw_destination_tiles(WyRand& rng, std::uint16_t tiles, std::uint16_t source,
                                                  std::uint64_t count) {
  // Rejection sampling: a draw is kept only when it is neither the source nor already drawn, so
  // count must stay at most tiles − 1 for the loop to finish; every caller caps it there or lower.
  std::vector<std::uint16_t> drawn;
  while (drawn.size() < count) {
    const auto tile = static_cast<std::uint16_t>(rng.range(0, tiles - 1u));
    if (tile != source && std::ranges::find(drawn, tile) == drawn.end()) drawn.push_back(tile);
  }
  return drawn;
}

// A transfer as the component checks make it: keyed by its source tile, read from offset 0.
PendingTransfer check_transfer(std::uint16_t source, std::vector<TransferDestination> destinations,
                               std::uint32_t source_address, std::uint32_t words) {
  // The source shard id is the source tile's number, so transfers from one tile share a shard.
  return PendingTransfer{.destinations = std::move(destinations),
                         .source_shard = low::LowShardId{source},
                         .source_offset = 0,
                         .source_address = source_address,
                         .words = words,
                         .source_tile = source};
}

// `order` holds every transfer exactly once and runs every hazard forward.
void assert_hazard_respecting_permutation(std::span<const std::size_t> order,
                                          std::span<const PendingTransfer> transfers, std::uint16_t tiles) {
  // kUnset marks a transfer not yet seen; recording each transfer's position lets a hazard be
  // checked by comparing two numbers.
  constexpr std::size_t kUnset = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> positions(transfers.size(), kUnset);
  for (std::size_t p = 0; p < order.size(); ++p) {
    QASSERT(order[p] < transfers.size());
    // A second sighting of an index fails here, which also catches an order longer than the
    // transfer list.
    QASSERT_EQ(positions[order[p]], kUnset);
    positions[order[p]] = p;
  }
  // Every transfer must have been placed, so a short order fails.
  QASSERT(std::ranges::find(positions, kUnset) == positions.end());
  for (const HazardPair& pair : memory_dependencies(transfers, tiles)) {
    // Each hazard's earlier transfer must come first in the order.
    QASSERT(positions[pair.earlier] < positions[pair.later]);
  }
}

}  // namespace

// The reduced bottleneck model on three transfers: 0 must precede 1, and 1 carries a long delivery
// tail, so the optimum starts 1 right after 0, although the current positions list the reverse.
QUELM_CHECK(reduced_milp_respects_precedence_and_delivery_tails) {
  const std::vector<std::size_t> core = {0, 1, 2};
  const std::vector<std::optional<std::size_t>> positions = {0, 1, 2};
  // Bit 0 in transfer 1's ancestor set names transfer 0, the precedence the check demands;
  // transfer 1 alone carries a tail, of 100 cycles, and every duration is 1.
  const std::vector<std::vector<std::uint64_t>> ancestors = {{0}, {0b1}, {0}};
  const std::vector<std::uint64_t> heads = {0, 0, 0};
  const std::vector<std::uint64_t> tails = {0, 100, 0};
  const std::vector<std::uint32_t> durations = {1, 1, 1};
  const std::vector<std::uint64_t> ranks = {2, 1, 0};
  const std::optional<std::vector<std::size_t>> order = solve_bottleneck_core(BottleneckCoreProblem{
      .core = core,
      .core_positions = positions,
      .ancestor_sets = ancestors,
      .heads = heads,
      .tails = tails,
      .durations = durations,
      .release_floor = 0,
      .tail_floor = 0,
      .ranks = ranks,
  });
  QASSERT(order.has_value());
  // The solver must keep 0 before 1 and also place 1 second, ahead of 2.
  QASSERT_EQ(*order, (std::vector<std::size_t>{0, 1, 2}));
}

// The list scheduler's endpoint word totals, with a multicast in every case, shrink by exactly the
// words of every completed transfer, down to 0.
QUELM_CHECK(randomized_multicast_pressure_tracks_remaining_endpoint_work) {
  // 64 cases of 3 to 24 tiles and 2 to 128 transfers, each of 1 to 4148 words.
  for_each_case(seed_word("pressure"), 64, [](WyRand& rng, std::uint64_t) {
    const auto tiles = static_cast<std::uint16_t>(rng.range(3, 24));
    const std::uint64_t n = rng.wide_range(2, 128);
    std::vector<PendingTransfer> transfers;
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto source = static_cast<std::uint16_t>(rng.range(0, tiles - 1u));
      // Transfer 0 always gets two destinations so every case holds a multicast; with at least 3
      // tiles two destinations other than the source always exist.
      const std::uint64_t count = i == 0 ? 2 : rng.wide_range(1, std::min<std::uint64_t>(tiles, 6) - 1);
      std::vector<std::uint16_t> destination_tiles = draw_destination_tiles(rng, tiles, source, count);
      std::ranges::sort(destination_tiles);
      std::vector<TransferDestination> destinations;
      for (const std::uint16_t tile : destination_tiles) destinations.push_back(TransferDestination{tile, 0});
      const std::uint32_t words = rng.range(1, 4148);
      transfers.push_back(check_transfer(source, std::move(destinations), 0, words));
    }
    // The expected totals count a transfer's words once at its source and once at each
    // destination; e.g. 7 words from tile 0 to tiles 1 and 2 add 7 to each of the three tiles.
    std::vector<std::uint64_t> expected(tiles, 0);
    for (const PendingTransfer& transfer : transfers) {
      expected[transfer.source_tile] += transfer.words;
      for (const TransferDestination& destination : transfer.destinations) expected[destination.tile] += transfer.words;
    }
    TransferScheduler scheduler(transfers, tiles);
    // The scheduler must report dynamic word pressure for these multicast problems before its
    // totals are compared.
    QASSERT(scheduler.dynamic_word_pressure());
    const auto endpoint_words = [&] {
      return std::vector<std::uint64_t>(scheduler.endpoint_words().begin(), scheduler.endpoint_words().end());
    };
    QASSERT_EQ(endpoint_words(), expected);
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      // Transfers complete in index order at cycle 0, and after each one the totals must drop by
      // its words at its source and at every destination, floored at 0.
      scheduler.complete(i, 0);
      const PendingTransfer& transfer = transfers[i];
      expected[transfer.source_tile] = saturating_sub<std::uint64_t>(expected[transfer.source_tile], transfer.words);
      for (const TransferDestination& destination : transfer.destinations) {
        expected[destination.tile] = saturating_sub<std::uint64_t>(expected[destination.tile], transfer.words);
      }
      QASSERT_EQ(endpoint_words(), expected);
    }
    // Once every transfer has completed, every total is back at 0.
    QASSERT(std::ranges::all_of(expected, [](std::uint64_t words) { return words == 0; }));
  });
}

// The matching of ready transfers between sending and receiving tiles is as large as the largest
// set of receivers that the senders, one transfer each, can reach (enumerated over receiver sets).
QUELM_CHECK(randomized_ready_matchings_have_maximum_cardinality) {
  for_each_case(seed_word("matching"), 128, [](WyRand& rng, std::uint64_t) {
    const auto tiles = static_cast<std::uint16_t>(rng.wide_range(2, 8));
    std::vector<PendingTransfer> transfers;
    // ready[s] lists the transfers tile s may send now.
    std::vector<std::vector<std::size_t>> ready(tiles);
    for (std::uint16_t s = 0; s < tiles; ++s) {
      for (std::uint16_t r = 0; r < tiles; ++r) {
        // Each ordered pair of distinct tiles gets a one-word transfer on a coin flip, so a sender
        // may have no candidate or several.
        if (r == s || !rng.coin()) continue;
        ready[s].push_back(transfers.size());
        transfers.push_back(check_transfer(s, {{r, 0}}, 0, 1));
      }
    }
    std::vector<std::uint16_t> senders(tiles);
    std::iota(senders.begin(), senders.end(), std::uint16_t{0});
    // Every tile is offered as a sender.
    const std::vector<std::size_t> matching = maximum_ready_matching(transfers, ready, senders, tiles);

    std::set<std::uint16_t> sources;
    std::set<std::uint16_t> destinations;
    for (const std::size_t t : matching) {
      QASSERT(t < transfers.size());
      // A matching may use each sending and each receiving tile at most once, so a repeat in
      // either set fails.
      QASSERT(sources.insert(transfers[t].source_tile).second);
      QASSERT(destinations.insert(transfers[t].destinations.front().tile).second);
    }
    // Reference by dynamic programming over receiver subsets: reachable[set] holds when the
    // senders processed so far can cover exactly the receivers in set, each taking at most one
    // transfer; with at most 8 tiles there are at most 256 sets.
    std::vector<bool> reachable(std::size_t{1} << tiles, false);
    reachable[0] = true;
    for (std::uint16_t s = 0; s < tiles; ++s) {
      // Starting from a copy of reachable lets a sender take no transfer at all.
      std::vector<bool> next = reachable;
      for (std::size_t set = 0; set < reachable.size(); ++set) {
        if (!reachable[set]) continue;
        for (const std::size_t t : ready[s]) {
          const std::size_t bit = std::size_t{1} << transfers[t].destinations.front().tile;
          // A sender's transfer extends a set only when its receiver is not already in it.
          if ((set & bit) == 0) next[set | bit] = true;
        }
      }
      reachable = std::move(next);
    }
    std::size_t reference = 0;
    for (std::size_t set = 0; set < reachable.size(); ++set) {
      // The largest reachable receiver set is the maximum matching size, which the matching must
      // equal.
      if (reachable[set]) reference = std::max<std::size_t>(reference, static_cast<std::size_t>(std::popcount(set)));
    }
    QASSERT_EQ(matching.size(), reference);
  });
}

// Point-to-point phases of bounded degree are ordered in waves: a permutation that keeps every
// memory hazard in order.
QUELM_CHECK(randomized_matching_wave_orders_are_permutations_and_topological) {
  for_each_case(seed_word("wave_dag"), 64, [](WyRand& rng, std::uint64_t) {
    const auto tiles = static_cast<std::uint16_t>(rng.range(8, 24));
    // Four to eight transfers per tile on average keeps every tile's degree bounded.
    const std::uint64_t n = rng.wide_range(4u * tiles, 8u * tiles);
    std::vector<PendingTransfer> transfers;
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto source = static_cast<std::uint16_t>(rng.range(0, tiles - 1u));
      const auto d = static_cast<std::uint16_t>(rng.range(0, tiles - 2u));
      // d takes tiles − 1 values and values from the source upward shift up by one, so a
      // destination never equals its source; e.g. source 3 maps d = 3 to 4.
      const auto destination = static_cast<std::uint16_t>(d < source ? d : d + 1);
      // Addresses fall on 16 slots 256 apart in each region, so transfers often reuse memory and
      // create hazards.
      const std::uint32_t destination_address = 0x40000 + 256 * rng.range(0, 15);
      const std::uint32_t source_address = 0x10000 + 256 * rng.range(0, 15);
      const std::uint32_t words = rng.range(1, 64);
      transfers.push_back(check_transfer(source, {{destination, destination_address}}, source_address, words));
    }
    std::vector<std::size_t> candidates(transfers.size());
    std::iota(candidates.begin(), candidates.end(), std::size_t{0});
    const std::optional<std::vector<std::size_t>> order =
        point_to_point_matching_wave_order(transfers, tiles, candidates);
    // An empty result means the wave ordering declined the problem, which fails the check.
    QASSERT_MSG(order.has_value(), "bounded-degree point-to-point problem should use matching waves");
    assert_hazard_respecting_permutation(*order, transfers, tiles);
  });
}

// The list scheduler, timed one cycle per word, hands out every transfer once, after its hazard
// predecessors have ended and without two sends, or two receives, of one tile overlapping; the
// critical-neighbourhood order of a schedule is a hazard-respecting permutation.
QUELM_CHECK(randomized_transfer_schedules_preserve_hazards_without_same_role_overlap) {
  for_each_case(seed_word("slot"), 64, [](WyRand& rng, std::uint64_t) {
    const auto tiles = static_cast<std::uint16_t>(rng.range(2, 32));
    const std::uint64_t n = rng.wide_range(1, 256);
    std::vector<PendingTransfer> transfers;
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto source = static_cast<std::uint16_t>(rng.range(0, tiles - 1u));
      // Each transfer goes to 1 to 7 distinct tiles, never more than tiles − 1.
      const std::uint64_t count = rng.wide_range(1, std::min<std::uint64_t>(tiles, 8) - 1);
      std::vector<TransferDestination> destinations;
      for (const std::uint16_t tile : draw_destination_tiles(rng, tiles, source, count)) {
        destinations.push_back(TransferDestination{tile, 0});
      }
      const std::uint32_t words = rng.range(1, 4148);
      transfers.push_back(check_transfer(source, std::move(destinations), 0, words));
    }
    // Hazards are taken before scheduling so every simulated interval can be checked against them.
    const std::vector<HazardPair> hazards = memory_dependencies(transfers, tiles);
    TransferScheduler scheduler(transfers, tiles);

    struct Interval {
      std::uint32_t start = 0;
      std::uint32_t end = 0;
    };
    std::vector<TileFreeCycles> free(tiles);
    std::vector<std::size_t> occurrences(n, 0);
    std::vector<Interval> intervals(n);
    // The loop stops when next hands out nothing more; by then the scheduler must count every
    // transfer as complete.
    while (const std::optional<TransferStart> next = scheduler.next(free)) {
      const std::size_t t = next->transfer;
      QASSERT(t < n);
      ++occurrences[t];
      const PendingTransfer& transfer = transfers[t];
      // The simulated start is the latest of the scheduler's start, the source's send free cycle
      // and every destination's receive free cycle; the transfer then takes one cycle per word.
      std::uint32_t actual = std::max(next->start, free[transfer.source_tile].send);
      for (const TransferDestination& d : transfer.destinations) actual = std::max(actual, free[d.tile].receive);
      // Saturating addition keeps the end from wrapping past 32 bits.
      const std::uint32_t end = saturating_add(actual, transfer.words);
      intervals[t] = Interval{actual, end};
      // The source's send side and each destination's receive side stay busy until the end, which
      // is also handed back to the scheduler.
      free[transfer.source_tile].send = end;
      for (const TransferDestination& d : transfer.destinations) free[d.tile].receive = end;
      scheduler.complete(t, end);
    }
    QASSERT(scheduler.is_complete());
    QASSERT(std::ranges::all_of(occurrences, [](std::size_t count) { return count == 1; }));
    // A hazard's later transfer may start no earlier than its earlier one ends.
    for (const HazardPair& pair : hazards) QASSERT(intervals[pair.earlier].end <= intervals[pair.later].start);

    // After sorting by start then end, any overlap shows between neighbours, so each interval must
    // end no later than the next starts.
    const auto assert_no_overlap = [&](std::vector<Interval> role) {
      std::ranges::sort(role, [](const Interval& a, const Interval& b) {
        return std::tie(a.start, a.end) < std::tie(b.start, b.end);
      });
      for (std::size_t k = 1; k < role.size(); ++k) QASSERT(role[k - 1].end <= role[k].start);
    };
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      std::vector<Interval> sends;
      std::vector<Interval> receives;
      for (std::size_t t = 0; t < n; ++t) {
        if (transfers[t].source_tile == tile) sends.push_back(intervals[t]);
        // A transfer counts as a receive of the tile if any of its destinations is on it.
        if (std::ranges::any_of(transfers[t].destinations, [&](const auto& d) { return d.tile == tile; })) {
          receives.push_back(intervals[t]);
        }
      }
      assert_no_overlap(std::move(sends));
      assert_no_overlap(std::move(receives));
    }

    // A schedule in index order, one cycle per transfer, each linked to the last transfer that
    // touched one of its tiles.
    MaterializedSchedule schedule(tiles, n);
    // last[t] is the latest transfer so far that used tile t as source or destination.
    std::vector<std::optional<std::size_t>> last(tiles);
    for (std::size_t t = 0; t < n; ++t) {
      const PendingTransfer& transfer = transfers[t];
      std::optional<std::size_t> predecessor = last[transfer.source_tile];
      for (const TransferDestination& d : transfer.destinations) {
        // The predecessor is the highest-numbered of those latest transfers over the source and
        // every destination; e.g. from tile 0 with last[0] = 1 to a tile whose last is 2, it is 2.
        if (last[d.tile] && (!predecessor || *last[d.tile] > *predecessor)) predecessor = last[d.tile];
      }
      schedule.order.push_back(t);
      schedule.placements[t] = TransferPlacement{.predecessor = predecessor,
                                                 .start_cycle = static_cast<std::uint32_t>(t),
                                                 .end_cycle = static_cast<std::uint32_t>(t + 1),
                                                 .gate_tile = transfer.source_tile};
      last[transfer.source_tile] = t;
      for (const TransferDestination& d : transfer.destinations) last[d.tile] = t;
    }
    // Whatever the placements, the order derived from them must still hold every transfer once
    // with every hazard forward.
    assert_hazard_respecting_permutation(critical_neighborhood_order(transfers, tiles, schedule), transfers, tiles);
  });
}

// Made-up problems replay to valid phases, identically every time.
QUELM_CHECK(randomized_captured_schedule_replays_are_deterministic_and_valid) {
  for_each_case(seed_word("snapshot"), 32, [](WyRand& rng, std::uint64_t case_number) {
    const auto tiles = static_cast<std::uint16_t>(rng.range(2, 16));
    const std::uint64_t n = rng.wide_range(1, 64);
    ExchangeScheduleProblem problem{.transfers = {},
                                    .phase = low::ExchangePhaseId{static_cast<std::uint32_t>(case_number)}};
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto source = static_cast<std::uint16_t>(rng.range(0, tiles - 1u));
      // Up to three destinations per transfer, never more than tiles − 1.
      const std::uint64_t count = rng.wide_range(1, std::min<std::uint64_t>(tiles, 4) - 1);
      std::vector<std::uint16_t> destination_tiles = draw_destination_tiles(rng, tiles, source, count);
      std::ranges::sort(destination_tiles);
      // Source and destination addresses fall on 32 slots 256 apart, so transfers share memory and
      // hazards arise.
      const std::uint32_t source_address = 0x10000 + 256 * rng.range(0, 31);
      std::vector<TransferDestination> destinations;
      for (const std::uint16_t tile : destination_tiles) {
        destinations.push_back(TransferDestination{tile, 0x40000 + 256 * rng.range(0, 31)});
      }
      const std::uint32_t words = rng.range(1, 64);
      problem.transfers.push_back(ExchangeScheduleTransfer{std::move(destinations), source, source_address, words});
    }
    // require stops the check on any error, and each schedule must also pass validation against
    // its problem.
    const ReplayedExchangePhase first = require(schedule_exchange_problem(tiles, problem));
    require(validate_exchange_schedule(tiles, problem, first.phase));
    const ReplayedExchangePhase second = require(schedule_exchange_problem(tiles, problem));
    require(validate_exchange_schedule(tiles, problem, second.phase));
    // The second run must match the first in its phase and in every reported statistic.
    QASSERT_EQ(first.phase, second.phase);
    QASSERT_EQ(first.initial_horizon, second.initial_horizon);
    QASSERT_EQ(first.endpoint_lower_bound, second.endpoint_lower_bound);
    QASSERT_EQ(first.neighborhood_improvements, second.neighborhood_improvements);
  });
}

// The exchange phases of planned, lowered and placed GEMMs are complete and executable on the C600:
// one program per tile ending with the return word, active exactly where it does something, its
// decoded cycles as recorded, every activity inside the phase and no sync word in any program.
QUELM_CHECK(randomized_gemm_exchanges_produce_one_executable_row_per_tile) {
  for_each_case(seed_word("exch"), 32, [](WyRand& rng, std::uint64_t) {
    // Tile counts are 2, 4 or 8.
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range(1, 3));
    const std::uint32_t row_multiple = rng.range(1, 8);
    const std::uint32_t columns = 64 * (1 + rng.range(0, 1));
    // The GEMM passes through mid lowering, lowering to tiles, placement and exchange lowering on
    // the C600, with require failing the check at any stage.
    const mid::checks::GemmCase c = mid::checks::gemm_case(tiles, row_multiple, columns);
    const mid::MidGraph planned = require(mid::checks::lower_on_standard_road(c.graph, c.config));
    const low::LowProgram program = require(low::lower_to_tiles(planned, c.config));
    const place::Placement placement = require(place::place(program));
    const drovan::Topology topology = drovan::Topology::c600();
    const LoweredExchanges lowered = require(lower_exchanges(program, placement, topology, false));

    // One lowered phase per exchange phase of the low program.
    QASSERT_EQ(lowered.phases.size(), program.exchange_phases.size());
    for (const PhysicalExchangePhase& phase : lowered.phases) {
      // Every per-tile vector has one entry per tile.
      QASSERT_EQ(phase.programs.size(), tiles);
      QASSERT_EQ(phase.active.size(), tiles);
      QASSERT_EQ(phase.tile_event_cycles.size(), tiles);
      QASSERT_EQ(phase.activities.size(), tiles);
      // Each phase takes some cycles and has at least one activity on some tile.
      QASSERT(phase.event_cycles != 0);
      QASSERT(std::ranges::any_of(phase.activities, [](const auto& activities) { return !activities.empty(); }));
      for (const std::vector<ExchangeActivity>& activities : phase.activities) {
        for (const ExchangeActivity& activity : activities) {
          // Every activity spans at least one cycle and ends within the phase.
          QASSERT(activity.start_cycle < activity.end_cycle);
          QASSERT(activity.end_cycle <= phase.event_cycles);
        }
      }
      for (std::size_t tile = 0; tile < tiles; ++tile) {
        const std::vector<std::uint32_t>& words = phase.programs[tile];
        const bool active = phase.active[tile];
        const std::uint32_t cycles = phase.tile_event_cycles[tile];
        // The program's last word must be the return word.
        QASSERT_EQ(words.empty() ? 0u : words.back(), drovan::RETURN_INSTRUCTION);
        // A tile is active when it has more than the return word alone, and exactly the active
        // tiles take event cycles.
        QASSERT_EQ(active, words.size() > 1);
        QASSERT_EQ(active, cycles != 0);
        // Decoding the program must give the recorded cycle count, which never exceeds the
        // phase's.
        QASSERT_EQ(require(drovan::plan_event_cycles(words)), cycles);
        QASSERT(cycles <= phase.event_cycles);
        QASSERT(std::ranges::find(words, drovan::SYNC_SUPERVISOR_INSTRUCTION) == words.end());
      }
    }
  });
}

}  // namespace quelm::exchange::tests
