// The shape check of a tile program's steps, run before emission writes a single word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quelm/codegen_error.h"
#include "quelm/tile_program.h"

namespace quelm {

// Where a list of steps stands: at the top of a program or in the body of a repeat.
struct StepScope {
  bool inside_repeat = false;
  // The enclosing repeat's pointers: repeat-relative operands must name one of them.
  std::size_t pointer_count = 0;
  // Per-iteration exchange patches exist only inside a repeat body.
  bool patches_allowed = false;
  // The enclosing repeat's count: every patch holds one value per iteration.
  std::uint32_t repeat_count = 0;

  static StepScope top_level() { return StepScope{false, 0, false, 0}; }
  static StepScope body_of(const tile_step::Repeat& repeat) {
    return StepScope{true, repeat.pointers.size(), true, repeat.count};
  }
};

// Checks every step front to back and reports the first violation as `CodegenError::Invalid`.
// Ranges of call targets, symbols and absolute operand values are left to emission.
[[nodiscard]] CodegenResult<void> validate_steps(std::span<const TileStep> steps, const StepScope& scope);

// A call of the halfword-copy routine with the one shape emission can batch: one input, both
// operands absolute, and one argument h >= 1 whose h pairs (source + 2k, destination + 2k) stay
// within 32-bit addresses. Every step with that symbol must have this shape.
bool is_batchable_halfword_copy(const tile_step::Compute& step);

}  // namespace quelm
