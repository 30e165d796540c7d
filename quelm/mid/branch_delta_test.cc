/*
 * Round-trips a delta between a source branch and a changed copy that touches every field of
 * BranchDelta: in-place value edits, appended values and operations, id set changes, and value map
 * additions, remaps and removals. Taking the delta must give back the source. Applying and undoing
 * it twice must then rebuild the change and the source in turn.
 */
#include "quelm/mid/branch_delta.h"

#include <gtest/gtest.h>

#include "quelm/mid/check_support.h"

namespace quelm::mid {
namespace {

using checks::row_major;
using checks::tensor;
using graph::ValueId;

// Each operation gets an id from its input, no operator plan and 10 cycles.
MidOperation gelu(MidValueId input, MidValueId result) {
  return MidOperation{graph::OperationId{input.value}, {input}, {result},
                      mid_operation_kind::Operator{mid_operator::Gelu{}}, std::nullopt, std::nullopt, 10, {}};
}

BeamBranch source_branch() {
  BeamBranch branch;
  for (std::uint32_t k = 0; k < 3; ++k) branch.state.append(MidValue{tensor({2, 4}, precision::F16{}, row_major(2)), k, ValueId{k}, k});
  branch.state.automatic_values = {MidValueId{0}};
  branch.state.parameter_values = {MidValueId{1}};
  branch.operations = {gelu(MidValueId{0}, MidValueId{2})};
  branch.value_map = {{ValueId{0}, MidValueId{0}}, {ValueId{1}, MidValueId{1}}, {ValueId{2}, MidValueId{2}}};
  // Nonzero peaks, which no delta carries.
  branch.peaks = estimate::MemoryPeaks{1, 2, 3, 4, 5, 6};
  return branch;
}

// Every kind of change an expansion or a repeat makes.
BeamBranch changed_branch() {
  BeamBranch branch = source_branch();
  // Values 0 and 1 are edited in place; these are the two replaced values.
  branch.state.value(MidValueId{0}).tensor_type.format.layout = row_major(1);
  branch.state.automatic_values.erase(MidValueId{0});
  branch.state.value(MidValueId{1}).storage_class = 0;
  // The derived value and value 4, appended below, are the two appended values.
  const MidValueId derived = branch.state.derived_value(MidValueId{1}, tensor({2, 4}, precision::F32{}, row_major(2)));
  branch.state.automatic_values.insert(derived);
  branch.state.parameter_values.erase(MidValueId{1});
  branch.operations.push_back(gelu(derived, MidValueId{4}));
  branch.state.append(MidValue{tensor({2, 4}, precision::F32{}, row_major(2)), 4, ValueId{3}, 4});
  // The map gains a remap (key 1) and a new key (3), and loses key 2.
  branch.value_map[ValueId{1}] = derived;
  branch.value_map[ValueId{3}] = MidValueId{4};
  branch.value_map.erase(ValueId{2});
  return branch;
}

TEST(BranchDeltaTest, TakingRestoresTheSourceAndApplyingRebuildsTheChange) {
  const BeamBranch source = source_branch();
  const BeamBranch expected = changed_branch();
  BeamBranch working = expected;
  BranchDelta delta = take_delta(source, working);
  EXPECT_EQ(working, source);
  EXPECT_EQ(delta.replaced_values.size(), 2u);
  EXPECT_EQ(delta.appended_values.size(), 2u);
  EXPECT_EQ(delta.appended_operations.size(), 1u);

  // Apply and undo any number of times on the source.
  for (int round = 0; round < 2; ++round) {
    apply_delta(working, delta);
    BeamBranch applied = working;
    // The delta carries no peaks, so they are copied from the expectation before comparing.
    applied.peaks = expected.peaks;
    EXPECT_EQ(applied, expected);
    // The delta's appended GELU is the branch's last operation, so its plan is the one reported.
    EXPECT_EQ(last_operator_plan(source, delta), expected.operations.back().operator_plan);
    undo_delta(working, delta);
    EXPECT_EQ(working, source);
  }
}

TEST(BranchDeltaTest, AnUnchangedBranchHasAnEmptyDelta) {
  const BeamBranch source = source_branch();
  BeamBranch working = source;
  BranchDelta delta = take_delta(source, working);
  EXPECT_TRUE(delta.replaced_values.empty() && delta.appended_values.empty() && delta.appended_operations.empty() &&
              delta.mapped.empty() && delta.automatic_added.empty() && delta.parameter_removed.empty());
  apply_delta(working, delta);
  EXPECT_EQ(working, source);
}

}  // namespace
}  // namespace quelm::mid
