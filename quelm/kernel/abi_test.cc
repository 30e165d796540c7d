/*
 * Tests the functions that map a tile kernel spec and its operand requirements to a calling
 * convention (pointer registers, scalar parameter registers, symbols and whether a kernel is
 * Implemented or only Required), validate a whole kernel run against that convention, and derive
 * the GEMM row count and attention shape of a run. Each test is a table of named cases built from
 * the shared testing fixtures. Every case is compared through render, so a failure prints both
 * results and the case name.
 */
#include "quelm/kernel/abi.h"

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
using mid::GemmWeightLoad;
namespace spec = mid::tile_kernel_spec;
namespace error = kernel_abi_error;

// Build planning turns a Required convention into an Unavailable error, so these two values split
// kernels that can be compiled from those that only have a known convention.
constexpr auto Implemented = KernelImplementation::Implemented;
constexpr auto Required = KernelImplementation::Required;

// The expected convention, registers written out rather than derived.
KernelAbi abi(std::vector<std::uint8_t> pointers, std::vector<ScalarParameter> parameters, KernelSymbols symbols,
              KernelImplementation implementation) {
  // The last two fields are the same in every expected convention here, so only pointers,
  // parameters, symbols and implementation vary from case to case.
  return KernelAbi{std::move(pointers), std::move(parameters), std::move(symbols), implementation, 2, 10};
}

// Defaults to KernelAbi; the attention shape cases name AttentionShape so the error compares
// against the same result type.
template <class T = KernelAbi>
KernelAbiResult<T> mismatch() {
  return std::unexpected(error::RequirementMismatch{});
}

KernelSymbols exact(std::string_view symbol) { return kernel_symbols::Exact{symbol}; }

// Varies only the layout of an F16 input, so a case isolates memory class or element order.
mid::OperandRequirement f16_in(mid::Layout layout) { return requirement(F16, std::move(layout)); }

// One table row; name labels the failing case.
struct ConventionCase {
  std::string name;
  mid::TileKernelSpec spec;
  low::KernelRequirements requirements;
  KernelAbiResult<KernelAbi> expected;
};

// GEMM and reduction refuse requirements they don't take with RequirementMismatch. GELU instead
// falls back to a Required convention under its unsupported symbol. Add and Cast always come back
// Required.
TEST(TileKernelAbiTest, EveryKindAndCase) {
  // The conversion form is the expected one for softmax, cast and rearrange, and a wrong form for
  // every other kind.
  const low::KernelRequirements f16_conversion = conversion_requirements(requirement(F16), requirement(F16));
  const mid::Layout interleaved = untiled_layout(mid::element_order::RowMajor{}, mid::MemoryClass::Ipu21Interleaved);
  // Differs from a plain F16 requirement only in alignment and access tail, which the GELU case
  // shows the convention ignores.
  mid::OperandRequirement realigned = requirement(F16);
  realigned.alignment = 64;
  realigned.access_tail_bytes = 32;
  const std::vector<std::uint8_t> one = {3};
  const std::vector<std::uint8_t> two = {3, 4};
  // Parameter registers continue after the pointers: one pointer in register 3, so these take 4 to
  // 8. In every case, two pointers put the first parameter in 5.
  const std::vector<ScalarParameter> rearrange_parameters = {
      {"logical_rows", 4}, {"physical_rows", 5}, {"target_order", 6}, {"logical_columns", 7}, {"physical_columns", 8}};
  const KernelAbi unsupported_gelu = abi(one, {{"element_count", 4}}, exact("tarsk_unsupported_gelu"), Required);
  const KernelAbi supported_gelu = abi(one, {{"element_count", 4}}, exact("tarsk_gelu_tanh_approx_f16"), Implemented);
  const KernelAbi other_rearrange = abi(one, {}, exact("tarsk_rearrange"), Required);
  // Always rearranges from the untiled layout; only the from-amp case changes the source.
  const auto rearrange = [](mid::Layout to) { return spec::Rearrange{untiled_layout(), std::move(to)}; };
  const auto attention = spec::FlashAttention{
      graph::AttentionOptions{false, graph::attention_scale::InverseSqrtQueryWidth{}}, mid::AccumulationPrecision::F32};
  // Key and value stay F16. Only an F16 query with an F32 output gives an Implemented attention
  // convention; other pairs are Required.
  const auto attention_requirements = [](mid::Precision q, mid::Precision out) {
    return operator_requirements({requirement(q), requirement(F16), requirement(F16)}, requirement(out));
  };

  // The F16 and F32 GEMM symbols come in small-rows and large-rows pairs named by mode and column
  // count. F8 GEMMs keep one exact Required symbol and take a scale_exponent parameter.
  // Interleaved weights are refused for F8 and F32.
  const std::vector<ConventionCase> cases = {
      {"gemm conversion form", gemm_spec(), f16_conversion, mismatch()},
      {"gemm interleaved f32", gemm_spec(GemmKernelMode::Initialize, 64, 64, GemmWeightLoad::Interleaved, F32),
       uniform_requirements(2, F32), mismatch()},
      {"gemm interleaved f8", gemm_spec(GemmKernelMode::Initialize, 64, 64, GemmWeightLoad::Interleaved, f8()),
       uniform_requirements(2, f8()), mismatch()},
      {"gemm f16 init", gemm_spec(GemmKernelMode::Initialize, 128), uniform_requirements(2, F16),
       abi(two, {},
           kernel_symbols::RowSpecialized{"tarsk_gemm_f16_init_small_rows_c128", "tarsk_gemm_f16_init_large_rows_c128"},
           Implemented)},
      {"gemm f16 accumulate interleaved", gemm_spec(GemmKernelMode::Accumulate, 64, 64, GemmWeightLoad::Interleaved),
       uniform_requirements(2, F16),
       abi(two, {},
           kernel_symbols::RowSpecialized{"tarsk_gemm_f16_accumulate_small_rows_interleaved_c64",
                                          "tarsk_gemm_f16_accumulate_large_rows_interleaved_c64"},
           Implemented)},
      {"gemm f32 init", gemm_spec(GemmKernelMode::Initialize, 32, 64, GemmWeightLoad::Standard, F32),
       uniform_requirements(2, F32),
       abi(two, {},
           kernel_symbols::RowSpecialized{"tarsk_gemm_f32_init_small_rows_c32", "tarsk_gemm_f32_init_large_rows_c32"},
           Implemented)},
      {"gemm f8 init", gemm_spec(GemmKernelMode::Initialize, 64, 64, GemmWeightLoad::Standard, f8(-3)),
       uniform_requirements(2, f8(-3)), abi(two, {{"scale_exponent", 5}}, exact("tarsk_gemm_f8_init"), Required)},
      {"gemm f8 accumulate", gemm_spec(GemmKernelMode::Accumulate, 64, 64, GemmWeightLoad::Standard, f8()),
       uniform_requirements(2, f8()), abi(two, {{"scale_exponent", 5}}, exact("tarsk_gemm_f8_accumulate"), Required)},
      {"gelu supported", spec::Gelu{}, uniform_requirements(1, F16), supported_gelu},
      {"gelu alignment and tail are not compared", spec::Gelu{}, operator_requirements({realigned}, requirement(F16)),
       supported_gelu},
      {"gelu memory class differs", spec::Gelu{}, operator_requirements({f16_in(interleaved)}, requirement(F16)),
       unsupported_gelu},
      {"gelu order differs", spec::Gelu{},
       operator_requirements({f16_in(amp_layout(AmpMatrixRole::Left))}, requirement(F16)), unsupported_gelu},
      {"gelu conversion form", spec::Gelu{}, f16_conversion, unsupported_gelu},
      {"gelu two inputs", spec::Gelu{}, uniform_requirements(2, F16), unsupported_gelu},
      {"gelu f32 output", spec::Gelu{}, operator_requirements({requirement(F16)}, requirement(F32)), unsupported_gelu},
      {"gelu f32 input", spec::Gelu{}, operator_requirements({requirement(F32)}, requirement(F16)), unsupported_gelu},
      {"reduction f16", spec::ReductionSum{4}, uniform_requirements(2, F16),
       abi(two, {{"num_partials", 5}, {"element_count", 6}}, exact("tarsk_reduce_sum_f16"), Implemented)},
      {"reduction f32", spec::ReductionSum{4}, uniform_requirements(2, F32), mismatch()},
      {"reduction f8", spec::ReductionSum{4}, uniform_requirements(2, f8()), mismatch()},
      {"add f8", spec::Add{}, uniform_requirements(2, f8()),
       abi(two, {{"element_count", 5}, {"left_broadcast_stride", 6}, {"right_broadcast_stride", 7}},
           exact("tarsk_unsupported_f8_kernel"), Required)},
      {"add f16", spec::Add{}, uniform_requirements(2, F16),
       abi(two, {{"element_count", 5}, {"left_broadcast_stride", 6}, {"right_broadcast_stride", 7}},
           exact("tarsk_add_f16"), Required)},
      {"add f32", spec::Add{}, uniform_requirements(2, F32),
       abi(two, {{"element_count", 5}, {"left_broadcast_stride", 6}, {"right_broadcast_stride", 7}},
           exact("tarsk_add_f32"), Required)},
      {"attention supported", attention, attention_requirements(F16, F32),
       abi({3, 4, 5}, {}, kernel_symbols::AttentionSpecialized{}, Implemented)},
      {"attention f16 output", attention, attention_requirements(F16, F16),
       abi({3, 4, 5}, {}, kernel_symbols::AttentionSpecialized{}, Required)},
      {"attention f32 input", attention, attention_requirements(F32, F32),
       abi({3, 4, 5}, {}, kernel_symbols::AttentionSpecialized{}, Required)},
      {"attention conversion form", attention, conversion_requirements(requirement(F16), requirement(F32)),
       abi({3, 4, 5}, {}, kernel_symbols::AttentionSpecialized{}, Required)},
      {"softmax", spec::AttentionSoftmax{64, 64}, f16_conversion,
       abi(one, {}, kernel_symbols::AttentionStageSpecialized{}, Implemented)},
      {"merge", spec::AttentionMerge{64, 64, 64, true, false}, uniform_requirements(2, F16),
       abi(two, {{"initial_block", 5}, {"final_block", 6}}, kernel_symbols::AttentionStageSpecialized{}, Implemented)},
      {"cast", spec::Cast{F16, F32}, f16_conversion,
       abi(one, {{"element_count", 4}}, exact("tarsk_cast_f16_f32"), Required)},
      {"rearrange to block-major", rearrange(block_major_layout(32, 8)), f16_conversion,
       abi(one, rearrange_parameters, kernel_symbols::RearrangeSpecialized{}, Implemented)},
      {"rearrange to amp left", rearrange(amp_layout(AmpMatrixRole::Left)), f16_conversion,
       abi(one, rearrange_parameters, kernel_symbols::RearrangeSpecialized{}, Implemented)},
      {"rearrange to amp transposed right", rearrange(amp_layout(AmpMatrixRole::TransposedRight)), f16_conversion,
       abi(one, rearrange_parameters, kernel_symbols::RearrangeSpecialized{}, Implemented)},
      {"rearrange to amp transposed left", rearrange(amp_layout(AmpMatrixRole::TransposedLeft)), f16_conversion,
       other_rearrange},
      {"rearrange to amp output", rearrange(amp_layout(AmpMatrixRole::Output)), f16_conversion, other_rearrange},
      {"rearrange to amp transposed output", rearrange(amp_layout(AmpMatrixRole::TransposedOutput)), f16_conversion,
       other_rearrange},
      {"rearrange to transposed block-major",
       rearrange(untiled_layout(mid::element_order::BlockMajor{mid::block_major_order::TransposedMatrix{64, 16}})),
       f16_conversion, other_rearrange},
      {"rearrange from amp", spec::Rearrange{amp_layout(AmpMatrixRole::Left), block_major_layout(64, 16)},
       f16_conversion, other_rearrange},
      {"rearrange to f32", rearrange(amp_layout(AmpMatrixRole::Left)),
       conversion_requirements(requirement(F32), requirement(F32)), other_rearrange},
  };
  // Rendering turns both the value and the error side into text, so the message shows what
  // differs.
  for (const ConventionCase& c : cases) {
    EXPECT_EQ(render(tile_kernel_abi(c.spec, c.requirements)), render(c.expected)) << c.name;
  }
}

// Rows of the grid are the source precision and columns the target, in the order f8, F16, F32; the
// diagonal is the identity cast.
TEST(TileKernelAbiTest, CastSymbolsByPrecisionKind) {
  const std::vector<mid::Precision> precisions = {f8(2), F16, F32};
  const std::string_view expected[3][3] = {
      {"tarsk_cast_identity", "tarsk_cast_f8_f16", "tarsk_cast_f8_f32"},
      {"tarsk_cast_f16_f8", "tarsk_cast_identity", "tarsk_cast_f16_f32"},
      {"tarsk_cast_f32_f8", "tarsk_cast_f32_f16", "tarsk_cast_identity"},
  };
  // The requirements stay fixed as F16 conversion, so only the spec's two precisions choose the
  // symbol.
  const low::KernelRequirements requirements = conversion_requirements(requirement(F16), requirement(F16));
  for (std::size_t from = 0; from < 3; ++from) {
    for (std::size_t to = 0; to < 3; ++to) {
      const KernelAbiResult<KernelAbi> result =
          tile_kernel_abi(spec::Cast{precisions[from], precisions[to]}, requirements);
      ASSERT_TRUE(result.has_value());
      // Only the symbols are compared, so a convention that differs in pointers or parameters
      // still passes here.
      EXPECT_EQ(result->symbols, exact(expected[from][to])) << from << " -> " << to;
    }
  }
  // The scale exponent plays no part.
  EXPECT_EQ(tile_kernel_abi(spec::Cast{f8(-4), f8(5)}, requirements)->symbols, exact("tarsk_cast_identity"));
}

// One four-element input; only the output view varies, since the element count is taken from the
// output.
low::KernelRun gelu_run(low::ShardView output) {
  return run(spec::Gelu{}, uniform_requirements(1, F16), {view(0, {4})}, std::move(output));
}

// Both partial inputs and the output have the same element count.
low::KernelRun reduction_run(std::uint16_t partials, std::uint32_t elements) {
  return run(spec::ReductionSum{partials}, uniform_requirements(2, F16), {view(0, {elements}), view(1, {elements})},
             view(2, {elements}));
}

// Expected order: a null metadata pointer first, then any convention error passed through
// unchanged, then pointer arity (expected, then actual), then fragmented operands by index, then
// element counts.
TEST(ValidateKernelRunTest, ChecksInTheirOrder) {
  const KernelAbi gelu = *tile_kernel_abi(spec::Gelu{}, uniform_requirements(1, F16));
  low::KernelRun three_inputs = gemm_run(gemm_spec(), 8);
  // The added third input is itself fragmented, yet arity is what gets reported.
  three_inputs.inputs.push_back(low::KernelOperand{{view(3, {1}), view(4, {1})}});
  low::KernelRun fragmented = gemm_run(gemm_spec(), 8);
  fragmented.inputs[1].views.push_back(view(3, {1}));
  // Clearing the first input's views still leaves the second fragmented. Inputs are checked in
  // order, and an empty view list counts as fragmented.
  low::KernelRun empty_operand = fragmented;
  empty_operand.inputs[0].views.clear();
  // Both the F32 precision and the single input are wrong; the convention's mismatch is reported
  // first.
  low::KernelRun wrong_kind_and_arity =
      run(spec::ReductionSum{2}, uniform_requirements(2, F32), {view(0, {3})}, view(2, {3}));
  low::KernelRun without_metadata = gemm_run(gemm_spec(), 8);
  without_metadata.metadata = nullptr;
  low::ShardView padded = view(2, {4});
  // Size 4 with logical end 3; the padded length 4 is what gets counted.
  padded.extents[0].logical_end = 3;
  low::ShardView inverted = view(2, {4});
  // A start past the end makes the length negative, reported like an overflow.
  inverted.extents[0].start = 6;

  // Cases use a struct rather than ConventionCase because the input here is a whole run.
  const struct {
    std::string name;
    low::KernelRun run;
    KernelAbiResult<KernelAbi> expected;
  } cases[] = {
      {"no metadata: no kernel to validate", without_metadata,
       std::unexpected(error::InvalidProgram{"kernel run without metadata"})},
      {"the convention's error unchanged", wrong_kind_and_arity, mismatch()},
      {"arity before fragments", three_inputs, std::unexpected(error::PointerArity{2, 3})},
      {"second input fragmented", fragmented, std::unexpected(error::FragmentedOperand{1})},
      {"first input has no view", empty_operand, std::unexpected(error::FragmentedOperand{0})},
      {"gelu without extents counts one element", gelu_run(view(2, {})),
       std::unexpected(error::UnsupportedElementCount{"tarsk_gelu_tanh_approx_f16", 1, 2})},
      {"gelu counts padded elements", gelu_run(padded), gelu},
      {"gelu odd count", gelu_run(view(2, {3, 5})),
       std::unexpected(error::UnsupportedElementCount{"tarsk_gelu_tanh_approx_f16", 15, 2})},
      {"gelu count overflow", gelu_run(view(2, {65536, 65536})), std::unexpected(error::ElementCountOverflow{})},
      {"gelu inverted extent", gelu_run(inverted), std::unexpected(error::ElementCountOverflow{})},
      {"gelu with two inputs",
       run(spec::Gelu{}, uniform_requirements(2, F16), {view(0, {3}), view(1, {3})}, view(2, {3})),
       std::unexpected(error::PointerArity{1, 2})},
      {"reduction of one partial", reduction_run(1, 16),
       std::unexpected(error::UnsupportedElementCount{"tarsk_reduce_sum_f16", 16, 8})},
      {"reduction of no partials", reduction_run(0, 16),
       std::unexpected(error::UnsupportedElementCount{"tarsk_reduce_sum_f16", 16, 8})},
      {"reduction of 12 elements", reduction_run(2, 12),
       std::unexpected(error::UnsupportedElementCount{"tarsk_reduce_sum_f16", 12, 8})},
      {"reduction of 16 elements", reduction_run(2, 16),
       *tile_kernel_abi(spec::ReductionSum{2}, uniform_requirements(2, F16))},
  };
  // Each GELU case's error carries the symbol, the counted elements and the multiple required: an
  // empty extent list counts 1, and 3 × 5 gives 15, both odd. Reduction needs a multiple of 8 and
  // refuses fewer than two partials with the same error. 65536 × 65536 exceeds 32 bits.
  for (const auto& c : cases) EXPECT_EQ(render(validate_kernel_run(c.run)), render(c.expected)) << c.name;

  // An unsupported GELU reports its own symbol.
  const low::KernelRun unsupported =
      run(spec::Gelu{}, operator_requirements({requirement(F32)}, requirement(F16)), {view(0, {3})}, view(2, {3}));
  EXPECT_EQ(
      validate_kernel_run(unsupported),
      KernelAbiResult<KernelAbi>(std::unexpected(error::UnsupportedElementCount{"tarsk_unsupported_gelu", 3, 2})));
}

// Two one-element F16 inputs; the output's layout and view are what gemm_rows reads.
low::KernelRun gemm_output(low::ShardView output, mid::Layout output_layout = untiled_layout()) {
  return run(gemm_spec(), operator_requirements({requirement(F16), requirement(F16)}, requirement(F16, output_layout)),
             {view(0, {1}), view(1, {1})}, std::move(output));
}

// Rows multiply every output extent except the column axis. For {2, 3, 8} that gives 2 × 3 = 6.
// With a transposed output the middle extent is the columns, so 2 × 8 = 16. A lone extent gives
// the empty product 1 untransposed, but no rows when transposed. Zero, overflow and an inverted
// extent are all reported as missing rows.
TEST(GemmRowsTest, ProductOfEveryAxisButTheColumns) {
  const mid::Layout transposed = amp_layout(AmpMatrixRole::TransposedOutput);
  low::ShardView padded_rows = view(2, {5, 64});
  // Five rows with logical end 3 count as 5, the padded length.
  padded_rows.extents[0].logical_end = 3;
  low::ShardView inverted = view(2, {5, 64});
  inverted.extents[0].start = 7;
  const struct {
    std::string name;
    low::KernelRun run;
    KernelAbiResult<std::uint32_t> expected;
  } cases[] = {
      {"batch times rows", gemm_output(view(2, {2, 3, 8})), 6u},
      {"transposed output", gemm_output(view(2, {2, 3, 8}), transposed), 16u},
      {"padded rows", gemm_output(padded_rows), 5u},
      {"one extent", gemm_output(view(2, {64})), 1u},
      {"no extents", gemm_output(view(2, {})), std::unexpected(error::MissingGemmRows{})},
      {"transposed output with one extent", gemm_output(view(2, {64}), transposed),
       std::unexpected(error::MissingGemmRows{})},
      {"zero rows", gemm_output(view(2, {0, 64})), std::unexpected(error::MissingGemmRows{})},
      {"overflow", gemm_output(view(2, {65536, 65536, 64})), std::unexpected(error::MissingGemmRows{})},
      {"inverted extent", gemm_output(inverted), std::unexpected(error::MissingGemmRows{})},
      {"conversion form",
       run(gemm_spec(), conversion_requirements(requirement(F16), requirement(F16)), {}, view(2, {8, 64})),
       std::unexpected(error::RequirementMismatch{})},
  };
  for (const auto& c : cases) EXPECT_EQ(render(gemm_rows(c.run)), render(c.expected)) << c.name;
}

// Query {2, 3, 32, d}, key {2, 3, 48, d} and value {2, 3, 48, 40} give 2 × 3 = 6 matrices, 32
// query rows, 48 key rows, head dimension d and value width 40. The scale is the float bit pattern
// of one over the square root of d; for d = 64 this equals the bits of 0.125f used in the next
// test.
TEST(AttentionShapeTest, InverseSquareRootScaleBits) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {16, 0x3E800000}, {32, 0x3E3504F3}, {64, 0x3E000000}, {128, 0x3DB504F3}};
  for (const auto& [dimension, bits] : cases) {
    const KernelAbiResult<AttentionShape> shape =
        attention_shape(attention_run({2, 3, 32, dimension}, {2, 3, 48, dimension}, {2, 3, 48, 40}));
    EXPECT_EQ(render(shape), render(KernelAbiResult<AttentionShape>(AttentionShape{6, 32, 48, dimension, 40, bits})))
        << dimension;
  }
}

TEST(AttentionShapeTest, RefusesWhatNoKernelComputes) {
  // An explicit scale of 0.125f, as float bits.
  const graph::AttentionScale eighth = graph::attention_scale::ValueBits{std::bit_cast<std::uint32_t>(0.125f)};
  low::KernelRun two_views = attention_run({8, 16}, {8, 16}, {8, 16});
  // The third input now has two views.
  two_views.inputs[2].views.push_back(view(4, {8, 16}));
  low::KernelRun two_inputs = attention_run({8, 16}, {8, 16}, {8, 16});
  // Drops the value input, leaving two.
  two_inputs.inputs.pop_back();
  low::KernelRun inverted = attention_run({8, 16}, {8, 16}, {8, 16});
  // The first query extent starts at 9, past its end.
  inverted.inputs[0].views[0].extents[0].start = 9;
  // Rank 2 shapes give one matrix. An explicit ValueBits scale passes through unchanged: head
  // dimension 16 here, yet the bits are those of 0.125f, not the inverse-square-root bits the
  // previous test expects for 16. Only overflowing matrix counts get a distinct error; every other
  // refusal is RequirementMismatch.
  const struct {
    std::string name;
    low::KernelRun run;
    KernelAbiResult<AttentionShape> expected;
  } cases[] = {
      {"value bits as they are", attention_run({8, 16}, {12, 16}, {12, 24}, eighth),
       AttentionShape{1, 8, 12, 16, 24, 0x3E000000}},
      {"causal", attention_run({8, 16}, {8, 16}, {8, 16}, eighth, true), mismatch<AttentionShape>()},
      {"f16 accumulation", attention_run({8, 16}, {8, 16}, {8, 16}, eighth, false, mid::AccumulationPrecision::F16),
       mismatch<AttentionShape>()},
      {"two inputs", two_inputs, mismatch<AttentionShape>()},
      {"a fragmented input", two_views, mismatch<AttentionShape>()},
      {"rank 1", attention_run({8}, {8}, {8}), mismatch<AttentionShape>()},
      {"ranks differ", attention_run({1, 8, 16}, {8, 16}, {8, 16}), mismatch<AttentionShape>()},
      {"batches differ", attention_run({2, 8, 16}, {2, 8, 16}, {3, 8, 16}), mismatch<AttentionShape>()},
      {"query and key widths differ", attention_run({8, 16}, {8, 32}, {8, 16}), mismatch<AttentionShape>()},
      {"key and value rows differ", attention_run({8, 16}, {8, 16}, {4, 16}), mismatch<AttentionShape>()},
      {"inverted extent", inverted, mismatch<AttentionShape>()},
      {"matrices overflow", attention_run({65536, 65536, 8, 16}, {65536, 65536, 8, 16}, {65536, 65536, 8, 16}),
       std::unexpected(error::ElementCountOverflow{})},
  };
  for (const auto& c : cases) EXPECT_EQ(render(attention_shape(c.run)), render(c.expected)) << c.name;
}

}  // namespace
}  // namespace quelm::kernel
