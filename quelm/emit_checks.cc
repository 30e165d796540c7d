// Scenario checks of emission: hand-built tile programs that must be refused, emitted, or emitted
// to code whose length does not follow a repeat's iteration count.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "drovan/words.h"
#include "quelm/emit.h"
#include "quelm/testing/check.h"
#include "quelm/testing/tile_steps.h"

namespace quelm::tests {

// The checks' symbol table: the routines their scenarios call and one kernel.
SymbolTable symbols() { return testing::emission_check_symbols(); }

namespace {

using quelm::testing::require;
using quelm::testing::seed_word;
using quelm::testing::WyRand;

// Shared by the checks that must emit: no cycle samples, a single invocation, and the code based
// at 0x52000, below the rows the scenarios place from 0x60000 up.
const CodegenOptions kChecksOptions{
    .start_cycle_sample = std::nullopt, .end_cycle_sample = std::nullopt, .code_base = 0x52000, .invocation_count = 1};

}  // namespace

QUELM_CHECK(rejects_unresolved_or_malformed_inputs) {
  // An empty exchange program at address 3 breaks validation; with an empty host and default
  // options nothing else can refuse the program first, so the error must be `Invalid`.
  const TileProgram program{testing::steps(testing::exchange({}, 3, false)), 0};
  const auto result = emit(program, tests::symbols(), HostProgram(), CodegenOptions());
  QASSERT(!result.has_value() && std::holds_alternative<codegen_error::Invalid>(result.error()));
}

QUELM_CHECK(emits_resolved_exchange_and_compute_steps) {
  const TileProgram program{
      testing::steps(testing::exchange(testing::kIdleProgram, 0x60000, false),
                     testing::compute("gemm", {testing::absolute(0x71000), testing::absolute(0x72000)}, {64},
                                      testing::absolute(0x70000))),
      7};
  const GeneratedProgram generated = require(emit(program, tests::symbols(), HostProgram(), kChecksOptions));
  QASSERT(!generated.bytes.empty());
  // Only the exchange program becomes a placed row, at the exchange's own address; the kernel call
  // adds no row.
  QASSERT_EQ(generated.exchange_rows.size(), std::size_t{1});
  QASSERT_EQ(generated.exchange_rows[0].address, std::uint32_t{0x60000});
}

QUELM_CHECK(randomized_repeat_patch_code_is_independent_of_iteration_count) {
  std::optional<std::size_t> expected_code_length;
  // Sixty-four seeded cases, each with a repeat count n in [2, 128] and a patch table of n drawn
  // words, one value per iteration.
  testing::for_each_case(seed_word("patch_re"), 64, [&](WyRand& rng, std::uint64_t) {
    const std::uint32_t n = rng.range(2, 128);
    std::vector<std::uint32_t> values(n);
    for (std::uint32_t& value : values) value = static_cast<std::uint32_t>(rng.next());
    tile_step::Exchange patched = testing::exchange({0, drovan::RETURN_INSTRUCTION}, 0x60000, true, 0x70000);
    patched.patches.push_back(ExchangePatch{values, 0x61000, 0});
    const TileProgram program{testing::steps(testing::repeat({{0x70000, 64}}, testing::steps(patched), n)), 0};
    const GeneratedProgram generated = require(emit(program, tests::symbols(), HostProgram(), kChecksOptions));
    // Two rows: the exchange program, then the patch table, placed with its values exactly as
    // drawn.
    QASSERT_EQ(generated.exchange_rows.size(), std::size_t{2});
    QASSERT_EQ(generated.exchange_rows[1].words, values);
    const auto words = testing::code_words(generated);
    const auto syncs = std::ranges::count(words, drovan::SYNC_SUPERVISOR_INSTRUCTION);
    // One sync word for the single active exchange, however many times the repeat runs it.
    QASSERT_EQ(syncs, 1);
    // The first case fixes the code length; any later count that changes it fails the check.
    if (!expected_code_length) expected_code_length = generated.bytes.size();
    QASSERT_EQ(*expected_code_length, generated.bytes.size());
  });
}

}  // namespace quelm::tests
