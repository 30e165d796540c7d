// Planning a repeat inside the beam search: its body is planned once, as a region of its own,
// never unrolled.
#pragma once

#include <expected>
#include <set>

#include "quelm/cost/cost_model.h"
#include "quelm/graph/graph.h"
#include "quelm/mid_types/config.h"
#include "quelm/mid/expansion.h"
#include "quelm/mid/lowering_state.h"

namespace quelm::mid {

// The branch extended by the repeat `operation` of the region: the body planned by a nested search
// on the formats the branch gives the repeat's inputs and first sequence values, iterated values
// and yields converted to what the body and the carried values need, and one Repeat operation
// appended. `memory_live` is the memory live set at the repeat's position.
[[nodiscard]] std::expected<ExpandedBranch, LoweringError> extend_with_repeat(
    const BeamBranch& branch, const graph::Operation& operation, const RegionData& region,
    const std::set<graph::ValueId>& memory_live, const PipelineConfig& config, const cost::CostModel& cost);

}  // namespace quelm::mid
