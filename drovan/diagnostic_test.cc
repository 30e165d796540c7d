/*
 * Tests the plan-program decoder and the tile-program validator. diagnose_plan_program turns
 * exchange words into decoded instructions with start and end cycles, optional row addresses
 * counted from a base, a total cycle count and a word count, or else a Schedule failure.
 * validate_tile_program checks words against a TileProgramSchedule. The tests build schedules with
 * sender_tile and receiver_tile, take their encoding from finish(), and expect the validator to
 * accept that encoding unchanged and to refuse each change in timing or content with the named
 * rule. A seeded fuzz loop feeds random words to every entry point.
 */
#include "drovan/diagnostic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "drovan/testing/test_util.h"

namespace drovan::diagnostic {
namespace {

using plan_instruction::Delay;
using plan_instruction::ReceiveWord;
using plan_instruction::Return;
using plan_instruction::Send;
using plan_instruction::SyncWord;
using plan_instruction::UnrecognizedWord;

constexpr std::uint32_t kSync = SYNC_SUPERVISOR_INSTRUCTION;
constexpr std::uint32_t kReturn = RETURN_INSTRUCTION;

// Builds an expected entry with its second, optional member empty, since the decodes compared
// against these entries run with row addresses off.
DecodedPlanInstruction at(PlanInstruction instruction, std::uint32_t index, std::uint32_t start, std::uint32_t end) {
  return {std::move(instruction), std::nullopt, index, start, end};
}

TEST(DiagnosePlanProgramTest, DecodesEveryFormWithItsCycles) {
  const std::vector<std::uint32_t> words = {delay_word(5), kReturn};
  // The delay spans cycles 0..5 and the return takes no cycles, so it starts and ends at 5; the
  // total is 5 cycles over 2 words.
  EXPECT_EQ(diagnose_plan_program(words, false, 0).value(),
            (PlanProgramDiagnostic{{at(Delay{}, 0, 0, 5), at(Return{}, 1, 5, 5)}, 5, 2}));
  // An empty program decodes to no instructions, zero cycles and zero words, even with row
  // addresses on.
  EXPECT_EQ(diagnose_plan_program({}, true, 0).value(), (PlanProgramDiagnostic{{}, 0, 0}));

  // Covers each word form. Word 1 is a SENDPICP whose count field 2 means 3 words from 0x104, and
  // word 2 is its payload: control 0x640 above bit 18, pointer 0x55 below. Words 4 and 5 carry one
  // receive operand each, and bit 18 of each word reappears as bit 18 of the pointer (0x40077) or
  // bit 13 of the control (0x2641).
  const std::vector<std::uint32_t> program = {
      send_word(4, 1, 0x100),
      0xF0000000u | (1u << 27) | (2u << 21) | (0x104u << 3) | 1,
      (0x640u << 18) | 0x55,
      continuation_send_word(100, 1) | (0x55u << 3),
      0x70100000u | (1u << 21) | (1u << 19) | (1u << 18) | 0x77,
      0x70100000u | (1u << 18) | 0x641,
      receive_pointer_word(5, 0x33) | (1u << 18),
      receive_control_word(3, 0x2641),
      delay_word(2),
      kSync,
      kReturn,
      0x41800103,
  };
  using K = ReceiveOperandKind;
  // The SENDPICP's two words yield one entry, so word 3 keeps index 3 and 12 words give 11
  // entries. The cycles add up as 4 + 3 + 100 + 2 + 1 for the sends, 5 and 3 for the receives and
  // 2 for the delay, reaching 120. Sync, return and the unrecognized word take none, and words
  // after the return are still decoded.
  const std::vector<DecodedPlanInstruction> expected = {
      at(Send{{}, 4, 0x100, 1, SendForm::Send}, 0, 0, 4),
      at(Send{{{0x640, K::Control}, {0x55, K::Pointer}}, 3, 0x104, 1, SendForm::Sendpicp}, 1, 4, 7),
      at(Send{{}, 100, 0x55, 1, SendForm::Continuation}, 3, 7, 107),
      at(Send{{{0x40077, K::Pointer}}, 2, 0x77, std::nullopt, SendForm::ReceiveOperand}, 4, 107, 109),
      at(Send{{{0x2641, K::Control}}, 1, 0x641, std::nullopt, SendForm::ReceiveOperand}, 5, 109, 110),
      at(ReceiveWord{0x40033, K::Pointer}, 6, 110, 115),
      at(ReceiveWord{0x2641, K::Control}, 7, 115, 118),
      at(Delay{}, 8, 118, 120),
      at(SyncWord{3}, 9, 120, 120),
      at(Return{}, 10, 120, 120),
      at(UnrecognizedWord{0x41800103}, 11, 120, 120),
  };
  // word_count counts input words (12), not entries.
  EXPECT_EQ(diagnose_plan_program(program, false, 0).value(), (PlanProgramDiagnostic{expected, 120, 12}));
}

TEST(DiagnosePlanProgramTest, RowAddressesAndFailures) {
  // Word 1 is a SENDPICP whose payload is word 2, so five words decode to four entries.
  const std::vector<std::uint32_t> words = {delay_word(1), 0xF0000000u, 0, delay_word(1), kReturn};
  const auto decoded = diagnose_plan_program(words, true, 0x1000);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->instructions.size(), 4u);
  // Row addresses step 4 bytes per word from the base, and the payload word still takes its own
  // address, so word 1 is at 0x1004 and word 3 at 0x100C.
  EXPECT_EQ(decoded->instructions[1].row_address, 0x1004u);
  EXPECT_EQ(decoded->instructions[2].index, 3u);
  EXPECT_EQ(decoded->instructions[2].row_address, 0x100Cu);
  EXPECT_EQ(decoded->word_count, 5u);

  // The base is the last 4-byte address below 2^32: one word fits, but a second word would need an
  // address past 32 bits.
  EXPECT_TRUE(diagnose_plan_program(std::vector<std::uint32_t>{kReturn}, true, 4294967292u).has_value());
  EXPECT_EQ(test::error_of(diagnose_plan_program(std::vector<std::uint32_t>{kReturn, kReturn}, true, 4294967292u)),
            test::schedule_failure("diagnostic row address overflow"));
  // Without row addresses the base is not read.
  EXPECT_TRUE(diagnose_plan_program(std::vector<std::uint32_t>{kReturn, kReturn}, false, 4294967292u).has_value());
  // A SENDPICP first word with no payload word after it fails.
  EXPECT_EQ(test::error_of(diagnose_plan_program(std::vector<std::uint32_t>{delay_word(1), 0xF0000000u}, false, 0)),
            test::schedule_failure("truncated SENDPICP payload"));
  // 8192 delays of MAX_DELAY_CYCLES push the summed cycles past the decoder's horizon check.
  std::vector<std::uint32_t> long_wait(8192, delay_word(MAX_DELAY_CYCLES));
  EXPECT_EQ(test::error_of(diagnose_plan_program(long_wait, false, 0)),
            test::schedule_failure("diagnostic event horizon overflow"));
}

// A tile with one sender row of the given body; by default its payload is 8..18 and it ends at 23.
TileProgramSchedule sender_tile(std::vector<std::uint32_t> body = {delay_word(8), send_word(10, 1), delay_word(5)}) {
  // Each row starts with the sync word and ends with the return, so the body is wrapped in both.
  body.insert(body.begin(), kSync);
  body.push_back(kReturn);
  TileProgramSchedule tile;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_TRUE(tile.append_sender_at(test::row_of(body), 0).has_value());
  return tile;
}

// A tile with one receive row of `words` words: source at 10, teardown at 10 + `words` (moved to
// the source end), pointer at 16, end 26.
TileProgramSchedule receiver_tile(std::uint32_t words = 2) {
  TileProgramSchedule tile;
  // The control ends at 10, the one-cycle teardown at 11, the five-cycle pointer at 16 and the
  // ten-cycle delay at 26.
  const TransferRow row = test::row_of(
      {kSync, receive_control_word(10, 5), teardown_word(1), receive_pointer_word(5, 0x40), delay_word(10), kReturn});
  EXPECT_TRUE(tile.append_receiver_at(row, 0, words).has_value());
  return tile;
}

TEST(ValidateTileProgramTest, AcceptsTheEncodedProgram) {
  // Each tile's own encoding must pass, and the validator's total must equal the schedule's
  // horizon.
  for (const TileProgramSchedule& tile : {sender_tile(), receiver_tile()}) {
    const auto words = tile.finish();
    ASSERT_TRUE(words.has_value());
    const auto valid = validate_tile_program(tile, *words);
    ASSERT_TRUE(valid.has_value()) << quelm::debug(valid.error());
    EXPECT_EQ(valid->total_cycles, tile.horizon());
  }
  // The sync is left out, the teardown is widened to the requested 2 words and the pointer is
  // shortened to 4 cycles, so the pointer still completes at 16.
  EXPECT_EQ(receiver_tile().finish(),
            (std::vector<std::uint32_t>{receive_control_word(10, 5), teardown_word(2), receive_pointer_word(4, 0x40),
                                        delay_word(10), kReturn}));
}

TEST(ValidateTileProgramTest, RejectsProgramsThatDifferFromTheirSchedule) {
  struct Case {
    const char* name;
    TileProgramSchedule tile;
    std::vector<std::uint32_t> words;
    const char* error;
  };
  // Each program breaks one thing against the schedules above: the sender's payload runs over
  // cycles 8..18 and ends at 23, and the receiver has its control at 10, pointer at 16 and end at
  // 26. A SENDPICP with direction 0 sends nothing yet still issues a pointer and a control, so
  // "nothing sent" fails on incoming controls rather than on the interval.
  const Case cases[] = {
      {"control a cycle late",
       receiver_tile(),
       {delay_word(1), receive_control_word(10, 5), teardown_word(1), receive_pointer_word(4, 0x40), delay_word(10),
        kReturn},
       "encoded incoming-control mismatch"},
      {"control missing",
       receiver_tile(),
       {delay_word(12), receive_pointer_word(4, 0x40), delay_word(10), kReturn},
       "encoded incoming-control mismatch"},
      {"wrong pointer address",
       receiver_tile(),
       {receive_control_word(10, 5), teardown_word(2), receive_pointer_word(4, 0x41), delay_word(10), kReturn},
       "encoded incoming-control mismatch"},
      {"last send a cycle long",
       sender_tile(),
       {delay_word(8), send_word(9, 1), continuation_send_word(2, 1), delay_word(4), kReturn},
       "encoded sender interval mismatch"},
      {"send a cycle early",
       sender_tile(),
       {delay_word(7), send_word(10, 1), delay_word(6), kReturn},
       "encoded sender interval mismatch"},
      {"gap inside the payload",
       sender_tile(),
       {delay_word(8), send_word(4, 1), delay_word(1), continuation_send_word(5, 1), delay_word(5), kReturn},
       "encoded sender interval mismatch"},
      {"nothing sent",
       sender_tile(),
       {delay_word(8), 0xF0000000u | (9u << 21), 0, delay_word(5), kReturn},
       "encoded incoming-control mismatch"},
      {"send after the payload",
       sender_tile(),
       {delay_word(8), send_word(10, 1), continuation_send_word(1, 1), delay_word(4), kReturn},
       "unexpected encoded outgoing interval"},
      {"unknown word",
       sender_tile(),
       {delay_word(8), send_word(10, 1), 0x12345678, delay_word(5), kReturn},
       "unknown encoded exchange instruction"},
      {"short program",
       sender_tile(),
       {delay_word(8), send_word(10, 1), delay_word(4), kReturn},
       "encoded tile horizon mismatch"},
      {"truncated pair", sender_tile(), {delay_word(8), 0xF0000000u}, "truncated SENDPICP payload"},
  };
  for (const Case& c : cases) {
    // The case name tags which entry failed.
    EXPECT_EQ(test::error_of(validate_tile_program(c.tile, c.words)), test::schedule_failure(c.error)) << c.name;
  }
}

// A tile with one 100-word sender: payload 8..108 in a SEND and a continuation.
TileProgramSchedule long_sender_tile() {
  // 64 + 36 gives the 100 words; the cases below treat word 2 of this tile's encoding as the
  // continuation.
  return sender_tile({delay_word(8), send_word(64, 1), continuation_send_word(36, 1)});
}

// With 6 words the teardown meets the pointer at 16, and the two ride on a SENDPICP pair that sends
// nothing.
TileProgramSchedule paired_receiver_tile() { return receiver_tile(6); }

// Changes that leave the cycles, the receive operations and the send intervals as they were, so
// that only a word-for-word comparison sees them.
TEST(ValidateTileProgramTest, RejectsEveryChangeThatKeepsTheTiming) {
  using Words = std::vector<std::uint32_t>;
  struct Case {
    const char* name;
    TileProgramSchedule tile;
    std::function<void(Words&)> change;
  };
  // In sender_tile's encoding word 1 is the SEND: bit 3 is the lowest bit of its word address, the
  // two low bits are its direction, and bit 27 turns it into a continuation. Every change keeps
  // the cycles, so only the word comparison can catch it.
  const Case cases[] = {
      {"final return dropped", sender_tile(), [](Words& w) { w.pop_back(); }},
      {"return inserted", sender_tile(), [](Words& w) { w.insert(w.begin() + 1, kReturn); }},
      {"sync word inserted", sender_tile(), [](Words& w) { w.insert(w.begin() + 1, kSync); }},
      {"word after the return", sender_tile(), [](Words& w) { w.push_back(kReturn); }},
      {"SEND address", sender_tile(), [](Words& w) { w[1] ^= 1u << 3; }},
      {"SEND direction", sender_tile(), [](Words& w) { w[1] ^= 3u; }},
      {"SEND made a continuation", sender_tile(), [](Words& w) { w[1] ^= 1u << 27; }},
      {"continuation address operand", long_sender_tile(), [](Words& w) { w[2] |= 5u << 3; }},
      {"continuation direction", long_sender_tile(), [](Words& w) { w[2] ^= 3u; }},
      {"empty SENDPICP given an address", paired_receiver_tile(), [](Words& w) { w[2] |= 0x40u << 3; }},
      {"delay split in two", receiver_tile(),
       [](Words& w) {
         // Word 3 of receiver_tile's encoding is delay_word(10); a delay of 6 followed by one of 4
         // keeps the same ten cycles.
         w[3] = delay_word(4);
         w.insert(w.begin() + 3, delay_word(6));
       }},
  };
  for (const Case& c : cases) {
    auto words = c.tile.finish();
    ASSERT_TRUE(words.has_value()) << c.name;
    // The unchanged program must pass first, so the refusal below comes from the change alone.
    ASSERT_TRUE(validate_tile_program(c.tile, *words).has_value()) << c.name;
    c.change(*words);
    EXPECT_EQ(test::error_of(validate_tile_program(c.tile, *words)),
              test::schedule_failure("encoded tile word mismatch"))
        << c.name;
  }
  // The pairing the case above rests on.
  EXPECT_EQ(word_form((*paired_receiver_tile().finish())[2]), WordForm::Sendpicp);
}

TEST(ValidateTileProgramTest, AProgramForAScheduleThatCannotBeEncodedIsRefused) {
  TileProgramSchedule tile;
  // Two SENDs in one sender row, which the encoder refuses with "multiple initial sends".
  ASSERT_TRUE(tile.append_sender_at(test::row_of({kSync, send_word(1, 1), send_word(1, 1), kReturn}), 0).has_value());
  const std::vector<std::uint32_t> words = {send_word(2, 1), kReturn};
  // Words matching the two-word timing are still refused, with the encoder's own failure text.
  EXPECT_EQ(test::error_of(validate_tile_program(tile, words)), test::schedule_failure("multiple initial sends"));
}

TEST(DiagnosticFuzzTest, RandomWordsDecodeOrFailButNeverCrash) {
  // A fixed seed keeps every run on the same inputs.
  std::mt19937_64 random(0x6472'6f76'616e'0001ull);
  std::size_t decoded = 0;
  std::size_t failed = 0;
  const TileProgramSchedule tiles[] = {TileProgramSchedule(), sender_tile(), receiver_tile()};
  for (int iteration = 0; iteration < 20000; ++iteration) {
    // Lengths run from 0 to 47 words, including empty programs.
    std::vector<std::uint32_t> words(random() % 48);
    for (std::uint32_t& w : words) w = test::random_word(random);
    const bool row_addresses = random() % 2 == 0;
    // One base in four falls within the last 256 bytes below 2^32, so row-address overflow is hit
    // often.
    const auto base = static_cast<std::uint32_t>(random() % 4 == 0 ? 0xFFFFFF00u + random() % 256 : random());
    const auto result = diagnose_plan_program(words, row_addresses, base);
    if (result) {
      ++decoded;
      ASSERT_EQ(result->word_count, words.size());
      // The decoder and the cycle count agree whenever both succeed.
      if (const auto cycles = plan_event_cycles(words)) {
        EXPECT_EQ(result->total_cycles, *cycles);
      }
    } else {
      ++failed;
      // Decoding failures must be Schedule errors, never another variant.
      ASSERT_TRUE(std::holds_alternative<exchange_error::Schedule>(result.error()));
    }
    // Rotates over the empty schedule, the sender and the receiver, so random words meet each of
    // them.
    const auto valid = validate_tile_program(tiles[iteration % 3], words);
    if (!valid) {
      ASSERT_TRUE(std::holds_alternative<exchange_error::Schedule>(valid.error()));
    }
    // normalized_exchange_address_words keeps one output word per input word;
    // sender_address_instruction_groups is called only to check that it returns.
    EXPECT_EQ(normalized_exchange_address_words(words).size(), words.size());
    (void)sender_address_instruction_groups(words);
  }
  // Both floors show that random words reach both the success path and the failure path.
  EXPECT_GT(decoded, 1000u);
  EXPECT_GT(failed, 100u);
}

}  // namespace
}  // namespace drovan::diagnostic
