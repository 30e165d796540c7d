/*
 * Checks ensure_format and ensure_formats on a single [1, 500] value: which conversions get
 * appended and in what order, with which plans, cycle counts and memory, and how automatic inputs
 * and parameter marks behave. Cycle counts come from the cost model built from
 * search_test_answers, except in the test that uses the IPU21 device model and traces its cast
 * price.
 */
#include "quelm/mid/conversions.h"

#include <gtest/gtest.h>

#include <vector>

#include "quelm/cost/ipu21_cost_model.h"
#include "quelm/mid/testing/builders.h"
#include "quelm/mid/testing/check_support.h"

namespace quelm::mid {
namespace {

using builders::replicated;
using builders::split_rows;
using builders::tensor;

// Shared by every test; its answers fix the cycle counts 7 and 50 and the 96 exchange row bytes
// expected below.
const cost::testing::StandInCostModel kCost(checks::search_test_answers());
// Any id works; the tests check that it is copied onto each appended operation.
const graph::OperationId kSource{3};

// One value [1, 500] in F16 over one tile: its largest shard holds 1000 bytes.
LoweringState one_value(const Layout& layout = split_rows(1), Precision precision = precision::F16{},
                        bool automatic = false, bool parameter = false) {
  // The state holds only value 0. `automatic` and `parameter` add it to the matching sets, which
  // ensure_format reads.
  LoweringState state;
  state.append(MidValue{tensor({1, 500}, layout, precision), 0, graph::ValueId{4}, 0});
  if (automatic) state.automatic_values.insert(MidValueId{0});
  if (parameter) state.parameter_values.insert(MidValueId{0});
  return state;
}

TEST(EnsureFormatTest, ValuesAlreadyInFormatAreReturnedAsTheyAre) {
  LoweringState state = one_value();
  std::vector<MidOperation> operations;
  EXPECT_EQ(ensure_format(MidValueId{0}, TensorFormat{precision::F16{}, split_rows(1)},
                          OperandMaterialization::Complete, kSource, kCost, state, operations),
            MidValueId{0});
  // Nothing is appended and no value is derived, so the id comes back unchanged.
  EXPECT_TRUE(operations.empty());
  EXPECT_EQ(state.values.size(), 1u);
}

TEST(EnsureFormatTest, AutomaticInputsTakeTheirFirstLayoutInPlace) {
  // Asked for its current format: fixed without any operation.
  LoweringState state = one_value(split_rows(1), precision::F16{}, true);
  std::vector<MidOperation> operations;
  EXPECT_EQ(ensure_format(MidValueId{0}, TensorFormat{precision::F16{}, split_rows(1)},
                          OperandMaterialization::Complete, kSource, kCost, state, operations),
            MidValueId{0});
  EXPECT_TRUE(operations.empty());
  // Taking the layout removes the value from the automatic set, so the next request for a
  // different layout is no longer free.
  EXPECT_TRUE(state.automatic_values.empty());
  // A second consumer asking for another layout gets a rearrangement.
  EXPECT_EQ(ensure_format(MidValueId{0}, TensorFormat{precision::F16{}, replicated(1)},
                          OperandMaterialization::Complete, kSource, kCost, state, operations),
            MidValueId{1});
  ASSERT_EQ(operations.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<mid_operation_kind::Rearrange>(operations[0].kind));

  // Another layout, same precision: the layout is replaced, nothing appended.
  state = one_value(split_rows(1), precision::F16{}, true);
  operations.clear();
  // Retargeting replaces the layout of value 0 itself instead of deriving a new value.
  EXPECT_EQ(ensure_format(MidValueId{0}, TensorFormat{precision::F16{}, replicated(1)},
                          OperandMaterialization::Complete, kSource, kCost, state, operations),
            MidValueId{0});
  EXPECT_TRUE(operations.empty());
  EXPECT_EQ(state.value(MidValueId{0}).tensor_type.format.layout, replicated(1));

  // Another layout and precision: only a cast, in the new layout.
  state = one_value(split_rows(1), precision::F16{}, true);
  // The layout is retargeted first, so the cast runs in the replicated layout and no rearrangement
  // follows; the cast result is value 1.
  EXPECT_EQ(ensure_format(MidValueId{0}, TensorFormat{precision::F32{}, replicated(1)},
                          OperandMaterialization::Complete, kSource, kCost, state, operations),
            MidValueId{1});
  ASSERT_EQ(operations.size(), 1u);
  EXPECT_EQ(operations[0].kind,
            MidOperationKind(mid_operation_kind::CastPrecision{precision::F16{}, precision::F32{}}));
  EXPECT_EQ(state.value(MidValueId{1}).tensor_type, tensor({1, 500}, replicated(1), precision::F32{}));
}

TEST(EnsureFormatTest, CastsComeBeforeRearrangements) {
  LoweringState state = one_value(split_rows(1), precision::F16{}, false, true);
  std::vector<MidOperation> operations;
  const Layout target{element_order::BlockMajor{block_major_order::Matrix{1, 16}}, split_rows(1).tiling,
                      MemoryClass::Ipu21Interleaved};
  const MidValueId result = ensure_format(MidValueId{0}, TensorFormat{precision::F32{}, target},
                                          OperandMaterialization::DispatchSlices, kSource, kCost, state, operations);
  // The cast derives value 1 and the rearrangement value 2, which is returned.
  EXPECT_EQ(result, MidValueId{2});
  ASSERT_EQ(operations.size(), 2u);

  const MidOperation& cast = operations[0];
  EXPECT_EQ(cast.source, kSource);
  EXPECT_EQ(cast.inputs, std::vector<MidValueId>{MidValueId{0}});
  EXPECT_EQ(cast.results, std::vector<MidValueId>{MidValueId{1}});
  EXPECT_EQ(cast.estimated_cycles, 7u);
  ASSERT_TRUE(cast.conversion_plan);
  EXPECT_EQ(cast.conversion_plan->kernel, TileKernelSpec(tile_kernel_spec::Cast{precision::F16{}, precision::F32{}}));
  EXPECT_EQ(cast.conversion_plan->strategy, ConversionStrategy::LocalKernel);
  EXPECT_EQ(cast.conversion_plan->output,
            (OperandRequirement{TensorFormat{precision::F32{}, split_rows(1)}, 8, 0, LocalOperandStaging::Direct,
                                OperandMaterialization::Complete}));
  // Both shards live in the source's class: 1000 + 2000 bytes.
  EXPECT_EQ(cast.memory, (estimate::MemoryEstimate{{3000, 0}, {}, {3000, 0}, 0, 0}));

  const MidOperation& rearrangement = operations[1];
  EXPECT_EQ(rearrangement.inputs, std::vector<MidValueId>{MidValueId{1}});
  EXPECT_EQ(rearrangement.kind, MidOperationKind(mid_operation_kind::Rearrange{split_rows(1), target}));
  EXPECT_EQ(rearrangement.estimated_cycles, 50u);
  ASSERT_TRUE(rearrangement.conversion_plan);
  // The target BlockMajor order differs from the source's, so the data is staged through the
  // logical order.
  EXPECT_EQ(rearrangement.conversion_plan->strategy, ConversionStrategy::StageLogicalThenTransform);
  EXPECT_EQ(rearrangement.conversion_plan->output.materialization, OperandMaterialization::DispatchSlices);
  EXPECT_EQ(rearrangement.conversion_plan->input.format, (TensorFormat{precision::F32{}, split_rows(1)}));
  // Same tiling: no exchange rows; the source counts standard, the result interleaved.
  EXPECT_EQ(rearrangement.memory.exchange_row_bytes, 0u);
  EXPECT_EQ(rearrangement.memory.live, (estimate::MemoryUsage{2000, 2000}));

  // Derived values keep the parameter mark and the source's storage class.
  EXPECT_TRUE(state.parameter_values.contains(MidValueId{1}));
  EXPECT_TRUE(state.parameter_values.contains(MidValueId{2}));
  EXPECT_EQ(state.value(MidValueId{2}).storage_class, 0u);
  EXPECT_EQ(state.value(MidValueId{2}).allocation, 2u);
}

// split_rows(1) and replicated(1) share their element order but not their tiling, so the strategy
// is DirectRetile and the cost model's exchange rows are charged. Both 1000-byte shards stay
// standard, 2000 in all.
TEST(EnsureFormatTest, RetilingKeepsTheOrderAndChargesExchangeRows) {
  LoweringState state = one_value(split_rows(1));
  std::vector<MidOperation> operations;
  ensure_format(MidValueId{0}, TensorFormat{precision::F16{}, replicated(1)}, OperandMaterialization::Complete, kSource,
                kCost, state, operations);
  ASSERT_EQ(operations.size(), 1u);
  EXPECT_EQ(operations[0].conversion_plan->strategy, ConversionStrategy::DirectRetile);
  EXPECT_EQ(operations[0].memory.exchange_row_bytes, 96u);
  EXPECT_EQ(operations[0].memory.live, (estimate::MemoryUsage{2000, 0}));
}

TEST(EnsureFormatTest, ScaleExponentsOfF8AreDifferentPrecisions) {
  // F8F143 precisions with scale exponents 2 and -1 compare unequal, so a cast is appended even at
  // the same layout.
  LoweringState state = one_value(split_rows(1), precision::F8F143{2});
  std::vector<MidOperation> operations;
  ensure_format(MidValueId{0}, TensorFormat{precision::F8F143{-1}, split_rows(1)}, OperandMaterialization::Complete,
                kSource, kCost, state, operations);
  ASSERT_EQ(operations.size(), 1u);
  EXPECT_EQ(operations[0].kind,
            MidOperationKind(mid_operation_kind::CastPrecision{precision::F8F143{2}, precision::F8F143{-1}}));
}

TEST(EnsureFormatTest, DeviceModelPricesACastByItsShardBytes) {
  // Largest shard 1000 bytes of F16 to F32: ceil((1000 + 500 x 4) / 8) + 11.
  LoweringState state = one_value();
  std::vector<MidOperation> operations;
  const cost::Ipu21CostModel device;
  // The F32 shard is 500 x 4 = 2000 bytes, and (1000 + 2000) / 8 is exactly 375; adding 11 gives
  // 386.
  ensure_format(MidValueId{0}, TensorFormat{precision::F32{}, split_rows(1)}, OperandMaterialization::Complete, kSource,
                device, state, operations);
  ASSERT_EQ(operations.size(), 1u);
  EXPECT_EQ(operations[0].estimated_cycles, 386u);
}

TEST(EnsureFormatTest, ListsShareOneFormat) {
  LoweringState state = one_value();
  // Value 1 is already F32 in the required layout and is left as it is.
  state.append(MidValue{tensor({1, 500}, split_rows(1), precision::F32{}), 1, graph::ValueId{5}, 1});
  std::vector<MidValueId> values{MidValueId{0}, MidValueId{1}};
  std::vector<MidOperation> operations;
  ensure_formats(values, TensorFormat{precision::F32{}, split_rows(1)}, kSource, kCost, state, operations);
  // Only value 0 needs a cast, whose result is value 2; value 1 keeps its place.
  EXPECT_EQ(values, (std::vector<MidValueId>{MidValueId{2}, MidValueId{1}}));
  EXPECT_EQ(operations.size(), 1u);
}

}  // namespace
}  // namespace quelm::mid
