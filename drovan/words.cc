/*
 * Encodes delay, receive and send words from their count, direction and address fields, storing
 * each count minus one and asserting on out-of-range input. It also rewrites fields in existing
 * words and scans word lists to total their cycles, zero their address fields, and group sends
 * with their payload byte offsets. The scanners take the word after a Sendpicp as its operand.
 */
#include "drovan/words.h"

#include <algorithm>

#include "quelm/support/arith.h"
#include "quelm/support/assert.h"

namespace drovan {

std::uint32_t delay_word(std::uint32_t cycles) {
  QUELM_ASSERT(cycles >= 1 && cycles <= MAX_DELAY_CYCLES, "delay of {} cycles", cycles);
  return 0x40A00000u + (cycles - 1);
}

std::uint32_t receive_pointer_word(std::uint32_t cycles, std::uint32_t word_address) {
  QUELM_ASSERT(cycles >= 1 && cycles <= MAX_POINTER_CYCLES, "receive pointer of {} cycles", cycles);
  QUELM_ASSERT(word_address <= 0x3FFFFu, "receive pointer word address {}", word_address);
  // Cycles minus one sit from bit 19 and the 18-bit word address below, so 3 cycles at address
  // 0x10 give 0x60000000 + 0x100000 + 0x10 = 0x60100010.
  return 0x60000000u + ((cycles - 1) << 19) + word_address;
}

std::uint32_t receive_control_word(std::uint32_t cycles, std::uint32_t operand) {
  QUELM_ASSERT(cycles >= 1 && cycles <= MAX_CONTROL_CYCLES, "receive control of {} cycles", cycles);
  QUELM_ASSERT(operand <= 0x3FFFu, "receive control operand {}", operand);
  return 0x64000000u + ((cycles - 1) << 14) + operand;
}

std::uint32_t teardown_word(std::uint32_t cycles) { return receive_control_word(cycles, TEARDOWN_OPERAND); }

std::uint32_t send_word(std::uint32_t words, std::uint32_t direction, std::uint32_t word_address) {
  QUELM_ASSERT(words >= 1 && words <= MAX_SEND_WORDS, "send of {} words", words);
  QUELM_ASSERT(direction <= 7 && word_address <= 0x3FFFFu, "send direction {} address {}", direction, word_address);
  // Count minus one goes from bit 21, the 18-bit address at bits 3..20, and the direction in the
  // low 3 bits. For example, 4 words, direction 2 and address 0x100 give 0x78600802.
  return 0x78000000u + ((words - 1) << 21) + (word_address << 3) + direction;
}

std::uint32_t continuation_send_word(std::uint32_t words, std::uint32_t direction) {
  QUELM_ASSERT(words >= 1 && words <= MAX_CONTINUATION_WORDS, "continuation send of {} words", words);
  QUELM_ASSERT(direction <= 7, "send direction {}", direction);
  const std::uint32_t field = words - 1;
  // The count minus one is split: its low 6 bits go to bit 21 and the rest from bit 14. For 130
  // words, field 129 gives 1 << 21 and 2 << 14.
  return 0x70000000u + ((field % 64) << 21) + ((field / 64) << 14) + direction;
}

// Only the cycle field (7 bits for a pointer, 12 for a control word) is replaced; the address or
// operand is kept.
std::uint32_t with_receive_cycles(std::uint32_t w, std::uint32_t cycles) {
  if (word_form(w) == WordForm::ReceivePointer) {
    QUELM_ASSERT(cycles >= 1 && cycles <= MAX_POINTER_CYCLES, "receive pointer of {} cycles", cycles);
    return (w & ~(0x7Fu << 19)) | ((cycles - 1) << 19);
  }
  QUELM_ASSERT(word_form(w) == WordForm::ReceiveControl, "word {:#x} is no receive word", w);
  QUELM_ASSERT(cycles >= 1 && cycles <= MAX_CONTROL_CYCLES, "receive control of {} cycles", cycles);
  return (w & ~(0xFFFu << 14)) | ((cycles - 1) << 14);
}

std::uint32_t with_send_word_count(std::uint32_t w, std::uint32_t words) {
  QUELM_ASSERT(words >= 1 && words <= MAX_SEND_WORDS, "send of {} words", words);
  return (w & ~(0x3Fu << 21)) | ((words - 1) << 21);
}

void append_delay_words(std::vector<std::uint32_t>& words, std::uint32_t cycles) {
  while (cycles > 0) {
    // A long delay becomes full words plus one remainder word; zero cycles append nothing.
    const std::uint32_t step = std::min(cycles, MAX_DELAY_CYCLES);
    words.push_back(delay_word(step));
    cycles -= step;
  }
}

Result<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words) {
  std::uint32_t total = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::uint32_t w = words[i];
    const auto next = quelm::checked_add(total, word_cycles(w));
    if (!next) return schedule_error("plan event horizon overflow");
    total = *next;
    // The second word of a two-word send carries operands only.
    if (word_form(w) == WordForm::Sendpicp) ++i;
  }
  return total;
}

std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> words) {
  std::vector<std::uint32_t> out(words.begin(), words.end());
  std::size_t i = 0;
  while (i < out.size()) {
    const std::uint32_t w = out[i];
    switch (word_form(w)) {
      case WordForm::Sendpicp:
        // Address bits are cleared only when the direction is nonzero. The following operand word
        // loses its low 18 bits either way, and both words are skipped.
        if (send_direction(w) != 0) out[i] = w & ~(0x3FFFFu << 3);
        if (i + 1 < out.size()) out[i + 1] &= ~0x3FFFFu;
        i += 2;
        continue;
      case WordForm::Send:
        // Keeps the count and direction fields and clears address bits 3..20.
        out[i] = w & 0x7FE00007u;
        break;
      case WordForm::SendWithReceiveOperand:
        if ((w & (1u << 19)) != 0) out[i] = w & ~0x3FFFFu;
        break;
      case WordForm::ReceivePointer:
        out[i] = w & ~0x3FFFFu;
        break;
      default:
        break;
    }
    ++i;
  }
  return out;
}

Result<std::vector<std::vector<SenderAddressInstruction>>> sender_address_instruction_groups(
    std::span<const std::uint32_t> words) {
  std::vector<std::vector<SenderAddressInstruction>> groups;
  std::uint32_t offset = 0;  // in words, into the current payload
  bool send_seen = false;
  std::size_t i = 0;
  while (i < words.size()) {
    const std::uint32_t w = words[i];
    const WordForm form = word_form(w);
    if (form == WordForm::Send) {
      // Each Send opens a group whose first entry is its own index at byte offset 0. The offset
      // then counts words from the start of its payload.
      groups.push_back({{i, 0}});
      offset = send_word_count(w);
      send_seen = true;
    } else if (form == WordForm::Sendpicp && send_direction(w) != 0) {
      if (!send_seen) return schedule_error("SENDPICP precedes initial outgoing SEND");
      // This check keeps 4 * offset within 32 bits.
      if (offset >= 0x40000000u) return schedule_error("sender byte offset overflow");
      // Example: a 4-word Send at index 0 followed by a 2-word Sendpicp at index 1 gives the group
      // {(0, 0), (1, 16)} and leaves the offset at 6.
      groups.back().emplace_back(i, 4 * offset);
      offset += send_word_count(w);
    } else if (send_seen && (form == WordForm::ContinuationSend || form == WordForm::SendWithReceiveOperand)) {
      const auto next = quelm::checked_add(offset, word_cycles(w));
      if (!next) return schedule_error("sender word offset overflow");
      offset = *next;
    }
    // A Sendpicp with direction 0 adds no entry but still skips its operand word.
    i += form == WordForm::Sendpicp ? 2 : 1;
  }
  return groups;
}

}  // namespace drovan
