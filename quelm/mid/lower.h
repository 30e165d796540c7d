// The entry of the mid level: plans a compute graph into the mid graph that tile lowering reads.
#pragma once

#include <expected>

#include "quelm/cost/cost_model.h"
#include "quelm/graph/graph.h"
#include "quelm/mid_types/config.h"
#include "quelm/mid/lowering_state.h"
#include "quelm/mid_types/plan.h"

namespace quelm::mid {

// Chooses, for every operation, a plan and the formats of its operands, makes every format change
// an explicit conversion, and returns the planned graph with its cycles and per-tile memory peaks.
// The cost model is borrowed (and wrapped in a memo for the call); nothing of the arguments is
// kept or changed.
[[nodiscard]] std::expected<MidGraph, LoweringError> lower(const graph::ComputeGraph& graph,
                                                           const PipelineConfig& config, const cost::CostModel& cost);

}  // namespace quelm::mid
