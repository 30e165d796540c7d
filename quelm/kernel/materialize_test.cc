/*
 * Table-driven tests of KernelBuildPlan::call and materialize_kernel_run, all against one shared
 * plan. test_plan builds a one-tile program of representative kernel runs and derives the plan
 * from it. Each case then either reuses a planned specialization or misses one on purpose. The
 * call cases check symbols, scalar arguments and the order in which errors win. The
 * materialisation cases add shards, placed addresses and repeat pointers, and check the operand
 * addresses and failures. Results are compared in rendered form, with the case name attached to
 * any mismatch.
 */
#include "quelm/kernel/materialize.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "quelm/kernel/testing/runs.h"

namespace quelm::kernel {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the fixtures are the test's vocabulary
using mid::AmpMatrixRole;
using mid::GemmKernelMode;
namespace spec = mid::tile_kernel_spec;
namespace abi_error = kernel_abi_error;
namespace error = kernel_materialization_error;

// A view of rows [first, last) and columns [left, right) of a matrix shard.
low::ShardView window(std::uint32_t shard, std::uint32_t first, std::uint32_t last, std::uint32_t left,
                      std::uint32_t right) {
  // Logical and physical ends are equal, so the window has no padding.
  return low::ShardView{low::LowShardId{shard}, {{0, first, last, last}, {1, left, right, right}}};
}

low::KernelRun gemm(GemmKernelMode mode, low::ShardView left, low::ShardView right, low::ShardView output) {
  return run(gemm_spec(mode), uniform_requirements(2, F16), {std::move(left), std::move(right)}, std::move(output));
}

low::KernelRun gelu(low::ShardView input, low::ShardView output) {
  return run(spec::Gelu{}, uniform_requirements(1, F16), {std::move(input)}, std::move(output));
}

// Logical ends of 40 of 64 rows and 10 of 16 columns make a padded panel. Its arguments pass those
// true sizes next to the padded ones, as in {40, 64, 1, 10, 16}.
low::KernelRun partial_panel_rearrange(std::uint32_t output_shard = 1, std::uint32_t input_shard = 0) {
  return rearrange_run(amp_layout(AmpMatrixRole::TransposedRight), low::ShardExtent{0, 0, 40, 64},
                       low::ShardExtent{1, 0, 10, 16}, output_shard, input_shard);
}

// One plan for every run of the tests: GEMM rows 8 and 16 of one key (one pair), a partial
// transposed-right panel, a reduction, blocked-attention stages at 8 rows and a flash attention.
KernelBuildPlan test_plan() {
  // Every run is placed on tile 0, so the plan holds exactly these kernels.
  ProgramBuilder builder(1);
  builder.kernel(0, gemm_run(gemm_spec(GemmKernelMode::Initialize), 8))
      .kernel(0, gemm_run(gemm_spec(GemmKernelMode::Initialize), 16))
      .kernel(0, partial_panel_rearrange())
      .kernel(0,
              run(spec::ReductionSum{2}, uniform_requirements(2, F16), {view(0, {16}), view(1, {16})}, view(2, {16})))
      .kernel(0, softmax_run(64, 64, 8))
      .kernel(0, merge_run(40, 48, 64, 8, true, false))
      .kernel(0, attention_run({8, 16}, {8, 16}, {8, 16}));
  const KernelAbiResult<KernelBuildPlan> plan = KernelBuildPlan::from_program(builder.program());
  EXPECT_TRUE(plan.has_value()) << debug(plan.error());
  // A failed build is reported here and leaves an empty plan, so every case then fails with its
  // own name instead of crashing.
  return plan.value_or(KernelBuildPlan{});
}

TEST(KernelCallTest, ResolvesSymbolsAndArguments) {
  const KernelBuildPlan plan = test_plan();
  // Rows 8 and 16 share one GEMM key, so both the small and the large symbol end in this suffix.
  const std::string pair = "_rows_k64_c64_r8_r16";
  // The same merge with its flags swapped was never planned, so it must miss.
  low::KernelRun other_merge = merge_run(40, 48, 64, 8, false, true);
  const struct {
    std::string name;
    low::KernelRun run;
    // The expected result is either a call or the exact error; for example, a 3-element GELU fails
    // validation with UnsupportedElementCount before any symbol is sought.
    KernelAbiResult<KernelCall> expected;
  } cases[] = {
      {"small count, planned mode", gemm_run(gemm_spec(GemmKernelMode::Initialize), 8),
       KernelCall{"tarsk_gemm_f16_init_small" + pair, {}}},
      {"large count, the other mode", gemm_run(gemm_spec(GemmKernelMode::Accumulate), 16),
       KernelCall{"tarsk_gemm_f16_accumulate_large" + pair, {}}},
      {"unplanned count", gemm_run(gemm_spec(), 24), std::unexpected(abi_error::UnplannedGemmRows{24})},
      {"unplanned key", gemm_run(gemm_spec(GemmKernelMode::Initialize, 128), 8),
       std::unexpected(abi_error::UnplannedGemmRows{8})},
      {"reduction partials",
       run(spec::ReductionSum{2}, uniform_requirements(2, F16), {view(0, {4, 8}), view(1, {4, 8})}, view(2, {4, 8})),
       KernelCall{"tarsk_reduce_sum_f16", {1, 32}}},
      {"gelu counts padded elements",
       gelu(view(0, {6}), low::ShardView{low::LowShardId{1}, {{0, 2, 5, 8}, {1, 0, 3, 4}}}),
       KernelCall{"tarsk_gelu_tanh_approx_f16", {24}}},
      {"partial panel keyed with zeros passes its true sizes", partial_panel_rearrange(),
       KernelCall{"tarsk_rearrange_row_major_to_amp_f16_o1_r0_p64_c0_p16", {40, 64, 1, 10, 16}}},
      {"rearrangement never compiled",
       rearrange_run(amp_layout(AmpMatrixRole::Left), low::ShardExtent{0, 0, 40, 64}, low::ShardExtent{1, 0, 10, 16}),
       std::unexpected(abi_error::RequirementMismatch{})},
      {"merge flags", merge_run(40, 48, 64, 8, true, false),
       KernelCall{"tarsk_attention_merge_small_query_f16", {1, 0}}},
      {"merge spec never compiled", other_merge, std::unexpected(abi_error::RequirementMismatch{})},
      {"softmax", softmax_run(64, 64, 8), KernelCall{"tarsk_attention_softmax_small_query_small_key_f16", {}}},
      {"softmax rows never compiled", softmax_run(64, 64, 16), std::unexpected(abi_error::RequirementMismatch{})},
      {"attention", attention_run({8, 16}, {8, 16}, {8, 16}),
       KernelCall{"tarsk_flash_attention_online_f16_m1_q8_k8_d16_v16_3e800000", {}}},
      {"attention shape never compiled", attention_run({8, 32}, {8, 32}, {8, 16}),
       std::unexpected(abi_error::RequirementMismatch{})},
      {"add", run(spec::Add{}, uniform_requirements(2, F16), {view(0, {8}), view(1, {8})}, view(2, {8})),
       std::unexpected(abi_error::Unavailable{spec::Add{}})},
      {"validation first", gelu(view(0, {3}), view(1, {3})),
       std::unexpected(abi_error::UnsupportedElementCount{"tarsk_gelu_tanh_approx_f16", 3, 2})},
      {"element count of a kernel without the parameter",
       run(gemm_spec(), uniform_requirements(2, F16), {view(0, {8, 64}), view(1, {64, 64})}, view(2, {8, 0x20000000})),
       std::unexpected(abi_error::ElementCountOverflow{})},
  };
  // Rendering lets the success and error alternatives be compared and printed alike.
  for (const auto& c : cases) EXPECT_EQ(render(plan.call(c.run)), render(c.expected)) << c.name;
}

using Operand = TileOperand;
Operand absolute(std::uint32_t address) { return tile_operand::Absolute{address}; }

TEST(MaterializeKernelRunTest, Edges) {
  const KernelBuildPlan plan = test_plan();
  // Row-major F16 matrices: a row of shard 0 and 2 is 128 bytes.
  const std::vector<low::LowShard> shards = {
      shard_of(view(0, {16, 64})),
      shard_of(view(1, {64, 64})),
      shard_of(view(2, {16, 64})),
      shard_of(view(3, {8, 64})),
      shard_of(view(4, {8, 64})),
      shard_of(view(5, {64, 16})),
      shard_of(partial_panel_rearrange(6, 5).output, F16, amp_layout(AmpMatrixRole::TransposedRight)),
  };
  // Shard 3 sits 16 bytes below 2^32. Columns 16 to 32 of an F16 row lie 32 bytes in, so the
  // address passes 32 bits. Shard 4 is in the shard list but has no address.
  const ShardAddresses addresses = {{low::LowShardId{0}, 0x60000}, {low::LowShardId{1}, 0x70000},
                                    {low::LowShardId{2}, 0x80000}, {low::LowShardId{3}, 4294967280u},
                                    {low::LowShardId{5}, 0x61000}, {low::LowShardId{6}, 0x62000}};
  // Only shard 2 is walked. The two maps differ only in the kind of entry, relative or absolute.
  const RepeatPointers repeat_pointers = {{low::LowShardId{2}, tile_operand::RepeatRelative{1, 0}}};
  const RepeatPointers absolute_entry = {{low::LowShardId{2}, tile_operand::Absolute{0x9000}}};
  const std::string pair = "_rows_k64_c64_r8_r16";
  const auto compute = [](std::string symbol, std::vector<Operand> inputs, std::vector<std::uint32_t> arguments,
                          Operand output) {
    return tile_step::Compute{std::move(symbol), std::move(inputs), std::move(arguments),
                              std::move(output), std::nullopt,      std::nullopt};
  };
  // Clearing the metadata makes the run fail validation inside the call.
  low::KernelRun without_metadata = gelu(view(0, {16, 64}), view(2, {16, 64}));
  without_metadata.metadata = nullptr;
  // Rows 0 to 20 of a 16-row shard reach past its end, so its byte spans cannot be computed.
  low::ShardView wrong_extents = window(2, 0, 2, 0, 64);
  wrong_extents.extents[0].physical_end = 20;
  wrong_extents.extents[0].logical_end = 20;

  const struct {
    // In row-major F16 with 64 columns, rows 8 to 16 start at 8 × 128 = 1024 bytes. Rows 4 to 6
    // start at 512 and hold the 2 × 64 = 128 elements passed as GELU's count.
    std::string name;
    low::KernelRun run;
    // The pointers apply to this case only. In the case with shards 8 and 9, neither shard is in
    // the list, and the error names shard 9 because the output is addressed first.
    RepeatPointers pointers;
    std::expected<tile_step::Compute, KernelMaterializationError> expected;
  } cases[] = {
      {"initialize at the small count",
       gemm(GemmKernelMode::Initialize, window(0, 8, 16, 0, 64), view(1, {64, 64}), window(2, 8, 16, 0, 64)),
       {},
       compute("tarsk_gemm_f16_init_small" + pair, {absolute(0x60000 + 1024), absolute(0x70000)}, {},
               absolute(0x80000 + 1024))},
      {"accumulate at the large count",
       gemm(GemmKernelMode::Accumulate, view(0, {16, 64}), view(1, {64, 64}), view(2, {16, 64})),
       {},
       compute("tarsk_gemm_f16_accumulate_large" + pair, {absolute(0x60000), absolute(0x70000)}, {},
               absolute(0x80000))},
      {"a partial panel passes its true sizes",
       partial_panel_rearrange(6, 5),
       {},
       compute("tarsk_rearrange_row_major_to_amp_f16_o1_r0_p64_c0_p16", {absolute(0x61000)}, {40, 64, 1, 10, 16},
               absolute(0x62000))},
      {"a repeat pointer before the placed address", gelu(window(0, 4, 6, 0, 64), window(2, 4, 6, 0, 64)),
       repeat_pointers,
       compute("tarsk_gelu_tanh_approx_f16", {absolute(0x60000 + 512)}, {128}, tile_operand::RepeatRelative{1, 512})},
      {"an absolute repeat entry", gelu(window(0, 4, 6, 0, 64), window(2, 4, 6, 0, 64)), absolute_entry,
       compute("tarsk_gelu_tanh_approx_f16", {absolute(0x60000 + 512)}, {128}, absolute(0x9000 + 512))},
      {"two byte ranges",
       gelu(window(0, 0, 2, 0, 32), window(2, 0, 2, 0, 32)),
       {},
       std::unexpected(error::FragmentedView{low::LowShardId{2}, 2})},
      {"address overflow",
       gelu(window(0, 0, 1, 16, 32), window(3, 0, 1, 16, 32)),
       {},
       std::unexpected(error::AddressOverflow{})},
      {"the output before the inputs",
       gelu(view(8, {8}), view(9, {8})),
       {},
       std::unexpected(error::UnplacedShard{low::LowShardId{9}})},
      {"a listed shard without an address",
       gelu(view(4, {8, 64}), view(2, {16, 64})),
       {},
       std::unexpected(error::UnplacedShard{low::LowShardId{4}})},
      {"a view outside its shard",
       gelu(view(0, {16, 64}), wrong_extents),
       {},
       std::unexpected(error::Storage{storage::storage_error::InvalidView{}})},
      {"call resolution",
       run(spec::Add{}, uniform_requirements(2, F16), {view(0, {8}), view(1, {8})}, view(2, {8})),
       {},
       std::unexpected(error::Abi{abi_error::Unavailable{spec::Add{}}})},
      {"a run without metadata",
       without_metadata,
       {},
       std::unexpected(error::Abi{abi_error::InvalidProgram{"kernel run without metadata"}})},
  };
  for (const auto& c : cases) {
    // All cases share one shard list and one address map; only the run and the repeat pointers
    // change.
    EXPECT_EQ(render(materialize_kernel_run(c.run, shards, addresses, plan, c.pointers)), render(c.expected)) << c.name;
  }
}

}  // namespace
}  // namespace quelm::kernel
