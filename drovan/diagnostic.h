// Reading encoded exchange programs back: a decoder that times every instruction, and a validator
// that compares a freshly encoded tile program with the schedule it was encoded from.
#pragma once

#include <boost/container/static_vector.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "drovan/error.h"
#include "drovan/schedule.h"
#include "quelm/support/debug.h"

namespace drovan::diagnostic {

enum class ReceiveOperandKind : std::uint8_t { Pointer, Control };
QUELM_ENUM(ReceiveOperandKind, Pointer, Control)

// The form of a decoded send instruction.
enum class SendForm : std::uint8_t { Send, Continuation, ReceiveOperand, Sendpicp };
QUELM_ENUM(SendForm, Send, Continuation, ReceiveOperand, Sendpicp)

// A receive pointer or control that a send instruction issues.
struct ReceiveOperand {
  std::uint32_t value = 0;
  ReceiveOperandKind kind = ReceiveOperandKind::Pointer;
  friend bool operator==(const ReceiveOperand&, const ReceiveOperand&) = default;
};
QUELM_RECORD(ReceiveOperand, (value, kind))

namespace plan_instruction {

struct Delay {
  friend bool operator==(const Delay&, const Delay&) = default;
};
QUELM_RECORD(Delay, ())

struct ReceiveWord {
  std::uint32_t operand = 0;  // pointer: bits 0..18; control: bits 0..13
  ReceiveOperandKind kind = ReceiveOperandKind::Pointer;
  friend bool operator==(const ReceiveWord&, const ReceiveWord&) = default;
};
QUELM_RECORD(ReceiveWord, (operand, kind))

struct Send {
  boost::container::static_vector<ReceiveOperand, 2> receive_operands;
  std::uint32_t word_count = 0;
  std::uint32_t address = 0;
  std::optional<std::uint8_t> direction;
  SendForm form = SendForm::Send;
  friend bool operator==(const Send&, const Send&) = default;
};
QUELM_RECORD(Send, (receive_operands, word_count, address, direction, form))

struct SyncWord {
  std::uint8_t operand = 0;
  friend bool operator==(const SyncWord&, const SyncWord&) = default;
};
QUELM_TUPLE(SyncWord, (operand))

struct Return {
  friend bool operator==(const Return&, const Return&) = default;
};
QUELM_RECORD(Return, ())

struct UnrecognizedWord {
  std::uint32_t word = 0;
  friend bool operator==(const UnrecognizedWord&, const UnrecognizedWord&) = default;
};
QUELM_TUPLE(UnrecognizedWord, (word))

}  // namespace plan_instruction

using PlanInstruction =
    std::variant<plan_instruction::Delay, plan_instruction::ReceiveWord, plan_instruction::Send,
                 plan_instruction::SyncWord, plan_instruction::Return, plan_instruction::UnrecognizedWord>;

struct DecodedPlanInstruction {
  PlanInstruction instruction;
  std::optional<std::uint32_t> row_address;  // row base + 4 * index, when asked for
  std::uint32_t index = 0;                   // of the instruction's first word
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  friend bool operator==(const DecodedPlanInstruction&, const DecodedPlanInstruction&) = default;
};
QUELM_RECORD(DecodedPlanInstruction, (instruction, row_address, index, start_cycle, end_cycle))

struct PlanProgramDiagnostic {
  std::vector<DecodedPlanInstruction> instructions;  // in program order
  std::uint32_t total_cycles = 0;
  std::uint32_t word_count = 0;
  friend bool operator==(const PlanProgramDiagnostic&, const PlanProgramDiagnostic&) = default;
};
QUELM_RECORD(PlanProgramDiagnostic, (instructions, total_cycles, word_count))

// Decodes every instruction of `words` with its start and end cycle; with `row_addresses` also the
// address of its first word when the words are placed at `row_base`. No word is rejected: a word of
// no known form decodes as an unrecognised word of 0 cycles.
[[nodiscard]] Result<PlanProgramDiagnostic> diagnose_plan_program(std::span<const std::uint32_t> words,
                                                                  bool row_addresses, std::uint32_t row_base);

// Decodes a program meant to be encoded from `schedule` and checks that it matches it: the same
// length in cycles, exactly the scheduled receive controls and pointers at their cycles, send
// intervals that cover the scheduled payloads and nothing else, and then, word for word, that it is
// the program the schedule encodes (every field, the return word, nothing more), so that any change
// to that program is refused. A schedule that cannot be encoded gives its encoding error.
[[nodiscard]] Result<PlanProgramDiagnostic> validate_tile_program(const TileProgramSchedule& schedule,
                                                                  std::span<const std::uint32_t> words);

namespace detail {

// validate_tile_program for the schedule's own encoding, as the phase builder checks what it has just
// encoded: only the decoded checks run, since the word comparison would compare the encoding with
// itself.
[[nodiscard]] Result<PlanProgramDiagnostic> check_encoded_tile_program(const TileProgramSchedule& schedule,
                                                                       std::span<const std::uint32_t> words);

}  // namespace detail

}  // namespace drovan::diagnostic
