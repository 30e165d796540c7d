/*
 * Tests the lowering error texts and the LoweringState bookkeeping: derived values and the marks
 * they inherit, one-time retargeting of automatic inputs, aborts on ids past the stored values,
 * and the ValueMarks and BranchValueMap containers. Most tests start from one shared state that
 * holds an F16 parameter value at id 0 and an F32 automatic value at id 1, both of shape {4, 8}
 * split into two row parts. Results are checked through display, debug and equality only.
 */
#include "quelm/mid/lowering_state.h"

#include <gtest/gtest.h>

#include "quelm/mid/testing/builders.h"
#include "quelm/mid/testing/check_support.h"

namespace quelm::mid {
namespace {

using builders::split_rows;
using builders::tensor;

// display gives the user-facing sentence and debug gives the variant name followed by its fields
// in declaration order, as the last three checks show.
TEST(LoweringErrorTest, MessagesAndDebugForms) {
  EXPECT_EQ(display(LoweringError(lowering_error::EmptyTileGroup{})),
            "mid-level lowering requires a nonzero tile count");
  EXPECT_EQ(display(LoweringError(lowering_error::MissingInputType{graph::ValueId{3}})),
            "no tensor type was supplied for graph input ValueId(3)");
  EXPECT_EQ(display(LoweringError(lowering_error::MissingShape{graph::ValueId{7}})),
            "graph has no stored shape for value ValueId(7)");
  EXPECT_EQ(display(LoweringError(lowering_error::NoCandidate{graph::OperationId{2}})),
            "operation OperationId(2) has no legal format candidate");
  // The five numbers fill, in order, the standard, package-support reservation, interleaved,
  // simultaneous-total and contiguous-overflow slots of the message, matching the field order that
  // debug prints below.
  EXPECT_EQ(
      display(LoweringError(lowering_error::InsufficientMemory{graph::OperationId{2}, 600000, 49152, 0, 600000, 0})),
      "operation OperationId(2) has no candidate within tile SRAM (smallest rejected peak: standard 600000 bytes "
      "plus 49152 bytes package support, interleaved 0 bytes, simultaneous tensor total 600000 bytes, "
      "contiguous-standard overflow 0 bytes)");
  EXPECT_EQ(display(LoweringError(lowering_error::UnsupportedGemmBatching{graph::OperationId{4}})),
            "GEMM operation OperationId(4) has per-batch right operands; only weights broadcast across every batch "
            "dimension are currently supported");
  EXPECT_EQ(display(LoweringError(lowering_error::UnknownValue{graph::ValueId{9}})),
            "internal lowering error: value ValueId(9) is unavailable");

  EXPECT_EQ(debug(LoweringError(lowering_error::EmptyTileGroup{})), "EmptyTileGroup");
  EXPECT_EQ(debug(LoweringError(lowering_error::MissingInputType{graph::ValueId{3}})), "MissingInputType(ValueId(3))");
  EXPECT_EQ(debug(LoweringError(lowering_error::InsufficientMemory{graph::OperationId{2}, 1, 2, 3, 4, 5})),
            "InsufficientMemory { operation: OperationId(2), standard: 1, standard_reservation: 2, interleaved: 3, "
            "total: 4, standard_contiguous_overflow: 5 }");
}

// Value 0 is F16, originates from graph ValueId 5, has storage class 0 and is marked as a
// parameter. Value 1 is F32, originates from ValueId 6, has storage class 1 and is marked
// automatic. The second MidValue field matches each value's own index.
LoweringState state_with_parameter() {
  LoweringState state;
  state.append(MidValue{tensor({4, 8}, split_rows(2), precision::F16{}), 0, graph::ValueId{5}, 0});
  state.parameter_values.insert(MidValueId{0});
  state.append(MidValue{tensor({4, 8}, split_rows(2), precision::F32{}), 1, graph::ValueId{6}, 1});
  state.automatic_values.insert(MidValueId{1});
  return state;
}

TEST(LoweringStateTest, DerivedValuesKeepOriginStorageClassAndParameterMark) {
  LoweringState state = state_with_parameter();
  // The derived value is appended after the two existing values, so its id is 2. It takes the
  // requested precision and layout but keeps the shape {4, 8}, the origin ValueId 5 and the
  // storage class 0 of its source.
  const MidValueId from_parameter = state.derived_value(MidValueId{0}, precision::F32{}, split_rows(2));
  EXPECT_EQ(from_parameter, MidValueId{2});
  EXPECT_EQ(state.value(from_parameter),
            (MidValue{tensor({4, 8}, split_rows(2), precision::F32{}), 2, graph::ValueId{5}, 0}));
  EXPECT_TRUE(state.parameter_values.contains(from_parameter));

  // A conversion of a converted parameter is still a parameter; automatic marks never pass on.
  const MidValueId chained = state.derived_value(from_parameter, precision::F32{}, split_rows(1));
  EXPECT_TRUE(state.parameter_values.contains(chained));
  EXPECT_EQ(state.value(chained).storage_class, 0u);
  // A value derived from automatic value 1 gets neither mark, so it stays fixed and is not treated
  // as a parameter.
  const MidValueId from_automatic = state.derived_value(MidValueId{1}, precision::F16{}, split_rows(2));
  EXPECT_FALSE(state.automatic_values.contains(from_automatic));
  EXPECT_FALSE(state.parameter_values.contains(from_automatic));
}

TEST(LoweringStateTest, RetargetFixesAnOpenAutomaticInputOnce) {
  LoweringState state = state_with_parameter();
  // Retargeting replaces only the layout; the shape and the F32 precision of value 1 stay as they
  // were.
  EXPECT_TRUE(state.retarget_automatic_input(MidValueId{1}, split_rows(1)));
  EXPECT_EQ(state.value(MidValueId{1}).tensor_type, tensor({4, 8}, split_rows(1), precision::F32{}));
  EXPECT_FALSE(state.automatic_values.contains(MidValueId{1}));
  // Fixed now: a second consumer cannot move it again.
  EXPECT_FALSE(state.retarget_automatic_input(MidValueId{1}, split_rows(2)));
  EXPECT_EQ(state.value(MidValueId{1}).tensor_type.format.layout, split_rows(1));
  // Value 0 is a parameter and was never automatic, so retargeting refuses it and its two-part
  // layout is kept.
  EXPECT_FALSE(state.retarget_automatic_input(MidValueId{0}, split_rows(1)));
  EXPECT_EQ(state.value(MidValueId{0}).tensor_type.format.layout, split_rows(2));
}

// The state holds only ids 0 and 1, so both reading id 2 and deriving from id 7 must abort with an
// "out of range" message.
TEST(LoweringStateDeathTest, IdsOutsideTheValuesStopTheProcess) {
  LoweringState state = state_with_parameter();
  EXPECT_DEATH(state.value(MidValueId{2}), "out of range");
  EXPECT_DEATH(state.derived_value(MidValueId{7}, precision::F16{}, split_rows(1)), "out of range");
}

// A copy sees none of the original's later changes, and the map reads back as the ordered map it
// was built from, however its entries were set and erased.
TEST(ValueMarksTest, CopiesAreIndependentAndReadLikeASet) {
  // The widely spaced ids 3 and 1500 check that storage does not depend on how large an id is.
  // Inserting 7 twice stores it once, and erase returns how many entries it removed: 1, then 0 on
  // the repeat, and 0 for an id that was never present.
  ValueMarks marks{MidValueId{3}, MidValueId{1500}};
  const ValueMarks copy = marks;
  marks.insert(MidValueId{7});
  marks.insert(MidValueId{7});
  EXPECT_EQ(marks.erase(MidValueId{1500}), 1u);
  EXPECT_EQ(marks.erase(MidValueId{1500}), 0u);
  EXPECT_EQ(marks.erase(MidValueId{99999}), 0u);
  // debug lists the marked ids in ascending order, whatever order they were inserted in.
  EXPECT_EQ(debug(marks), "[MidValueId(3), MidValueId(7)]");
  EXPECT_EQ(debug(copy), "[MidValueId(3), MidValueId(1500)]");
  EXPECT_EQ(marks.size(), 2u);
  EXPECT_TRUE(copy.contains(MidValueId{1500}));
  EXPECT_FALSE(copy.contains(MidValueId{7}));
  // Room left by an unmarked id does not count.
  EXPECT_EQ(marks, (ValueMarks{MidValueId{3}, MidValueId{7}}));
  EXPECT_NE(marks, copy);
  EXPECT_TRUE(ValueMarks{}.empty());
}

TEST(BranchValueMapTest, CopiesAreIndependentAndReadBackInOrder) {
  using graph::ValueId;
  // ValueIds 3 and 700 map to MidValueIds 0 and 1; the copy below must keep exactly these entries.
  const ValueMap start{{ValueId{3}, MidValueId{0}}, {ValueId{700}, MidValueId{1}}};
  BranchValueMap map(start);
  const BranchValueMap copy = map;
  map.set(ValueId{5}, MidValueId{2});
  // Setting an existing key overwrites its entry, so ValueId 3 now maps to 4. Erasing ValueId
  // 9000, which is absent, changes nothing.
  map.set(ValueId{3}, MidValueId{4});
  map.erase(ValueId{700});
  map.erase(ValueId{9000});
  EXPECT_EQ(copy.to_map(), start);
  EXPECT_EQ(map.to_map(), (ValueMap{{ValueId{3}, MidValueId{4}}, {ValueId{5}, MidValueId{2}}}));
  EXPECT_EQ(map.find(ValueId{700}), std::nullopt);
  EXPECT_EQ(map.at(ValueId{5}), MidValueId{2});
  // For an absent key, mapped returns an UnknownValue error carrying that key rather than a value.
  EXPECT_EQ(mapped(map, ValueId{9}),
            (std::expected<MidValueId, LoweringError>(std::unexpected(lowering_error::UnknownValue{ValueId{9}}))));
  // Equal entries compare equal whatever room erased entries left behind.
  map.set(ValueId{700}, MidValueId{1});
  map.set(ValueId{3}, MidValueId{0});
  map.erase(ValueId{5});
  EXPECT_EQ(map, copy);
  map.set(ValueId{800}, MidValueId{1});
  map.erase(ValueId{800});
  EXPECT_EQ(map, copy);
  // Equality is checked in both directions, so it must not depend on which operand holds the
  // erased history.
  EXPECT_EQ(copy, map);
}

}  // namespace
}  // namespace quelm::mid
