// The per-tile memory one operator plan needs on its busiest tile.
#pragma once

#include <span>

#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/operator.h"
#include "quelm/mid_types/plan.h"

namespace quelm::estimate {

// Live: the output and the inputs held whole (Complete); temporary: staging panels, partial sums
// and attention scratch, each counted in its memory class.
MemoryEstimate operator_memory_estimate(const mid::OperatorDispatch& dispatch,
                                        const mid::OperatorRequirements& requirements,
                                        std::span<const mid::TensorType> inputs, const mid::TensorType& output);

}  // namespace quelm::estimate
