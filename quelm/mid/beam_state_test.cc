/*
 * Checks the beam key, the deferred-cost score and the operation input list on hand-built
 * branches. Small builders make split and GELU operators, and branches whose mid values sit after
 * a number of unrelated filler values. A deferred split carries its cost in its deferred output
 * plan instead of its own cycles, and a GELU can claim it by reading through it. The key tests
 * compare keys of branches that differ only in mid numbering, in aliasing or in the live set. The
 * score and ledger tests compare a branch whose deferred ledger is taken in step by step against
 * the same branch with no ledger at all.
 */
#include "quelm/mid/beam_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>
#include <utility>

#include "quelm/mid/testing/builders.h"
#include "quelm/mid/testing/check_support.h"

namespace quelm::mid {
namespace {

using builders::split_rows;
using builders::tensor;
using graph::ValueId;

// Every test value uses this one type, so a format-equality pair holds unless a test edits one of
// its values.
TensorType vector_type(Precision precision = precision::F16{}) { return tensor({1, 8}, split_rows(1), precision); }

// A split of `input` into `result`, possibly left deferred, possibly read by later operators.
MidOperation split(MidValueId input, MidValueId result, std::uint64_t cycles, bool deferred) {
  OperatorPlan plan{mid_operator::SplitHeads{{2}}, operator_dispatch::SplitHeads{}, {}, {}, std::nullopt, {}};
  // A deferred split keeps its cost only in the deferred output plan and charges zero cycles
  // itself; the score adds the plan's cycles back when nobody claims the output.
  if (deferred) plan.deferred_output = DeferredOutputPlan{0, deferred_transform::SplitLastAxisIntoLeading{2}, cycles};
  return MidOperation{
      graph::OperationId{0}, {input}, {result}, mid_operation_kind::Operator{plan.operator_}, plan, std::nullopt,
      deferred ? 0 : cycles, {}};
}

// A GELU of `input` into `result`, reading `input` through its deferred producer when `claims`.
MidOperation gelu(MidValueId input, MidValueId result, std::uint64_t cycles, std::optional<MidValueId> claims = {}) {
  OperatorPlan plan{
      mid_operator::Gelu{}, operator_dispatch::Pointwise{tile_kernel_spec::Gelu{}, {}}, {}, {}, std::nullopt,
      {std::nullopt}};
  // The single deferred input slot is filled only for a claiming GELU; otherwise it stays empty.
  if (claims)
    plan.deferred_inputs[0] = DeferredInputPlan{input, *claims, deferred_transform::SplitLastAxisIntoLeading{2}};
  return MidOperation{graph::OperationId{1}, {input}, {result}, mid_operation_kind::Operator{plan.operator_}, plan,
                      std::nullopt,          cycles,  {}};
}

// Graph values 0 and 1 held by mid values placed after `offset` unrelated values; when `aliased`
// the second shares the first's storage.
BeamBranch two_value_branch(std::uint32_t offset, bool aliased) {
  BeamBranch branch;
  for (std::uint32_t k = 0; k < offset; ++k) {
    // Filler values stand for graph value 9, which no test makes live, and each has its own
    // storage, so only the mid ids of the two real values shift with the offset.
    branch.state.append(MidValue{vector_type(), k, ValueId{9}, k});
  }
  const MidValueId a = branch.state.append(MidValue{vector_type(), offset, ValueId{0}, offset});
  // With aliased set, b takes a's storage number, so both land in one renumbered storage class.
  const MidValueId b =
      branch.state.append(MidValue{vector_type(), offset + 1, ValueId{1}, aliased ? offset : offset + 1});
  branch.state.automatic_values = {a};
  branch.state.parameter_values = {b};
  branch.value_map = {{ValueId{0}, a}, {ValueId{1}, b}};
  return branch;
}

TEST(FutureBeamStateTest, IndependentOfValueNumberingButNotOfSharedStorage) {
  const std::set<ValueId> live{ValueId{0}, ValueId{1}};
  RegionPlanningConstraints constraints;
  constraints.equal_formats = {{ValueId{0}, ValueId{1}}};
  constraints.allocation_copies = {{ValueId{0}, 4}};
  for (const bool aliased : {false, true}) {
    const FutureBeamState key = future_beam_state(two_value_branch(0, aliased), live, constraints);
    // Shifting the mid ids by three filler values leaves the key unchanged, while changing whether
    // b shares a's storage changes it.
    EXPECT_EQ(key, future_beam_state(two_value_branch(3, aliased), live, constraints));
    EXPECT_NE(key, future_beam_state(two_value_branch(3, !aliased), live, constraints));
  }

  const FutureBeamState key = future_beam_state(two_value_branch(2, true), live, constraints);
  // Both values get storage class 0 because they are aliased; value 0 takes its 4 allocation
  // copies from the constraints and value 1 keeps the default of 1.
  const std::vector<FutureValueState> expected{{ValueId{0}, vector_type(), true, false, 4, 0},
                                               {ValueId{1}, vector_type(), false, true, 1, 0}};
  EXPECT_EQ(key.values, expected);
  EXPECT_TRUE(key.deferred.empty());
  ASSERT_EQ(key.equal_formats_satisfied.size(), 1u);
  EXPECT_EQ(key.equal_formats_satisfied[0], std::make_tuple(ValueId{0}, ValueId{1}, true));
}

TEST(FutureBeamStateTest, OnlyLiveValuesTheBranchHoldsAreSeen) {
  BeamBranch branch = two_value_branch(0, false);
  RegionPlanningConstraints constraints;
  // Value 5 is live but not produced yet; value 1 is held but no longer live. Pairs ignore shapes.
  branch.state.mutable_value(MidValueId{1}).tensor_type.shape = {2, 4};
  constraints.equal_formats = {{ValueId{0}, ValueId{1}}, {ValueId{0}, ValueId{5}}};
  const FutureBeamState key = future_beam_state(branch, {ValueId{0}, ValueId{5}}, constraints);
  ASSERT_EQ(key.values.size(), 1u);
  EXPECT_EQ(key.values[0].origin, ValueId{0});
  EXPECT_EQ(std::get<2>(key.equal_formats_satisfied[0]), true);
  // A pair with a side the branch does not hold yet reads as unsatisfied.
  EXPECT_EQ(std::get<2>(key.equal_formats_satisfied[1]), false);
  branch.state.mutable_value(MidValueId{1}).tensor_type.format.precision = precision::F32{};
  // A precision change breaks the pair, and pairs are still evaluated when the live set is empty.
  EXPECT_EQ(std::get<2>(future_beam_state(branch, {}, constraints).equal_formats_satisfied[0]), false);
}

// Input value 0 -> split (deferred, 70 cycles) -> value 1 -> gelu (10 cycles) -> value 2.
BeamBranch split_then_gelu(bool claimed) {
  BeamBranch branch;
  // Mid value k stands for graph value k with storage k, so the three values stay distinct.
  for (std::uint32_t k = 0; k < 3; ++k) branch.state.append(MidValue{vector_type(), k, ValueId{k}, k});
  branch.value_map = {{ValueId{0}, MidValueId{0}}, {ValueId{1}, MidValueId{1}}, {ValueId{2}, MidValueId{2}}};
  branch.operations.push_back(split(MidValueId{0}, MidValueId{1}, 70, true));
  branch.operations.push_back(
      gelu(MidValueId{1}, MidValueId{2}, 10, claimed ? std::optional<MidValueId>(MidValueId{0}) : std::nullopt));
  return branch;
}

TEST(FutureBeamStateTest, DeferredOutputsShowTheirSourceAndWhetherTheyAreClaimed) {
  for (const bool claimed : {false, true}) {
    // Only value 1 is live, so there is one deferred entry: the split's result, read from source
    // value 0 through the split transform, with its 70 unfused cycles.
    const FutureBeamState key = future_beam_state(split_then_gelu(claimed), {ValueId{1}}, {});
    const std::vector<FutureDeferredState> expected{
        {ValueId{1}, vector_type(), false, false, 1, deferred_transform::SplitLastAxisIntoLeading{2}, 70, claimed}};
    EXPECT_EQ(key.deferred, expected);
    // The source's storage class is numbered after the live values'.
    EXPECT_EQ(key.values.at(0).storage_class, 0u);
  }
}

TEST(FutureBeamStateTest, AReusedKeyReadsAsAFreshOne) {
  // Longer and shorter lists in turn, so that stale entries would show.
  RegionPlanningConstraints pairs;
  pairs.equal_formats = {{ValueId{0}, ValueId{1}}};
  pairs.allocation_copies = {{ValueId{1}, 3}};
  const std::vector<std::tuple<BeamBranch, std::set<ValueId>, RegionPlanningConstraints>> cases{
      {split_then_gelu(true), {ValueId{0}, ValueId{1}, ValueId{2}}, pairs},
      {two_value_branch(2, true), {ValueId{1}}, {}},
      {split_then_gelu(false), {ValueId{1}}, {}},
      {two_value_branch(0, false), {ValueId{0}, ValueId{1}}, pairs},
      {split_then_gelu(true), {}, {}},
  };
  FutureBeamState key;
  for (const auto& [branch, live, constraints] : cases) {
    // The same key object is overwritten each round and must equal a key built from scratch.
    write_future_beam_state(key, branch, live, constraints);
    EXPECT_EQ(key, future_beam_state(branch, live, constraints));
  }
}

TEST(DeferredScoreTest, UnclaimedDeferredOutputsAreChargedOnceTheyLeaveTheLiveSet) {
  // Value 1 is still live, so the unclaimed split may yet be claimed, and only the GELU's 10
  // cycles count.
  EXPECT_EQ(deferred_aware_branch_score(split_then_gelu(false), {ValueId{1}}), 10u);
  // With value 1 gone, the unclaimed split is charged: 10 + 70 = 80.
  EXPECT_EQ(deferred_aware_branch_score(split_then_gelu(false), {}), 80u);
  // A claimed split is never charged, so the score stays at the GELU's 10.
  EXPECT_EQ(deferred_aware_branch_score(split_then_gelu(true), {}), 10u);

  BeamBranch saturated = split_then_gelu(false);
  // (max - 5) + 70 would wrap around; the score clamps at the maximum instead.
  saturated.operations.mutable_at(1).estimated_cycles = std::numeric_limits<std::uint64_t>::max() - 5;
  EXPECT_EQ(deferred_aware_branch_score(saturated, {}), std::numeric_limits<std::uint64_t>::max());

  for (const bool claimed : {false, true}) {
    std::vector<MidOperation> operations = split_then_gelu(claimed).operations.to_vector();
    // Once the plan is final, the split's zero cycles become its 70 unfused cycles only when
    // unclaimed; the GELU's cycles are left as they were.
    restore_unclaimed_deferred_costs(operations);
    EXPECT_EQ(operations[0].estimated_cycles, claimed ? 0u : 70u);
    EXPECT_EQ(operations[1].estimated_cycles, 10u);
  }
}

// The branch's ledger taken in after each of its first `absorbed` operations, as expansions do.
BeamBranch absorbed_step_by_step(const BeamBranch& whole, std::size_t absorbed) {
  BeamBranch branch = whole;
  branch.operations = {};
  for (std::size_t index = 0; index < whole.operations.size(); ++index) {
    branch.operations.push_back(whole.operations[index]);
    // Each of the first `absorbed` operations is taken into the ledger right after it is appended,
    // and later ones are appended without it, so the checks below must agree whether the ledger
    // covers all, some or none of the operations.
    if (index < absorbed) branch.deferred.absorb(branch.operations);
  }
  return branch;
}

TEST(DeferredLedgerTest, ALedgerTakenInStepByStepOrNotAtAllReadsTheSame) {
  // The split's result made again by a later GELU: that one is its last producer, not deferred.
  BeamBranch remade = split_then_gelu(false);
  // Writing value 1 again from value 2 makes this GELU its last producer, so value 1 no longer
  // counts as deferred.
  remade.operations.push_back(gelu(MidValueId{2}, MidValueId{1}, 5));
  for (const BeamBranch& whole : {split_then_gelu(false), split_then_gelu(true), remade}) {
    const FutureBeamState key = future_beam_state(whole, {ValueId{1}}, {});
    for (std::size_t absorbed = 0; absorbed <= whole.operations.size(); ++absorbed) {
      const BeamBranch branch = absorbed_step_by_step(whole, absorbed);
      // The ledger reports how many operations it has taken in.
      EXPECT_EQ(branch.deferred.absorbed(), absorbed);
      for (const std::set<ValueId>& live : {std::set<ValueId>{}, std::set<ValueId>{ValueId{1}}}) {
        EXPECT_EQ(deferred_aware_branch_score(branch, live), deferred_aware_branch_score(whole, live));
      }
      EXPECT_EQ(future_beam_state(branch, {ValueId{1}}, {}), key);
      // Ids 0 to 3 cover every value of the branch plus one that no operation produces.
      for (std::uint32_t value = 0; value < 4; ++value) {
        const MidOperation* expected = deferred_producer(whole, MidValueId{value});
        const MidOperation* producer = deferred_producer(branch, MidValueId{value});
        EXPECT_EQ(producer == nullptr, expected == nullptr);
        if (producer != nullptr && expected != nullptr) {
          EXPECT_EQ(*producer, *expected);
        }
      }
    }
  }
  EXPECT_NE(deferred_producer(split_then_gelu(false), MidValueId{1}), nullptr);
  EXPECT_EQ(deferred_producer(remade, MidValueId{1}), nullptr);
  // The remade value's first producer is still charged when it leaves the live set unclaimed.
  EXPECT_EQ(deferred_aware_branch_score(remade, {}), 85u);
}

TEST(OperationGraphInputsTest, RepeatsAlsoReadTheirIteratedSequences) {
  graph::ComputeGraph graph;
  graph.sequences.push_back(graph::ValueSequence{"a", {ValueId{3}, ValueId{4}}, graph::ValueSequenceId{0}});
  graph.sequences.push_back(graph::ValueSequence{"b", {ValueId{6}}, graph::ValueSequenceId{1}});
  const graph::Operation repeat{
      graph::operation_kind::Repeat{{graph::ValueSequenceId{1}, graph::ValueSequenceId{0}}, {}, 1, 0, 2},
      {ValueId{1}},
      {ValueId{8}},
      graph::OperationId{0}};
  // The repeat's own input comes first, then sequence 1's value, then sequence 0's two values:
  // sequences follow the order the repeat lists them in, not their ids.
  EXPECT_EQ(operation_graph_inputs(repeat, graph),
            (std::vector<ValueId>{ValueId{1}, ValueId{6}, ValueId{3}, ValueId{4}}));
  const graph::Operation gelu_operation{
      graph::operation_kind::Gelu{}, {ValueId{2}}, {ValueId{9}}, graph::OperationId{1}};
  // An operation that is not a repeat reads only its inputs, whatever sequences the graph holds.
  EXPECT_EQ(operation_graph_inputs(gelu_operation, graph), std::vector<ValueId>{ValueId{2}});
}

}  // namespace
}  // namespace quelm::mid
