/*
 * Checks PhaseDiagnostics and diagnose_exchange_tile against hand-worked phases. The
 * PhaseDiagnostics tests record chunks, mostly through the local record helper, then compare the
 * running totals, the per-tile figures, the summary computed from a horizon, tile free cycles and
 * a program builder, and the single log line that emit writes. The last tests build a one-tile
 * physical phase with one_tile_phase and check which receive activities share a memory element
 * with the tile's program row, and which tiles are refused.
 */
#include "quelm/exchange/diagnostics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "drovan/topology.h"
#include "drovan/words.h"
#include "quelm/exchange/materialize.h"
#include "quelm/exchange/optimize.h"
#include "quelm/exchange/testing/transfers.h"
#include "quelm/low/testing/log_capture.h"
#include "quelm/support/arith.h"

namespace quelm::exchange {
namespace {

using namespace exchange_lowering_error;

// Records a one-destination chunk of `words` words gated on its source.
void record(PhaseDiagnostics& d, std::uint16_t source, std::uint16_t destination, std::uint32_t words,
            std::uint32_t start, std::uint32_t end) {
  // Every helper chunk reads from 0x10000 and writes to 0x40000, so tests built on it differ only
  // in tiles, sizes and cycles.
  const std::vector<TransferDestination> destinations = {{destination, 0x40000}};
  // The source doubles as the gate tile, so a chunk's predecessor is the latest earlier record
  // that used its source tile.
  d.record(source, 0x10000, destinations, words, start, end, source);
}

// With nothing recorded and a horizon of 0, every figure stays 0 and both lists stay empty, so the
// summary equals a default one.
TEST(PhaseDiagnostics, APhaseWithoutChunksReportsNothing) {
  const PhaseDiagnostics d(4);
  const PhaseDiagnosticsSummary s = d.summarize(0, std::vector<TileFreeCycles>(4), drovan::PhaseProgramBuilder(4));
  EXPECT_EQ(s, PhaseDiagnosticsSummary{});
}

TEST(PhaseDiagnostics, AMulticastCountsItsWordsOncePerDestination) {
  PhaseDiagnostics d(4);
  const std::vector<TransferDestination> destinations = {{1, 0x40000}, {2, 0x40000}, {3, 0x40000}};
  // Worked figures: this 10-word chunk to three tiles adds 10 source words and 30 destination
  // words; the 5-word chunk below adds 5 and 5, giving 15 and 35. Tile 2 receives both chunks, so
  // it has 15 destination words, 2 destination roles and last record 1.
  d.record(0, 0x10000, destinations, 10, 0, 20, 0);
  record(d, 1, 2, 5, 20, 30);
  EXPECT_EQ(d.source_words, 15u);
  EXPECT_EQ(d.destination_words, 35u);
  EXPECT_EQ(d.multicast_chunks, 1u);
  EXPECT_EQ(d.maximum_fanout, 3u);
  EXPECT_EQ(
      d.tiles[2],
      (PhaseTileDiagnostics{
          .last_record = 1, .source_words = 0, .destination_words = 15, .source_roles = 0, .destination_roles = 2}));
  // The second chunk is gated on tile 1, which the first chunk used last.
  EXPECT_EQ(d.records[1].predecessor, 0u);
}

TEST(PhaseDiagnostics, TheChainTailListsTheLast12RecordsOfTheChainThatEndsLast) {
  // Records 0 to 19 gated one after the other on tile 0; record 20, on other tiles, ends earlier.
  PhaseDiagnostics d(4);
  // Chunk i runs from 10i to 10i + 10, so record 19 ends at 200 and each record's predecessor is
  // the one before it, a chain of 20.
  for (std::uint32_t i = 0; i < 20; ++i) record(d, 0, 1, 1, 10 * i, 10 * i + 10);
  // This chain has a single record and ends at 5, so the summary does not pick it.
  record(d, 2, 3, 1, 0, 5);
  const PhaseDiagnosticsSummary s = d.summarize(200, std::vector<TileFreeCycles>(4), drovan::PhaseProgramBuilder(4));
  EXPECT_EQ(s.critical_chain_length, 20u);
  ASSERT_EQ(s.critical_chain_tail.size(), 12u);
  // 20 records minus a tail of 12 leaves records 8 to 19, listed oldest first.
  for (std::size_t k = 0; k < 12; ++k) EXPECT_EQ(std::get<0>(s.critical_chain_tail[k]), 8 + k);
  EXPECT_EQ(s.critical_chain_tail.back(), (CriticalChainEntry{19, 0, 0x10000, {{1, 0x40000}}, 1, 190, 200, 0}));
}

TEST(PhaseDiagnostics, TheBusiestTilesAreTheEightWithTheMostWordsThenTheLatestFreeCycle) {
  // A ring of nine tiles, each sending 10 words and receiving 10.
  PhaseDiagnostics d(9);
  // Tile t sends to (t + 1) mod 9, so all nine tiles tie on 10 words sent and 10 received.
  for (std::uint16_t t = 0; t < 9; ++t) record(d, t, static_cast<std::uint16_t>((t + 1) % 9), 10, 0, 10);
  const auto kept_tiles = [&](const std::vector<TileFreeCycles>& free) {
    std::vector<std::uint16_t> tiles;
    for (const BusyTile& busy : d.summarize(50, free, drovan::PhaseProgramBuilder(9)).busiest_tiles) {
      tiles.push_back(std::get<0>(busy));
    }
    return tiles;
  };
  std::vector<TileFreeCycles> free(9, TileFreeCycles{.send = 40, .receive = 40});
  // With equal words and equal free cycles the lower tile numbers are kept, leaving tile 8 out.
  EXPECT_EQ(kept_tiles(free), (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  free[3].receive = 45;
  free[5] = TileFreeCycles{.send = 12, .receive = 12};
  // Tile 3's later receive free cycle moves it to the front; tile 5, free at cycle 12, now ranks
  // last and drops out, letting tile 8 in.
  EXPECT_EQ(kept_tiles(free), (std::vector<std::uint16_t>{3, 0, 1, 2, 4, 6, 7, 8}));
}

TEST(PhaseDiagnostics, SummarisesTheWaitsAndThePaddingOfItsSchedule) {
  // Tiles 0 and 1 each send once to tile 2, which receives twice; tile 3 takes no part.
  const std::vector<PendingTransfer> transfers = {testing::chunk(0, 0x10000, 40, {{2, 0x40000}}),
                                                  testing::chunk(1, 0x10000, 20, {{2, 0x48000}})};
  const ReceiveConfiguration receive = receive_configuration(transfers, 4).value();
  // The transfers are really scheduled on the C600 topology, so the expected figures below are
  // derived from the horizon and free cycles the optimiser produced rather than fixed in advance.
  const auto optimized = optimize_pending_schedule(drovan::Topology::c600(), transfers, receive, 4, false);
  ASSERT_TRUE(optimized) << debug(optimized.error());
  const MaterializedSchedule& schedule = optimized->schedule;
  PhaseDiagnostics d(4);
  // The summary copies this caller-set figure; tile 2's two destination entries make it 2.
  d.maximum_endpoint_roles = 2;
  // Chunks are recorded in the schedule's placement order, with each placement's cycles and gate
  // tile.
  for (const std::size_t t : schedule.order) {
    const TransferPlacement& p = *schedule.placements[t];
    d.record(transfers[t].source_tile, transfers[t].source_address, transfers[t].destinations, transfers[t].words,
             p.start_cycle, p.end_cycle, p.gate_tile);
  }
  const PhaseDiagnosticsSummary s = d.summarize(schedule.horizon, schedule.tile_free, schedule.builder);

  const std::uint32_t h = schedule.horizon;
  std::uint64_t padding = 0;
  std::uint32_t maximum_padding = 0;
  std::uint64_t wait = 0;
  // Words each tile sends and receives: tile 2 takes 40 + 20 = 60, which is also the expected role
  // word lower bound.
  const std::vector<std::uint64_t> sent = {40, 20, 0, 0};
  const std::vector<std::uint64_t> received = {0, 0, 60, 0};
  for (std::size_t t = 0; t < 4; ++t) {
    const std::uint32_t cycles = schedule.builder.schedules()[t].horizon();
    // Only tiles whose program has a nonzero horizon count towards padding, and the three active
    // tiles make the mean a division by 3.
    if (cycles != 0) {
      padding += h - cycles;
      maximum_padding = std::max(maximum_padding, h - cycles);
    }
    // A side's wait is its free cycle minus that tile's own words on that side, floored at 0; the
    // summary reports the largest over both sides of every tile.
    wait = std::max({wait, saturating_sub<std::uint64_t>(schedule.tile_free[t].send, sent[t]),
                     saturating_sub<std::uint64_t>(schedule.tile_free[t].receive, received[t])});
  }
  EXPECT_EQ(schedule.builder.active_tile_count(), 3u);
  EXPECT_EQ(s.scheduled_chunks, 2u);
  EXPECT_EQ(s.maximum_endpoint_roles, 2u);
  EXPECT_EQ(s.role_word_lower_bound_cycles, 60u);
  EXPECT_EQ(s.scheduled_horizon_cycles, h);
  EXPECT_EQ(s.scheduler_excess_cycles, h - 60u);
  EXPECT_EQ(s.maximum_scheduled_wait_cycles, wait);
  EXPECT_EQ(s.mean_final_padding_cycles, padding / 3);
  EXPECT_EQ(s.maximum_final_padding_cycles, maximum_padding);
  // Tile 3 takes no part, so only three tiles are listed, with tile 2 and its 60 words first.
  EXPECT_EQ(s.busiest_tiles.size(), 3u);
  EXPECT_EQ(std::get<0>(s.busiest_tiles.front()), 2u);
}

TEST(PhaseDiagnostics, EmitsOneEventWithItsFieldsInOrder) {
  PhaseDiagnostics d(3);
  record(d, 0, 1, 8, 0, 20);
  const low::WorkProvenance provenance{.operation = std::nullopt, .value = std::nullopt, .reason = {}};
  low::testing::LogCapture capture(log::kExchange);
  // One 8-word chunk on horizon 30: the excess is 30 − 8 = 22, and with default free cycles and an
  // empty builder each busy tile shows 0 free cycles, 0 event cycles and 30 cycles of padding.
  d.emit(low::ExchangePhaseId{7}, provenance, 30, std::vector<TileFreeCycles>(3), drovan::PhaseProgramBuilder(3));
  const std::string text = capture.text();
  // rfind from position 0 can only match at the start, so this checks the line's prefix.
  EXPECT_EQ(text.rfind("[info] exchange scheduler diagnostics phase=7 provenance=" + debug(provenance) +
                           " scheduled_chunks=1 multicast_chunks=0 maximum_fanout=1 ",
                       0),
            0u)
      << text;
  std::size_t position = 0;
  // Each name is searched from where the previous one was found, so the fields must appear in this
  // order; addresses in the tail print in decimal.
  for (const char* name :
       {"maximum_endpoint_roles=", "source_words=", "destination_words=", "role_word_lower_bound_cycles=",
        "scheduled_horizon_cycles=30", "scheduler_excess_cycles=22", "maximum_scheduled_wait_cycles=",
        "mean_final_padding_cycles=", "maximum_final_padding_cycles=", "critical_chain_length=1",
        "critical_chain_tail=[(0, 0, 65536, [TransferDestination { tile: 1, address: 262144 }], 8, 0, 20, 0)]",
        "busiest_tiles=[(0, 1, 0, 8, 0, 0, 0, 0, 30), (1, 0, 1, 0, 8, 0, 0, 0, 30)]"}) {
    const std::size_t found = text.find(name, position);
    ASSERT_NE(found, std::string::npos) << name << "\n" << text;
    position = found;
  }
  // A single newline means emit wrote exactly one event.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// A phase of one tile that has `words` program words and receives 4 words at each of `addresses`.
PhysicalExchangePhase one_tile_phase(std::size_t words, const std::vector<std::uint32_t>& addresses) {
  PhysicalExchangePhase phase;
  phase.id = low::ExchangePhaseId{2};
  phase.programs = {std::vector<std::uint32_t>(words, 0)};
  // The program is zeros ending in the return word; with 0 words there is no last word to set.
  if (words > 0) phase.programs[0].back() = drovan::RETURN_INSTRUCTION;
  phase.activities.emplace_back();
  for (std::uint32_t i = 0; i < addresses.size(); ++i) {
    // Each activity is a 4-word receive over cycles 10 to 14 whose memory stays in use until cycle
    // 20, numbered by its position.
    phase.activities[0].push_back(ExchangeActivity{.transfer = i,
                                                   .kind = ExchangeActivityKind::Receive,
                                                   .start_cycle = 10,
                                                   .end_cycle = 14,
                                                   .memory_end_cycle = 20,
                                                   .address = addresses[i],
                                                   .words = 4});
  }
  return phase;
}

TEST(DiagnoseExchangeTile, FindsTheActivitiesSharingAMemoryElementWithTheRow) {
  const PhysicalExchangePhase phase = one_tile_phase(5000, {0x7C000, 0x78000});
  // The 5000-word row at 0x7E000 spans two memory elements; the activity at 0x7C000 falls in the
  // first of them and overlaps, while the one at 0x78000 lies in another element and does not.
  const auto diagnostic = diagnose_exchange_tile(phase, 0, 0x7E000);
  ASSERT_TRUE(diagnostic) << debug(diagnostic.error());
  EXPECT_EQ(diagnostic->row_elements, (std::vector<MemoryElement>{{false, 31}, {true, 0}}));
  ASSERT_EQ(diagnostic->activities.size(), 2u);
  EXPECT_EQ(diagnostic->activities[0].memory_elements, (std::vector<MemoryElement>{{false, 31}}));
  EXPECT_TRUE(diagnostic->activities[0].overlaps_row);
  EXPECT_EQ(diagnostic->activities[1].memory_elements, (std::vector<MemoryElement>{{false, 30}}));
  EXPECT_FALSE(diagnostic->activities[1].overlaps_row);
  EXPECT_EQ(diagnostic->activities[1].address, 0x78000u);
  EXPECT_EQ(diagnostic->activities[1].memory_end_cycle, 20u);
  EXPECT_EQ(diagnostic->program.word_count, 5000u);
  EXPECT_EQ(diagnostic->phase, 2u);
  EXPECT_EQ(diagnostic->row_base, 0x7E000u);
  EXPECT_EQ(diagnostic->tile, 0u);
}

TEST(DiagnoseExchangeTile, AnEmptyProgramOccupiesNoElement) {
  // The activity sits right at the row base, yet a program of zero words occupies no element, so
  // nothing overlaps.
  const auto diagnostic = diagnose_exchange_tile(one_tile_phase(0, {0x7E000}), 0, 0x7E000);
  ASSERT_TRUE(diagnostic) << debug(diagnostic.error());
  EXPECT_TRUE(diagnostic->row_elements.empty());
  EXPECT_FALSE(diagnostic->activities[0].overlaps_row);
}

TEST(DiagnoseExchangeTile, ATileOutsideThePhaseIsRefused) {
  PhysicalExchangePhase without_activities = one_tile_phase(2, {});
  // Clearing the activities while keeping the program shows that a tile without an activity list
  // is refused too.
  without_activities.activities.clear();
  // The one-tile phase has only tile 0, so tile 1 is refused with its number in the error.
  EXPECT_EQ(diagnose_exchange_tile(one_tile_phase(2, {}), 1, 0).error(), ExchangeLoweringError{DiagnosticTile{1}});
  EXPECT_EQ(diagnose_exchange_tile(without_activities, 0, 0).error(), ExchangeLoweringError{DiagnosticTile{0}});
}

}  // namespace
}  // namespace quelm::exchange
