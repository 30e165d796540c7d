/*
 * Exercises plans and plan_fits_operator_memory with small builders: an operation with numbered
 * input values, a pipeline configuration with a tile count and catalogue, row-tiled layouts and
 * typed tensors, all fed through plans_of with no parameter inputs unless a test calls plans
 * itself. Each test compares the offered plans with plans built by hand, or checks how many there
 * are and which tile counts or layouts they carry. The cases cover split-heads layouts, the
 * blocked attention plan, flat plans, how catalogue candidates adapt to their inputs, GEMM
 * variants and their independence from input formats, the memory-fit bounds, and the refusal of an
 * unvalidated dispatch slice mode.
 */
#include "quelm/mid/plans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "quelm/cost/ipu21_cost_model.h"
#include "quelm/estimate/operator_memory.h"
#include "quelm/mid_types/candidate.h"
#include "quelm/mid_types/catalogue.h"

namespace quelm::mid {
namespace {

// One cost model for every test; plans_of passes it, and the GEMM tests pass it to plans directly.
const cost::Ipu21CostModel kCostModel;

// Input values are numbered 0 to inputs-1 and the single output is value 100, so inputs and output
// never share an id.
graph::Operation operation(graph::OperationKind kind, std::size_t inputs) {
  graph::Operation op{std::move(kind), {}, {graph::ValueId{100}}, graph::OperationId{0}};
  for (std::uint32_t i = 0; i < inputs; ++i) op.inputs.push_back(graph::ValueId{i});
  return op;
}

// The reservation and limit set here are the ones the memory-fit test later overrides;
// dispatch_slice_mode 1 is the mode under which flat plans appear, while 2 yields none and 3 is
// refused.
PipelineConfig config_with(std::uint16_t tiles, std::vector<OperatorCandidate> candidates) {
  PipelineConfig config;
  config.operator_candidates = std::move(candidates);
  config.search_width = 64;
  config.standard_reservation_bytes = 49152;
  config.tile_memory_limit_bytes = 588064;
  config.tile_count = tiles;
  config.dispatch_slice_mode = 1;
  return config;
}

// Splits the second axis from the end (the rows of a rank-2 tensor) into `tiles` blocks with
// padding rejected; with the defaults it is a row-major standard-memory layout.
Layout rows_layout(std::uint16_t tiles, MemoryClass memory_class = MemoryClass::Ipu21Standard,
                   ElementOrder order = element_order::RowMajor{}) {
  return Layout{std::move(order),
                TensorTiling{tiles, 1, {AxisTiling{tensor_axis::FromEnd{2}, tiles, 1, 1, Padding::Reject, {}}}},
                memory_class};
}

// Defaults to F16 on a single tile, the format most tests start from.
TensorType typed(graph::TensorShape shape, Precision precision = precision::F16{}, Layout layout = rows_layout(1)) {
  return TensorType{std::move(shape), TensorFormat{std::move(precision), std::move(layout)}};
}

// Marks no input as a parameter and forbids result partitions, so only GEMM tests see those
// variants.
std::vector<Plan> plans_of(const graph::Operation& op, const std::vector<TensorType>& inputs,
                           const graph::TensorShape& output, const PipelineConfig& config) {
  return plans(op, inputs, std::vector<bool>(inputs.size(), false), output, config, kCostModel, false);
}

TEST(PlansTest, SplitHeadsOffersAttentionLayoutsWithADeferredSplit) {
  const graph::Operation split = operation(graph::operation_kind::SplitHeads{{1}}, 1);
  const TensorType input = typed({1, 100, 64});
  // One head over 8 tiles with an empty catalogue: only the three attention layouts can be
  // offered, in this order.
  const std::vector<Plan> offered = plans_of(split, {input}, {1, 100, 64}, config_with(8, {}));
  const std::vector<Layout> layouts = {Layout::attention_query(1, 8), Layout::attention_key(1, 2),
                                       Layout::attention_block_major_key_value(1, 2)};
  ASSERT_EQ(offered.size(), layouts.size());
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    // Each plan takes the input exactly in its own format, asks for the output as F16 in one
    // attention layout, writes it fresh and defers splitting the last axis into one leading head.
    const Plan expected{
        mid_operator::SplitHeads{{1}}, operator_dispatch::SplitHeads{},
        OperatorRequirements{
            {OperandRequirement{input.format, 8, 0, LocalOperandStaging::Direct, OperandMaterialization::Complete}},
            OperandRequirement{TensorFormat{precision::F16{}, layouts[i]}, 8, 0, LocalOperandStaging::Direct,
                               OperandMaterialization::Complete},
            output_aliasing::Fresh{},
            {}},
        DeferredOutputPlan{0, deferred_transform::SplitLastAxisIntoLeading{1}, 0}};
    EXPECT_EQ(offered[i], expected) << i;
  }

  // Four heads turn [2, 100, 64] into [8, 100, 16]: 8 output batches on 4 tiles, and then zero
  // rows on 64 tiles, each give no plan.
  const graph::Operation four_heads = operation(graph::operation_kind::SplitHeads{{4}}, 1);
  // Fewer tiles than output batches, and no output rows: no attention layout.
  EXPECT_TRUE(plans_of(four_heads, {typed({2, 100, 64})}, {8, 100, 16}, config_with(4, {})).empty());
  EXPECT_TRUE(plans_of(four_heads, {typed({2, 0, 64})}, {8, 0, 16}, config_with(64, {})).empty());
}

TEST(PlansTest, BlockedAttentionPlanForNonCausalAttention) {
  // Non-causal, scaled by the inverse square root of the query width; causal attention below
  // reuses the same scale.
  const graph::AttentionOptions options{false, graph::attention_scale::InverseSqrtQueryWidth{}};
  const graph::Operation attention = operation(graph::operation_kind::FlashAttention{options}, 3);
  // Query, key and value differ in rows and width; with an empty catalogue only the blocked plan
  // can appear, so exactly one is expected.
  const std::vector<TensorType> qkv = {typed({4, 100, 40}), typed({4, 128, 40}), typed({4, 128, 64})};
  const std::vector<Plan> offered = plans_of(attention, qkv, {4, 100, 64}, config_with(32, {}));
  ASSERT_EQ(offered.size(), 1u);
  const Plan& plan = offered.front();
  EXPECT_EQ(plan.operator_, MidOperator(mid_operator::FlashAttention{options, AccumulationPrecision::F32}));
  // The dispatch is compared as a whole, kernel widths and block counts included, so any change to
  // how blocks are sized shows here.
  EXPECT_EQ(plan.dispatch, OperatorDispatch(operator_dispatch::BlockedAttention{
                               tile_kernel_spec::Gemm{precision::F16{}, AccumulationPrecision::F32,
                                                      GemmKernelMode::Initialize, GemmWeightLoad::Standard, 48, 64},
                               tile_kernel_spec::Gemm{precision::F16{}, AccumulationPrecision::F32,
                                                      GemmKernelMode::Initialize, GemmWeightLoad::Standard, 64, 64},
                               13, 64, 48, 64}));
  const std::vector<Layout> inputs = {Layout::attention_query(4, 8), Layout::attention_key(4, 2),
                                      Layout::attention_block_major_key_value(4, 2)};
  ASSERT_EQ(plan.requirements.inputs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // All three operands are read in dispatch slices rather than held complete.
    EXPECT_EQ(plan.requirements.inputs[i],
              (OperandRequirement{TensorFormat{precision::F16{}, inputs[i]}, 8, 0, LocalOperandStaging::Direct,
                                  OperandMaterialization::DispatchSlices}));
  }
  // The output accumulates to F32 in the attention output layout, held whole, with nothing
  // deferred.
  EXPECT_EQ(plan.requirements.output.format, (TensorFormat{precision::F32{}, Layout::attention_output(4, 8)}));
  EXPECT_EQ(plan.requirements.output.materialization, OperandMaterialization::Complete);
  EXPECT_FALSE(plan.deferred_output.has_value());

  // Causal attention, or batches that differ, get no blocked plan.
  const graph::AttentionOptions causal{true, options.scale};
  EXPECT_TRUE(
      plans_of(operation(graph::operation_kind::FlashAttention{causal}, 3), qkv, {4, 100, 64}, config_with(32, {}))
          .empty());
  // A key batch of 2 against a query batch of 4 rules the blocked plan out.
  EXPECT_TRUE(plans_of(attention, {qkv[0], typed({2, 128, 40}), qkv[2]}, {4, 100, 64}, config_with(32, {})).empty());
}

TEST(PlansTest, AttentionWhoseKeyBlocksDoNotFitGetsNoPlanAtAll) {
  const graph::AttentionOptions options{false, graph::attention_scale::InverseSqrtQueryWidth{}};
  const graph::Operation attention = operation(graph::operation_kind::FlashAttention{options}, 3);
  // The 4-tile catalogue adds candidates beyond the blocked plan.
  const PipelineConfig config = config_with(32, operator_candidates_for_tile_count(4));
  const std::vector<TensorType> batched = {typed({4, 64, 64}), typed({4, 64, 64}), typed({4, 64, 64})};
  // The catalogue's pointwise attention serves these shapes when the blocked plan exists.
  EXPECT_GE(plans_of(attention, batched, {4, 64, 64}, config).size(), 2u);
  // With 1000 or 0 key rows, neither the blocked plan nor the catalogue's candidates are offered.
  for (std::uint32_t key_rows : {1000u, 0u}) {
    const std::vector<TensorType> qkv = {typed({4, 64, 64}), typed({4, key_rows, 64}), typed({4, key_rows, 64})};
    EXPECT_TRUE(plans_of(attention, qkv, {4, 64, 64}, config).empty()) << key_rows;
  }
}

// A layout-preserving GELU over `tiles` rows whose input alignment makes a grain of one F32 element.
OperatorCandidate flat_gelu(std::uint16_t tiles) {
  OperatorCandidate candidate =
      format_preserving_unary_candidate(mid_operator::Gelu{}, TensorFormat{precision::F32{}, rows_layout(tiles)});
  candidate.inputs[0].alignment = 4;
  return candidate;
}

// Keeps only plans whose first input is tiled along one Linear axis, which marks the flat plans;
// catalogue plans on row tilings are passed over.
std::vector<std::uint16_t> flat_tile_counts(const std::vector<Plan>& plans) {
  std::vector<std::uint16_t> counts;
  for (const Plan& plan : plans) {
    const TensorTiling& tiling = plan.requirements.inputs[0].format.layout.tiling;
    if (tiling.axes.size() == 1 && std::holds_alternative<tensor_axis::Linear>(tiling.axes[0].axis)) {
      counts.push_back(tiling.tile_count);
    }
  }
  return counts;
}

TEST(PlansTest, FlatPlansKeepTileCountsThatSplitFewerRows) {
  const graph::Operation gelu = operation(graph::operation_kind::Gelu{}, 1);
  // [3, 10]: tiles start at 15 (2 tiles), 10, 20 (3), 8, 16, 23 (4), 6, 12, 18, 24 (5): 1, 0, 3 and 4
  // row splits; 3 tiles split fewer rows than 2.
  const PipelineConfig config = config_with(8, {flat_gelu(2), flat_gelu(3), flat_gelu(4), flat_gelu(5)});
  const TensorType row_major = typed({3, 10}, precision::F32{}, rows_layout(1));
  const std::vector<Plan> offered = plans_of(gelu, {row_major}, {3, 10}, config);
  // Two tiles split 1 row while three split none, so 2 is dropped; 4 and 5 stay though they split
  // more rows than 3.
  EXPECT_EQ(flat_tile_counts(offered), (std::vector<std::uint16_t>{3, 4, 5}));
  ASSERT_EQ(offered.size(), 4u);  // three flat plans, then one catalogue plan on the input's layout
  // The expected flat layout for three tiles: one Linear axis over 3 tiles with a block size of
  // one element.
  const Layout flat3{element_order::RowMajor{},
                     TensorTiling{3, 1, {AxisTiling{tensor_axis::Linear{}, 3, 1, 1, Padding::Reject, {}}}},
                     MemoryClass::Ipu21Standard};
  const OperandRequirement flat_requirement{TensorFormat{precision::F32{}, flat3}, 8, 0, LocalOperandStaging::Direct,
                                            OperandMaterialization::Complete};
  // The first plan uses the dispatch of the 3-tile candidate, requires the flat layout on input
  // and output, and lets the output alias input 0.
  EXPECT_EQ(offered[0],
            (Plan{mid_operator::Gelu{}, config.operator_candidates[1].dispatch,
                  OperatorRequirements{{flat_requirement}, flat_requirement, output_aliasing::MayAliasInputs{{0}}, {}},
                  std::nullopt}));
  // The last plan keeps the input's row layout for its output.
  EXPECT_EQ(offered[3].requirements.output.format.layout, row_major.format.layout);

  // An AMP-ordered interleaved input gets its own order and the row-major standard one.
  const TensorType amp = typed({3, 10}, precision::F32{},
                               rows_layout(1, MemoryClass::Ipu21Interleaved, element_order::Amp{AmpMatrixRole::Left}));
  // Each kept tile count appears twice: once in the AMP order on interleaved memory and once
  // row-major on standard memory.
  EXPECT_EQ(flat_tile_counts(plans_of(gelu, {amp}, {3, 10}, config)), (std::vector<std::uint16_t>{3, 3, 4, 4, 5, 5}));

  PipelineConfig generated_only = config;
  // Under slice mode 2 the same input gets no flat plan.
  generated_only.dispatch_slice_mode = 2;
  EXPECT_TRUE(flat_tile_counts(plans_of(gelu, {row_major}, {3, 10}, generated_only)).empty());
  // A [3, 11] shape gets no flat plan under mode 1 either.
  EXPECT_TRUE(flat_tile_counts(plans_of(gelu, {row_major}, {3, 11}, config)).empty());

  // Only the first candidate of a tile count is weighed: a later 2-tile candidate whose grain of
  // 10 elements would split no row does not replace it.
  OperatorCandidate coarse = flat_gelu(2);
  coarse.inputs[0].alignment = 40;
  // Returns the block size of the first 2-tile plan offered, or 0 when none is.
  const auto two_tile_grain = [&](const PipelineConfig& candidates) {
    for (const Plan& plan : plans_of(gelu, {row_major}, {3, 10}, candidates)) {
      const TensorTiling& tiling = plan.requirements.inputs[0].format.layout.tiling;
      if (tiling.tile_count == 2) return tiling.axes[0].block_size;
    }
    return 0u;
  };
  // With the one-element candidate first, the 2-tile grain stays 1.
  EXPECT_EQ(two_tile_grain(config_with(8, {flat_gelu(2), coarse, flat_gelu(4)})), 1u);
  // With the coarse candidate first, its alignment of 40 bytes gives a grain of 10 F32 elements.
  EXPECT_EQ(two_tile_grain(config_with(8, {coarse, flat_gelu(2), flat_gelu(4)})), 10u);
}

TEST(PlansTest, CatalogueCandidatesAdaptToTheirInputs) {
  const graph::Operation gelu = operation(graph::operation_kind::Gelu{}, 1);
  // A layout-preserving candidate whose output precision differs from its input is skipped.
  OperatorCandidate recasting = flat_gelu(4);
  // The input stays F32 while the candidate outputs F16.
  recasting.output.format.precision = precision::F16{};
  const TensorType input = typed({8, 16}, precision::F32{}, rows_layout(2));
  PipelineConfig config = config_with(8, {recasting});
  // Mode 2 keeps flat plans out, so only the catalogue's own decision is seen.
  config.dispatch_slice_mode = 2;
  EXPECT_TRUE(plans_of(gelu, {input}, {8, 16}, config).empty());

  // Preserving the tiling keeps the candidate's own order and memory class for the output.
  OperatorCandidate tiling = flat_gelu(4);
  // Preserving input 0's tiling, with an interleaved output and fresh output aliasing.
  tiling.format_policy = operator_format_policy::PreserveInputTiling{0};
  tiling.output.format.layout.memory_class = MemoryClass::Ipu21Interleaved;
  tiling.output_aliasing = output_aliasing::Fresh{};
  config.operator_candidates = {tiling};
  const std::vector<Plan> preserved = plans_of(gelu, {input}, {8, 16}, config);
  ASSERT_EQ(preserved.size(), 1u);
  // The input keeps its own 2-tile layout rather than the candidate's 4 tiles.
  EXPECT_EQ(preserved[0].requirements.inputs[0].format.layout, input.format.layout);
  Layout output = input.format.layout;
  output.memory_class = MemoryClass::Ipu21Interleaved;
  // The output is the input's layout with only the memory class switched to interleaved.
  EXPECT_EQ(preserved[0].requirements.output.format.layout, output);
  // Its input order must match the candidate's.
  const TensorType amp_input =
      typed({8, 16}, precision::F32{}, rows_layout(2, MemoryClass::Ipu21Standard, element_order::Amp{}));
  // An AMP-ordered input against the candidate's row-major order gets no plan.
  EXPECT_TRUE(plans_of(gelu, {amp_input}, {8, 16}, config).empty());

  // MayAliasInputs keeps only inputs of the output's shape and format.
  const graph::Operation add = operation(graph::operation_kind::Add{}, 2);
  const std::vector<OperatorCandidate> catalogue = operator_candidates_for_tile_count(4);
  // Takes the first Add candidate of the 4-tile catalogue as the only candidate.
  config = config_with(4, {*std::ranges::find_if(catalogue, [](const OperatorCandidate& c) {
                         return std::holds_alternative<mid_operator::Add>(c.operator_);
                       })});
  // The [1, 16] second input is broadcast against [8, 16], so only input 0 matches the output and
  // may be aliased.
  const std::vector<Plan> added = plans_of(add, {typed({8, 16}), typed({1, 16})}, {8, 16}, config);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].requirements.output_aliasing, OutputAliasing(output_aliasing::MayAliasInputs{{0}}));

  // No candidate serves a repeat.
  EXPECT_TRUE(plans_of(operation(graph::operation_kind::Repeat{}, 1), {input}, {8, 16},
                       config_with(8, operator_candidates_for_tile_count(8)))
                  .empty());
}

// A [64, 1024] by [1024, 128] GEMM on the 8-tile catalogue, with result partitions allowed.
TEST(PlansTest, GemmPlansFromTheCatalogueAndItsVariants) {
  const graph::Operation gemm = operation(graph::operation_kind::Gemm{}, 2);
  const PipelineConfig config = config_with(8, operator_candidates_for_tile_count(8));
  const std::vector<TensorType> inputs = {typed({64, 1024}), typed({1024, 128})};
  const std::vector<Plan> plain = plans(gemm, inputs, {false, false}, {64, 128}, config, kCostModel, true);
  // The same GEMM with its second input flagged as a graph parameter.
  const std::vector<Plan> parameter = plans(gemm, inputs, {false, true}, {64, 128}, config, kCostModel, true);
  ASSERT_FALSE(plain.empty());
  // Storing the weights once adds plans and keeps every plain one.
  EXPECT_GT(parameter.size(), plain.size());
  // Every plain plan must also be among the parameter plans.
  for (const Plan& plan : plain) EXPECT_NE(std::ranges::find(parameter, plan), parameter.end());

  bool parallel = false;
  for (const Plan& plan : plain) {
    // std::get throws unless the dispatch is BlockedGemm, so every plain plan must be a blocked
    // GEMM.
    const auto& dispatch = std::get<operator_dispatch::BlockedGemm>(plan.dispatch);
    parallel = parallel || std::holds_alternative<gemm_distribution::ParallelReduction>(dispatch.distribution);
    EXPECT_TRUE(plan_fits_operator_memory(plan, inputs, {64, 128}, config));
  }
  // At least one plan must come from the parallel-reduction generator.
  EXPECT_TRUE(parallel);
  // No plan may be offered twice.
  for (std::size_t i = 0; i < parameter.size(); ++i) {
    for (std::size_t j = i + 1; j < parameter.size(); ++j) EXPECT_NE(parameter[i], parameter[j]);
  }

  // Transposed operands match no catalogue candidate.
  EXPECT_TRUE(plans(operation(graph::operation_kind::Gemm{{true, false}}, 2), inputs, {false, false}, {64, 128}, config,
                    kCostModel, true)
                  .empty());
}

// The search generates a GEMM's plans before its inputs exist, from their shapes and parameter
// flags alone, when no catalogue candidate adapts to an input's format.
TEST(PlansTest, GemmPlansReadNoInputFormat) {
  const graph::Operation gemm = operation(graph::operation_kind::Gemm{}, 2);
  const PipelineConfig config = config_with(8, operator_candidates_for_tile_count(8));
  // Every GEMM candidate must have a concrete format policy; otherwise a candidate could adapt to
  // an input's format and the comparison below would not hold.
  for (const OperatorCandidate& candidate : config.operator_candidates) {
    if (!operator_matches(candidate.operator_, gemm.kind)) continue;
    ASSERT_TRUE(std::holds_alternative<operator_format_policy::Concrete>(candidate.format_policy));
  }
  const std::vector<TensorType> given = {typed({64, 1024}), typed({1024, 128})};
  // One set of inputs carries default formats only; the other differs in precision, tile count,
  // memory class and element order.
  const std::vector<std::vector<TensorType>> others = {
      {TensorType{{64, 1024}, {}}, TensorType{{1024, 128}, {}}},
      {typed({64, 1024}, precision::F32{}, rows_layout(8, MemoryClass::Ipu21Interleaved)),
       typed({1024, 128}, precision::F16{}, rows_layout(4, MemoryClass::Ipu21Standard, element_order::Amp{}))}};
  for (const std::vector<bool>& parameters : {std::vector{false, false}, std::vector{false, true}}) {
    const std::vector<Plan> expected = plans(gemm, given, parameters, {64, 128}, config, kCostModel, true);
    ASSERT_FALSE(expected.empty());
    for (const std::vector<TensorType>& inputs : others) {
      // Both sets must give exactly the plans of the given inputs, for each choice of parameter
      // flags.
      EXPECT_EQ(plans(gemm, inputs, parameters, {64, 128}, config, kCostModel, true), expected);
    }
  }
}

TEST(PlanMemoryFitTest, PeaksAgainstTheTileBudget) {
  // A pointwise GELU on one tile that reads its F16 input in slices and holds its interleaved
  // output whole.
  const auto plan_for = [](std::uint32_t elements) {
    // One tile and no tiled axes, so the whole tensor sits on that tile.
    const Layout whole{element_order::RowMajor{}, TensorTiling{1, 1, {}}, MemoryClass::Ipu21Standard};
    Layout interleaved = whole;
    interleaved.memory_class = MemoryClass::Ipu21Interleaved;
    // Pairs the plan with a one-dimensional shape of `elements` elements.
    return std::pair{Plan{mid_operator::Gelu{},
                          operator_dispatch::Pointwise{tile_kernel_spec::Gelu{}, PointwiseInputMapping::TileLocal},
                          OperatorRequirements{
                              {OperandRequirement{TensorFormat{precision::F16{}, whole}, 8, 0,
                                                  LocalOperandStaging::Direct, OperandMaterialization::DispatchSlices}},
                              OperandRequirement{TensorFormat{precision::F16{}, interleaved}, 8, 0,
                                                 LocalOperandStaging::Direct, OperandMaterialization::Complete},
                              output_aliasing::Fresh{},
                              {}},
                          std::nullopt},
                     graph::TensorShape{elements}};
  };
  const auto peak_of = [](const Plan& plan, const graph::TensorShape& shape) {
    // The operand takes the plan's own input format, and the output type pairs the same shape with
    // the output format.
    const std::vector<TensorType> operands = {TensorType{shape, plan.requirements.inputs[0].format}};
    return estimate::operator_memory_estimate(plan.dispatch, plan.requirements, operands,
                                              TensorType{shape, plan.requirements.output.format})
        .peak;
  };

  // 212992 F16 elements fill the interleaved bound exactly.
  const auto [at_bound, bound_shape] = plan_for(212992);
  const estimate::MemoryUsage peak = peak_of(at_bound, bound_shape);
  // The whole output takes 212992 × 2 = 425984 interleaved bytes, and the sliced input adds no
  // standard peak.
  ASSERT_EQ(peak, (estimate::MemoryUsage{0, 425984}));
  PipelineConfig config = config_with(1, {});
  config.standard_reservation_bytes = 1000;
  config.tile_memory_limit_bytes = 588064;
  EXPECT_TRUE(plan_fits_operator_memory(
      at_bound, std::vector{TensorType{bound_shape, at_bound.requirements.inputs[0].format}}, bound_shape, config));
  const auto [past_bound, past_shape] = plan_for(212993);
  // One more element adds two interleaved bytes, to 425986.
  ASSERT_EQ(peak_of(past_bound, past_shape).interleaved, 425986u);
  config.standard_reservation_bytes = 0;
  config.tile_memory_limit_bytes = ~std::uint64_t{0};
  // Even with no reservation and an unlimited limit this plan fails, so the interleaved bound is
  // checked apart from the budget and includes 425984.
  EXPECT_FALSE(plan_fits_operator_memory(
      past_bound, std::vector{TensorType{past_shape, past_bound.requirements.inputs[0].format}}, past_shape, config));

  const auto [small, small_shape] = plan_for(1000);
  const estimate::MemoryUsage small_peak = peak_of(small, small_shape);
  const std::vector<TensorType> small_inputs = {TensorType{small_shape, small.requirements.inputs[0].format}};
  // The bytes the small plan uses across both kinds of memory.
  const std::uint64_t used = small_peak.standard + small_peak.interleaved;
  // Raising the limit to 600000 does not admit a reservation one byte past 588064 - used, so the
  // budget is the smaller of the limit and 588064; a near-maximal reservation must fail rather
  // than wrap, and a zero limit fails.
  const struct {
    std::uint64_t reservation, limit;
    bool fits;
  } cases[] = {
      {588064 - used, 588064, true},
      {588064 - used + 1, 588064, false},
      {588064 - used, 600000, true},
      {588064 - used + 1, 600000, false},
      {1000, used + 1000, true},
      {1000, used + 999, false},
      {~std::uint64_t{0} - 5, 588064, false},
      {0, 0, false},
  };
  for (const auto& c : cases) {
    config.standard_reservation_bytes = c.reservation;
    config.tile_memory_limit_bytes = c.limit;
    EXPECT_EQ(plan_fits_operator_memory(small, small_inputs, small_shape, config), c.fits)
        << c.reservation << " " << c.limit;
  }
  // Inputs beyond the plan's requirements are left out of the estimate.
  std::vector<TensorType> extra = small_inputs;
  // A [1 << 20] input is far larger than a tile could hold, yet the plan still fits because it has
  // one input requirement.
  extra.push_back(typed({1 << 20}));
  config.standard_reservation_bytes = 0;
  config.tile_memory_limit_bytes = 588064;
  EXPECT_TRUE(plan_fits_operator_memory(small, extra, small_shape, config));
}

// Mode 3 must stop the process with a message naming the mode, rather than yield plans.
TEST(PlansDeathTest, RefusesAnUnvalidatedDispatchSliceMode) {
  PipelineConfig config = config_with(4, {});
  config.dispatch_slice_mode = 3;
  EXPECT_DEATH(plans_of(operation(graph::operation_kind::Gelu{}, 1), {typed({4, 4})}, {4, 4}, config),
               "dispatch_slice_mode 3");
}

}  // namespace
}  // namespace quelm::mid
