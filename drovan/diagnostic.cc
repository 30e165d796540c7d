/*
 * Turns a tile's 32-bit exchange words back into timed instructions and checks them against the
 * schedule they should encode. diagnose_plan_program walks the words, reading a SENDPICP together
 * with the word after it, and chains cycles so that each instruction starts where the previous one
 * ended. check_encoded_tile_program compares the decoded program with the schedule on three
 * points: the horizon, the receive pointers and controls, and the send intervals against the
 * payloads. validate_tile_program runs that check, then also demands word-for-word equality with
 * the schedule's own encoding.
 */
#include "drovan/diagnostic.h"

#include <algorithm>
#include <limits>

#include "drovan/words.h"
#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/try.h"

namespace drovan::diagnostic {

namespace {

// The instruction a word starts; `second` is the word after it, read by a two-word send.
PlanInstruction decode_word(std::uint32_t w, std::uint32_t second) {
  using namespace plan_instruction;
  // A value outside the listed forms falls through to the return after the switch, so every word
  // decodes to something.
  switch (word_form(w)) {
    case WordForm::Return:
      return Return{};
    case WordForm::Delay:
      return Delay{};
    case WordForm::ReceivePointer:
      return ReceiveWord{w & 0x7FFFFu, ReceiveOperandKind::Pointer};
    case WordForm::ReceiveControl:
      return ReceiveWord{w & 0x3FFFu, ReceiveOperandKind::Control};
    case WordForm::Sendpicp:
      // The second word carries both operands: the bits from 18 up give the control, and the low
      // 18 bits give the pointer.
      return Send{{{second >> 18, ReceiveOperandKind::Control}, {second & 0x3FFFFu, ReceiveOperandKind::Pointer}},
                  send_word_count(w),
                  send_word_address(w),
                  static_cast<std::uint8_t>(send_direction(w)),
                  SendForm::Sendpicp};
    case WordForm::SendWithReceiveOperand: {
      // Bit 19 chooses the kind. For a control, bit 18 becomes bit 13 above the low 13 bits: bit
      // 18 set with low bits 5 gives control 0x2005.
      const ReceiveOperand operand =
          (w & (1u << 19)) != 0 ? ReceiveOperand{w & 0x7FFFFu, ReceiveOperandKind::Pointer}
                                : ReceiveOperand{((w >> 18) & 1u) << 13 | (w & 0x1FFFu), ReceiveOperandKind::Control};
      // This form has no direction, and its address comes from the low 18 bits instead of
      // send_word_address.
      return Send{{operand}, send_word_count(w), w & 0x3FFFFu, std::nullopt, SendForm::ReceiveOperand};
    }
    case WordForm::Send:
      return Send{
          {}, send_word_count(w), send_word_address(w), static_cast<std::uint8_t>(send_direction(w)), SendForm::Send};
    case WordForm::ContinuationSend:
      return Send{{},
                  continuation_word_count(w),
                  (w >> 3) & 0x7FFu,
                  static_cast<std::uint8_t>(send_direction(w)),
                  SendForm::Continuation};
    case WordForm::Sync:
      return SyncWord{static_cast<std::uint8_t>(w & 0xFFu)};
    case WordForm::Other:
      return UnrecognizedWord{w};
  }
  return UnrecognizedWord{w};
}

// A receive pointer or control as the validator compares them.
struct ReceiveOperation {
  std::uint32_t cycle = 0;
  ReceiveOperandKind kind = ReceiveOperandKind::Pointer;
  std::uint32_t value = 0;
  friend auto operator<=>(const ReceiveOperation&, const ReceiveOperation&) = default;
};

// The half-open cycle span [start, end) of one sending instruction.
struct Interval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

}  // namespace

Result<PlanProgramDiagnostic> diagnose_plan_program(std::span<const std::uint32_t> words, bool row_addresses,
                                                    std::uint32_t row_base) {
  // Word indices are stored as 32-bit values in each decoded instruction.
  QUELM_ASSERT(words.size() <= std::numeric_limits<std::uint32_t>::max(), "program of {} words", words.size());
  PlanProgramDiagnostic diagnostic;
  diagnostic.instructions.reserve(words.size());
  std::uint32_t cycle = 0;
  std::size_t i = 0;
  while (i < words.size()) {
    const std::uint32_t w = words[i];
    const bool pair = word_form(w) == WordForm::Sendpicp;
    // A SENDPICP in the last word has no payload word to read.
    if (pair && i + 1 == words.size()) return schedule_error("truncated SENDPICP payload");
    // Cycles accumulate over the whole program, so the sum is checked for 32-bit overflow.
    const auto end = quelm::checked_add(cycle, word_cycles(w));
    if (!end) return schedule_error("diagnostic event horizon overflow");
    std::optional<std::uint32_t> row_address;
    if (row_addresses) {
      // The address is computed in 64 bits so that overflow is visible: row_base 0x1000 and i = 3
      // give 0x100C.
      const std::uint64_t address = std::uint64_t{row_base} + 4 * std::uint64_t{i};
      if (address > std::numeric_limits<std::uint32_t>::max()) return schedule_error("diagnostic row address overflow");
      row_address = static_cast<std::uint32_t>(address);
    }
    diagnostic.instructions.push_back(
        {decode_word(w, pair ? words[i + 1] : 0), row_address, static_cast<std::uint32_t>(i), cycle, *end});
    cycle = *end;
    i += pair ? 2 : 1;
  }
  diagnostic.total_cycles = cycle;
  diagnostic.word_count = static_cast<std::uint32_t>(words.size());
  return diagnostic;
}

Result<PlanProgramDiagnostic> validate_tile_program(const TileProgramSchedule& schedule,
                                                    std::span<const std::uint32_t> words) {
  QUELM_TRY(PlanProgramDiagnostic decoded, detail::check_encoded_tile_program(schedule, words));
  // What the checks above read is not all a program says: addresses, directions, the address
  // operands of continuations, words of no cycles and the final return word pass them unread. Only
  // the schedule's own encoding is accepted.
  QUELM_TRY(const std::vector<std::uint32_t> expected, schedule.finish());
  // The comparison covers the full span, so a trailing extra word is rejected too.
  if (!std::ranges::equal(words, expected)) return schedule_error("encoded tile word mismatch");
  return decoded;
}

Result<PlanProgramDiagnostic> detail::check_encoded_tile_program(const TileProgramSchedule& schedule,
                                                                 std::span<const std::uint32_t> words) {
  auto decoded = diagnose_plan_program(words, false, 0);
  if (!decoded) return decoded;
  // The decoded end cycle has to equal the schedule's horizon exactly.
  if (decoded->total_cycles != schedule.horizon()) return schedule_error("encoded tile horizon mismatch");

  std::vector<ReceiveOperation> encoded;
  encoded.reserve(schedule.receive_events().size());
  std::vector<Interval> intervals;  // in program order, so ordered and disjoint
  intervals.reserve(decoded->instructions.size());
  for (const DecodedPlanInstruction& instruction : decoded->instructions) {
    if (std::holds_alternative<plan_instruction::UnrecognizedWord>(instruction.instruction)) {
      return schedule_error("unknown encoded exchange instruction");
    }
    if (const auto* receive = std::get_if<plan_instruction::ReceiveWord>(&instruction.instruction)) {
      // A receive word takes effect at its end cycle, not its start.
      encoded.push_back({instruction.end_cycle, receive->kind, receive->operand});
    } else if (const auto* send = std::get_if<plan_instruction::Send>(&instruction.instruction)) {
      // An operand riding on a send takes effect one cycle after the send starts.
      for (const ReceiveOperand& operand : send->receive_operands) {
        encoded.push_back({instruction.start_cycle + 1, operand.kind, operand.value});
      }
      // A send in direction 0 sends nothing.
      if (!send->direction || *send->direction != 0)
        intervals.push_back({instruction.start_cycle, instruction.end_cycle});
    }
  }

  std::vector<ReceiveOperation> scheduled;
  scheduled.reserve(schedule.receive_events().size());
  for (const ReceiveEvent& event : schedule.receive_events()) {
    if (event.kind == ReceiveEventKind::Pointer) {
      // Masking to the decoded widths keeps only the bits a receive word or operand can carry.
      scheduled.push_back({event.cycle, ReceiveOperandKind::Pointer, event.word & 0x7FFFFu});
    } else {
      scheduled.push_back({event.cycle, ReceiveOperandKind::Control, event.word & 0x3FFFu});
    }
  }
  // Both lists are sorted before comparing, so instruction order does not matter but duplicate
  // counts do.
  std::sort(encoded.begin(), encoded.end());
  std::sort(scheduled.begin(), scheduled.end());
  if (encoded != scheduled) return schedule_error("encoded incoming-control mismatch");

  // Every payload is covered by contiguous send intervals from its start to its end.
  for (const auto& payload : schedule.payloads()) {
    // Intervals are disjoint and in program order, so they are also sorted by end. upper_bound
    // finds the first interval that ends after the payload start, and that interval must begin
    // exactly at the payload start. For intervals [0,4) and [4,9) and a payload [4,9), it finds
    // [4,9).
    auto it = std::ranges::upper_bound(intervals, payload.start, {}, &Interval::end);
    if (it == intervals.end() || it->start >= payload.end || it->start != payload.start) {
      return schedule_error("encoded sender interval mismatch");
    }
    std::uint32_t covered = it->end;
    // Each later interval that starts before the payload end must begin where the previous one
    // stopped, so no gap is allowed.
    for (++it; it != intervals.end() && it->start < payload.end; ++it) {
      if (it->start != covered) return schedule_error("encoded sender interval mismatch");
      covered = it->end;
    }
    if (covered != payload.end) return schedule_error("encoded sender interval mismatch");
  }
  // Nothing is sent outside a payload.
  const auto& payloads = schedule.payloads();
  for (const Interval& interval : intervals) {
    // upper_bound needs the payloads ordered by start. The payload just before `after` is the last
    // one starting at or before the interval, and it must reach the interval's end.
    const auto after = std::ranges::upper_bound(payloads, interval.start, {}, &TileProgramSchedule::Payload::start);
    if (after == payloads.begin() || std::prev(after)->end < interval.end) {
      return schedule_error("unexpected encoded outgoing interval");
    }
  }
  return decoded;
}

}  // namespace drovan::diagnostic
