/*
 * Runs validate_steps over a table of step lists, each checked at top level, where each case
 * expects either success or one Invalid message. A second test runs the same patched body under
 * hand-built scopes. The helpers build an active two-word exchange at 0x60000 with a patch or a
 * setup patch added, and a repeat with one pointer whose count defaults to 4.
 */
#include "quelm/validate_steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quelm/testing/tile_steps.h"

namespace quelm {
namespace {

using namespace quelm::testing;

constexpr std::uint32_t kReturn = drovan::RETURN_INSTRUCTION;

tile_step::Exchange patched(std::vector<std::uint32_t> values, std::uint32_t address, std::uint32_t offset) {
  // Active with two words, so it passes the participation rule, and only the added patch decides
  // the outcome.
  tile_step::Exchange step = exchange({0, kReturn}, 0x60000, true);
  step.patches.push_back({std::move(values), address, offset});
  return step;
}

tile_step::Exchange with_setup(std::vector<std::uint32_t> offsets, std::vector<std::uint32_t> values) {
  tile_step::Exchange step = exchange({0, kReturn}, 0x60000, true);
  // Only the shape of the offsets and values lists is checked; the two table addresses are not.
  step.setup = ExchangeSetupPatch{std::move(offsets), 0x61000, std::move(values), 0x62000};
  return step;
}

tile_step::Repeat one_pointer_repeat(std::vector<TileStep> body, std::uint32_t count = 4) {
  // With one pointer, relative(0) is the only valid pointer index inside this repeat, and the
  // default count of 4 means each patch must hold four values.
  return repeat({{0x70000, 64}}, std::move(body), count);
}

// Every rule in the order validation applies it; a case that breaks two rules reports the first.
TEST(ValidateStepsTest, ReportsTheFirstBrokenRule) {
  // The shared messages are spelled out once, because several cases use each one and the test
  // matches the text exactly.
  const std::string boundary = "exchange phase has an invalid boundary or timed program";
  const std::string participation = "exchange participation does not match timed program";
  const std::string setup = "exchange setup patch has an invalid shape";
  const std::string patch = "exchange patch has invalid shape or address";
  const std::string pointer = "compute address refers to an unavailable repeat pointer";
  const std::string halfword = "halfword copy step has an invalid shape";
  const std::string valid;
  struct Case {
    const char* name;
    std::vector<TileStep> steps;
    std::string error;  // empty: valid
  };
  // Cases worth tracing: "patch offset past program" uses offset 2 on a two-word program. The
  // last-halfword case adds 2 * (2 - 1) = 2 and reaches 0xFFFFFFFE and 0xFFFFFFFC, while a
  // destination of 0xFFFFFFFE plus 2 passes 32 bits. A relative halfword copy inside a repeat
  // names a valid pointer but is not absolute; at top level the pointer rule fires first. The
  // symbol with a trailing space is not the copy routine, so argument 0 passes.
  const Case cases[] = {
      {"empty list", {}, valid},
      {"idle exchange", steps(exchange(kIdleProgram, 0x60000, false)), valid},
      {"active exchange", steps(exchange({0x60000000, kReturn}, 0x60000, true)), valid},
      // Exchange rule 1.
      {"empty program at 3", steps(exchange({}, 3, false)), boundary},
      {"unaligned address", steps(exchange(kIdleProgram, 0x60002, false)), boundary},
      {"no return word", steps(exchange({0, 1}, 0x60000, true)), boundary},
      {"sync word", steps(exchange({drovan::SYNC_SUPERVISOR_INSTRUCTION, kReturn}, 0x60000, true)), boundary},
      {"inactive word", steps(exchange({0x40C00000, kReturn}, 0x60000, true)), boundary},
      {"boundary before participation", steps(exchange({}, 3, true)), boundary},
      // Exchange rule 2.
      {"idle program marked active", steps(exchange(kIdleProgram, 0x60000, true)), participation},
      {"program marked inactive", steps(exchange({0, kReturn}, 0x60000, false)), participation},
      // Exchange rule 3.
      {"setup", steps(with_setup({4}, {7})), valid},
      {"empty setup", steps(with_setup({}, {})), setup},
      {"setup lengths differ", steps(with_setup({4, 8}, {7})), setup},
      // Exchange rule 4.
      {"patch at top level", steps(patched({1}, 0x61000, 0)), patch},
      {"patch", steps(one_pointer_repeat(steps(patched({1, 2, 3, 4}, 0x61000, 1)))), valid},
      {"patch values short", steps(one_pointer_repeat(steps(patched({1, 2, 3}, 0x61000, 0)))), patch},
      {"patch offset past program", steps(one_pointer_repeat(steps(patched({1, 2, 3, 4}, 0x61000, 2)))), patch},
      {"patch unaligned", steps(one_pointer_repeat(steps(patched({1, 2, 3, 4}, 0x61002, 0)))), patch},
      // Compute rules 1 to 3.
      {"no symbol, no input", steps(compute("", {}, {}, absolute(0))), "compute symbol is empty"},
      {"no input", steps(compute("k", {}, {1}, absolute(0))),
       "kernel k needs 1 input/argument registers; 1..=7 are supported"},
      {"one input and six arguments", steps(compute("k", {absolute(0)}, {1, 2, 3, 4, 5, 6}, absolute(0))), valid},
      {"eight registers", steps(compute("gemm", {absolute(0), absolute(4)}, {1, 2, 3, 4, 5, 6}, absolute(0))),
       "kernel gemm needs 8 input/argument registers; 1..=7 are supported"},
      {"relative input at top level", steps(compute("k", {relative(0)}, {}, absolute(0))), pointer},
      {"relative output at top level", steps(compute("k", {absolute(0)}, {}, relative(0))), pointer},
      {"relative pointer 0", steps(one_pointer_repeat(steps(compute("k", {relative(0, 8)}, {}, relative(0))))), valid},
      {"pointer past the repeat's", steps(one_pointer_repeat(steps(compute("k", {relative(1)}, {}, absolute(0))))),
       pointer},
      // Compute rule 4: the halfword copy's shape.
      {"halfword copy", steps(halfword_copy(0x1000, 0x2000)), valid},
      {"halfword copy of three", steps(halfword_copy(0x1000, 0x2000, 3)), valid},
      {"halfword copy to the last halfword", steps(halfword_copy(0xFFFFFFFC, 0xFFFFFFFA, 2)), valid},
      {"halfword copy of none", steps(halfword_copy(0x1000, 0x2000, 0)), halfword},
      {"halfword source past 32 bits", steps(halfword_copy(0xFFFFFFFC, 0x2000, 3)), halfword},
      {"halfword destination past 32 bits", steps(halfword_copy(0x1000, 0xFFFFFFFE, 2)), halfword},
      {"halfword copy with two arguments", steps(compute("tarsk_static_copy_u16", {absolute(0)}, {1, 1}, absolute(8))),
       halfword},
      {"halfword copy with two inputs",
       steps(compute("tarsk_static_copy_u16", {absolute(0), absolute(4)}, {1}, absolute(8))), halfword},
      {"halfword copy without arguments", steps(compute("tarsk_static_copy_u16", {absolute(0)}, {}, absolute(8))),
       halfword},
      {"halfword copy without inputs", steps(compute("tarsk_static_copy_u16", {}, {1}, absolute(8))),
       "kernel tarsk_static_copy_u16 needs 1 input/argument registers; 1..=7 are supported"},
      {"relative halfword copy in a repeat",
       steps(one_pointer_repeat(steps(compute("tarsk_static_copy_u16", {relative(0)}, {1}, absolute(8))))), halfword},
      {"relative halfword copy at top level", steps(compute("tarsk_static_copy_u16", {absolute(0)}, {1}, relative(0))),
       pointer},
      {"other symbol is not a halfword copy", steps(compute("tarsk_static_copy_u16 ", {absolute(0)}, {0}, absolute(8))),
       valid},
      // Repeat rules.
      {"repeat count 0", steps(repeat({}, {}, 0)), "repeat count must be nonzero"},
      {"nested repeat of count 0", steps(one_pointer_repeat(steps(repeat({}, {}, 0)))),
       "nested finalized repeats are not yet supported"},
      {"body failure unchanged", steps(one_pointer_repeat(steps(checkpoint(1, 2)))),
       "checkpoint breakpoint must be zero or one"},
      // Checkpoint rule.
      {"breakpoints 0 and 1", steps(checkpoint(1, 0), checkpoint(2, 1)), valid},
      {"breakpoint 2", steps(checkpoint(1, 2)), "checkpoint breakpoint must be zero or one"},
      // The first failing step wins.
      {"first step first", steps(checkpoint(1, 2), compute("", {}, {}, absolute(0))),
       "checkpoint breakpoint must be zero or one"},
  };
  // A nonempty message becomes an Invalid error, so the comparison covers the whole result, both
  // the kind and the text.
  for (const Case& c : cases) {
    const CodegenResult<void> expected =
        c.error.empty() ? CodegenResult<void>{} : std::unexpected<CodegenError>(codegen_error::Invalid{c.error});
    // Every list starts at top level, so only the repeat cases give their inner steps a repeat
    // scope.
    EXPECT_EQ(validate_steps(c.steps, StepScope::top_level()), expected) << c.name;
  }
}

// The same body passes or fails by the scope alone: two values match count 2 but not count 3.
TEST(ValidateStepsTest, PatchesFollowTheScopeTheyAreCheckedIn) {
  const auto body = steps(patched({1, 2}, 0x61000, 0));
  EXPECT_TRUE(validate_steps(body, StepScope{true, 1, true, 2}));
  EXPECT_FALSE(validate_steps(body, StepScope{true, 1, true, 3}));
  // patches_allowed is checked separately from inside_repeat, so this scope rejects the patch even
  // though its count matches.
  EXPECT_FALSE(validate_steps(body, StepScope{true, 1, false, 2}));
}

}  // namespace
}  // namespace quelm
