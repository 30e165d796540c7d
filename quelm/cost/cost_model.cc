/*
 * Implements the two CostModel operations built on the virtual ones. sliced_read_cycles prices,
 * through rearrangement_cost, the layout conversions that dispatch-sliced inputs need, and
 * operator_transition_cycles adds that sum to operator_cycles priced on the required input types.
 */
#include "quelm/cost/cost_model.h"

#include <algorithm>

#include "quelm/support/arith.h"

namespace quelm::cost {

std::uint64_t CostModel::sliced_read_cycles(const mid::OperatorRequirements& requirements,
                                            std::span<const mid::TensorType> actual_inputs,
                                            std::span<const mid::TensorType> required_inputs) const {
  std::uint64_t cycles = 0;
  // Only positions present in all three lists are read, so extra actual inputs or extra
  // requirements are ignored.
  const std::size_t inputs = std::min({actual_inputs.size(), required_inputs.size(), requirements.inputs.size()});
  for (std::size_t i = 0; i < inputs; ++i) {
    // Inputs held whole are converted by operations of their own; only sliced reads convert here.
    if (requirements.inputs[i].materialization != mid::OperandMaterialization::DispatchSlices) continue;
    const mid::Layout& actual = actual_inputs[i].format.layout;
    const mid::Layout& required = required_inputs[i].format.layout;
    // Only layouts are compared, so a precision difference alone adds nothing here.
    if (actual == required) continue;
    // Equal element orders allow a direct retile; any change of order goes through a logical
    // stage.
    const auto strategy = actual.order == required.order ? mid::ConversionStrategy::DirectRetile
                                                         : mid::ConversionStrategy::StageLogicalThenTransform;
    const auto conversion =
        rearrangement_cost(required_inputs[i].shape, required_inputs[i].format.precision, strategy, actual, required);
    // Saturating, so an infeasible conversion leaves the total at or above kInfeasibleCycles
    // instead of wrapping.
    cycles = saturating_add(cycles, conversion.cycles);
  }
  return cycles;
}

std::uint64_t CostModel::operator_transition_cycles(const mid::MidOperator& op, const mid::OperatorDispatch& dispatch,
                                                    const mid::OperatorRequirements& requirements,
                                                    std::span<const mid::TensorType> actual_inputs,
                                                    std::span<const mid::TensorType> required_inputs,
                                                    const mid::TensorType& output) const {
  // Saturating sums of unsigned terms do not depend on their grouping.
  return saturating_add(operator_cycles(op, dispatch, requirements, required_inputs, output),
                        sliced_read_cycles(requirements, actual_inputs, required_inputs));
}

}  // namespace quelm::cost
