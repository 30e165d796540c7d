// Hostile input to the fabric library: corrupted tile programs against the validator, hand-made
// transfers against the phase builder, and tile ids too wide for the words they are written into.
// Every call returns a result or an error and never crashes; what is refused is refused alike by
// every question about it, and a refusal changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "drovan/diagnostic.h"
#include "drovan/phase.h"
#include "drovan/testing/random_transfers.h"
#include "drovan/testing/test_util.h"
#include "drovan/topology.h"

namespace drovan {
namespace {

// The programs and schedules of one finished phase of random transfers.
struct FinishedPhase {
  std::vector<TileProgramSchedule> schedules;
  PhasePrograms programs;
};

FinishedPhase random_phase(std::uint64_t seed, std::uint16_t tiles, int transfers) {
  test::RandomTransfers random(seed, tiles);
  PhaseProgramBuilder builder(tiles);
  for (int n = 0; n < transfers; ++n) {
    const auto [sender, receivers, words, rows] = random.next();
    const auto offset = builder.earliest_transfer_offset(sender, receivers, rows, words, 0);
    QUELM_ASSERT(offset.has_value());
    QUELM_ASSERT(builder.append_transfer_at(sender, receivers, rows, *offset, words).has_value());
  }
  std::vector<TileProgramSchedule> schedules = builder.schedules();
  auto programs = std::move(builder).finish();
  QUELM_ASSERT(programs.has_value());
  return {std::move(schedules), std::move(*programs)};
}

// Every single-word change of a valid program: each word dropped, a word inserted at each place,
// each bit of each word flipped. The validator refuses every one.
TEST(ValidatorFuzzTest, EverySingleWordChangeOfAValidProgramIsRefused) {
  struct PhaseCase {
    std::uint16_t tiles;
    int transfers;
  };
  std::mt19937_64 random(0x6472'6f76'616e'0007ull);
  std::size_t mutations = 0;
  for (const PhaseCase phase : {PhaseCase{2, 12}, PhaseCase{5, 40}, PhaseCase{16, 120}}) {
    const FinishedPhase finished = random_phase(random(), phase.tiles, phase.transfers);
    for (std::size_t tile = 0; tile < phase.tiles; ++tile) {
      const auto& program = finished.programs.programs[tile];
      if (!program) continue;
      const TileProgramSchedule& schedule = finished.schedules[tile];
      ASSERT_TRUE(diagnostic::validate_tile_program(schedule, *program).has_value()) << "tile " << tile;
      const auto expect_refused = [&](const std::vector<std::uint32_t>& words, const char* change, std::size_t at) {
        ++mutations;
        const auto valid = diagnostic::validate_tile_program(schedule, words);
        ASSERT_FALSE(valid.has_value()) << change << " at word " << at << " of tile " << tile << ": "
                                        << quelm::debug(*program);
        ASSERT_TRUE(std::holds_alternative<exchange_error::Schedule>(valid.error()));
      };
      for (std::size_t i = 0; i < program->size(); ++i) {
        std::vector<std::uint32_t> words = *program;
        words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
        expect_refused(words, "dropped", i);
        for (std::uint32_t bit = 0; bit < 32; ++bit) {
          words = *program;
          words[i] ^= 1u << bit;
          expect_refused(words, "bit flipped", i);
        }
      }
      for (std::size_t i = 0; i <= program->size(); ++i) {
        const std::uint32_t inserted[] = {RETURN_INSTRUCTION, SYNC_SUPERVISOR_INSTRUCTION, 0, test::random_word(random),
                                          (*program)[i == program->size() ? i - 1 : i]};
        for (const std::uint32_t word : inserted) {
          std::vector<std::uint32_t> words = *program;
          words.insert(words.begin() + static_cast<std::ptrdiff_t>(i), word);
          expect_refused(words, "inserted", i);
        }
      }
    }
  }
  EXPECT_GT(mutations, 10000u);
}

// A transfer made by hand: rows from the topology with a fault or two put in, the word count or the
// receivers changed.
void break_transfer(test::RandomTransfers& transfers, test::RandomTransfer& t, std::uint16_t tiles) {
  const auto below = [&](std::uint64_t n) { return transfers.below(n); };
  const auto random_row = [&]() -> TransferRow& {
    const std::size_t pick = below(t.rows.receive_rows.size() + 1);
    return pick == 0 ? t.rows.sender_row : t.rows.receive_rows[pick - 1];
  };
  for (std::uint32_t faults = 1 + below(2); faults > 0; --faults) {
    switch (below(9)) {
      case 0: {
        static constexpr std::uint32_t kShift[] = {0, 1, 7, 64};
        const std::uint32_t shift = kShift[below(4)];
        t.words = below(2) == 0 ? t.words + shift : t.words - std::min(t.words, shift);
        break;
      }
      case 1:
        t.words = below(5000);
        break;
      case 2:  // a receiver named twice
        t.receivers.push_back(t.receivers[below(t.receivers.size())]);
        if (!t.rows.receive_rows.empty()) t.rows.receive_rows.push_back(t.rows.receive_rows.front());
        break;
      case 3:  // the sender among its receivers
        t.receivers[below(t.receivers.size())] = t.sender;
        break;
      case 4:  // a tile outside the phase
        t.receivers[below(t.receivers.size())] = static_cast<std::uint16_t>(tiles + below(3));
        break;
      case 5: {  // the SEND in direction 0
        for (std::uint32_t& w : t.rows.sender_row) {
          if (word_form(w) == WordForm::Send) w &= ~7u;
        }
        break;
      }
      case 6:
        random_row()[below(9)] ^= 1u << below(32);
        break;
      case 7:
        random_row()[1 + below(8)] = test::random_word(transfers.random());
        break;
      default:
        if (!t.rows.receive_rows.empty()) t.rows.receive_rows.pop_back();
        break;
    }
  }
}

// Hand-made transfers are either refused alike by every question about them, or placed at the
// offset the search offers, sending exactly the words they were placed with; the phase then
// finishes into programs the validator accepts.
TEST(PhaseFuzzTest, HandMadeTransfersAreRefusedAlikeOrPlacedSoundly) {
  for (const std::uint16_t tiles : {std::uint16_t{3}, std::uint16_t{12}}) {
    test::RandomTransfers transfers(0x6472'6f76'616e'0008ull + tiles, tiles);
    PhaseProgramBuilder builder(tiles);
    std::size_t placed = 0;
    std::size_t refused = 0;
    for (int n = 0; n < 2000; ++n) {
      test::RandomTransfer t = transfers.next();
      if (transfers.below(4) != 0) break_transfer(transfers, t, tiles);
      const std::uint32_t start = transfers.below(3) == 0 ? transfers.below(builder.event_cycles() + 1) : 0;
      const auto offset = builder.earliest_transfer_offset(t.sender, t.receivers, t.rows, t.words, start);
      if (!offset) {
        ++refused;
        // Refused for what it is, not for where it would go: every question refuses it alike.
        if (std::holds_alternative<exchange_error::Schedule>(offset.error())) continue;
        EXPECT_EQ(test::error_of(builder.transfer_timing_at(t.sender, t.receivers, t.rows, start, t.words)),
                  offset.error())
            << "transfer " << n;
        const PhaseProgramBuilder before = builder;
        EXPECT_EQ(test::error_of(builder.append_transfer_at(t.sender, t.receivers, t.rows, start, t.words)),
                  offset.error())
            << "transfer " << n;
        ASSERT_EQ(builder.schedules(), before.schedules());
        ASSERT_EQ(builder.transfers(), before.transfers());
        continue;
      }
      ASSERT_GE(*offset, start);
      const auto timing = builder.transfer_timing_at(t.sender, t.receivers, t.rows, *offset, t.words);
      ASSERT_TRUE(timing.has_value()) << "transfer " << n << ": " << quelm::debug(timing.error());
      const auto appended = builder.append_transfer_at(t.sender, t.receivers, t.rows, *offset, t.words);
      ASSERT_TRUE(appended.has_value()) << "transfer " << n << ": " << quelm::debug(appended.error());
      EXPECT_EQ(*appended, *timing);
      // The sender sends exactly the words every receiver expects.
      EXPECT_EQ(appended->send_memory_end - appended->send_start, t.words) << "transfer " << n;
      for (std::size_t i = 0; i < t.receivers.size(); ++i) {
        EXPECT_EQ(appended->receive_memory_ends[i] - appended->receive_starts[i], t.words) << "transfer " << n;
      }
      ++placed;
    }
    EXPECT_GT(placed, 200u) << tiles;
    EXPECT_GT(refused, 200u) << tiles;
    const std::vector<TileProgramSchedule> schedules = builder.schedules();
    const auto programs = std::move(builder).finish();
    ASSERT_TRUE(programs.has_value()) << quelm::debug(programs.error());
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      if (!programs->programs[tile]) continue;
      const auto valid = diagnostic::validate_tile_program(schedules[tile], *programs->programs[tile]);
      EXPECT_TRUE(valid.has_value()) << "tile " << tile << ": " << quelm::debug(valid.error());
    }
  }
}

// Random tables of physical ids, some too wide for the 13 bits a source control carries: a sender's
// id is written whole into every receive row, or the rows are refused; never cut short.
TEST(TopologyFuzzTest, SenderIdsAreWrittenWholeOrRefused) {
  std::mt19937_64 random(0x6472'6f76'616e'0009ull);
  const auto below = [&](std::uint64_t n) { return static_cast<std::uint32_t>(random() % n); };
  std::size_t written = 0;
  std::size_t refused = 0;
  for (int n = 0; n < 3000; ++n) {
    std::vector<std::uint16_t> ids;
    for (std::uint32_t size = 2 + below(6); ids.size() < size;) {
      static constexpr std::uint16_t kEdges[] = {0, 0x640, 0x1FFF, 0x2000, 0x2640, 0xFFFF};
      const std::uint32_t kind = below(8);
      const auto id = static_cast<std::uint16_t>(kind == 0  ? kEdges[below(std::size(kEdges))]
                                                 : kind < 5 ? below(1472)
                                                            : below(0x10000));
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    const auto topology = Topology::create(ids);
    ASSERT_TRUE(topology.has_value());
    const auto sender = static_cast<std::uint16_t>(below(static_cast<std::uint32_t>(ids.size())));
    std::vector<std::uint16_t> receivers;
    for (std::uint16_t tile = 0; tile < ids.size(); ++tile) {
      if (tile != sender && below(2) == 0) receivers.push_back(tile);
    }
    if (receivers.empty()) receivers.push_back(sender == 0 ? 1 : 0);
    const std::uint32_t words = 1 + below(100);
    const bool fits = ids[sender] < 8192 && ids[sender] != 0x640;
    const auto multicast = topology->multicast(sender, receivers, words, 0);
    if (multicast) {
      ++written;
      ASSERT_TRUE(fits) << ids[sender];
      for (const TransferRow& row : multicast->receive_rows) {
        const auto timing = receive_row_timing(row, 0);
        ASSERT_TRUE(timing.has_value()) << quelm::debug(timing.error());
        EXPECT_EQ(control_operand(row[1]), ids[sender]);
      }
    } else {
      ++refused;
      if (!fits) {
        EXPECT_EQ(test::error_of(multicast), test::schedule_failure("multicast source id"));
      }
    }
    const auto point = topology->point_to_point(sender, receivers[0], words);
    ASSERT_TRUE(point.has_value());
    const auto receive_row = finalize_point_receiver(point->receiver, ids[sender]);
    EXPECT_EQ(receive_row.has_value(), fits) << ids[sender];
    if (receive_row) {
      EXPECT_EQ(control_operand((*receive_row)[1]), ids[sender]);
    }
  }
  EXPECT_GT(written, 1000u);
  EXPECT_GT(refused, 1000u);
}

}  // namespace
}  // namespace drovan
