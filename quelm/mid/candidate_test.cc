/*
 * Tests operator candidates: the default dispatch new_operator_candidate picks for each operator,
 * the generic and operator-specific conditions supports checks against input types and an output
 * shape, and the shard extents of padded axis tilings. Most support tests build one baseline
 * candidate, change a single field per table case and compare the answer of supports with the
 * expected flag. The row-panel GEMM is taken from the catalogue of a tile count instead of being
 * built by hand, so those tests depend on what the catalogue offers.
 */
#include "quelm/mid_types/candidate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quelm/mid_types/catalogue.h"
#include "quelm/mid/testing/builders.h"

namespace quelm::mid {
namespace {

using builders::operand_requirement;
using builders::split_rows;

// An F16 tensor of `shape` whose rows are split over `tiles` tiles, four unless given.
TensorType rows_type(graph::TensorShape shape, std::uint16_t tiles = 4) {
  return TensorType{std::move(shape), TensorFormat{precision::F16{}, split_rows(tiles)}};
}

TEST(OperatorCandidateTest, NewGivesEachOperatorItsDefaultDispatch) {
  // The expected BlockedGemm pairs this initializing kernel with an accumulating one that differs
  // only in its mode, both with 64 by 64 blocks.
  const tile_kernel_spec::Gemm initialize{
      precision::F16{}, AccumulationPrecision::F32, GemmKernelMode::Initialize, GemmWeightLoad::Standard, 64, 64};
  tile_kernel_spec::Gemm accumulate = initialize;
  accumulate.mode = GemmKernelMode::Accumulate;
  const graph::AttentionOptions causal{true, graph::attention_scale::ValueBits{0x3F000000}};
  // Each case pairs an operator with the dispatch expected from new_operator_candidate: pointwise
  // kernels read tile-local inputs, except Add, which broadcasts its inputs to the output.
  const struct {
    MidOperator op;
    OperatorDispatch dispatch;
  } cases[] = {
      {mid_operator::Gemm{{true, false}, precision::F16{}, AccumulationPrecision::F32},
       operator_dispatch::BlockedGemm{initialize, accumulate, 64, 64, GemmOrientation::Normal,
                                      gemm_distribution::OutputStationary{}}},
      {mid_operator::Gelu{}, operator_dispatch::Pointwise{tile_kernel_spec::Gelu{}, PointwiseInputMapping::TileLocal}},
      {mid_operator::Add{},
       operator_dispatch::Pointwise{tile_kernel_spec::Add{}, PointwiseInputMapping::BroadcastToOutput}},
      {mid_operator::SplitHeads{{4}}, operator_dispatch::SplitHeads{}},
      {mid_operator::FlashAttention{causal, AccumulationPrecision::F16},
       operator_dispatch::Pointwise{tile_kernel_spec::FlashAttention{causal, AccumulationPrecision::F16},
                                    PointwiseInputMapping::TileLocal}},
  };
  const OperandRequirement input = operand_requirement(TensorFormat{precision::F16{}, split_rows(4)});
  for (const auto& c : cases) {
    // Besides the dispatch, every candidate must come with the defaults: a concrete format policy,
    // a fresh output and no memory relations.
    const OperatorCandidate candidate = new_operator_candidate<2>(c.op, {input, input}, input);
    EXPECT_EQ(candidate.dispatch, c.dispatch) << debug(c.op);
    EXPECT_EQ(candidate.format_policy, OperatorFormatPolicy(operator_format_policy::Concrete{}));
    EXPECT_EQ(candidate.output_aliasing, OutputAliasing(output_aliasing::Fresh{}));
    EXPECT_TRUE(candidate.memory_relations.empty());
    EXPECT_EQ(candidate.inputs.size(), 2u);
  }

  // with_dispatch must replace only the dispatch, so the memory relation added to the source has
  // to survive in the result.
  OperatorCandidate preserving = format_preserving_unary_candidate(mid_operator::Gelu{}, input.format);
  preserving.memory_relations.push_back(memory_relation::DistinctElements{{memory_endpoint::Output{}}});
  const OperatorCandidate replaced = with_dispatch(preserving, operator_dispatch::SplitHeads{});
  OperatorCandidate expected = preserving;
  expected.dispatch = operator_dispatch::SplitHeads{};
  EXPECT_EQ(replaced, expected);
}

// The baseline of the support table: a pointwise Add whose output may alias either of its two
// inputs.
OperatorCandidate add_candidate() {
  const TensorFormat format{precision::F16{}, split_rows(4)};
  OperatorCandidate candidate = pointwise_operator_candidate(mid_operator::Add{}, {format, format}, format);
  candidate.output_aliasing = output_aliasing::MayAliasInputs{{0, 1}};
  return candidate;
}

TEST(SupportsTest, GenericConditionsOnRequirementsAliasingAndRelations) {
  using memory_endpoint::Input;
  using memory_endpoint::Output;
  // In `broadcast` the second input is a single 1 by 16 row held on one tile.
  const std::vector<TensorType> two = {rows_type({8, 16}), rows_type({8, 16})};
  const std::vector<TensorType> broadcast = {rows_type({8, 16}), rows_type({1, 16}, 1)};
  // Each case edits a fresh Add candidate and states whether supports must accept it for these
  // inputs and an 8 by 16 output.
  const struct {
    std::string name;
    std::function<void(OperatorCandidate&)> change;
    std::vector<TensorType> inputs;
    bool supported;
  } cases[] = {
      {"plain", [](OperatorCandidate&) {}, two, true},
      {"one input for two requirements", [](OperatorCandidate&) {}, {rows_type({8, 16})}, false},
      {"output alignment 0", [](OperatorCandidate& c) { c.output.alignment = 0; }, two, false},
      {"output alignment 48", [](OperatorCandidate& c) { c.output.alignment = 48; }, two, false},
      {"output alignment 1", [](OperatorCandidate& c) { c.output.alignment = 1; }, two, true},
      {"output alignment 32", [](OperatorCandidate& c) { c.output.alignment = 32; }, two, true},
      {"input alignment 3", [](OperatorCandidate& c) { c.inputs[1].alignment = 3; }, two, false},
      {"may alias nothing", [](OperatorCandidate& c) { c.output_aliasing = output_aliasing::MayAliasInputs{}; }, two,
       false},
      {"may alias 5 or 0",
       [](OperatorCandidate& c) {
         // An index past the two inputs is tolerated while a valid index is also listed; an empty
         // list or one holding only index 5 is rejected.
         c.output_aliasing = output_aliasing::MayAliasInputs{{5, 0}};
       },
       two, true},
      {"may alias 5 only", [](OperatorCandidate& c) { c.output_aliasing = output_aliasing::MayAliasInputs{{5}}; }, two,
       false},
      {"must alias input 1", [](OperatorCandidate& c) { c.output_aliasing = output_aliasing::MustAliasInput{1}; }, two,
       true},
      {"must alias a broadcast input",
       [](OperatorCandidate& c) { c.output_aliasing = output_aliasing::MustAliasInput{1}; }, broadcast, false},
      {"must alias another format",
       [](OperatorCandidate& c) {
         // Aliasing input 1 is rejected once that input's precision no longer matches the output's
         // F16 format.
         c.inputs[1].format.precision = precision::F32{};
         c.output_aliasing = output_aliasing::MustAliasInput{1};
       },
       two, false},
      {"distinct output and input 1",
       [](OperatorCandidate& c) {
         // A distinct-elements relation is accepted here with two different endpoints that both
         // exist, and rejected below when it repeats the output, has one endpoint, or names input
         // 2 of two.
         c.memory_relations = {memory_relation::DistinctElements{{Output{}, Input{1}}}};
       },
       two, true},
      {"distinct output twice",
       [](OperatorCandidate& c) {
         c.memory_relations = {memory_relation::DistinctElements{{Output{}, Output{}}}};
       },
       two, false},
      {"distinct single endpoint",
       [](OperatorCandidate& c) { c.memory_relations = {memory_relation::DistinctElements{{Output{}}}}; }, two, false},
      {"distinct input 2 of two",
       [](OperatorCandidate& c) {
         c.memory_relations = {memory_relation::DistinctElements{{Output{}, Input{2}}}};
       },
       two, false},
      {"input on other tile count", [](OperatorCandidate& c) { c.inputs[1].format.layout = split_rows(1); }, broadcast,
       false},
      {"add with a GELU kernel",
       [](OperatorCandidate& c) {
         // The kernel must match the operator: a Gelu kernel under the Add operator is rejected.
         c.dispatch = operator_dispatch::Pointwise{tile_kernel_spec::Gelu{}, PointwiseInputMapping::TileLocal};
       },
       two, false},
  };
  // The candidate is rebuilt per case so that one case's change never leaks into the next.
  for (const auto& c : cases) {
    OperatorCandidate candidate = add_candidate();
    c.change(candidate);
    EXPECT_EQ(supports(candidate, c.inputs, {8, 16}), c.supported) << c.name;
  }
}

TEST(SupportsTest, SplitHeadsAndPointwiseAttention) {
  const OperandRequirement input = operand_requirement(TensorFormat{precision::F16{}, split_rows(2)});
  const OperatorCandidate split = new_operator_candidate<1>(mid_operator::SplitHeads{{2}}, {input}, input);
  // Splitting two heads takes the 2 by 4 by 8 input to a 4 by 4 by 4 output; a 2-D input of the
  // same size or an F32 output is rejected.
  EXPECT_TRUE(supports(split, std::vector{rows_type({2, 4, 8}, 2)}, {4, 4, 4}));
  EXPECT_FALSE(supports(split, std::vector{rows_type({4, 8}, 2)}, {4, 4, 4}));
  OperatorCandidate recast = split;
  recast.output.format.precision = precision::F32{};
  EXPECT_FALSE(supports(recast, std::vector{rows_type({2, 4, 8}, 2)}, {4, 4, 4}));

  const graph::AttentionOptions options{false, graph::attention_scale::InverseSqrtQueryWidth{}};
  // Queries, keys and values are all 2 by 4 by 16, the same shape as the output.
  const OperatorCandidate attention = new_operator_candidate<3>(
      mid_operator::FlashAttention{options, AccumulationPrecision::F32}, {input, input, input}, input);
  const std::vector<TensorType> qkv(3, rows_type({2, 4, 16}, 2));
  EXPECT_TRUE(supports(attention, qkv, {2, 4, 16}));
  OperatorCandidate causal_kernel = attention;
  // Making only the kernel causal while the operator stays non-causal is rejected, so the kernel's
  // options must agree with the operator's.
  std::get<tile_kernel_spec::FlashAttention>(std::get<operator_dispatch::Pointwise>(causal_kernel.dispatch).kernel)
      .options.causal = true;
  EXPECT_FALSE(supports(causal_kernel, qkv, {2, 4, 16}));
}

// The F16 row-panel GEMM with 64-column blocks of a catalogue.
OperatorCandidate row_panel_gemm(std::uint16_t tiles) {
  // The first catalogue GEMM with 64-column output blocks, an interleaved output split on its
  // second-from-last axis, a right input whose first tiling uses every tile and an F16 left input.
  for (const OperatorCandidate& candidate : operator_candidates_for_tile_count(tiles)) {
    const auto& output = candidate.output.format.layout;
    const auto* gemm = std::get_if<operator_dispatch::BlockedGemm>(&candidate.dispatch);
    if (gemm && gemm->output_column_block == 64 && output.memory_class == MemoryClass::Ipu21Interleaved &&
        output.tiling.axes.front().axis == TensorAxis(tensor_axis::FromEnd{2}) &&
        candidate.inputs[1].format.layout.tiling.axes.front().partitions == tiles &&
        std::holds_alternative<precision::F16>(candidate.inputs[0].format.precision)) {
      return candidate;
    }
  }
  // With no match the test records a failure and gets an empty candidate, so the caller still runs
  // to its end.
  ADD_FAILURE() << "no row-panel GEMM";
  return {};
}

TEST(SupportsTest, RowPanelGemmNeedsARowPerTile) {
  const OperatorCandidate gemm = row_panel_gemm(8);
  const struct {
    std::uint32_t m, k, n;
    bool supported;
  } cases[] = {{4, 64, 64, false}, {64, 100, 1, true}, {64, 1, 200, true}, {64, 4096, 64, true}, {7, 64, 64, false}};
  for (const auto& c : cases) {
    const std::vector<TensorType> inputs = {rows_type({c.m, c.k}), rows_type({c.k, c.n})};
    EXPECT_EQ(supports(gemm, inputs, {c.m, c.n}), c.supported) << c.m << "x" << c.k << "x" << c.n;
  }
  OperatorCandidate transposed = gemm;
  // A transposed right operand is rejected by the same candidate.
  std::get<mid_operator::Gemm>(transposed.operator_).options.transpose_right = true;
  EXPECT_FALSE(supports(transposed, std::vector{rows_type({64, 64}), rows_type({64, 64})}, {64, 64}));
  OperatorCandidate mismatched_kernel = gemm;
  // Changing only the accumulating kernel's inner block to 32, while the initializing one keeps
  // 64, makes the candidate unsupported.
  std::get<tile_kernel_spec::Gemm>(std::get<operator_dispatch::BlockedGemm>(mismatched_kernel.dispatch).accumulate)
      .inner_block = 32;
  EXPECT_FALSE(supports(mismatched_kernel, std::vector{rows_type({64, 64}), rows_type({64, 64})}, {64, 64}));
}

TEST(ShardExtentTest, PaddedAxisShardExtentDividesByAllPartitionsOfTheAxis) {
  // Builds a zero-padded tiling that uses `block` for both of its block fields.
  const auto tiling = [](TensorAxis axis, std::uint16_t partitions, std::uint32_t block) {
    return AxisTiling{axis, partitions, block, block, Padding::Zero, {}};
  };
  const std::vector<std::uint32_t> padded = {3, 64};
  const std::vector<AxisTiling> two_on_last = {tiling(tensor_axis::FromEnd{1}, 4, 1),
                                               tiling(tensor_axis::FromStart{1}, 2, 1)};
  // On the two-axis shape both tilings name the last axis, so 64 is divided by 4 times 2, giving
  // 8; axis 0 has no tiling and keeps its 3.
  EXPECT_EQ(padded_axis_shard_extent(two_on_last, padded, 1), 8u);
  EXPECT_EQ(padded_axis_shard_extent(two_on_last, padded, 0), 3u);
  EXPECT_EQ(padded_axis_shard_extent(std::vector{tiling(tensor_axis::FromEnd{1}, 16, 16)}, padded, 1), 16u);
  // Partitions of 65535 times 65535 times 2 overflow the tile count, and a tiling of zero
  // partitions is reported as the same error.
  const std::vector<AxisTiling> overflowing = {tiling(tensor_axis::FromEnd{1}, 65535, 1),
                                               tiling(tensor_axis::FromEnd{1}, 65535, 1),
                                               tiling(tensor_axis::FromEnd{1}, 2, 1)};
  const LayoutError overflow = layout_error::TileCountOverflow{};
  EXPECT_EQ(padded_axis_shard_extent(overflowing, padded, 1).error(), overflow);
  EXPECT_EQ(padded_axis_shard_extent(std::vector{tiling(tensor_axis::FromEnd{1}, 0, 1)}, padded, 1).error(), overflow);

  const std::vector<std::uint32_t> hundred = {100};
  EXPECT_EQ(maximum_padded_axis_shard_extent(std::vector{tiling(tensor_axis::FromEnd{1}, 3, 16)}, hundred, 0), 32u);
  EXPECT_EQ(maximum_padded_axis_shard_extent(std::vector{tiling(tensor_axis::FromEnd{1}, 4, 16)}, hundred, 0), 32u);
  // On a one-axis shape, a tiling of the second axis from the end names no axis, so the extent
  // stays 100.
  EXPECT_EQ(maximum_padded_axis_shard_extent(std::vector{tiling(tensor_axis::FromEnd{2}, 4, 16)}, hundred, 0), 100u);
}

}  // namespace
}  // namespace quelm::mid
