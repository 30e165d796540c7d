// One expansion of the beam search: a branch extended by one plan for the current operation.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "quelm/cost/cost_model.h"
#include "quelm/graph/graph.h"
#include "quelm/graph/ids.h"
#include "quelm/mid/lowering_state.h"
#include "quelm/mid/plan.h"

namespace quelm::mid {

// What every step of one region's search reads and nothing changes.
struct RegionData {
  std::span<const graph::Operation> operations;
  std::span<const graph::ValueId> outputs;
  const graph::ComputeGraph& graph;
  const RegionPlanningConstraints& constraints;
  // The mid values of the region's reads that exist before the region starts, in graph value order.
  std::vector<MidValueId> preexisting;
  // How often each graph value is read in the region (operation inputs, iterated sequence values)
  // or is one of its outputs.
  std::map<graph::ValueId, std::uint32_t> use_counts;
};

// The read set, pre-existing values and use counts of a region, for the caller's value map.
RegionData region_data(std::span<const graph::Operation> operations, std::span<const graph::ValueId> outputs,
                       const graph::ComputeGraph& graph, const RegionPlanningConstraints& constraints,
                       const ValueMap& value_map);

struct ExpandedBranch {
  // The source branch's peaks are still in `branch.peaks`; admission stores `peaks`.
  BeamBranch branch;
  estimate::MemoryPeaks peaks;
};

// The branch with `plan` applied to `operation`: operands converted to the plan's formats, the
// operator priced and appended, and the new branch's memory peaks measured with `memory_live`, the
// memory live set at the operation's position in the region.
ExpandedBranch apply_selected_plan(const Plan& plan, const BeamBranch& source, const graph::Operation& operation,
                                   const graph::TensorShape& result_shape, const RegionData& region,
                                   const std::set<graph::ValueId>& memory_live, const cost::CostModel& cost);

// The same on `branch` itself, which is changed into the expanded branch; its peaks are the
// caller's to measure. `trace` is false when a plan is applied again to rebuild a branch already
// costed.
void extend_in_place(const Plan& plan, BeamBranch& branch, const graph::Operation& operation,
                     const graph::TensorShape& result_shape, const RegionData& region, const cost::CostModel& cost,
                     bool trace);

}  // namespace quelm::mid
