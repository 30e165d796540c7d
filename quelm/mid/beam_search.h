// The beam search over the plans of one region's operations, in list order.
#pragma once

#include <expected>
#include <map>
#include <span>
#include <vector>

#include "quelm/cost/cost_model.h"
#include "quelm/graph/graph.h"
#include "quelm/graph/ids.h"
#include "quelm/mid_types/config.h"
#include "quelm/mid/lowering_state.h"
#include "quelm/mid_types/plan.h"

namespace quelm::mid {

// Chooses a plan for every operation of the region (the whole graph, or a repeat body) and makes
// every format change an explicit conversion. Returns the winning branch's operations; on success
// `value_map` and `state` hold the winner's, on failure they are unchanged. `shapes` holds the
// shapes of the region's values; `cost` is shared by the parallel expansions.
[[nodiscard]] std::expected<std::vector<MidOperation>, LoweringError> lower_operations(
    std::span<const graph::Operation> operations, std::span<const graph::ValueId> outputs, ValueMap& value_map,
    const std::map<graph::ValueId, graph::TensorShape>& shapes, const graph::ComputeGraph& graph,
    const PipelineConfig& config, const cost::CostModel& cost, LoweringState& state,
    const RegionPlanningConstraints& constraints);

}  // namespace quelm::mid
