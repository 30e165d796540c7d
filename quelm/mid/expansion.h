// One expansion of the beam search: a branch extended by one plan for the current operation.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "quelm/cost/cost_model.h"
#include "quelm/graph/graph.h"
#include "quelm/graph/ids.h"
#include "quelm/mid/lowering_state.h"
#include "quelm/mid_types/plan.h"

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

// What an operator plan costs on the operand types it requires, apart from the conversions its
// dispatch performs while it reads slices: the same for every branch that brings its operands to
// those types.
struct PlanPrice {
  std::uint64_t operator_cycles = 0;
  cost::ExchangeFootprint footprint;
  // With the exchange rows of the footprint.
  estimate::MemoryEstimate memory;
};

// An offered plan, priced by the first expansion that applies it and then shared by the step's
// other expansions of it (pricing a GEMM walks every tile). Safe to use from several threads.
class PricedPlan {
 public:
  explicit PricedPlan(Plan plan) : plan_(std::move(plan)) {}
  PricedPlan(const PricedPlan&) = delete;
  PricedPlan& operator=(const PricedPlan&) = delete;

  const Plan& plan() const { return plan_; }

  // The price on `required` inputs and `result`: remembered for the types it was first asked for,
  // computed afresh for any others.
  PlanPrice price(std::span<const TensorType> required, const TensorType& result, const cost::CostModel& cost) const;

 private:
  Plan plan_;
  mutable std::once_flag once_;
  mutable std::vector<TensorType> required_;
  mutable TensorType result_;
  mutable PlanPrice price_;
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
void extend_in_place(const PricedPlan& plan, BeamBranch& branch, const graph::Operation& operation,
                     const graph::TensorShape& result_shape, const RegionData& region, const cost::CostModel& cost,
                     bool trace);

}  // namespace quelm::mid
