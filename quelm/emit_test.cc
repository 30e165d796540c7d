/*
 * Tests emission case by case: each hand-built tile program is emitted with chosen symbols, host
 * phases and options, and the result is compared word for word with the expected code, with the
 * expected placed rows, or with the exact error. Small helpers set the code base, drop one symbol
 * from the routine table, and unwrap emission to words while letting errors pass through for
 * comparison. Expected code is assembled from word groups ending in kJumpToComplete. The case
 * tables cover failure order, host phase grouping, sample placement, halfword batching, repeat
 * pointers and row merging.
 */
#include "quelm/emit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quelm/support/try.h"
#include "quelm/testing/tile_steps.h"

namespace quelm {

namespace codegen_error {
// Failure messages show a result as its words in hexadecimal or its error's debug form.
template <class T>
void PrintTo(const CodegenResult<T>& result, std::ostream* os) {
  if (!result) {
    *os << debug(result.error());
  } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
    // Word vectors print as eight-digit hexadecimal words, the same form the expectations below
    // are written in.
    for (std::uint32_t word : *result) *os << fmt::format("{:08X} ", word);
  } else {
    *os << debug(*result);
  }
}
}  // namespace codegen_error

namespace {

using namespace quelm::testing;
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t kReturn = drovan::RETURN_INSTRUCTION;
constexpr std::uint32_t kSync = drovan::SYNC_SUPERVISOR_INSTRUCTION;

// Works on a copy; erasing an absent name leaves the table unchanged.
SymbolTable without(SymbolTable table, const std::string& name) {
  table.erase(name);
  return table;
}

// No cycle samples; one invocation unless a count is given.
CodegenOptions at(std::uint32_t code_base, std::uint32_t invocation_count = 1) {
  return CodegenOptions{std::nullopt, std::nullopt, code_base, invocation_count};
}

Words words_of(const GeneratedProgram& generated) {
  // The code must be whole words before it is read as words.
  EXPECT_EQ(generated.bytes.size() % 4, 0u);
  return code_words(generated);
}

// Emits with tile id 7 and, by default, every routine symbol, an empty host and default options;
// any error is returned as it came.
CodegenResult<Words> emitted_words(const std::vector<TileStep>& steps, const HostProgram& host = {},
                                   const CodegenOptions& options = {},
                                   const SymbolTable& symbols = all_routine_symbols()) {
  QUELM_TRY(const GeneratedProgram generated, emit(TileProgram{steps, 7}, symbols, host, options));
  return words_of(generated);
}

std::unexpected<CodegenError> fails(std::string message) {
  // The expected error for a validation or lookup failure: `Invalid` carrying the message.
  return std::unexpected<CodegenError>(codegen_error::Invalid{std::move(message)});
}

Words concat(std::initializer_list<Words> parts) {
  Words all;
  for (const Words& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The two words that close every program these tests expect, after the steps and any invocation
// loop.
const Words kJumpToComplete{0x19050004, 0x43000000};

// The first failure ends the call, in the order emission meets them: options, validation, the
// completion routine, host phases, the barrier, then the steps in order.
TEST(EmitTest, ReportsTheFirstFailure) {
  // An empty exchange program at the unaligned address 3, which fails validation.
  const auto malformed = steps(exchange({}, 3, false));
  // An active exchange inside a repeat, whose code needs the worker barrier.
  const auto active_in_repeat = steps(repeat({}, steps(exchange({0, kReturn}, 0x60000, true)), 1));
  // An active phase without a run table; the completion case still fails on its routine before
  // this phase is checked.
  const HostProgram active_host{.before_loop = {{std::nullopt, 1, true}}, .before_steps = {}, .after_steps = {}};
  // An inactive phase, whose code looks up tarsk_static_repeat_call.
  const HostProgram inactive_host{.before_loop = {}, .before_steps = {{std::nullopt, 1, false}}, .after_steps = {}};
  tile_step::Compute sampled = compute("gemm", {absolute(0)}, {}, absolute(0));
  sampled.cycle_sample_before = 1;
  tile_step::Exchange set_up = exchange(kIdleProgram, 0x60000, false);
  set_up.setup = ExchangeSetupPatch{{0}, 0x61000, {0}, 0x62000};
  // Six words from 0xFFFFFFF0: word 4, the one the patch targets, would sit at 0xFFFFFFF0 + 16 =
  // 2^32.
  tile_step::Exchange patched_near_top = exchange({0, 0, 0, 0, 0, kReturn}, 0xFFFFFFF0, true);
  patched_near_top.patches.push_back({{1}, 0x61000, 4});
  SymbolTable far_barrier = all_routine_symbols();
  // At 2 MiB, beyond the reach of the call operand.
  far_barrier["tarsk_static_worker_barrier"] = 0x200000;
  SymbolTable unaligned_kernel = all_routine_symbols();
  // A kernel address that is not a multiple of 4.
  unaligned_kernel["gemm"] = 0x51002;
  const auto pointers = [](std::size_t count) { return std::vector<tile_step::RepeatPointer>(count, {0x70000, 4}); };
  const auto invalid = [](std::string message) -> CodegenError { return codegen_error::Invalid{std::move(message)}; };
  // The error for an operand that does not fit its field, named by the text.
  const auto operand = [](std::string_view text) -> CodegenError {
    return codegen_error::Exchange{drovan::exchange_error::Schedule{text}};
  };
  // Each case defaults to every routine symbol, an empty host and default options, overriding only
  // what its failure needs.
  struct Case {
    const char* name;
    std::vector<TileStep> steps;
    CodegenError error;
    SymbolTable symbols = all_routine_symbols();
    HostProgram host = {};
    CodegenOptions options = {};
  };
  // clang-format off
  const Case cases[] = {
      {"invocation count first", malformed, invalid("invocation count must be nonzero"), {}, {}, at(0, 0)},
      {"validation before any lookup", malformed,
       invalid("exchange phase has an invalid boundary or timed program"), {}},
      {"completion routine before host phases", {}, invalid("missing runtime symbol tarsk_static_complete"),
       without(all_routine_symbols(), "tarsk_static_complete"), active_host},
      {"host routine before the list's words", {}, invalid("missing runtime symbol tarsk_static_host_run"),
       without(all_routine_symbols(), "tarsk_static_host_run"),
       HostProgram{.before_loop = {{std::nullopt, 1, true}, {std::nullopt, 1, false}}, .before_steps = {},
                   .after_steps = {}}},
      {"host phases before the barrier", active_in_repeat, invalid("missing runtime symbol tarsk_static_repeat_call"),
       without(without(all_routine_symbols(), "tarsk_static_repeat_call"), "tarsk_static_worker_barrier"), inactive_host},
      {"barrier of an exchange inside a repeat", active_in_repeat,
       invalid("missing runtime symbol tarsk_static_worker_barrier"),
       without(all_routine_symbols(), "tarsk_static_worker_barrier")},
      {"missing kernel", steps(compute("conv", {absolute(0)}, {}, absolute(0))),
       invalid("tile 7 references missing kernel symbol conv")},
      {"missing sample routine", steps(sampled), invalid("missing runtime symbol tarsk_static_sample_cycle"),
       without(all_routine_symbols(), "tarsk_static_sample_cycle")},
      {"missing copy routine", steps(halfword_copy(0, 2)), invalid("missing runtime symbol tarsk_static_copy_u16"),
       without(all_routine_symbols(), "tarsk_static_copy_u16")},
      {"missing patch-row routine", steps(set_up), invalid("missing runtime symbol tarsk_static_patch_row"),
       without(all_routine_symbols(), "tarsk_static_patch_row")},
      {"exchange program past 2 MiB", steps(exchange(kIdleProgram, 0x200000, false)), operand("call operand")},
      {"unaligned kernel", steps(compute("gemm", {absolute(0)}, {}, absolute(0))), operand("call operand"),
       unaligned_kernel},
      {"barrier past 2 MiB", active_in_repeat, operand("call operand"), far_barrier},
      {"4096 pointers", steps(repeat(pointers(4096), {}, 1)), operand("st32 operand")},
      {"9000 pointers", steps(repeat(pointers(9000), {}, 1)), operand("add immediate operand")},
      {"repeat exit past 2 MiB", steps(repeat({{0, 64}}, steps(checkpoint(0)), 2)), operand("brz operand"),
       all_routine_symbols(), {}, at(0x1FFFC0)},
      {"invocation exit past 2 MiB", {}, operand("brz operand"), all_routine_symbols(), {}, at(0x1FFFF0, 2)},
      {"patched word past 32 bits", steps(repeat({}, steps(patched_near_top), 1)),
       invalid("exchange patch address overflow")},
      {"halfword table of 2^32 pairs", steps(halfword_copy(0, 0, 0x80000000), halfword_copy(0, 0, 0x80000000)),
       invalid("halfword copy table is too large")},
      {"halfword table past 2^32 words", steps(halfword_copy(0, 0, 0x80000000)),
       invalid("generated code exceeds u32")},
      {"halfword table past 2^30 words", steps(halfword_copy(0, 0, 0x20000000)),
       invalid("generated code size overflow")},
      {"halfword table past the address space", steps(halfword_copy(0, 0, 2)),
       invalid("generated code address overflow"), all_routine_symbols(), {}, at(0xFFFFFFF0)},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Errors compare whole, so each case pins both the failing stage and its message. Where two
    // stages could fail, both are broken and the earlier must win, e.g. repeat_call and the
    // barrier are both missing, yet the inactive host phase reports repeat_call. Halfword tables
    // take two words per pair: 0x80000000 halfwords give 2^32 words, past u32; two such copies
    // make 2^32 pairs, too large a table; 0x20000000 halfwords give 2^30 words, whose byte count
    // overflows.
    EXPECT_EQ(emit(TileProgram{c.steps, 7}, c.symbols, c.host, c.options), std::unexpected(c.error)) << c.name;
  }
}

TEST(EmitTest, InactiveExchangeAndKernelCallAreThirteenWords) {
  const auto program =
      TileProgram{steps(exchange(kIdleProgram, 0x60000, false),
                        compute("gemm", {absolute(0x71000), absolute(0x72000)}, {64}, absolute(0x70000))),
                  7};
  // No active exchange: the barrier is never looked up.
  const auto generated =
      emit(program, without(all_routine_symbols(), "tarsk_static_worker_barrier"), HostProgram{}, at(0x52000));
  ASSERT_TRUE(generated) << debug(generated.error());
  // Six words for the idle exchange, five for the call (one per operand and argument plus the call
  // itself, three for the one-input call of the sample test below), then the two-word jump.
  EXPECT_EQ(words_of(*generated),
            (Words{0x19800000, 0x438080A4, 0x43F080A7, 0x40C00000, 0x41800001, 0x18A18000, 0x19270000, 0x19371000,
                   0x19472000, 0x19500040, 0x18A14400, 0x19050004, 0x43000000}));
  // Only the exchange program is placed, at its own address.
  EXPECT_EQ(generated->exchange_rows, (std::vector<PlacedExchangeRow>{{kIdleProgram, 0x60000}}));
}

TEST(EmitTest, PatchedRepeatIsThirtyWordsWhateverItsCount) {
  // n appears only in the two immediates `0x19000000 | n` and `0x19500000 | n`, so both counts
  // give thirty words.
  for (std::uint32_t n : {2u, 128u}) {
    tile_step::Exchange body = exchange({0, kReturn}, 0x60000, true, 0x70000);
    Words values(n);
    for (std::uint32_t i = 0; i < n; ++i) values[i] = 0xA0000000 + i;
    body.patches.push_back({values, 0x61000, 0});
    const auto generated =
        emit(TileProgram{steps(repeat({{0x70000, 64}}, steps(body), n)), 0}, all_routine_symbols(), {}, at(0x52000));
    ASSERT_TRUE(generated) << debug(generated.error());
    EXPECT_EQ(words_of(*generated),
              (Words{0x22BBFFF8, 0x19000000 | n, 0x4FB0F000, 0x19070000,     0x4FB0F001,              // frame, pointer
                     0x19260000, 0x19361000,     0x01B4F000, 0x19500000 | n, 0x18914005,              // patch
                     0x19870000, 0x438080A4,     0x43F080A7,                                          // incoming base
                     0x18714000, 0x19800001,     0x438080A6, 0x41800003,     0x18A18000,              // barrier, call
                     0x01B0F001, 0x22000040,     0x4FB0F001,                                          // pointer += 64
                     0x01B0F000, 0x2200FFFF,     0x4FB0F000, 0x1301481B,     0x19052014, 0x43000000,  // loop
                     0x22BB0008, 0x19050004,     0x43000000}))
        << n;
    // Two rows: the exchange program, then the n-value patch table at 0x61000.
    EXPECT_EQ(generated->exchange_rows, (std::vector<PlacedExchangeRow>{{{0, kReturn}, 0x60000}, {values, 0x61000}}));
  }
}

TEST(EmitTest, InvocationLoopWrapsTheBody) {
  const auto body = steps(checkpoint(3));
  // With one invocation the checkpoint word is followed straight by the jump; with two, the loop
  // adds three words before the body and seven after it.
  EXPECT_EQ(emitted_words(body), concat({{0x41801000}, kJumpToComplete}));
  EXPECT_EQ(emitted_words(body, {}, at(0, 2)),
            concat({{0x22BBFFF8, 0x19000002, 0x4FB0F000},  // Top at word 3
                    {0x41801000},
                    {0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x1300000A, 0x1900000C, 0x43000000},
                    {0x22BB0008},  // exit at word 10
                    kJumpToComplete}));
}

TEST(EmitTest, HostListsAndProgramSamplesStandAroundTheSteps) {
  const HostProgram host{.before_loop = {{std::nullopt, 1, false}},
                         .before_steps = {{std::nullopt, 2, false}},
                         .after_steps = {{0x100, 3, true}}};
  const CodegenOptions options{.start_cycle_sample = 5, .end_cycle_sample = 6, .code_base = 0, .invocation_count = 2};
  // before_loop phases run once, ahead of the invocation loop; inside it come before_steps, the
  // start sample, the steps, the end sample and after_steps.
  EXPECT_EQ(emitted_words(steps(checkpoint(1, 1)), host, options),
            concat({{0x19200001, 0x19300001, 0x18914003},  // before_loop: repeat call, key 1
                    {0x22BBFFF8, 0x19000002, 0x4FB0F000},  // Top at word 6
                    {0x19200001, 0x19300002, 0x18914003},  // before_steps
                    {0x19200005, 0x18A14004},              // start sample
                    {0x41801001},
                    {0x19200006, 0x18A14004},                          // end sample
                    {0x19200001, 0x19300100, 0x19400003, 0x18914002},  // after_steps: host run
                    {0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x13000018, 0x19000018, 0x43000000},
                    {0x22BB0008},  // exit at word 24
                    kJumpToComplete}));
}

TEST(EmitTest, HostPhasesRunByKeyWhenActiveAndTogetherWhenInactive) {
  const HostPhase a1{0x100, 1, true};
  const HostPhase a1_other_table{0x200, 1, true};
  const HostPhase a2{0x300, 2, true};
  struct Case {
    const char* name;
    std::vector<HostPhase> phases;
    CodegenResult<Words> expected;
  };
  // Active phases with the same key share one run: a1 and a1_other_table (key 1) give the first
  // four-word run, a2 (key 2) the second.
  const Case cases[] = {
      {"active runs by key",
       {a1, a1_other_table, a2},
       concat({{0x19200002, 0x19300100, 0x19400001, 0x18914002},
               {0x19200001, 0x19300300, 0x19400002, 0x18914002},
               kJumpToComplete})},
      {"inactive runs whatever the key",
       {{std::nullopt, 1, false}, {0x500, 5, false}, a1, {std::nullopt, 9, false}},
       concat({{0x19200002, 0x19300001, 0x18914003},
               {0x19200001, 0x19300100, 0x19400001, 0x18914002},
               {0x19200001, 0x19300009, 0x18914003},
               kJumpToComplete})},
      {"active run without a table",
       {a1, {std::nullopt, 2, true}, {std::nullopt, 2, true}},
       fails("active host phase has no run table")},
  };
  for (const Case& c : cases) {
    // Consecutive inactive phases become one three-word call whatever their keys, as the first two
    // do; an active phase between them ends the group, and any active phase without a table
    // refuses the whole list.
    EXPECT_EQ(emitted_words({}, HostProgram{.before_loop = c.phases, .before_steps = {}, .after_steps = {}}),
              c.expected)
        << c.name;
  }
}

TEST(EmitTest, StepSamplesSurroundTheirStep) {
  tile_step::Compute call = compute("gemm", {absolute(0x100)}, {}, absolute(0x200));
  call.cycle_sample_before = 1;
  call.cycle_sample_after = 2;
  tile_step::Exchange idle = exchange(kIdleProgram, 0x60000, false);
  idle.cycle_sample_before = 3;
  idle.cycle_sample_after = 4;
  tile_step::Repeat loop = repeat({}, steps(checkpoint(0)), 5);
  loop.cycle_sample_before = 6;
  loop.cycle_sample_after = 7;
  // Each sample is two words right around its step; the repeat's samples sit outside its frame, so
  // they run once rather than per iteration.
  EXPECT_EQ(emitted_words(steps(call, idle, loop)),
            concat({{0x19200001, 0x18A14004, 0x19200200, 0x19300100, 0x18A14400, 0x19200002, 0x18A14004},
                    {0x19200003, 0x18A14004, 0x19800000, 0x438080A4, 0x43F080A7, 0x40C00000, 0x41800001, 0x18A18000,
                     0x19200004, 0x18A14004},
                    {0x19200006, 0x18A14004, 0x22BBFFF8, 0x19000005, 0x4FB0F000},  // Top at word 22
                    {0x41801000},
                    {0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x1300001D, 0x19000058, 0x43000000, 0x22BB0008},
                    {0x19200007, 0x18A14004},
                    kJumpToComplete}));
}

TEST(EmitTest, SetupPatchCallsThePatchRoutineBeforeTheExchange) {
  tile_step::Exchange shared = exchange({0, 0, kReturn}, 0x60000, true);
  shared.setup = ExchangeSetupPatch{{0, 4}, 0x61000, {0x11, 0x22}, 0x62000};
  const auto generated = emit(TileProgram{steps(shared), 0}, all_routine_symbols(), {}, {});
  ASSERT_TRUE(generated) << debug(generated.error());
  // The five-word patch routine call comes before the exchange's eight words, which include the
  // sync word of an active exchange.
  EXPECT_EQ(words_of(*generated),
            concat({{0x19260000, 0x19361000, 0x19462000, 0x19500002, 0x18914006},
                    {0x19800000, 0x438080A4, 0x43F080A7, 0x18714000, 0x19800001, 0x438080A6, kSync, 0x18A18000},
                    kJumpToComplete}));
  // Offsets and values become rows beside the program, each at its own address.
  EXPECT_EQ(generated->exchange_rows,
            (std::vector<PlacedExchangeRow>{{{0, 0, kReturn}, 0x60000}, {{0, 4}, 0x61000}, {{0x11, 0x22}, 0x62000}}));
}

TEST(EmitTest, HalfwordCopiesAreBatchedBetweenSamples) {
  const Words call_copy{0x18A14007};
  tile_step::Compute sampled_after = halfword_copy(0x1000, 0x2000);
  sampled_after.cycle_sample_after = 9;
  tile_step::Compute sampled_before = halfword_copy(0x1100, 0x2100);
  sampled_before.cycle_sample_before = 9;
  // The two words of sample 9 that split a batch.
  const Words sample{0x19200009, 0x18A14004};
  // setzi $m4 = pairs, the call, then the pairs.
  const auto batch = [&](std::uint32_t pairs, const Words& table) {
    return concat({{0x19400000 | pairs}, call_copy, table});
  };
  const Words split_by_sample =
      concat({batch(1, {0x1000, 0x2000}), sample, batch(1, {0x1100, 0x2100}), kJumpToComplete});
  struct Case {
    const char* name;
    std::vector<TileStep> steps;
    Words expected;
  };
  const Case cases[] = {
      {"two copies, one batch", steps(halfword_copy(0x1000, 0x2000), halfword_copy(0x1100, 0x2100)),
       concat({batch(2, {0x1000, 0x2000, 0x1100, 0x2100}), kJumpToComplete})},
      {"split by a sample after", steps(sampled_after, halfword_copy(0x1100, 0x2100)), split_by_sample},
      {"split by a sample before", steps(halfword_copy(0x1000, 0x2000), sampled_before), split_by_sample},
      {"split by another step", steps(halfword_copy(0x1000, 0x2000), checkpoint(0), halfword_copy(0x1100, 0x2100)),
       concat({batch(1, {0x1000, 0x2000}), {0x41801000}, batch(1, {0x1100, 0x2100}), kJumpToComplete})},
      {"three halfwords", steps(halfword_copy(0x1000, 0x2000, 3)),
       concat({batch(3, {0x1000, 0x2000, 0x1002, 0x2002, 0x1004, 0x2004}), kJumpToComplete})},
      {"one and two halfwords", steps(halfword_copy(0x1000, 0x2000), halfword_copy(0x3000, 0x4000, 2)),
       concat({batch(3, {0x1000, 0x2000, 0x3000, 0x4000, 0x3002, 0x4002}), kJumpToComplete})},
  };
  // Adjacent copies share one table until a sample or another step comes between; a copy of n
  // halfwords expands to n pairs with both addresses stepping by 2, so three halfwords from 0x1000
  // to 0x2000 give pairs at 0x1000, 0x1002 and 0x1004.
  for (const Case& c : cases) EXPECT_EQ(emitted_words(c.steps), c.expected) << c.name;
}

TEST(EmitTest, RepeatPointersStepAndRelativeOperandsAddInPieces) {
  const auto body = steps(compute("gemm", {relative(0), relative(1, 0x10000)}, {}, relative(1, 8)));
  // An offset or stride of 0x10000 is added as 0x7FFF, 0x7FFF and 2, so that stride takes five
  // words while a stride of 0 takes two; offset 8 fits one add.
  EXPECT_EQ(emitted_words(steps(repeat({{0x70000, 0x10000}, {0x80000, 0}}, body, 3))),
            concat({{0x22BBFFF0, 0x19000003, 0x4FB0F000, 0x19070000, 0x4FB0F001, 0x19080000, 0x4FB0F002},
                    {0x01B2F002, 0x22220008},                          // output: pointer 1 + 8
                    {0x01B3F001},                                      // input 0: pointer 0
                    {0x01B4F002, 0x22447FFF, 0x22447FFF, 0x22440002},  // input 1: pointer 1 + 0x10000
                    {0x18A14400},
                    {0x01B0F001, 0x22007FFF, 0x22007FFF, 0x22000002, 0x4FB0F001},  // stride 0x10000
                    {0x01B0F002, 0x4FB0F002},                                      // stride 0
                    {0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x1300001C, 0x1900001C, 0x43000000, 0x22BB0010},
                    kJumpToComplete}));
}

TEST(EmitTest, RowsMergeOnePerAddressClearOfTheCode) {
  const auto idle_at = [](std::uint32_t address) { return exchange(kIdleProgram, address, false); };
  const auto rows_of = [](const std::vector<TileStep>& steps,
                          std::uint32_t code_base) -> CodegenResult<std::vector<PlacedExchangeRow>> {
    QUELM_TRY(GeneratedProgram generated, emit(TileProgram{steps, 0}, all_routine_symbols(), {}, at(code_base)));
    return std::move(generated.exchange_rows);
  };
  // The repeated 0x61000 exchange merges into one row, and the rows come out sorted.
  EXPECT_EQ(rows_of(steps(idle_at(0x61000), idle_at(0x60000), idle_at(0x61000)), 0x52000),
            (std::vector<PlacedExchangeRow>{{kIdleProgram, 0x60000}, {kIdleProgram, 0x61000}}));
  // The same address holding two different programs is refused.
  EXPECT_EQ(rows_of(steps(idle_at(0x60000), exchange({0, kReturn}, 0x60000, true)), 0x52000),
            fails("different exchange rows share an address"));
  // One idle exchange is 6 words and the jump 2: the code takes [0x52000, 0x52020).
  EXPECT_TRUE(rows_of(steps(idle_at(0x52020)), 0x52000));
  // A one-word idle row ending exactly at the code base is clear of it.
  EXPECT_TRUE(rows_of(steps(idle_at(0x51FFC)), 0x52000));
  // The last code word, at 0x5201C, is taken.
  EXPECT_EQ(rows_of(steps(idle_at(0x5201C)), 0x52000), fails("exchange row overlaps the generated code"));
  EXPECT_EQ(rows_of(steps(idle_at(0x52000)), 0x52000), fails("exchange row overlaps the generated code"));
  // Three words from 0x51FF8 end at 0x52004, covering the first code word.
  EXPECT_EQ(rows_of(steps(exchange({0, 0, kReturn}, 0x51FF8, true)), 0x52000),
            fails("exchange row overlaps the generated code"));
}

}  // namespace
}  // namespace quelm
