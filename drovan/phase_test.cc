/*
 * Tests for PhaseProgramBuilder, run against the c600 topology's rows: empty phases, one
 * point-to-point transfer down to its encoded words, argument refusals, a sender that must wait
 * for its own earlier payload, and a 52-word row that continues a receive stream. Queries and
 * placements are checked to agree: every refusal must come from each of earliest_transfer_offset,
 * transfer_timing_at and append_transfer_at, and must leave the builder unchanged. A parameterised
 * property test places random transfers at their earliest offsets, then checks the finished
 * programs with expect_sound_programs.
 */
#include "drovan/phase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "drovan/diagnostic.h"
#include "drovan/testing/random_transfers.h"
#include "drovan/testing/test_util.h"
#include "drovan/topology.h"

namespace drovan {
namespace {

// Rows built with row_of begin with the sync word, while finished programs must contain none and
// end with the return word; expect_sound_programs checks both with these constants.
constexpr std::uint32_t kSync = SYNC_SUPERVISOR_INSTRUCTION;
constexpr std::uint32_t kReturn = RETURN_INSTRUCTION;

using test::point_rows;

// With no transfers every horizon is 0, so finish skips each tile and leaves its program empty;
// this holds for zero tiles and for three.
TEST(PhaseProgramBuilderTest, EmptyPhases) {
  for (const std::uint16_t tiles : {std::uint16_t{0}, std::uint16_t{3}}) {
    PhaseProgramBuilder builder(tiles);
    EXPECT_EQ(builder.tile_count(), tiles);
    EXPECT_EQ(builder.event_cycles(), 0u);
    EXPECT_EQ(builder.active_tile_count(), 0u);
    const auto programs = std::move(builder).finish();
    ASSERT_TRUE(programs.has_value());
    EXPECT_EQ(programs->programs, std::vector<std::optional<std::vector<std::uint32_t>>>(tiles));
    EXPECT_EQ(programs->tile_event_cycles, std::vector<std::uint32_t>(tiles, 0));
    EXPECT_EQ(programs->event_cycles, 0u);
  }
}

// Each expected timing value is the row's own cycle plus the offset 5: send_start 140 + 5 = 145,
// send_memory_end 145 + 10 words = 155, pointer 165 + 5 = 170, its memory end 170 + 10 = 180, and
// end 180 + 5 = 185.
TEST(PhaseProgramBuilderTest, PlacesAPointToPointTransfer) {
  const Topology topology = Topology::c600();
  const TransferRows rows = point_rows(topology, 0, 1, 10, 0x400);
  const std::uint16_t receivers[] = {1};
  PhaseProgramBuilder builder(4);
  const auto timing = builder.transfer_timing_at(0, receivers, rows, 5, 10);
  ASSERT_TRUE(timing.has_value());
  // The SEND starts 140 cycles into the row; the pointer completes at 165 and the row ends at 180.
  EXPECT_EQ(*timing, (PhaseTransferTiming{{170}, {180}, {185}, 145, 155, 155, 185}));
  // An empty builder has no payloads, events or streams, so the earliest offset is the start
  // itself.
  EXPECT_EQ(builder.earliest_transfer_offset(0, receivers, rows, 10, 5), 5u);
  EXPECT_EQ(builder.append_transfer_at(0, receivers, rows, 5, 10), timing);
  EXPECT_EQ(builder.event_cycles(), 185u);
  // Only the sender and the receiver gained events; tiles 2 and 3 keep horizon 0.
  EXPECT_EQ(builder.active_tile_count(), 2u);
  ASSERT_EQ(builder.transfers().size(), 1u);
  EXPECT_EQ(builder.transfers()[0], (ScheduledPhaseTransfer{{1}, rows.receive_rows, rows.sender_row, 5, 10, 0}));

  const auto programs = std::move(builder).finish();
  ASSERT_TRUE(programs.has_value());
  // The sender's horizon is its row end (155) and the receiver's is its window end (185).
  EXPECT_EQ(programs->tile_event_cycles, (std::vector<std::uint32_t>{155, 185, 0, 0}));
  EXPECT_EQ(programs->event_cycles, 185u);
  // The leading delay covers the 145 cycles up to send_start.
  EXPECT_EQ(programs->programs[0], (std::vector<std::uint32_t>{delay_word(145), send_word(10, 1, 0x100), kReturn}));
  // Source control at 118, teardown at 128, pointer at 170, end 185.
  EXPECT_EQ(programs->programs[1], (std::vector<std::uint32_t>{receive_control_word(118, 0), teardown_word(10),
                                                               receive_pointer_word(42, 0), delay_word(15), kReturn}));
  // A tile without events gets no program.
  EXPECT_EQ(programs->programs[2], std::nullopt);
}

// Each query checks the receiver row count first, then the sender index, then the receivers, so a
// single flaw in each call selects a single error.
TEST(PhaseProgramBuilderTest, TimingChecks) {
  const Topology topology = Topology::c600();
  const TransferRows rows = point_rows(topology, 0, 1, 10);
  PhaseProgramBuilder builder(4);
  const std::uint16_t one[] = {1};
  const std::uint16_t two[] = {1, 2};
  const std::uint16_t self[] = {0};
  const std::uint16_t outside[] = {4};
  EXPECT_EQ(test::error_of(builder.transfer_timing_at(0, two, rows, 0, 10)),
            test::schedule_failure("receiver row count"));
  EXPECT_EQ(test::error_of(builder.transfer_timing_at(4, one, rows, 0, 10)), ExchangeError(exchange_error::Tile{4}));
  // A receiver equal to the sender is reported as a duplicate tile, not as a separate error.
  EXPECT_EQ(test::error_of(builder.transfer_timing_at(0, self, rows, 0, 10)),
            ExchangeError(exchange_error::DuplicateTile{}));
  EXPECT_EQ(test::error_of(builder.transfer_timing_at(0, outside, rows, 0, 10)),
            ExchangeError(exchange_error::Tile{4}));
  EXPECT_EQ(test::error_of(builder.earliest_transfer_offset(0, two, rows, 10, 0)),
            test::schedule_failure("receiver row count"));
  EXPECT_EQ(test::error_of(builder.earliest_transfer_offset(9, one, rows, 10, 0)),
            ExchangeError(exchange_error::Tile{9}));
  EXPECT_EQ(test::error_of(builder.earliest_transfer_offset(0, outside, rows, 10, 0)),
            ExchangeError(exchange_error::Tile{4}));
  EXPECT_EQ(test::error_of(builder.append_transfer_at(0, outside, rows, 0, 10)),
            ExchangeError(exchange_error::Tile{4}));
  TransferRows broken = rows;
  // Zeroing the first sender word makes the row's timing fail, and both queries report it before
  // looking at any tile.
  broken.sender_row[0] = 0;
  EXPECT_EQ(test::error_of(builder.earliest_transfer_offset(0, one, broken, 10, 0)),
            test::schedule_failure("sender row entry"));
  EXPECT_EQ(test::error_of(builder.transfer_timing_at(0, one, broken, 0, 10)),
            test::schedule_failure("sender row entry"));
  // None of the refused calls added a transfer.
  EXPECT_EQ(builder.transfers().size(), 0u);
}

TEST(PhaseProgramBuilderTest, EarliestOffsetWaitsForTheSender) {
  const Topology topology = Topology::c600();
  PhaseProgramBuilder builder(8);
  // A sender row with its payload 20 cycles in, keeping tile 0 sending until cycle 100.
  TransferRows busy;
  busy.sender_row = test::row_of({kSync, delay_word(20), send_word(50, 1), kReturn});
  busy.receive_rows.push_back(test::row_of(
      {kSync, receive_control_word(20, 0), teardown_word(10), receive_pointer_word(20, 0), delay_word(100), kReturn}));
  const std::uint16_t receiver[] = {1};
  // At offset 30 the payload runs from 30 + 20 = 50 to 50 + 50 = 100.
  ASSERT_TRUE(builder.append_transfer_at(0, receiver, busy, 30, 50).has_value());
  TransferRows next = busy;
  const std::uint16_t other[] = {2};
  // The same sender row must start its payload at 100 or later, so the offset becomes 100 - 20 =
  // 80 even though the receiver is a different tile.
  EXPECT_EQ(builder.earliest_transfer_offset(0, other, next, 50, 0), 80u);
  // A start of 90 is already clear of the first payload and is returned unchanged.
  EXPECT_EQ(builder.earliest_transfer_offset(0, other, next, 50, 90), 90u);
  // An overlapping placement is refused and changes nothing.
  const PhaseProgramBuilder before = builder;
  // At 79 the payload would start at 99, one cycle inside the first payload.
  EXPECT_EQ(test::error_of(builder.append_transfer_at(0, other, next, 79, 50)),
            test::schedule_failure("overlapping outgoing messages"));
  EXPECT_EQ(builder.schedules(), before.schedules());
  EXPECT_EQ(builder.transfers(), before.transfers());
  ASSERT_TRUE(builder.append_transfer_at(0, other, next, 80, 50).has_value());
  ASSERT_TRUE(std::move(builder).finish().has_value());
}

// Every question about a transfer refuses what placing it would refuse, so that no offset or timing
// is offered for a transfer that can never be placed; a refusal changes nothing.
TEST(PhaseProgramBuilderTest, EveryQueryRefusesATransferThatCannotBePlaced) {
  const Topology topology = Topology::c600();
  const std::uint16_t distinct[] = {1, 2, 3};
  const auto multicast = topology.multicast(0, distinct, 6, 0);
  ASSERT_TRUE(multicast.has_value());
  const TransferRows eight = point_rows(topology, 0, 1, 8);
  TransferRows silent = eight;  // its SEND in direction 0 puts nothing on the fabric
  // Clearing the low three bits gives the SEND direction 0, and the next line confirms the word
  // still decodes as a SEND.
  silent.sender_row[2] &= ~7u;
  ASSERT_EQ(word_form(silent.sender_row[2]), WordForm::Send);

  struct Case {
    const char* name;
    std::vector<std::uint16_t> receivers;
    TransferRows rows;
    std::uint32_t words;
    ExchangeError error;
  };
  const Case cases[] = {
      // Rows for three distinct receivers stand in for the faulty lists.
      {"receiver repeated", {1, 2, 1}, *multicast, 6, exchange_error::DuplicateTile{}},
      {"receiver named twice in a row", {1, 1, 2}, *multicast, 6, exchange_error::DuplicateTile{}},
      {"sender among the receivers", {1, 0, 2}, *multicast, 6, exchange_error::DuplicateTile{}},
      {"repeat before a tile outside", {1, 1, 9}, *multicast, 6, exchange_error::DuplicateTile{}},
      {"tile outside before a repeat", {9, 1, 1}, *multicast, 6, exchange_error::Tile{9}},
      // A teardown after one word while eight are sent.
      {"rows for 8 words placed as 1", {1}, eight, 1, exchange_error::Count{1}},
      {"rows for 8 words placed as 9", {1}, eight, 9, exchange_error::Count{9}},
      {"no words", {1}, eight, 0, exchange_error::Count{0}},
      {"sender direction 0", {1}, silent, 8, exchange_error::Schedule{"sender direction"}},
  };
  // Receivers are checked in list order, so {1, 1, 9} fails at its repeat while {9, 1, 1} fails
  // first at tile 9.
  for (const Case& c : cases) {
    PhaseProgramBuilder builder(4);
    EXPECT_EQ(test::error_of(builder.earliest_transfer_offset(0, c.receivers, c.rows, c.words, 0)), c.error) << c.name;
    EXPECT_EQ(test::error_of(builder.transfer_timing_at(0, c.receivers, c.rows, 0, c.words)), c.error) << c.name;
    // The refusal does not depend on the offset, so both an early and a late offset are tried.
    for (const std::uint32_t offset : {0u, 200u}) {
      EXPECT_EQ(test::error_of(builder.append_transfer_at(0, c.receivers, c.rows, offset, c.words)), c.error) << c.name;
    }
    // A fresh four-tile builder's schedules show that no refusal touched any tile.
    EXPECT_EQ(builder.schedules(), PhaseProgramBuilder(4).schedules()) << c.name;
    EXPECT_TRUE(builder.transfers().empty()) << c.name;
  }
}

TEST(PhaseProgramBuilderTest, FiftyTwoWordsContinueAStreamBehindItsPointer) {
  const Topology topology = Topology::c600();
  PhaseProgramBuilder builder(4);
  const std::uint16_t receiver[] = {1};
  auto first = topology.multicast(0, receiver, 10, 0);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(patch_receiver_address(first->receive_rows[0], 0x1000).has_value());
  ASSERT_TRUE(builder.append_transfer_at(0, receiver, *first, 0, 10).has_value());

  // The data lands right behind the first transfer's, but a 52-word row issues its pointer one
  // cycle earlier relative to its source control than other rows do.
  auto second = topology.multicast(2, receiver, 52, 0);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(patch_receiver_address(second->receive_rows[0], 0x1000 + 40).has_value());
  // The receiver's stream as left by the first transfer, which the second row must continue.
  const ReceiveStream stream = *builder.schedules()[1].receive_stream();
  const ReceiveRowTiming timing = *receive_row_timing(second->receive_rows[0], 0);
  ASSERT_TRUE(continues_receive_stream(timing, stream));
  // For this row the pointer bound exceeds the bound from the source end, so it is the pointer
  // bound that earliest_receive_offset keeps as its maximum.
  const std::uint32_t pointer_bound = stream.pointer_end - *timing.pointer_cycle;
  ASSERT_GT(pointer_bound, stream.source_end - timing.source_cycle);

  const auto offset = builder.earliest_transfer_offset(2, receiver, *second, 52, 0);
  ASSERT_TRUE(offset.has_value()) << quelm::debug(offset.error());
  // Nothing else pushes the offset past the pointer bound.
  EXPECT_EQ(*offset, pointer_bound);
  // One cycle earlier is refused by placement, so the bound is tight.
  EXPECT_EQ(test::error_of(builder.append_transfer_at(2, receiver, *second, *offset - 1, 52)),
            test::schedule_failure("overlapping receive streams"));
  ASSERT_TRUE(builder.append_transfer_at(2, receiver, *second, *offset, 52).has_value());
  const auto programs = std::move(builder).finish();
  ASSERT_TRUE(programs.has_value()) << quelm::debug(programs.error());
}

// What every finished program must satisfy.
void expect_sound_programs(const PhasePrograms& programs, const PhaseProgramBuilder& builder) {
  ASSERT_EQ(programs.programs.size(), builder.tile_count());
  std::uint32_t longest = 0;
  for (std::size_t tile = 0; tile < programs.programs.size(); ++tile) {
    const std::uint32_t horizon = builder.schedules()[tile].horizon();
    EXPECT_EQ(programs.tile_event_cycles[tile], horizon);
    longest = std::max(longest, horizon);
    const auto& program = programs.programs[tile];
    // finish encodes a program exactly for the tiles whose horizon is not 0.
    ASSERT_EQ(program.has_value(), horizon != 0) << "tile " << tile;
    if (!program) continue;
    EXPECT_EQ(plan_event_cycles(*program), horizon) << "tile " << tile;
    EXPECT_EQ(program->back(), kReturn);
    EXPECT_EQ(std::count(program->begin(), program->end(), kSync), 0) << "tile " << tile;
    // A Sendpicp word must sit at an even index; the extra increment skips its second word so that
    // word is not tested as a word of its own.
    for (std::size_t i = 0; i < program->size(); ++i) {
      if (word_form((*program)[i]) != WordForm::Sendpicp) continue;
      EXPECT_EQ(i % 2, 0u) << "tile " << tile << " word " << i;
      ++i;
    }
    // Each program must also pass the diagnostic validation against its tile's schedule.
    const auto valid = diagnostic::validate_tile_program(builder.schedules()[tile], *program);
    EXPECT_TRUE(valid.has_value()) << "tile " << tile << ": " << quelm::debug(valid.error());
    EXPECT_TRUE(sender_address_instruction_groups(*program).has_value());
  }
  EXPECT_EQ(programs.event_cycles, longest);
}

struct PropertyCase {
  std::uint16_t tiles;
  int transfers;
  std::uint64_t seed;
};
QUELM_RECORD(PropertyCase, (tiles, transfers, seed))

class PhasePropertyTest : public ::testing::TestWithParam<PropertyCase> {};

// Random transfers placed at their earliest offsets always finish into sound programs.
TEST_P(PhasePropertyTest, TransfersAtTheirEarliestOffsetsFinish) {
  const PropertyCase param = GetParam();
  test::RandomTransfers transfers(param.seed, param.tiles);
  const auto below = [&](std::uint64_t n) { return transfers.below(n); };
  PhaseProgramBuilder builder(param.tiles);
  for (int n = 0; n < param.transfers; ++n) {
    const auto [sender, receivers, words, rows] = transfers.next();
    // In about one case out of three the start is drawn at random from 0 to the current
    // event_cycles, so both forced starts and start 0 are exercised.
    const std::uint32_t start = below(3) == 0 ? below(builder.event_cycles() + 1) : 0;
    const auto offset = builder.earliest_transfer_offset(sender, receivers, rows, words, start);
    ASSERT_TRUE(offset.has_value()) << "transfer " << n << ": " << quelm::debug(offset.error());
    ASSERT_GE(*offset, start);
    const auto timing = builder.transfer_timing_at(sender, receivers, rows, *offset, words);
    ASSERT_TRUE(timing.has_value()) << quelm::debug(timing.error());
    const auto placed = builder.append_transfer_at(sender, receivers, rows, *offset, words);
    ASSERT_TRUE(placed.has_value()) << "transfer " << n << ": " << quelm::debug(placed.error());
    // Placing at the found offset must give the same timing the query predicted.
    EXPECT_EQ(*placed, *timing);
    EXPECT_LE(placed->send_start, placed->send_memory_end);
    // end is the larger of the sender row's end and the latest receiver window end.
    EXPECT_EQ(placed->end,
              std::max(placed->send_end, *std::max_element(placed->receive_ends.begin(), placed->receive_ends.end())));
  }
  // finish consumes the builder, so a copy keeps the schedules for the checks afterwards.
  const PhaseProgramBuilder placed = builder;
  const auto programs = std::move(builder).finish();
  ASSERT_TRUE(programs.has_value()) << quelm::debug(programs.error());
  expect_sound_programs(*programs, placed);
}

// Each case is named by its tile count, from 2 tiles up to 1472 tiles with 2000 transfers.
INSTANTIATE_TEST_SUITE_P(Phases, PhasePropertyTest,
                         ::testing::Values(PropertyCase{2, 60, 1}, PropertyCase{6, 150, 2}, PropertyCase{16, 300, 3},
                                           PropertyCase{64, 400, 4}, PropertyCase{1472, 2000, 5}),
                         [](const auto& info) { return "Tiles" + std::to_string(info.param.tiles); });

}  // namespace
}  // namespace drovan
