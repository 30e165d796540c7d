#include "quelm/mid/branch_memory.h"

#include <optional>
#include <vector>

#include "quelm/estimate/region_peak.h"
#include "quelm/mid/beam_state.h"
#include "quelm/support/assert.h"

namespace quelm::mid {

std::set<graph::ValueId> memory_live_set(std::span<const graph::Operation> operations, std::size_t index,
                                         std::span<const graph::ValueId> outputs, const graph::ComputeGraph& graph) {
  QUELM_ASSERT(index < operations.size(), "operation index {} outside a region of {} operations", index,
               operations.size());
  std::set<graph::ValueId> live(outputs.begin(), outputs.end());
  for (const graph::Operation& later : operations.subspan(index + 1)) {
    for (const graph::ValueId value : operation_graph_inputs(later, graph)) live.insert(value);
  }
  return live;
}

estimate::MemoryPeaks beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> preexisting,
                                       std::span<const graph::Operation> operations, std::size_t index,
                                       std::span<const graph::ValueId> outputs, const graph::ComputeGraph& graph,
                                       const std::map<graph::ValueId, std::uint32_t>& allocation_copies) {
  return beam_memory_peak(branch, preexisting, memory_live_set(operations, index, outputs, graph), allocation_copies);
}

estimate::MemoryPeaks beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> preexisting,
                                       const std::set<graph::ValueId>& memory_live,
                                       const std::map<graph::ValueId, std::uint32_t>& allocation_copies) {
  std::vector<MidValueId> retained;
  for (const graph::ValueId value : memory_live) {
    if (const std::optional<MidValueId> mapped = branch.find(value)) retained.push_back(*mapped);
  }
  std::map<MidValueId, std::uint32_t> multiplicity;
  if (!allocation_copies.empty()) {
    for (const MidValue& value : branch.state.values) {
      const auto copies = allocation_copies.find(value.origin);
      if (copies != allocation_copies.end()) multiplicity[MidValueId{value.allocation}] = copies->second;
    }
  }
  return estimate::region_peak_memory_with_multiplicity(preexisting, branch.operations, retained, branch.state.values,
                                                        multiplicity);
}

}  // namespace quelm::mid
