/*
 * Checks the fabric word helpers against literal bit patterns: error texts and hashes, builders
 * read back through word_form and word_cycles, full-first delay splitting, program cycle totals
 * and where they overflow, address normalization, and the grouping of send-address words with
 * their byte offsets. A shifted field shows up twice, once in the encoded word and once in the
 * form or cycles read back.
 */
#include "drovan/words.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "drovan/testing/test_util.h"
#include "quelm/support/debug.h"

namespace drovan {
namespace {

// The payload follows the variant name: one value goes in parentheses, named fields go in braces,
// strings are quoted, and an empty variant prints as its bare name.
TEST(ExchangeErrorTest, DebugFormIsVariantNameThenPayload) {
  struct Case {
    ExchangeError error;
    const char* debug;
  };
  const Case cases[] = {
      {exchange_error::Tile{5}, "Tile(5)"},
      {exchange_error::DuplicateTile{}, "DuplicateTile"},
      {exchange_error::Count{4149}, "Count(4149)"},
      {exchange_error::ReceiverSet{}, "ReceiverSet"},
      {exchange_error::Schedule{"sender payload"}, "Schedule(\"sender payload\")"},
      {exchange_error::PlanOffsetRange{7, 4}, "PlanOffsetRange { cycles: 7, maximum: 4 }"},
      {exchange_error::Address{1048576}, "Address(1048576)"},
      {exchange_error::HostPacket{}, "HostPacket"},
  };
  for (const Case& c : cases) EXPECT_EQ(quelm::debug(c.error), c.debug);
  // display of a Schedule gives its text alone, while a variant without its own display falls back
  // to the debug form, as Tile(3) shows.
  EXPECT_EQ(quelm::display(ExchangeError(exchange_error::Schedule{"receive pointer event"})), "receive pointer event");
  EXPECT_EQ(quelm::display(ExchangeError(exchange_error::Tile{3})), "Tile(3)");
  // Tags follow the declaration order.
  EXPECT_EQ(ExchangeError(exchange_error::Address{0}).index(), 6u);
  // The hash follows the text's content, not its storage: a literal "a" and the one-character view
  // cut from "ab" must hash alike.
  EXPECT_EQ(quelm::hash_of(ExchangeError(exchange_error::Schedule{"a"})),
            quelm::hash_of(ExchangeError(exchange_error::Schedule{std::string_view("ab").substr(0, 1)})));
}

TEST(WordsTest, BuildersWriteTheFieldsAndFormsReadThemBack) {
  struct Case {
    std::uint32_t word;
    std::uint32_t expected;
    WordForm form;
    std::uint32_t cycles;
  };
  // Counts are stored minus one: delay_word(524288) stores 0x7FFFF, and
  // continuation_send_word(4084, 1) splits 4083 as 63 * 64 + 51, with 51 at bit 21 and 63 at bit
  // 14, which continuation_word_count reads back as 63 * 64 + 51 + 1.
  const Case cases[] = {
      {delay_word(1), 0x40A00000, WordForm::Delay, 1},
      {delay_word(524288), 0x40A7FFFF, WordForm::Delay, 524288},
      {receive_pointer_word(42, 0), 0x60000000 + (41u << 19), WordForm::ReceivePointer, 42},
      {receive_pointer_word(128, 0x3FFFF), 0x63FBFFFF, WordForm::ReceivePointer, 128},
      {receive_control_word(113, 0), 0x641C0000, WordForm::ReceiveControl, 113},
      {teardown_word(10), 0x64000640 + (9u << 14), WordForm::ReceiveControl, 10},
      {send_word(8, 1), 0x78E00001, WordForm::Send, 8},
      {send_word(64, 3, 0x3FFFF), 0x7FFFFFFB, WordForm::Send, 64},
      {continuation_send_word(4084, 1), 0x70000000 + (51u << 21) + (63u << 14) + 1, WordForm::ContinuationSend, 4084},
      {continuation_send_word(4096, 2), 0x77EFC002, WordForm::ContinuationSend, 4096},
      {0x70100000 + (5u << 21), 0x70100000 + (5u << 21), WordForm::SendWithReceiveOperand, 6},
      {0xF0000000 + (2u << 21), 0xF0400000, WordForm::Sendpicp, 3},
      {SYNC_SUPERVISOR_INSTRUCTION, 0x41800003, WordForm::Sync, 0},
      {RETURN_INSTRUCTION, 0x43A00000, WordForm::Return, 0},
      {0x41800103, 0x41800103, WordForm::Other, 0},
      {0, 0, WordForm::Other, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.word, c.expected);
    EXPECT_EQ(word_form(c.word), c.form) << std::hex << c.word;
    EXPECT_EQ(word_cycles(c.word), c.cycles) << std::hex << c.word;
  }
  // Replacing a count keeps every other field: the pointer's address, the teardown operand, and
  // the send's direction and address all survive.
  EXPECT_EQ(with_receive_cycles(receive_pointer_word(42, 0x1234), 128), receive_pointer_word(128, 0x1234));
  EXPECT_EQ(with_receive_cycles(teardown_word(3), 4096), teardown_word(4096));
  EXPECT_EQ(with_send_word_count(send_word(64, 2, 0x100), 5), send_word(5, 2, 0x100));
  EXPECT_TRUE(is_teardown_control(teardown_word(7)));
  // Only the low 13 operand bits decide a teardown, so 0x2640 still reads as one because its bit
  // 13 lies outside them, while 0x2641 does not.
  EXPECT_FALSE(is_teardown_control(receive_control_word(7, 0x2640 + 1)));
  EXPECT_TRUE(is_teardown_control(receive_control_word(7, 0x2640)));
}

// 600000 cycles need two words: a full 524288 first, then the remaining 75712.
TEST(WordsTest, DelayWordsAreFullFirst) {
  std::vector<std::uint32_t> words;
  append_delay_words(words, 600000);
  EXPECT_EQ(words, (std::vector<std::uint32_t>{delay_word(524288), delay_word(75712)}));
  words.clear();
  append_delay_words(words, 0);
  EXPECT_TRUE(words.empty());
}

TEST(PlanEventCyclesTest, SumsWordCyclesCountingATwoWordSendOnce) {
  EXPECT_EQ(plan_event_cycles({}), 0u);
  // The second word of the pair looks like a delay of 0x40000 + 1 cycles but counts nothing.
  const std::vector<std::uint32_t> program = {delay_word(5),   0xF0400000,         0x40A40000,
                                              send_word(8, 1), RETURN_INSTRUCTION, SYNC_SUPERVISOR_INSTRUCTION,
                                              0x12345678};
  // Return, sync and the unmatched 0x12345678 add nothing, leaving delay 5 plus the three-word
  // pair plus the eight-word send.
  EXPECT_EQ(plan_event_cycles(program), 5u + 3u + 8u);
  // A trailing first word counts and ends the walk.
  EXPECT_EQ(plan_event_cycles(std::vector<std::uint32_t>{delay_word(2), 0xF0400000}), 5u);
}

// 8191 full delays make 2^32 - 2^19 cycles, and one delay of 524287 raises that to exactly 2^32 -
// 1; one more cycle must fail rather than wrap.
TEST(PlanEventCyclesTest, OverflowPastThirtyTwoBitsIsAnError) {
  std::vector<std::uint32_t> program(8191, delay_word(MAX_DELAY_CYCLES));
  program.push_back(delay_word(524287));
  EXPECT_EQ(plan_event_cycles(program), 4294967295u);
  program.push_back(delay_word(1));
  EXPECT_EQ(test::error_of(plan_event_cycles(program)),
            ExchangeError(exchange_error::Schedule{"plan event horizon overflow"}));
}

TEST(NormalizedAddressWordsTest, ClearsEveryDataAddressField) {
  // With bit 19 set, the receive operand is a pointer and its address bits (0x2345 here) are
  // cleared; without bit 19, the control operand 0x0641 on the next line is kept.
  const std::uint32_t pointer_operand_send = 0x70100000u | (1u << 19) | (1u << 18) | 0x2345;
  const std::uint32_t control_operand_send = 0x70100000u | (1u << 18) | 0x0641;
  // A SENDPICP's second word loses its low 18 bits whatever the direction, but the first word
  // keeps its address when its direction is 0. Continuation sends, teardowns and delays pass
  // through unchanged.
  const std::vector<std::uint32_t> words = {
      send_word(8, 1, 0x1234),
      0xF0000000u | (3u << 21) | (0x777u << 3) | 2,  // SENDPICP sending from an address
      (0x41u << 18) | 0x3FFFF,
      0xF0000000u | (3u << 21) | (0x777u << 3),  // direction 0: the address field is no address
      (0x41u << 18) | 0x12345,
      pointer_operand_send,
      control_operand_send,
      receive_pointer_word(9, 0x2222) | (1u << 18),
      continuation_send_word(100, 1) | (0x55u << 3),
      teardown_word(4),
      delay_word(9),
      0xF0000000u | (0x1u << 3) | 1,  // last but one: its second word is cleared
      0xFFFFFFFFu,
  };
  // The trailing 0xFFFFFFFF is taken as the second word of the SENDPICP before it, so only its low
  // 18 bits clear; read as a SENDPICP itself, it would have lost bits 3 to 20 instead.
  const std::vector<std::uint32_t> expected = {
      send_word(8, 1),
      0xF0000000u | (3u << 21) | 2,
      0x41u << 18,
      0xF0000000u | (3u << 21) | (0x777u << 3),
      0x41u << 18,
      0x70100000u | (1u << 19) | (1u << 18),
      control_operand_send,
      receive_pointer_word(9, 0) | (1u << 18),
      continuation_send_word(100, 1) | (0x55u << 3),
      teardown_word(4),
      delay_word(9),
      0xF0000001u,
      0xFFFC0000u,
  };
  EXPECT_EQ(normalized_exchange_address_words(words), expected);
  // A first word with no second word keeps nothing to clear beyond itself.
  EXPECT_EQ(normalized_exchange_address_words(std::vector<std::uint32_t>{delay_word(1), 0xF0000009u}),
            (std::vector<std::uint32_t>{delay_word(1), 0xF0000001u}));
}

// Offsets count four bytes per word. The 4-word SEND brings the offset to 16, the 3-word SENDPICP
// to 28 and the 10-word continuation to 68. The second SEND restarts at 0, and its 2-word send
// with receive operand moves the offset to 16 without joining the group.
TEST(SenderAddressGroupsTest, GroupsSendPicpWordsUnderTheirSend) {
  const std::vector<std::uint32_t> program = {
      send_word(4, 1, 0x100),
      0xF0000000u | (2u << 21) | 1,
      0,  // SENDPICP, 3 words, direction 1
      continuation_send_word(10, 1),
      0xF0000000u | (0u << 21) | 1,
      0,  // SENDPICP, 1 word
      0xF0000000u | (0u << 21),
      0,  // direction 0: sends nothing
      send_word(2, 2, 0x300),
      0x70100000u | (1u << 21),  // send with receive operand, 2 words
      0xF0000000u | 2,
      0,
      RETURN_INSTRUCTION,
  };
  using Group = std::vector<SenderAddressInstruction>;
  EXPECT_EQ(sender_address_instruction_groups(program),
            (std::vector<Group>{{{0, 0}, {1, 16}, {4, 68}}, {{8, 0}, {10, 16}}}));
  // A sending SENDPICP before any addressed SEND has no group to join and fails, while a
  // direction-0 SENDPICP with no SEND is simply skipped.
  EXPECT_EQ(test::error_of(sender_address_instruction_groups(std::vector<std::uint32_t>{0xF0000001u, 0})),
            ExchangeError(exchange_error::Schedule{"SENDPICP precedes initial outgoing SEND"}));
  EXPECT_EQ(sender_address_instruction_groups(std::vector<std::uint32_t>{0xF0000000u, 0, RETURN_INSTRUCTION}),
            std::vector<Group>{});
}

TEST(SenderAddressGroupsTest, OffsetOverflowsAreErrors) {
  // 2^18 continuation sends of 4096 words pass 2^30 words.
  std::vector<std::uint32_t> program = {send_word(64, 1)};
  // 64 + 2^30 words make 2^32 + 256 bytes, so recording the SENDPICP's byte offset overflows.
  program.insert(program.end(), 262144, continuation_send_word(4096, 1));
  program.push_back(0xF0000001u);
  program.push_back(0);
  EXPECT_EQ(test::error_of(sender_address_instruction_groups(program)),
            ExchangeError(exchange_error::Schedule{"sender byte offset overflow"}));
  program.resize(program.size() - 2);
  // Without the SENDPICP, 2^20 continuations of 4096 words bring the count to 2^32 + 64 words,
  // which fails on the word offset even though nothing is left to record.
  program.insert(program.end(), 786432, continuation_send_word(4096, 1));
  EXPECT_EQ(test::error_of(sender_address_instruction_groups(program)),
            ExchangeError(exchange_error::Schedule{"sender word offset overflow"}));
}

}  // namespace
}  // namespace drovan
