/*
 * Tests that restore_source undoes changes to values, marks, operations and the value map, and
 * that ScratchBranches gives each thread a copy equal to its source. The copy may be fresh or
 * restored, and the check runs over two generations and 64 parallel uses.
 */
#include "quelm/mid/scratch_branches.h"

#include <gtest/gtest.h>

#include <vector>

#include "quelm/mid/testing/builders.h"
#include "quelm/mid/testing/check_support.h"
#include "quelm/support/parallel.h"

namespace quelm::mid {
namespace {

using builders::split_rows;
using builders::tensor;
using graph::ValueId;

MidOperation gelu(MidValueId input, MidValueId result) {
  return MidOperation{graph::OperationId{input.value},
                      {input},
                      {result},
                      mid_operation_kind::Operator{mid_operator::Gelu{}},
                      std::nullopt,
                      std::nullopt,
                      10,
                      {}};
}

BeamBranch source_branch() {
  BeamBranch branch;
  for (std::uint32_t k = 0; k < 3; ++k) {
    // Three values with ids 0 to 2, all of the same tensor type.
    branch.state.append(MidValue{tensor({2, 4}, split_rows(2), precision::F16{}), k, ValueId{k}, k});
  }
  branch.state.automatic_values = {MidValueId{0}};
  branch.state.parameter_values = {MidValueId{1}};
  branch.operations = {gelu(MidValueId{0}, MidValueId{2})};
  branch.value_map = {{ValueId{0}, MidValueId{0}}, {ValueId{1}, MidValueId{1}}, {ValueId{2}, MidValueId{2}}};
  return branch;
}

TEST(ScratchBranchesTest, RestoringUndoesEveryKindOfChange) {
  const BeamBranch source = source_branch();
  BeamBranch changed = source;
  // The changes cover a changed layout, removed and added automatic marks, a changed storage
  // class, an appended derived value, a removed parameter mark, an extra operation, and value map
  // entries changed, added and erased.
  changed.state.value(MidValueId{0}).tensor_type.format.layout = split_rows(1);
  changed.state.automatic_values.erase(MidValueId{0});
  changed.state.value(MidValueId{1}).storage_class = 0;
  const MidValueId derived =
      changed.state.derived_value(MidValueId{1}, tensor({2, 4}, split_rows(2), precision::F32{}));
  changed.state.automatic_values.insert(derived);
  changed.state.parameter_values.erase(MidValueId{1});
  changed.operations.push_back(gelu(derived, MidValueId{4}));
  changed.value_map[ValueId{1}] = derived;
  changed.value_map[ValueId{3}] = MidValueId{4};
  changed.value_map.erase(ValueId{2});
  restore_source(source, changed);
  // Equality of the whole branch shows that every change was undone.
  EXPECT_EQ(changed, source);
}

TEST(ScratchBranchesTest, EachThreadCopiesABranchOncePerGeneration) {
  const BeamBranch first = source_branch();
  BeamBranch second = first;
  // The second branch differs from the first only by having no operations, so a stale copy of the
  // first would compare unequal.
  second.operations.truncate(0);
  ScratchBranches scratch;
  const auto copies = parallel_map_index(64, [&](std::size_t i) {
    const BeamBranch& source = i < 32 ? first : second;
    // Generations 1 and 2 tell the two sources apart, so a thread moving from the first half to
    // the second must copy again.
    BeamBranch& copy = scratch.copy_of(source, i < 32 ? 1 : 2);
    // This is checked before the change, so a reused copy matches only if the previous
    // restore_source removed its appended operation.
    const bool equal = copy == source;
    copy.operations.push_back(gelu(MidValueId{0}, MidValueId{9}));
    restore_source(source, copy);
    return equal;
  });
  EXPECT_EQ(copies, std::vector<bool>(64, true));
}

}  // namespace
}  // namespace quelm::mid
