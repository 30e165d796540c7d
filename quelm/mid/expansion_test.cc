/*
 * Tests how one selected plan is applied to a beam branch for one graph operation.
 * `apply_selected_plan` inserts any precision casts or rearrangements the plan's operand
 * requirements call for, appends the priced operator, and returns the new branch with its memory
 * peaks held beside it. `extend_in_place` does the same work on a branch it is handed. Most cases
 * use a two-operation region, a head split followed by GELU, priced by one fixed cost model, so
 * every asserted cycle count follows from that model's answers. The checks cover who books a
 * deferred output's cost and whether extending a reused branch equals extending a fresh copy.
 */
#include "quelm/mid/expansion.h"

#include <gtest/gtest.h>

#include <deque>
#include <utility>
#include <vector>

#include "quelm/mid/branch_memory.h"
#include "quelm/mid/testing/builders.h"
#include "quelm/mid/testing/check_support.h"
#include "quelm/testing/check.h"

namespace quelm::mid {
namespace {

using builders::operand_requirement;
using builders::split_rows;
using builders::tensor;
using graph::ValueId;

// Shared by every test below; its answers come from `checks::search_test_answers`, so the cycle
// figures asserted here (7, 40, 50, 1000 and their sums) follow from that table.
const cost::testing::StandInCostModel kCost(checks::search_test_answers());

// Half-precision rows split over the given tile count: f16(1) is the one-tile format the split
// reads, and f16(2) is the two-tile format it produces.
TensorFormat f16(std::uint16_t tiles) { return TensorFormat{precision::F16{}, split_rows(tiles)}; }

Plan gelu_plan(OperandRequirement input, OperandRequirement output) {
  // The output is fresh and no deferred output is offered. Because the dispatch is pointwise and
  // tile-local, each test steers which conversions appear purely through the two formats it passes
  // in.
  return Plan{mid_operator::Gelu{},
              operator_dispatch::Pointwise{tile_kernel_spec::Gelu{}, PointwiseInputMapping::TileLocal},
              OperatorRequirements{{std::move(input)}, std::move(output), output_aliasing::Fresh{}, {}}, std::nullopt};
}

// x [1, 4, 64] -> split into 2 heads -> y [2, 4, 32] -> GELU -> z, planned one operation at a time.
struct SplitGeluRegion {
  graph::ComputeGraph graph;
  ValueId x, y, z;
  // Left at its default, so the region carries no equal-format groups or allocation copies.
  RegionPlanningConstraints constraints;
  // Before any operation: only x is present, as mid value 0 in a one-tile F16 row split.
  BeamBranch start;

  // With second_reader, y is also a graph output and so has a reader besides GELU; the slice-read
  // test uses this to show that a shared value is not claimed.
  explicit SplitGeluRegion(bool second_reader = false) {
    x = quelm::testing::require(graph.input("x", false, {1, 4, 64}));
    y = quelm::testing::require(graph.inferred_result(graph::operation_kind::SplitHeads{{2}}, {x}));
    z = quelm::testing::require(graph.inferred_result(graph::operation_kind::Gelu{}, {y}));
    std::vector<ValueId> outputs{z};
    if (second_reader) outputs.push_back(y);
    quelm::testing::require(graph.set_outputs(outputs));
    // The second and fourth fields repeat the value's own id, 0, as lower() does for graph inputs.
    start.state.append(MidValue{tensor({1, 4, 64}, split_rows(1), precision::F16{}), 0, x, 0});
    // Maps graph value x to mid value 0 so that the split's operand resolves to it.
    start.value_map.set(x, MidValueId{0});
  }

  // Region data is always rebuilt from the start branch's value map, even when extending a later
  // branch. The live set is taken at the given operation, so peaks count values still needed
  // afterwards. The result shape is the graph's inferred shape of the operation's first result.
  ExpandedBranch apply(const Plan& plan, const BeamBranch& branch, std::size_t index) const {
    const RegionData region =
        region_data(graph.operations, graph.outputs, graph, constraints, start.value_map.to_map());
    const graph::Operation& operation = graph.operations[index];
    return apply_selected_plan(plan, branch, operation, *graph.shape(operation.results.front()), region,
                               memory_live_set(graph.operations, index, graph.outputs, graph), kCost);
  }
};

// SplitHeads into 2: reads the one-tile F16 input, writes the two-tile F16 output, and offers that
// output as deferred. A consumer may then read x through the split's transform instead of a
// materialized copy.
Plan split_plan() {
  return Plan{
      mid_operator::SplitHeads{{2}}, operator_dispatch::SplitHeads{},
      OperatorRequirements{{operand_requirement(f16(1))}, operand_requirement(f16(2)), output_aliasing::Fresh{}, {}},
      DeferredOutputPlan{0, deferred_transform::SplitLastAxisIntoLeading{2}, 0}};
}

// The input already sits in the one-tile F16 format the plan asks for, so no conversion is
// inserted and exactly one operation and one value are added.
TEST(ApplySelectedPlanTest, AppendsConvertsAndPricesTheOperator) {
  const SplitGeluRegion region;
  const ExpandedBranch split = region.apply(split_plan(), region.start, 0);
  const BeamBranch& branch = split.branch;
  ASSERT_EQ(branch.operations.size(), 1u);
  // x stays as value 0 and the split result becomes value 1.
  ASSERT_EQ(branch.state.values.size(), 2u);
  const MidOperation& operation = branch.operations[0];
  EXPECT_EQ(operation.source, region.graph.operations[0].id);
  EXPECT_EQ(operation.inputs, std::vector<MidValueId>{MidValueId{0}});
  EXPECT_EQ(operation.results, std::vector<MidValueId>{MidValueId{1}});
  EXPECT_EQ(branch.state.value(MidValueId{1}),
            (MidValue{tensor({2, 4, 32}, split_rows(2), precision::F16{}), 1, region.y, 1}));
  EXPECT_EQ(branch.value_map.at(region.y), MidValueId{1});
  // A deferred output books nothing until it is known whether a consumer claims it.
  EXPECT_EQ(operation.estimated_cycles, 0u);
  ASSERT_TRUE(operation.operator_plan && operation.operator_plan->deferred_output);
  // The full price is kept on the deferred plan, so it can be booked later if no consumer claims
  // the output.
  EXPECT_EQ(operation.operator_plan->deferred_output->unfused_cycles, 40u);
  EXPECT_EQ(operation.operator_plan->exchange, (cost::ExchangeFootprint{3, 2}));
  // 4 x (3 phases + 42 x 2 chunks).
  EXPECT_EQ(operation.memory.exchange_row_bytes, 348u);
  EXPECT_EQ(operation.operator_plan->deferred_inputs, std::vector<std::optional<DeferredInputPlan>>{std::nullopt});
  // The source branch is untouched and the new one keeps its peaks until admitted.
  EXPECT_TRUE(region.start.operations.empty());
  EXPECT_EQ(branch.peaks, estimate::MemoryPeaks{});
  EXPECT_GT(split.peaks.standard, 0u);
}

// The GELU here wants F32 on one tile, but the split left F16 on two. So a cast and a
// rearrangement are inserted ahead of the operator, each priced on its own: four operations
// counting the split.
TEST(ApplySelectedPlanTest, CompleteOperandsKeepTheirConversionCycles) {
  const SplitGeluRegion region;
  const BeamBranch split = region.apply(split_plan(), region.start, 0).branch;
  const TensorFormat wanted{precision::F32{}, split_rows(1)};
  const BeamBranch gelu =
      region.apply(gelu_plan(operand_requirement(wanted), operand_requirement(wanted)), split, 1).branch;
  ASSERT_EQ(gelu.operations.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<mid_operation_kind::CastPrecision>(gelu.operations[1].kind));
  EXPECT_EQ(gelu.operations[1].estimated_cycles, 7u);
  EXPECT_TRUE(std::holds_alternative<mid_operation_kind::Rearrange>(gelu.operations[2].kind));
  EXPECT_EQ(gelu.operations[2].estimated_cycles, 50u);
  // Conversions chain: the cast feeds the rearrangement, whose result is what the operator reads.
  EXPECT_EQ(gelu.operations[3].inputs, gelu.operations[2].results);
  // Only the operator's own price; the 7 and the 50 stay on the conversion operations.
  EXPECT_EQ(gelu.operations[3].estimated_cycles, 40u);
  // A complete operand is never read through its producer.
  EXPECT_EQ(gelu.operations[3].operator_plan->deferred_inputs,
            std::vector<std::optional<DeferredInputPlan>>{std::nullopt});
}

// GELU wants the one-tile F16 format but reads it in dispatch slices, so it may claim the split's
// deferred output. The rearrangement stays in the graph at zero cycles, and its price moves into
// the consumer.
TEST(ApplySelectedPlanTest, SliceReadOperandsClaimDeferredProducersAndCarryTheirRearrangement) {
  const SplitGeluRegion region;
  const BeamBranch split = region.apply(split_plan(), region.start, 0).branch;
  const Plan plan = gelu_plan(operand_requirement(f16(1), {.materialization = OperandMaterialization::DispatchSlices}),
                              operand_requirement(f16(1)));
  const BeamBranch gelu = region.apply(plan, split, 1).branch;
  // No cast is inserted, since only the tiling differs from what the split produced.
  ASSERT_EQ(gelu.operations.size(), 3u);
  const MidOperation& rearrangement = gelu.operations[1];
  EXPECT_EQ(rearrangement.estimated_cycles, 0u);
  const MidOperation& consumer = gelu.operations[2];
  EXPECT_EQ(consumer.inputs, rearrangement.results);
  // 40 for the operator, 50 for the rearrangement it does while reading, 40 + 1000 for reading
  // through the split.
  EXPECT_EQ(consumer.estimated_cycles, 40u + 50u + 1040u);
  // The claim names the split's result (value 1), the split's input (value 0) and the split's
  // transform, so the consumer reads through to x.
  EXPECT_EQ(consumer.operator_plan->deferred_inputs,
            (std::vector<std::optional<DeferredInputPlan>>{
                DeferredInputPlan{MidValueId{1}, MidValueId{0}, deferred_transform::SplitLastAxisIntoLeading{2}}}));

  // A value with a second reader is materialized: no claim.
  const SplitGeluRegion shared(true);
  const BeamBranch shared_split = shared.apply(split_plan(), shared.start, 0).branch;
  const BeamBranch shared_gelu = shared.apply(plan, shared_split, 1).branch;
  EXPECT_EQ(shared_gelu.operations.back().operator_plan->deferred_inputs,
            std::vector<std::optional<DeferredInputPlan>>{std::nullopt});
  // Without a claim, the consumer still carries 40 for the operator plus 50 for the rearrangement
  // done while reading, but not the 1040 for reading through the split.
  EXPECT_EQ(shared_gelu.operations.back().estimated_cycles, 90u);
}

// A working branch assigned over and extended again writes its new records over the ones it
// dropped (conversions, operators and values of any kind, with or without deferred parts): each
// extension equals the same extension of a fresh copy.
TEST(ExtendInPlaceTest, ExtensionsOverDroppedRecordsEqualFreshOnes) {
  const SplitGeluRegion region;
  const RegionData data = region_data(region.graph.operations, region.graph.outputs, region.graph, region.constraints,
                                      region.start.value_map.to_map());
  // The trailing false is the same on every call, so working and fresh branches differ only in
  // what they held before.
  const auto extend = [&](const PricedPlan& plan, BeamBranch& branch, std::size_t index) {
    const graph::Operation& operation = region.graph.operations[index];
    extend_in_place(plan, branch, operation, *region.graph.shape(operation.results.front()), data, kCost, false);
  };
  std::deque<PricedPlan> splits;
  splits.emplace_back(split_plan());
  // The same split without its deferred output, so the dropped records include operators both with
  // and without deferred parts.
  Plan undeferred_split = split_plan();
  undeferred_split.deferred_output.reset();
  splits.emplace_back(undeferred_split);
  std::deque<PricedPlan> gelus;
  const TensorFormat f32{precision::F32{}, split_rows(1)};
  // A cast and a rearrangement; a rearrangement read in slices through the split; none; a cast.
  gelus.emplace_back(gelu_plan(operand_requirement(f32), operand_requirement(f32)));
  gelus.emplace_back(gelu_plan(operand_requirement(f16(1), {.materialization = OperandMaterialization::DispatchSlices}),
                               operand_requirement(f16(1))));
  gelus.emplace_back(gelu_plan(operand_requirement(f16(2)), operand_requirement(f16(2))));
  gelus.emplace_back(
      gelu_plan(operand_requirement(TensorFormat{precision::F32{}, split_rows(2)}), operand_requirement(f16(1))));
  // A GELU that itself offers a deferred output, so the GELU plans also leave values with deferred
  // parts behind.
  Plan deferred_gelu = gelu_plan(operand_requirement(f16(2)), operand_requirement(f16(2)));
  deferred_gelu.deferred_output = split_plan().deferred_output;
  gelus.emplace_back(deferred_gelu);

  // For the split (index 0) the source is the start branch. For GELU (index 1) the source already
  // holds the deferred split, so slice-reading plans can claim it.
  for (const auto& [plans, index] : {std::pair{&splits, std::size_t{0}}, std::pair{&gelus, std::size_t{1}}}) {
    BeamBranch source = region.start;
    if (index == 1) extend(splits.front(), source, 0);
    // Every ordered pair is tried, each plan paired with itself included: extend with the dropped
    // plan, assign the source back, extend with the plan, then compare with a fresh copy.
    for (const PricedPlan& dropped : *plans) {
      for (const PricedPlan& plan : *plans) {
        BeamBranch working = source;
        extend(dropped, working, index);
        // Assigning back, rather than copying anew, is what leaves dropped records for the next
        // extension to write over.
        working = source;
        extend(plan, working, index);
        BeamBranch fresh = source;
        extend(plan, fresh, index);
        ASSERT_EQ(working, fresh) << debug(dropped.plan()) << " then " << debug(plan.plan());
        EXPECT_EQ(debug(working), debug(fresh));
      }
    }
  }

  // The lists of a record written over one of its own kind keep their storage.
  BeamBranch working = region.start;
  extend(splits.front(), working, 0);
  // Only the address is kept and it is never read through; it is compared after the same split is
  // written over its own kind.
  const void* kept = working.operations.back().operator_plan->requirements.inputs.data();
  working = region.start;
  extend(splits.front(), working, 0);
  EXPECT_EQ(working.operations.back().operator_plan->requirements.inputs.data(), kept);
}

// Add has two operands, but the plan lists a requirement only for the first. Only a becomes an
// operator input, and b, held in F32, gets no conversion either, since a single operation results.
TEST(ApplySelectedPlanTest, OnlyOperandsWithRequirementsAreBrought) {
  graph::ComputeGraph graph;
  const ValueId a = quelm::testing::require(graph.input("a", false, {4, 8}));
  const ValueId b = quelm::testing::require(graph.input("b", false, {4, 8}));
  const ValueId sum = quelm::testing::require(graph.inferred_result(graph::operation_kind::Add{{}}, {a, b}));
  quelm::testing::require(graph.set_outputs({sum}));
  BeamBranch start;
  start.state.append(MidValue{tensor({4, 8}, split_rows(1), precision::F16{}), 0, a, 0});
  start.state.append(MidValue{tensor({4, 8}, split_rows(1), precision::F32{}), 1, b, 1});
  // a already matches the required one-tile F16 format, so nothing precedes the operator.
  start.value_map = {{a, MidValueId{0}}, {b, MidValueId{1}}};
  const RegionPlanningConstraints constraints;
  const RegionData region = region_data(graph.operations, graph.outputs, graph, constraints, start.value_map.to_map());
  const Plan plan{
      mid_operator::Add{{}}, operator_dispatch::Pointwise{tile_kernel_spec::Add{}, {}},
      OperatorRequirements{{operand_requirement(f16(1))}, operand_requirement(f16(1)), output_aliasing::Fresh{}, {}},
      std::nullopt};
  const ExpandedBranch expanded =
      apply_selected_plan(plan, start, graph.operations[0], {4, 8}, region,
                          memory_live_set(graph.operations, 0, graph.outputs, graph), kCost);
  ASSERT_EQ(expanded.branch.operations.size(), 1u);
  // Only mid value 0, which is a, is read; the operand without a requirement is left out.
  EXPECT_EQ(expanded.branch.operations[0].inputs, std::vector<MidValueId>{MidValueId{0}});
}

}  // namespace
}  // namespace quelm::mid
