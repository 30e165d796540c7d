/*
 * Checks a tile program's steps before emission: validate_steps visits each step's kind with the
 * caller's scope and stops at the first failure, which it returns as an Invalid error. A repeat
 * calls validate_steps again for its body, with the scope that body_of builds; that scope allows
 * repeat-relative operands and per-iteration patches. A further repeat inside that scope is
 * rejected, so the recursion goes at most one level deep.
 */
#include "quelm/validate_steps.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "drovan/words.h"
#include "quelm/support/try.h"
#include "quelm/tile_code.h"

namespace quelm {

namespace {

// Inputs and arguments fill $m3 to $m9; the output takes $m2.
constexpr std::size_t kOperandRegisters = 7;

// Absolute operands are always available. A relative one needs an enclosing repeat and a pointer
// index below that repeat's pointer count, so index 1 fails inside a one-pointer repeat.
bool operand_available(const TileOperand& operand, const StepScope& scope) {
  const auto* relative = std::get_if<tile_operand::RepeatRelative>(&operand);
  return relative == nullptr || (scope.inside_repeat && relative->pointer < scope.pointer_count);
}

CodegenResult<void> validate(const tile_step::Exchange& step, const StepScope& scope) {
  const auto& program = step.program;
  const bool forbidden_word = std::ranges::any_of(program, [](std::uint32_t word) {
    return word == EXCHANGE_INACTIVE || word == drovan::SYNC_SUPERVISOR_INSTRUCTION;
  });
  // An empty program fails here, before the participation rule is reached.
  if (step.address % 4 != 0 || program.empty() || program.back() != drovan::RETURN_INSTRUCTION || forbidden_word) {
    return invalid("exchange phase has an invalid boundary or timed program");
  }
  // Active exactly when the program holds more than the return word, so the one-word idle program
  // must be marked inactive.
  if (step.active != (program.size() != 1)) return invalid("exchange participation does not match timed program");
  if (step.setup && (step.setup->offsets.empty() || step.setup->offsets.size() != step.setup->values.size())) {
    return invalid("exchange setup patch has an invalid shape");
  }
  // Each patch needs one value per iteration of the enclosing repeat and a word offset inside the
  // program. At top level patches_allowed is false, so any patch fails there.
  const bool patches_valid = std::ranges::all_of(step.patches, [&](const ExchangePatch& patch) {
    return scope.patches_allowed && patch.values.size() == scope.repeat_count && patch.offset < program.size() &&
           patch.address % 4 == 0;
  });
  if (!patches_valid) return invalid("exchange patch has invalid shape or address");
  return {};
}

CodegenResult<void> validate(const tile_step::Compute& step, const StepScope& scope) {
  // Checked before the register count, so a step with an empty symbol and no inputs reports the
  // symbol.
  if (step.symbol.empty()) return invalid("compute symbol is empty");
  const std::size_t registers = step.inputs.size() + step.arguments.size();
  if (step.inputs.empty() || registers > kOperandRegisters) {
    return invalid(fmt::format("kernel {} needs {} input/argument registers; 1..={} are supported", step.symbol,
                               registers, kOperandRegisters));
  }
  const bool operands_available =
      operand_available(step.output, scope) &&
      std::ranges::all_of(step.inputs, [&](const TileOperand& input) { return operand_available(input, scope); });
  if (!operands_available) return invalid("compute address refers to an unavailable repeat pointer");
  if (step.symbol == COPY_U16_ROUTINE && !is_batchable_halfword_copy(step)) {
    return invalid("halfword copy step has an invalid shape");
  }
  return {};
}

CodegenResult<void> validate(const tile_step::Repeat& step, const StepScope& scope) {
  // Checked before the count, so a nested repeat of count 0 reports the nesting.
  if (scope.inside_repeat) return invalid("nested finalized repeats are not yet supported");
  if (step.count == 0) return invalid("repeat count must be nonzero");
  return validate_steps(step.body, StepScope::body_of(step));
}

CodegenResult<void> validate(const tile_step::Checkpoint& step, const StepScope&) {
  if (step.breakpoint > 1) return invalid("checkpoint breakpoint must be zero or one");
  return {};
}

}  // namespace

CodegenResult<void> validate_steps(std::span<const TileStep> steps, const StepScope& scope) {
  for (const TileStep& step : steps) {
    QUELM_TRY_VOID(std::visit([&](const auto& kind) { return validate(kind, scope); }, step.kind));
  }
  return {};
}

bool is_batchable_halfword_copy(const tile_step::Compute& step) {
  // A zero argument is rejected here, before the span below subtracts 1 from it, which would
  // otherwise wrap.
  if (step.inputs.size() != 1 || step.arguments.size() != 1 || step.arguments[0] == 0) return false;
  const auto* source = std::get_if<tile_operand::Absolute>(&step.inputs[0]);
  const auto* destination = std::get_if<tile_operand::Absolute>(&step.output);
  if (source == nullptr || destination == nullptr) return false;
  // The last pair's addresses.
  const std::uint64_t span = 2 * (std::uint64_t{step.arguments[0]} - 1);
  // The sums are taken in 64 bits, so they cannot wrap. A source of 0xFFFFFFFC with h = 3 gives
  // 0x100000000 and fails, while h = 2 gives 0xFFFFFFFE and passes.
  return source->address + span <= 0xFFFFFFFF && destination->address + span <= 0xFFFFFFFF;
}

}  // namespace quelm
