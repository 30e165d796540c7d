// The exchange instruction words of the fabric: their forms, fields and cycle counts, the builders
// the library writes them with, and the readers that walk whole programs.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "drovan/error.h"
#include "quelm/support/debug.h"

namespace drovan {

// The first word of every transfer row; never part of a finished tile program.
inline constexpr std::uint32_t SYNC_SUPERVISOR_INSTRUCTION = 0x41800003;
// Ends every transfer row and every finished tile program.
inline constexpr std::uint32_t RETURN_INSTRUCTION = 0x43A00000;

// Limits of the word fields.
inline constexpr std::uint32_t MAX_DELAY_CYCLES = 0x80000;
inline constexpr std::uint32_t MAX_POINTER_CYCLES = 128;
inline constexpr std::uint32_t MAX_CONTROL_CYCLES = 4096;
inline constexpr std::uint32_t MAX_SEND_WORDS = 64;
inline constexpr std::uint32_t MAX_CONTINUATION_WORDS = 4096;
// The largest word count of one transfer.
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;
// The low 13 operand bits of a receive control that tears the receive stream down.
inline constexpr std::uint32_t TEARDOWN_OPERAND = 0x640;
// The direction code of a send to several receivers.
inline constexpr std::uint32_t MULTICAST_DIRECTION = 3;

// The form of a word; the patterns do not overlap.
enum class WordForm : std::uint8_t {
  Delay,
  ReceivePointer,
  ReceiveControl,
  Send,
  ContinuationSend,
  SendWithReceiveOperand,
  Sendpicp,  // first word of the two-word send
  Sync,
  Return,
  Other,
};
QUELM_ENUM(WordForm, Delay, ReceivePointer, ReceiveControl, Send, ContinuationSend, SendWithReceiveOperand, Sendpicp,
           Sync, Return, Other)

constexpr WordForm word_form(std::uint32_t w) {
  if ((w & 0xFFF80000u) == 0x40A00000u) return WordForm::Delay;
  if ((w & 0xFC000000u) == 0x60000000u) return WordForm::ReceivePointer;
  if ((w & 0xFC000000u) == 0x64000000u) return WordForm::ReceiveControl;
  if ((w & 0xF8000000u) == 0x78000000u) return WordForm::Send;
  if ((w & 0xF8100000u) == 0x70000000u) return WordForm::ContinuationSend;
  if ((w & 0xF8100000u) == 0x70100000u) return WordForm::SendWithReceiveOperand;
  if (w >= 0xF0000000u) return WordForm::Sendpicp;
  if ((w & 0xFFFFFF00u) == 0x41800000u) return WordForm::Sync;
  if (w == RETURN_INSTRUCTION) return WordForm::Return;
  return WordForm::Other;
}

// Word count of a one-word send form (SEND, send with receive operand, SENDPICP first word).
constexpr std::uint32_t send_word_count(std::uint32_t w) { return ((w >> 21) & 0x3Fu) + 1; }
constexpr std::uint32_t continuation_word_count(std::uint32_t w) {
  return ((w >> 14) & 0x3Fu) * 64 + ((w >> 21) & 0x3Fu) + 1;
}

// The cycles one word takes; a SENDPICP first word counts for the pair.
constexpr std::uint32_t word_cycles(std::uint32_t w) {
  switch (word_form(w)) {
    case WordForm::Delay:
      return (w & 0x7FFFFu) + 1;
    case WordForm::ReceivePointer:
      return ((w >> 19) & 0x7Fu) + 1;
    case WordForm::ReceiveControl:
      return ((w >> 14) & 0xFFFu) + 1;
    case WordForm::Send:
    case WordForm::SendWithReceiveOperand:
    case WordForm::Sendpicp:
      return send_word_count(w);
    case WordForm::ContinuationSend:
      return continuation_word_count(w);
    case WordForm::Sync:
    case WordForm::Return:
    case WordForm::Other:
      return 0;
  }
  return 0;
}

// Field readers.
constexpr std::uint32_t send_word_address(std::uint32_t w) { return (w >> 3) & 0x3FFFFu; }
constexpr std::uint32_t send_direction(std::uint32_t w) { return w & 7u; }
constexpr std::uint32_t control_operand(std::uint32_t w) { return w & 0x3FFFu; }
constexpr bool is_teardown_control(std::uint32_t w) { return (w & 0x1FFFu) == TEARDOWN_OPERAND; }
// Whether a source control can name the sending tile by this physical id: it fits the 13 operand
// bits and does not read as a teardown.
constexpr bool carries_source_id(std::uint32_t id) { return id < 0x2000u && id != TEARDOWN_OPERAND; }

// Word builders. Cycle and word counts are given as counts (the fields hold count - 1); a count
// outside a field's range is the caller's fault and stops the process.
std::uint32_t delay_word(std::uint32_t cycles);
std::uint32_t receive_pointer_word(std::uint32_t cycles, std::uint32_t word_address);
std::uint32_t receive_control_word(std::uint32_t cycles, std::uint32_t operand);
std::uint32_t teardown_word(std::uint32_t cycles);
std::uint32_t send_word(std::uint32_t words, std::uint32_t direction, std::uint32_t word_address = 0);
std::uint32_t continuation_send_word(std::uint32_t words, std::uint32_t direction);
// The word of a receive pointer or control with its cycle field replaced.
std::uint32_t with_receive_cycles(std::uint32_t w, std::uint32_t cycles);
// A SEND word with its word-count field replaced.
std::uint32_t with_send_word_count(std::uint32_t w, std::uint32_t words);

// Appends delay words covering `cycles`, each as long as it may be, the first ones full.
void append_delay_words(std::vector<std::uint32_t>& words, std::uint32_t cycles);

// What a receive event does on the receiving tile.
enum class ReceiveEventKind : std::uint8_t { SourceControl = 0, Pointer = 1, Teardown = 2 };
QUELM_ENUM(ReceiveEventKind, SourceControl, Pointer, Teardown)

// A receive pointer or control that must take effect at `cycle`.
struct ReceiveEvent {
  std::uint32_t cycle = 0;
  std::uint32_t word = 0;
  ReceiveEventKind kind = ReceiveEventKind::SourceControl;
  friend bool operator==(const ReceiveEvent&, const ReceiveEvent&) = default;
};
QUELM_RECORD(ReceiveEvent, (cycle, word, kind))

// The number of cycles an encoded program takes.
[[nodiscard]] Result<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words);

// The words with every data-address field cleared, so that programs that differ only in their
// addresses compare equal.
std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> words);

// (word index, byte offset into the payload) of one word that carries a send address.
using SenderAddressInstruction = std::pair<std::uint64_t, std::uint32_t>;

// One group per addressed SEND of a finished program, in program order: the SEND itself and the
// SENDPICP words whose address fields continue its payload, with their byte offsets.
[[nodiscard]] Result<std::vector<std::vector<SenderAddressInstruction>>> sender_address_instruction_groups(
    std::span<const std::uint32_t> words);

}  // namespace drovan
