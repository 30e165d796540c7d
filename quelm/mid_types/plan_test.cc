/*
 * Checks that the plan records compare, hash and print by every field, and that a repeat holds its
 * body by value. The equality test copies the plan from gelu_plan, changes one field per copy and
 * expects each copy to differ. It then expects two separate builds to be equal and to hash alike.
 */
#include "quelm/mid_types/plan.h"

#include <gtest/gtest.h>

#include "quelm/mid/testing/builders.h"

namespace quelm::mid {
namespace {

// A requirement of alignment 4 on a row-major tensor held whole by one tile.
OperandRequirement whole_requirement(Precision precision) {
  // row_major(1, 1, {}) prints below as a tiling of tile_count 1 and replicas 1 with no axes; the
  // builder's other fields print as access_tail_bytes 0, Direct staging and Complete
  // materialisation.
  return builders::operand_requirement(TensorFormat{std::move(precision), builders::row_major(1, 1, {})},
                                       {.alignment = 4});
}

// Builds a new plan on each call, with one F16 input, an F16 output, Fresh aliasing, no memory
// relations and no deferred output, so the tests below can compare two independent builds.
Plan gelu_plan() {
  return Plan{
      mid_operator::Gelu{}, operator_dispatch::Pointwise{tile_kernel_spec::Gelu{}, PointwiseInputMapping::TileLocal},
      OperatorRequirements{
          {whole_requirement(precision::F16{})}, whole_requirement(precision::F16{}), output_aliasing::Fresh{}, {}},
      std::nullopt};
}

TEST(PlanRecordsTest, EqualityComparesEveryField) {
  // Two Gemm kernel specs that differ only in mode must differ, and so must two casts whose F8F143
  // sources differ only in scale exponent.
  const tile_kernel_spec::Gemm initialize{
      precision::F16{}, AccumulationPrecision::F32, GemmKernelMode::Initialize, GemmWeightLoad::Standard, 64, 64};
  tile_kernel_spec::Gemm accumulate = initialize;
  accumulate.mode = GemmKernelMode::Accumulate;
  EXPECT_NE(TileKernelSpec(initialize), TileKernelSpec(accumulate));
  EXPECT_NE(TileKernelSpec(tile_kernel_spec::Cast{precision::F8F143{0}, precision::F16{}}),
            TileKernelSpec(tile_kernel_spec::Cast{precision::F8F143{-1}, precision::F16{}}));
  EXPECT_NE(OutputAliasing(output_aliasing::MayAliasInputs{}), OutputAliasing(output_aliasing::Fresh{}));

  const Plan plan = gelu_plan();
  // A candidate made from the plan's own fields; its copy changes only the format policy, from
  // preserving the input layout to preserving the input tiling, and must then differ.
  OperatorCandidate preserve_layout{plan.operator_,
                                    plan.dispatch,
                                    operator_format_policy::PreserveInputLayout{0},
                                    plan.requirements.inputs,
                                    plan.requirements.output,
                                    plan.requirements.output_aliasing,
                                    plan.requirements.memory_relations};
  OperatorCandidate preserve_tiling = preserve_layout;
  preserve_tiling.format_policy = operator_format_policy::PreserveInputTiling{0};
  EXPECT_NE(preserve_layout, preserve_tiling);

  // Each copy changes one field, the deferred output or the first input's alignment from 4 to 8,
  // and must no longer equal the original.
  Plan deferred = plan;
  deferred.deferred_output = DeferredOutputPlan{0, deferred_transform::SplitLastAxisIntoLeading{2}, 10};
  EXPECT_NE(plan, deferred);
  Plan aligned = plan;
  aligned.requirements.inputs[0].alignment = 8;
  EXPECT_NE(plan, aligned);
  // Two separate builds must compare equal and give the same hash, which keeps the hash consistent
  // with equality.
  EXPECT_EQ(plan, gelu_plan());
  EXPECT_EQ(hash_of(plan), hash_of(gelu_plan()));
}

TEST(PlanRecordsTest, DebugForms) {
  EXPECT_EQ(debug(MidValueId{7}), "MidValueId(7)");
  EXPECT_EQ(debug(MidOperationKind(mid_operation_kind::Operator{mid_operator::SplitHeads{{4}}})),
            "Operator(SplitHeads(SplitHeadsOptions { heads: 4 }))");
  // Fields print in their declared order, `operator_` prints as `operator`, and the empty optional
  // prints as None.
  EXPECT_EQ(debug(gelu_plan()),
            "Plan { operator: Gelu, dispatch: Pointwise { kernel: Gelu, input_mapping: TileLocal }, requirements: "
            "OperatorRequirements { inputs: [OperandRequirement { format: TensorFormat { precision: F16, layout: "
            "Layout { order: RowMajor, tiling: TensorTiling { tile_count: 1, replicas: 1, axes: [] }, memory_class: "
            "Ipu21Standard } }, alignment: 4, access_tail_bytes: 0, local_staging: Direct, materialization: "
            "Complete }], output: OperandRequirement { format: TensorFormat { precision: F16, layout: Layout { "
            "order: RowMajor, tiling: TensorTiling { tile_count: 1, replicas: 1, axes: [] }, memory_class: "
            "Ipu21Standard } }, alignment: 4, access_tail_bytes: 0, local_staging: Direct, materialization: "
            "Complete }, output_aliasing: Fresh, memory_relations: [] }, deferred_output: None }");
  // A tuple-style record prints its contents in parentheses, without field names.
  EXPECT_EQ(
      debug(MemoryRelation(memory_relation::DistinctElements{{memory_endpoint::Output{}, memory_endpoint::Input{1}}})),
      "DistinctElements([Output, Input(1)])");
}

// A repeat holds its body's operations by value: copies are deep and compare structurally.
TEST(PlanRecordsTest, RepeatBodiesNest) {
  MidOperation inner{graph::OperationId{1},
                     {MidValueId{0}},
                     {MidValueId{1}},
                     mid_operation_kind::Operator{mid_operator::Gelu{}},
                     std::nullopt,
                     std::nullopt,
                     5,
                     {}};
  // Count 3, one carried input, no invariant or iterated inputs, and a body holding the one inner
  // operation at 5 cycles; the outer 15 is written by hand as 3 × 5.
  MidRepeat repeat{3, 1, 0, {}, MidRegion{{MidValueId{0}}, {inner}, {MidValueId{1}}, 5, {}}};
  const MidOperation outer{graph::OperationId{2},
                           {MidValueId{2}},
                           {MidValueId{3}},
                           mid_operation_kind::Repeat{repeat},
                           std::nullopt,
                           std::nullopt,
                           15,
                           {}};
  MidOperation copy = outer;
  EXPECT_EQ(copy, outer);
  EXPECT_EQ(hash_of(copy), hash_of(outer));
  // Changing the copy's nested operation must leave the original's cycles at 5, which shows the
  // body was copied, not shared.
  std::get<mid_operation_kind::Repeat>(copy.kind).repeat.body.operations[0].estimated_cycles = 6;
  EXPECT_NE(copy, outer);
  EXPECT_EQ(std::get<mid_operation_kind::Repeat>(outer.kind).repeat.body.operations[0].estimated_cycles, 5u);
}

}  // namespace
}  // namespace quelm::mid
