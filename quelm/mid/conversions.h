// Explicit format conversions: a value that a plan needs in another format gets a precision cast,
// a layout rearrangement, or both, each an operation of its own with its cost and memory.
#pragma once

#include <vector>

#include "quelm/cost/cost_model.h"
#include "quelm/graph/ids.h"
#include "quelm/mid/lowering_state.h"
#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/operator.h"
#include "quelm/mid_types/plan.h"

namespace quelm::mid {

// DirectRetile between equal element orders (variant and payload), otherwise staged through the
// logical order.
ConversionStrategy conversion_strategy(const Layout& from, const Layout& to);

// Makes `value` available in `required` within one branch and returns the value that holds it: the
// value itself when it already has the format (or is an open automatic input that takes the
// layout in place), else the result of the conversions appended to `operations` (the cast first,
// then the rearrangement). `materialization` is recorded on the rearrangement's output.
MidValueId ensure_format(MidValueId value, const TensorFormat& required, OperandMaterialization materialization,
                         graph::OperationId source, const cost::CostModel& cost, LoweringState& state,
                         std::vector<MidOperation>& operations);
MidValueId ensure_format(MidValueId value, const TensorFormat& required, OperandMaterialization materialization,
                         graph::OperationId source, const cost::CostModel& cost, LoweringState& state,
                         OperationList& operations);

// Brings every value of the list to one format (materialization Complete), replacing each entry by
// the value that holds it.
void ensure_formats(std::vector<MidValueId>& values, const TensorFormat& required, graph::OperationId source,
                    const cost::CostModel& cost, LoweringState& state, std::vector<MidOperation>& operations);
void ensure_formats(std::vector<MidValueId>& values, const TensorFormat& required, graph::OperationId source,
                    const cost::CostModel& cost, LoweringState& state, OperationList& operations);

}  // namespace quelm::mid
