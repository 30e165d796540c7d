/*
 * Checks operator_transition_cycles on a StandInCostModel whose operator costs 1000 and whose
 * conversions cost the first extent of their shape. For each case it compares the total, the
 * conversion requests the model records and the input types it prices the operator on.
 */
#include "quelm/cost/cost_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quelm/cost/testing/stand_in_cost_model.h"
#include "quelm/mid/testing/builders.h"

namespace quelm::cost {
namespace {

using namespace mid::builders;
using mid::ConversionStrategy;
using mid::OperandMaterialization;
using mid::TensorType;
using testing::ConversionRequest;
using testing::StandInCostModel;

// One input requirement per materialization, each in the output's format; the output requirement
// copies the first input's, or stays default when there are none.
mid::OperatorRequirements reading(std::vector<OperandMaterialization> materializations, const TensorType& output) {
  mid::OperatorRequirements requirements;
  for (const auto materialization : materializations) {
    requirements.inputs.push_back(operand_requirement(output.format, {.materialization = materialization}));
  }
  requirements.output = requirements.inputs.empty() ? mid::OperandRequirement{} : requirements.inputs[0];
  return requirements;
}

// Replaces only the element order, so the layout keeps its tiling but no longer matches in order,
// which forces the staged strategy.
mid::Layout amp_left(mid::Layout layout) {
  layout.order = mid::element_order::Amp{mid::AmpMatrixRole::Left};
  return layout;
}

TEST(OperatorTransitionCyclesTest, AddsTheConversionsOfSlicedInputs) {
  // required splits rows over 2 tiles, retiled splits columns, reordered is retiled in AMP order,
  // and recast is required in F32.
  const auto required = tensor({4, 8}, row_major(2, 1, {from_end(2, 2)}));
  const auto retiled = tensor({4, 8}, row_major(2, 1, {from_end(1, 2)}));
  const auto reordered = tensor({4, 8}, amp_left(row_major(2, 1, {from_end(1, 2)})));
  const auto recast = tensor({4, 8}, required.format.layout, mid::precision::F32{});
  constexpr auto Complete = OperandMaterialization::Complete;
  constexpr auto Slices = OperandMaterialization::DispatchSlices;
  struct Case {
    std::string name;
    std::vector<OperandMaterialization> materializations;
    std::vector<TensorType> actual;
    std::vector<TensorType> required;
    std::vector<ConversionRequest> conversions;
  };
  const std::vector<Case> cases = {
      {"inputs held whole convert elsewhere", {Complete}, {retiled}, {required}, {}},
      {"a precision change alone adds nothing", {Slices}, {recast}, {required}, {}},
      {"equal orders retile directly",
       {Slices},
       {retiled},
       {required},
       {{{4, 8},
         mid::precision::F16{},
         ConversionStrategy::DirectRetile,
         retiled.format.layout,
         required.format.layout}}},
      {"different orders are staged",
       {Complete, Slices},
       {retiled, reordered},
       {required, required},
       {{{4, 8},
         mid::precision::F16{},
         ConversionStrategy::StageLogicalThenTransform,
         reordered.format.layout,
         required.format.layout}}},
      {"inputs beyond the requirements are ignored", {Slices}, {required, retiled}, {required, required}, {}},
  };
  for (const Case& c : cases) {
    // The operator costs 1000 and each conversion the first extent of its shape, 4.
    const StandInCostModel model({.operator_cycles = 1000, .rearrangement_of = [](const ConversionRequest& request) {
                                    return RearrangementCost{request.shape[0], 0};
                                  }});
    const std::uint64_t cycles = model.operator_transition_cycles(
        mid::mid_operator::Gelu{}, pointwise(), reading(c.materializations, required), c.actual, c.required, required);
    // For example the staged case converts only its second input, because the first is held whole,
    // giving 1000 + 4 = 1004.
    EXPECT_EQ(cycles, 1000 + 4 * c.conversions.size()) << c.name;
    EXPECT_EQ(model.recorded_requests(), c.conversions) << c.name;
    // The operator is priced on the required types, never on the actual ones.
    EXPECT_EQ(model.priced_inputs(), c.required) << c.name;
  }
}

}  // namespace
}  // namespace quelm::cost
