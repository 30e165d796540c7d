/*
 * Tests for KernelBuildPlan::from_program and rearrange_key. Each test builds a small low program
 * with the ProgramBuilder fixtures, plans it, and compares the whole compilation list (names,
 * flags, symbols, sources) or the lookup tables against literal expectations. The cases cover how
 * GEMM row counts are paired, how rearrangement and attention shapes are keyed and named, how
 * blocked-attention stages share one compilation, the fixed order of compilation kinds, and the
 * walk into repeat bodies. They also cover the errors returned for runs that cannot be built and
 * for programs whose structure is refused before any run is looked at.
 */
#include "quelm/kernel/build_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "quelm/kernel/testing/runs.h"

namespace quelm::kernel {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the fixtures are the test's vocabulary
using mid::AmpMatrixRole;
using mid::GemmKernelMode;
using mid::GemmWeightLoad;
namespace spec = mid::tile_kernel_spec;
namespace error = kernel_abi_error;

// Plans the builder's program and records a test failure with the rendered error if planning is
// refused. It then returns an empty plan, so the caller's later comparisons fail instead of
// dereferencing an error.
KernelBuildPlan plan_of(const ProgramBuilder& builder) {
  KernelAbiResult<KernelBuildPlan> plan = KernelBuildPlan::from_program(builder.program());
  EXPECT_TRUE(plan.has_value()) << debug(plan.error());
  return plan.value_or(KernelBuildPlan{});
}

// The compilation names in plan order, for tests that check which compilations exist and in what
// order without spelling out every flag.
std::vector<std::string> names(const KernelBuildPlan& plan) {
  std::vector<std::string> result;
  for (const KernelCompilation& compilation : plan.compilations) result.push_back(compilation.name);
  return result;
}

// An extent for one axis with the given logical and physical sizes and its second field at 0.
// rearrange_key reads rows and columns from two such extents, e.g. extent(0, 40, 64) gives
// logical_rows 40 and physical_rows 64.
low::ShardExtent extent(std::uint16_t axis, std::uint32_t logical, std::uint32_t physical) {
  return low::ShardExtent{axis, 0, logical, physical};
}

// An exchange and a checkpoint are the only items, so no kernel is run: the plan equals a default
// one and retains no symbols.
TEST(KernelBuildPlanTest, AProgramWithoutKernelsNeedsNothing) {
  ProgramBuilder builder(2);
  builder.item(0, low::work_item::Exchange{low::ExchangePhaseId{0}})
      .item(1, low::work_item::Checkpoint{graph::OperationId{0}, 0});
  const KernelBuildPlan plan = plan_of(builder);
  EXPECT_EQ(plan, KernelBuildPlan{});
  EXPECT_TRUE(std::ranges::empty(plan.retained_symbols()));
}

// Initialize runs at 24, 8 and 16 rows share one key. Sorted, the counts are 8, 16 and 24, and
// they pair as (8, 16) with 24 left alone as r24_r24. The Accumulate run at 8 adds no compilation,
// because one compilation serves both modes.
TEST(KernelBuildPlanTest, GemmRowCountsPairUpInAscendingOrder) {
  ProgramBuilder builder(3);
  builder.kernel(0, gemm_run(gemm_spec(), 24)).kernel(1, gemm_run(gemm_spec(), 8)).kernel(2, gemm_run(gemm_spec(), 16));
  builder.kernel(2, gemm_run(gemm_spec(GemmKernelMode::Accumulate), 8));
  const KernelBuildPlan plan = plan_of(builder);

  // Symbol pattern: tarsk_gemm_f16_<init|accumulate>_<small|large>_rows_k<inner block>_c<output
  // columns>_r<small>_r<large>.
  const std::string s = "tarsk_gemm_f16_init_small_rows_k64_c64_r8_r16";
  const std::string l = "tarsk_gemm_f16_init_large_rows_k64_c64_r8_r16";
  const std::string as = "tarsk_gemm_f16_accumulate_small_rows_k64_c64_r8_r16";
  const std::string al = "tarsk_gemm_f16_accumulate_large_rows_k64_c64_r8_r16";
  const std::string s24 = "tarsk_gemm_f16_init_small_rows_k64_c64_r24_r24";
  const std::string l24 = "tarsk_gemm_f16_init_large_rows_k64_c64_r24_r24";
  const std::string as24 = "tarsk_gemm_f16_accumulate_small_rows_k64_c64_r24_r24";
  const std::string al24 = "tarsk_gemm_f16_accumulate_large_rows_k64_c64_r24_r24";
  // Flags come in a fixed order: small rows, large rows, output columns, inner block, then the
  // four symbol defines. GEMM_SINGLE_ROWS=1 is appended when both counts are equal. That single
  // compilation retains only its two small-row symbols.
  const std::vector<KernelCompilation> expected = {
      {"gemm_f16_k64_c64_r8_r16",
       {"-DGEMM_SMALL_ROWS=8", "-DGEMM_LARGE_ROWS=16", "-DGEMM_OUTPUT_COLUMNS=64", "-DGEMM_INNER_BLOCK_DIMENSION=64",
        "-DGEMM_INIT_SMALL_SYMBOL=" + s, "-DGEMM_INIT_LARGE_SYMBOL=" + l, "-DGEMM_ACCUMULATE_SMALL_SYMBOL=" + as,
        "-DGEMM_ACCUMULATE_LARGE_SYMBOL=" + al},
       {s, l, as, al},
       "gemm_f16_amp.S"},
      {"gemm_f16_k64_c64_r24_r24",
       {"-DGEMM_SMALL_ROWS=24", "-DGEMM_LARGE_ROWS=24", "-DGEMM_OUTPUT_COLUMNS=64", "-DGEMM_INNER_BLOCK_DIMENSION=64",
        "-DGEMM_INIT_SMALL_SYMBOL=" + s24, "-DGEMM_INIT_LARGE_SYMBOL=" + l24, "-DGEMM_ACCUMULATE_SMALL_SYMBOL=" + as24,
        "-DGEMM_ACCUMULATE_LARGE_SYMBOL=" + al24, "-DGEMM_SINGLE_ROWS=1"},
       {s24, as24},
       "gemm_f16_amp.S"},
  };
  EXPECT_EQ(plan.compilations, expected);

  const GemmKey key{F16, GemmWeightLoad::Standard, 64, 64};
  // planned_gemm_rows keeps every count of the key in ascending order, not just the counts of one
  // compilation.
  EXPECT_EQ(plan.planned_gemm_rows, (std::map<GemmKey, std::vector<std::uint32_t>>{{key, {8, 16, 24}}}));
  // Both modes of every planned count; a single's large entry points are unreachable.
  const std::map<GemmSymbolKey, std::string> symbols = {
      {{key, GemmKernelMode::Initialize, 8}, s},    {{key, GemmKernelMode::Initialize, 16}, l},
      {{key, GemmKernelMode::Initialize, 24}, s24}, {{key, GemmKernelMode::Accumulate, 8}, as},
      {{key, GemmKernelMode::Accumulate, 16}, al},  {{key, GemmKernelMode::Accumulate, 24}, as24},
  };
  // Every planned count gets both modes, even though only Initialize ran at 16 and 24. The counts
  // 16 and 8 resolve to the large and small entries of the pair, and 24 resolves to the small
  // entry of its single.
  EXPECT_EQ(plan.gemm_symbols, symbols);
  // retained_symbols walks compilation by compilation, each in its own symbol order: four from the
  // pair, then two from the single.
  const std::vector<std::string> retained(plan.retained_symbols().begin(), plan.retained_symbols().end());
  EXPECT_EQ(retained, (std::vector<std::string>{s, l, as, al, s24, as24}));
}

// The key sets the name. gemm_spec(Initialize, 128) yields k64_c128 and gemm_spec(Initialize, 64,
// 32, Interleaved) yields k32_c64, so k carries the inner block and c the output columns. The runs
// at 8 and 16 pair up, while 4 and 2 are each alone.
TEST(KernelBuildPlanTest, GemmKeysNameTheirCompilations) {
  ProgramBuilder builder(1);
  // Two modes and two accumulation precisions of one key share one compilation.
  spec::Gemm f16_accumulation = gemm_spec(GemmKernelMode::Accumulate, 128);
  // Accumulation precision is not a GemmKey field, so this run still lands in the first key's
  // compilation.
  f16_accumulation.accumulate = mid::AccumulationPrecision::F16;
  builder.kernel(0, gemm_run(gemm_spec(GemmKernelMode::Initialize, 128), 8))
      .kernel(0, gemm_run(f16_accumulation, 16))
      .kernel(0, gemm_run(gemm_spec(GemmKernelMode::Initialize, 64, 32, GemmWeightLoad::Interleaved), 4))
      .kernel(0, gemm_run(gemm_spec(GemmKernelMode::Initialize, 32, 64, GemmWeightLoad::Standard, F32), 2));
  // The keys are ordered field by field through GemmKey's defaulted <=>: multiply precision first,
  // then weight load.
  const KernelBuildPlan plan = plan_of(builder);
  // Keys in order: F16 before F32, standard before interleaved weights.
  EXPECT_EQ(names(plan), (std::vector<std::string>{"gemm_f16_k64_c128_r8_r16", "gemm_f16_interleaved_k32_c64_r4_r4",
                                                   "gemm_f32_k64_c32_r2_r2"}));
  EXPECT_EQ(plan.compilations[0].symbols[0], "tarsk_gemm_f16_init_small_rows_k64_c128_r8_r16");
  const std::vector<std::string>& interleaved = plan.compilations[1].flags;
  // For interleaved weights, GEMM_INTERLEAVED_WEIGHTS=1 comes after the single-rows flag, and
  // "_interleaved" goes before the k part in both the name and the symbols.
  EXPECT_EQ(std::vector<std::string>(interleaved.end() - 2, interleaved.end()),
            (std::vector<std::string>{"-DGEMM_SINGLE_ROWS=1", "-DGEMM_INTERLEAVED_WEIGHTS=1"}));
  EXPECT_EQ(plan.compilations[1].symbols[0], "tarsk_gemm_f16_init_small_rows_interleaved_k32_c64_r4_r4");
  // An F32 multiply selects the 64-bit GEMM source instead of gemm_f16_amp.S.
  EXPECT_EQ(plan.compilations[2].source, "gemm_f32_64_amp.S");
}

// Three of the four runs have distinct keys served by the codelet and wrapper sources, while the
// whole transposed-right panel gets the hand-written source as one compilation. The expectations
// come out sorted by key (target order o0 left, o1 transposed-right, o2 block-major), not by use.
// Worker support follows the last rearrangement.
TEST(KernelBuildPlanTest, RearrangementsThenWorkerSupport) {
  ProgramBuilder builder(2);
  // A partial transposed-right panel is keyed with logical sizes 0; a whole one gets the
  // hand-written kernel; a block-major target brings its own blocks.
  builder.kernel(0, rearrange_run(amp_layout(AmpMatrixRole::TransposedRight), extent(0, 40, 64), extent(1, 16, 16)))
      .kernel(1, rearrange_run(amp_layout(AmpMatrixRole::TransposedRight), extent(0, 64, 64), extent(1, 16, 16)))
      .kernel(1, rearrange_run(block_major_layout(32, 8), extent(0, 30, 32), extent(1, 8, 8)))
      .kernel(1, rearrange_run(amp_layout(AmpMatrixRole::Left), extent(0, 40, 64), extent(1, 16, 16)));
  const KernelBuildPlan plan = plan_of(builder);

  // Suffix pattern: o<target order>_r<logical rows>_p<physical rows>_c<logical columns>_p<physical
  // columns>. In this one both logical sizes are zeroed.
  const std::string partial = "o1_r0_p64_c0_p16";
  // Each codelet compilation has -O2 and no retained symbols: its code is reached only through the
  // wrapper's REARRANGE_CODELET_SYMBOL. Amp targets use row and column blocks 64 and 16, while the
  // block-major target takes 32 and 8 from its layout. The inner dimension is 16 in all three.
  const std::vector<KernelCompilation> expected = {
      {"rearrange_f16_codelet_o0_r40_p64_c16_p16",
       {"-O2", "-DREARRANGE_TARGET_ORDER=0", "-DREARRANGE_LOGICAL_ROWS=40", "-DREARRANGE_PHYSICAL_ROWS=64",
        "-DREARRANGE_LOGICAL_COLUMNS=16", "-DREARRANGE_PHYSICAL_COLUMNS=16", "-DREARRANGE_INNER_DIMENSION=16",
        "-DREARRANGE_ROW_BLOCK=64", "-DREARRANGE_COLUMN_BLOCK=16",
        "-DREARRANGE_VERTEX_NAME=RearrangeRowMajorToAmpF16_o0_r40_p64_c16_p16"},
       {},
       "rearrange_f16.cpp"},
      {"rearrange_f16_wrapper_o0_r40_p64_c16_p16",
       {"-DREARRANGE_CALL_SYMBOL=tarsk_rearrange_row_major_to_amp_f16_o0_r40_p64_c16_p16",
        "-DREARRANGE_CODELET_SYMBOL=__runCodelet_RearrangeRowMajorToAmpF16_o0_r40_p64_c16_p16"},
       {"tarsk_rearrange_row_major_to_amp_f16_o0_r40_p64_c16_p16"},
       "rearrange_f16.S"},
      {"rearrange_f16_codelet_" + partial,
       {"-O2", "-DREARRANGE_TARGET_ORDER=1", "-DREARRANGE_LOGICAL_ROWS=0", "-DREARRANGE_PHYSICAL_ROWS=64",
        "-DREARRANGE_LOGICAL_COLUMNS=0", "-DREARRANGE_PHYSICAL_COLUMNS=16", "-DREARRANGE_INNER_DIMENSION=16",
        "-DREARRANGE_ROW_BLOCK=64", "-DREARRANGE_COLUMN_BLOCK=16",
        "-DREARRANGE_VERTEX_NAME=RearrangeRowMajorToAmpF16_" + partial},
       {},
       "rearrange_f16.cpp"},
      {"rearrange_f16_wrapper_" + partial,
       {"-DREARRANGE_CALL_SYMBOL=tarsk_rearrange_row_major_to_amp_f16_" + partial,
        "-DREARRANGE_CODELET_SYMBOL=__runCodelet_RearrangeRowMajorToAmpF16_" + partial},
       {"tarsk_rearrange_row_major_to_amp_f16_" + partial},
       "rearrange_f16.S"},
      {"rearrange_transposed_right_f16_o1_r64_p64_c16_p16",
       {"-DREARRANGE_CALL_SYMBOL=tarsk_rearrange_row_major_to_amp_f16_o1_r64_p64_c16_p16"},
       {"tarsk_rearrange_row_major_to_amp_f16_o1_r64_p64_c16_p16"},
       "rearrange_transposed_right_f16.S"},
      {"rearrange_f16_codelet_o2_r30_p32_c8_p8",
       {"-O2", "-DREARRANGE_TARGET_ORDER=2", "-DREARRANGE_LOGICAL_ROWS=30", "-DREARRANGE_PHYSICAL_ROWS=32",
        "-DREARRANGE_LOGICAL_COLUMNS=8", "-DREARRANGE_PHYSICAL_COLUMNS=8", "-DREARRANGE_INNER_DIMENSION=16",
        "-DREARRANGE_ROW_BLOCK=32", "-DREARRANGE_COLUMN_BLOCK=8",
        "-DREARRANGE_VERTEX_NAME=RearrangeRowMajorToAmpF16_o2_r30_p32_c8_p8"},
       {},
       "rearrange_f16.cpp"},
      {"rearrange_f16_wrapper_o2_r30_p32_c8_p8",
       {"-DREARRANGE_CALL_SYMBOL=tarsk_rearrange_row_major_to_amp_f16_o2_r30_p32_c8_p8",
        "-DREARRANGE_CODELET_SYMBOL=__runCodelet_RearrangeRowMajorToAmpF16_o2_r30_p32_c8_p8"},
       {"tarsk_rearrange_row_major_to_amp_f16_o2_r30_p32_c8_p8"},
       "rearrange_f16.S"},
      {"worker_support", {}, {}, "worker_support.S"},
  };
  EXPECT_EQ(plan.compilations, expected);
  // The partial panel is looked up with logical rows and columns 0, as a run of any partial size
  // would be keyed.
  const RearrangeKey partial_key{rearrange_target::AmpTransposedRight{}, 0, 64, 0, 16};
  EXPECT_EQ(plan.rearrange_symbols.at(partial_key), "tarsk_rearrange_row_major_to_amp_f16_" + partial);
}

// A panel counts as partial only with 64 physical rows and fewer logical rows, on a
// transposed-right or block-major target. Then both logical sizes become 0, including columns 10
// of 16. Amp left, and 48 physical rows, keep their sizes. An output view with one extent, or an
// AmpMatrixRole::Output target, gives RequirementMismatch.
TEST(RearrangeKeyTest, ZeroesPartialPanelsOfPanelTargets) {
  const struct {
    std::string name;
    low::KernelRun run;
    KernelAbiResult<RearrangeKey> expected;
  } cases[] = {
      {"partial transposed-right panel",
       rearrange_run(amp_layout(AmpMatrixRole::TransposedRight), extent(0, 40, 64), extent(1, 10, 16)),
       RearrangeKey{rearrange_target::AmpTransposedRight{}, 0, 64, 0, 16}},
      {"partial block-major panel", rearrange_run(block_major_layout(64, 16), extent(0, 63, 64), extent(1, 10, 16)),
       RearrangeKey{rearrange_target::BlockMajor{64, 16}, 0, 64, 0, 16}},
      {"amp left keeps its sizes", rearrange_run(amp_layout(AmpMatrixRole::Left), extent(0, 40, 64), extent(1, 10, 16)),
       RearrangeKey{rearrange_target::AmpLeft{}, 40, 64, 10, 16}},
      {"not 64 physical rows", rearrange_run(block_major_layout(64, 16), extent(0, 40, 48), extent(1, 10, 16)),
       RearrangeKey{rearrange_target::BlockMajor{64, 16}, 40, 48, 10, 16}},
      {"one extent",
       run(spec::Rearrange{untiled_layout(), amp_layout(AmpMatrixRole::Left)},
           conversion_requirements(requirement(F16), requirement(F16)), {view(0, {4})}, view(1, {4})),
       std::unexpected(error::RequirementMismatch{})},
      {"unsupported target", rearrange_run(amp_layout(AmpMatrixRole::Output), extent(0, 64, 64), extent(1, 16, 16)),
       std::unexpected(error::RequirementMismatch{})},
  };
  // Rendered forms are compared so that a mismatch prints both results readably, and the case name
  // tells which entry failed.
  for (const auto& c : cases) EXPECT_EQ(render(rearrange_key(c.run)), render(c.expected)) << c.name;
}

// The first two runs on different tiles share a shape and thus one codelet/wrapper pair. The
// suffix is m<matrices>_q<query rows>_k<key rows>_d<query dimension>_v<value dimension>_<scale
// bits in hex>: 0.125 gives 3e000000. The third run passes no scale, and its compilation carries
// 0.088388346, one over the square root of its query dimension 128.
TEST(KernelBuildPlanTest, FlashAttentionPerShape) {
  const graph::AttentionScale eighth = graph::attention_scale::ValueBits{std::bit_cast<std::uint32_t>(0.125f)};
  ProgramBuilder builder(2);
  builder.kernel(0, attention_run({2, 32, 16}, {2, 48, 16}, {2, 48, 40}, eighth))
      .kernel(1, attention_run({2, 32, 16}, {2, 48, 16}, {2, 48, 40}, eighth))
      .kernel(1, attention_run({8, 128}, {8, 128}, {8, 64}));
  const KernelBuildPlan plan = plan_of(builder);

  const std::string eighth_suffix = "m2_q32_k48_d16_v40_3e000000";
  const std::string root_suffix = "m1_q8_k8_d128_v64_3db504f3";
  // The shape used last is listed first, so these pairs do not follow first use. Worker support
  // precedes them, and each codelet again retains nothing.
  const std::vector<KernelCompilation> expected = {
      {"worker_support", {}, {}, "worker_support.S"},
      {"flash_attention_codelet_" + root_suffix,
       {"-DATTENTION_MATRICES=1", "-DATTENTION_QUERY_ROWS=8", "-DATTENTION_KEY_ROWS=8",
        "-DATTENTION_QUERY_DIMENSION=128", "-DATTENTION_VALUE_DIMENSION=64", "-DATTENTION_SCALE=0.088388346",
        "-DATTENTION_VERTEX_NAME=FlashAttentionOnlineF16_" + root_suffix},
       {},
       "flash_attention_online_f16.cpp"},
      {"flash_attention_wrapper_" + root_suffix,
       {"-DATTENTION_CALL_SYMBOL=tarsk_flash_attention_online_f16_" + root_suffix,
        "-DATTENTION_CODELET_SYMBOL=__runCodelet_FlashAttentionOnlineF16_" + root_suffix},
       {"tarsk_flash_attention_online_f16_" + root_suffix},
       "flash_attention_online_f16.S"},
      {"flash_attention_codelet_" + eighth_suffix,
       {"-DATTENTION_MATRICES=2", "-DATTENTION_QUERY_ROWS=32", "-DATTENTION_KEY_ROWS=48",
        "-DATTENTION_QUERY_DIMENSION=16", "-DATTENTION_VALUE_DIMENSION=40", "-DATTENTION_SCALE=0.125",
        "-DATTENTION_VERTEX_NAME=FlashAttentionOnlineF16_" + eighth_suffix},
       {},
       "flash_attention_online_f16.cpp"},
      {"flash_attention_wrapper_" + eighth_suffix,
       {"-DATTENTION_CALL_SYMBOL=tarsk_flash_attention_online_f16_" + eighth_suffix,
        "-DATTENTION_CODELET_SYMBOL=__runCodelet_FlashAttentionOnlineF16_" + eighth_suffix},
       {"tarsk_flash_attention_online_f16_" + eighth_suffix},
       "flash_attention_online_f16.S"},
  };
  EXPECT_EQ(plan.compilations, expected);
  // Three runs, two distinct shapes, two symbols.
  EXPECT_EQ(plan.attention_symbols.size(), 2u);
}

// merge_run and softmax_run across both tiles feed one blocks compilation. The query rows {8, 32}
// become the small and large query counts, and the key rows {32, 64} the small and large key
// counts. The head dimension 80 comes from the softmax, and the value dimensions 40/48 and key
// block 64 come from the merges.
TEST(KernelBuildPlanTest, BlockedAttentionStagesShareOneSetOfKernels) {
  ProgramBuilder builder(2);
  // The merge comes first: the head dimension is still the softmax's.
  builder.kernel(0, merge_run(40, 48, 64, 32, true, false))
      .kernel(0, softmax_run(80, 64, 32))
      .kernel(0, softmax_run(80, 32, 32))
      .kernel(1, softmax_run(80, 64, 8))
      .kernel(1, merge_run(40, 48, 64, 8, false, true))
      .kernel(1, softmax_run(80, 64, 32));
  const KernelBuildPlan plan = plan_of(builder);

  // The wrapper has no flags. Its symbols are the distinct stage and row pairs in first-use order,
  // with small or large chosen by where the run's counts fall. The repeated softmax_run(80, 64,
  // 32) on tile 1 adds nothing.
  const std::vector<KernelCompilation> expected = {
      {"worker_support", {}, {}, "worker_support.S"},
      {"flash_attention_blocks_q8_q32_d80_v40",
       {"-Os", "-DATTENTION_HEAD_DIMENSION=80", "-DATTENTION_PADDED_HEAD_DIMENSION=80",
        "-DATTENTION_VALUE_DIMENSION=40", "-DATTENTION_PADDED_VALUE_DIMENSION=48", "-DATTENTION_KEY_BLOCK_COLUMNS=64",
        "-DATTENTION_SMALL_QUERY_ROWS=8", "-DATTENTION_LARGE_QUERY_ROWS=32", "-DATTENTION_SMALL_KEY_ROWS=32",
        "-DATTENTION_LARGE_KEY_ROWS=64"},
       {},
       "flash_attention_f16.cpp"},
      {"flash_attention_blocks_wrapper",
       {},
       {"tarsk_attention_merge_large_query_f16", "tarsk_attention_softmax_large_query_large_key_f16",
        "tarsk_attention_softmax_large_query_small_key_f16", "tarsk_attention_softmax_small_query_large_key_f16",
        "tarsk_attention_merge_small_query_f16"},
       "flash_attention_f16.S"},
  };
  EXPECT_EQ(plan.compilations, expected);
  const std::vector<AttentionStageCall> calls = {
      {spec::AttentionMerge{40, 48, 64, true, false}, 32, "tarsk_attention_merge_large_query_f16"},
      {spec::AttentionSoftmax{80, 64}, 32, "tarsk_attention_softmax_large_query_large_key_f16"},
      {spec::AttentionSoftmax{80, 32}, 32, "tarsk_attention_softmax_large_query_small_key_f16"},
      {spec::AttentionSoftmax{80, 64}, 8, "tarsk_attention_softmax_small_query_large_key_f16"},
      {spec::AttentionMerge{40, 48, 64, false, true}, 8, "tarsk_attention_merge_small_query_f16"},
  };
  EXPECT_EQ(plan.attention_stage_calls, calls);
}

// With one query count, 16 serves as both small and large, and likewise 64 for keys. Without a
// merge both value dimensions are 0, and the head dimension 72 is padded to 80. Equal counts make
// the run take the small_query_small_key name.
TEST(KernelBuildPlanTest, SoftmaxOnlyStagesAndPaddedHeads) {
  ProgramBuilder builder(1);
  builder.kernel(0, softmax_run(72, 64, 16));
  const KernelBuildPlan plan = plan_of(builder);
  ASSERT_EQ(plan.compilations.size(), 3u);
  EXPECT_EQ(plan.compilations[1].name, "flash_attention_blocks_q16_q16_d72_v0");
  EXPECT_EQ(plan.compilations[1].flags,
            (std::vector<std::string>{"-Os", "-DATTENTION_HEAD_DIMENSION=72", "-DATTENTION_PADDED_HEAD_DIMENSION=80",
                                      "-DATTENTION_VALUE_DIMENSION=0", "-DATTENTION_PADDED_VALUE_DIMENSION=0",
                                      "-DATTENTION_KEY_BLOCK_COLUMNS=64", "-DATTENTION_SMALL_QUERY_ROWS=16",
                                      "-DATTENTION_LARGE_QUERY_ROWS=16", "-DATTENTION_SMALL_KEY_ROWS=64",
                                      "-DATTENTION_LARGE_KEY_ROWS=64"}));
  EXPECT_EQ(plan.compilations[2].symbols,
            (std::vector<std::string>{"tarsk_attention_softmax_small_query_small_key_f16"}));
}

// Each case plans a one-tile program of the listed runs and expects exactly the given error.
// Unsupported kernels (add, cast, an f8 GEMM) are refused as Unavailable with their spec. A GEMM
// whose output view has no axes lacks rows. A merge alone, a third distinct query or key count,
// and two differing head dimensions, value dimensions, padded value dimensions or key blocks are
// refused as RequirementMismatch, because one blocks compilation must serve every stage. Causal
// attention is refused too.
TEST(KernelBuildPlanTest, RefusesWhatItCannotBuild) {
  // A GELU over 3 elements: its error names the GELU symbol with 3 and 2.
  const auto odd_gelu = run(spec::Gelu{}, uniform_requirements(1, F16), {view(0, {3})}, view(1, {3}));
  const struct {
    std::string name;
    std::vector<low::KernelRun> runs;
    KernelAbiError expected;
  } cases[] = {
      {"add",
       {run(spec::Add{}, uniform_requirements(2, F16), {view(0, {8}), view(1, {8})}, view(2, {8}))},
       error::Unavailable{spec::Add{}}},
      {"cast",
       {run(spec::Cast{F16, F32}, conversion_requirements(requirement(F16), requirement(F32)), {view(0, {8})},
            view(1, {8}))},
       error::Unavailable{spec::Cast{F16, F32}}},
      {"f8 gemm",
       {gemm_run(gemm_spec(GemmKernelMode::Initialize, 64, 64, GemmWeightLoad::Standard, f8(1)), 8)},
       error::Unavailable{gemm_spec(GemmKernelMode::Initialize, 64, 64, GemmWeightLoad::Standard, f8(1))}},
      {"a run's own error first",
       {odd_gelu, run(spec::Add{}, uniform_requirements(2, F16), {view(0, {8}), view(1, {8})}, view(2, {8}))},
       error::UnsupportedElementCount{"tarsk_gelu_tanh_approx_f16", 3, 2}},
      {"gemm without rows",
       {run(gemm_spec(), uniform_requirements(2, F16), {view(0, {1}), view(1, {1})}, view(2, {}))},
       error::MissingGemmRows{}},
      {"merge only", {merge_run(40, 48, 64, 8)}, error::RequirementMismatch{}},
      {"three query row counts",
       {softmax_run(64, 64, 8), softmax_run(64, 64, 16), softmax_run(64, 64, 24)},
       error::RequirementMismatch{}},
      {"three key row counts",
       {softmax_run(64, 16, 8), softmax_run(64, 32, 8), softmax_run(64, 64, 8)},
       error::RequirementMismatch{}},
      {"two head dimensions", {softmax_run(64, 64, 8), softmax_run(32, 64, 8)}, error::RequirementMismatch{}},
      {"two value dimensions",
       {softmax_run(64, 64, 8), merge_run(40, 48, 64, 8), merge_run(32, 48, 64, 8)},
       error::RequirementMismatch{}},
      {"two padded value dimensions",
       {softmax_run(64, 64, 8), merge_run(40, 48, 64, 8), merge_run(40, 64, 64, 8)},
       error::RequirementMismatch{}},
      {"two merge key blocks",
       {softmax_run(64, 64, 8), merge_run(40, 48, 64, 8), merge_run(40, 48, 32, 8)},
       error::RequirementMismatch{}},
      {"causal attention",
       {attention_run({8, 16}, {8, 16}, {8, 16}, graph::attention_scale::InverseSqrtQueryWidth{}, true)},
       error::RequirementMismatch{}},
  };
  // The odd GELU case shows that runs are checked in order and the first error is returned, before
  // the unavailable add that follows.
  for (const auto& c : cases) {
    ProgramBuilder builder(1);
    for (const low::KernelRun& r : c.runs) builder.kernel(0, r);
    const KernelAbiResult<KernelBuildPlan> plan = KernelBuildPlan::from_program(builder.program());
    EXPECT_EQ(render(plan), render(KernelAbiResult<KernelBuildPlan>(std::unexpected(c.expected)))) << c.name;
  }
}

// The 16-row GEMM inside a repeat body pairs with the 8-row one outside it into r8_r16, and the
// body's GELU is compiled. This shows the walk counts repeat-body runs like any other.
TEST(KernelBuildPlanTest, WalksRepeatBodiesWhereTheyStand) {
  ProgramBuilder builder(2);
  builder.kernel(0, gemm_run(gemm_spec(), 8))
      .repeat(
          1, {gemm_run(gemm_spec(), 16), run(spec::Gelu{}, uniform_requirements(1, F16), {view(0, {8})}, view(1, {8}))})
      .item(1, low::work_item::LocalCopy{0});
  low::LowProgram program = builder.program();
  // The LocalCopy item refers to copy index 0, so a copy must exist or the program is refused as
  // out of range. The copy itself brings no compilation.
  program.local_copies.push_back(
      low::LocalCopy{low::copy_pattern::Contiguous{}, low::LowShardId{0}, 0, low::LowShardId{1}, 0, 8});
  const KernelAbiResult<KernelBuildPlan> plan = KernelBuildPlan::from_program(program);
  ASSERT_TRUE(plan.has_value()) << debug(plan.error());
  EXPECT_EQ(names(*plan), (std::vector<std::string>{"gemm_f16_k64_c64_r8_r16", "gelu_f16"}));
  // GELU has a single unspecialized compilation with no flags.
  EXPECT_EQ(plan->compilations[1], (KernelCompilation{"gelu_f16", {}, {"tarsk_gelu_tanh_approx_f16"}, "gelu_f16.S"}));
}

// A valid program with a kernel, a copy and two repeats, broken in one place; refused before any
// run is examined, and left as it was.
TEST(KernelBuildPlanTest, RefusesProgramsThatBreakTheRulesOfItsWalk) {
  // The valid program has three kernel runs (one on tile 0, one in each repeat body), one copy and
  // two repeats. So index 3, copy index 1 and repeat index 2 are the first past their lists.
  ProgramBuilder builder(2);
  builder.kernel(0, gemm_run(gemm_spec(), 8))
      .repeat(1, {gemm_run(gemm_spec(), 16)})
      .repeat(1, {run(spec::Gelu{}, uniform_requirements(1, F16), {view(0, {8})}, view(1, {8}))})
      .item(1, low::work_item::LocalCopy{0});
  low::LowProgram valid = builder.program();
  valid.local_copies.push_back(
      low::LocalCopy{low::copy_pattern::Contiguous{}, low::LowShardId{0}, 0, low::LowShardId{1}, 0, 8});
  // The unchanged program must plan, so each failure below comes from its one change alone.
  ASSERT_TRUE(KernelBuildPlan::from_program(valid).has_value());

  const error::InvalidProgram own_body{"repeat inside its own body"};
  const error::InvalidProgram out_of_range{"work item index out of range"};
  const error::InvalidProgram no_metadata{"kernel run without metadata"};
  const struct {
    std::string name;
    void (*change)(low::LowProgram&);
    error::InvalidProgram expected;
  } cases[] = {
      {"a repeat inside its own body",
       [](low::LowProgram& p) { p.repeats[0].body.items.push_back(low::work_item::Repeat{0}); }, own_body},
      {"two repeats inside each other's bodies",
       [](low::LowProgram& p) {
         // A cycle through two repeats is reported with the same own-body error as a direct
         // self-reference.
         p.repeats[0].body.items.push_back(low::work_item::Repeat{1});
         p.repeats[1].body.items.push_back(low::work_item::Repeat{0});
       },
       own_body},
      {"a kernel index past its list",
       [](low::LowProgram& p) { p.tiles[0].items.push_back(low::work_item::Kernel{3}); }, out_of_range},
      {"a kernel index past its list in a repeat body",
       [](low::LowProgram& p) { p.repeats[1].body.items.push_back(low::work_item::Kernel{3}); }, out_of_range},
      {"a copy index past its list",
       [](low::LowProgram& p) { p.tiles[0].items.push_back(low::work_item::LocalCopy{1}); }, out_of_range},
      {"a repeat index past its list",
       [](low::LowProgram& p) { p.tiles[0].items.push_back(low::work_item::Repeat{2}); }, out_of_range},
      {"the kernel runs emptied", [](low::LowProgram& p) { p.kernel_runs.clear(); }, out_of_range},
      {"the copies emptied", [](low::LowProgram& p) { p.local_copies.clear(); }, out_of_range},
      {"the repeats emptied", [](low::LowProgram& p) { p.repeats.clear(); }, out_of_range},
      {"a kernel run without metadata", [](low::LowProgram& p) { p.kernel_runs[2].metadata = nullptr; }, no_metadata},
      {"before a run the plan cannot build",
       [](low::LowProgram& p) {
         // The unbuildable add and the out-of-range index 7 meet in one program. The out-of-range
         // error wins, showing the structural check runs over the whole program before any kernel
         // run is examined.
         p.kernel_runs[0] = run(spec::Add{}, uniform_requirements(2, F16), {view(0, {8}), view(1, {8})}, view(2, {8}));
         p.repeats[1].body.items.push_back(low::work_item::Kernel{7});
       },
       out_of_range},
  };
  for (const auto& c : cases) {
    low::LowProgram program = valid;
    c.change(program);
    // The copy is taken after the change, so the comparison below checks that planning alone
    // leaves the program as it was handed in.
    const low::LowProgram handed = program;
    EXPECT_EQ(render(KernelBuildPlan::from_program(program)),
              render(KernelAbiResult<KernelBuildPlan>(std::unexpected(c.expected))))
        << c.name;
    EXPECT_EQ(program, handed) << c.name;
  }
}

// Kernels are added in the reverse of the kind order, yet the compilations come out as GEMM, GELU,
// reduction, rearrangement, worker support, flash attention, then the blocked-attention stages.
// One GEMM count of 8 yields r8_r8.
TEST(KernelBuildPlanTest, CompilationsInTheirKindOrder) {
  ProgramBuilder builder(1);
  builder.kernel(0, softmax_run(64, 64, 8))
      .kernel(0, attention_run({8, 16}, {8, 16}, {8, 16}))
      .kernel(0, rearrange_run(amp_layout(AmpMatrixRole::Left), extent(0, 64, 64), extent(1, 16, 16)))
      .kernel(0, run(spec::ReductionSum{2}, uniform_requirements(2, F16), {view(0, {8}), view(1, {8})}, view(2, {8})))
      .kernel(0, run(spec::Gelu{}, uniform_requirements(1, F16), {view(0, {8})}, view(1, {8})))
      .kernel(0, gemm_run(gemm_spec(), 8));
  const KernelBuildPlan plan = plan_of(builder);
  EXPECT_EQ(names(plan), (std::vector<std::string>{
                             "gemm_f16_k64_c64_r8_r8",
                             "gelu_f16",
                             "reduce_add_f16",
                             "rearrange_f16_codelet_o0_r64_p64_c16_p16",
                             "rearrange_f16_wrapper_o0_r64_p64_c16_p16",
                             "worker_support",
                             "flash_attention_codelet_m1_q8_k8_d16_v16_3e800000",
                             "flash_attention_wrapper_m1_q8_k8_d16_v16_3e800000",
                             "flash_attention_blocks_q8_q8_d64_v0",
                             "flash_attention_blocks_wrapper",
                         }));
  // The reduction, like GELU, has one flagless compilation with one symbol.
  EXPECT_EQ(plan.compilations[2],
            (KernelCompilation{"reduce_add_f16", {}, {"tarsk_reduce_sum_f16"}, "reduce_add_f16.S"}));
  // Every compilation's source must be one of the twelve listed kernel sources.
  for (const KernelCompilation& compilation : plan.compilations) {
    EXPECT_NE(std::ranges::find(KERNEL_SOURCES, compilation.source), KERNEL_SOURCES.end()) << compilation.name;
  }
}

}  // namespace
}  // namespace quelm::kernel
