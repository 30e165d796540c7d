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

MemoryLiveSweep::MemoryLiveSweep(std::span<const graph::Operation> operations, std::span<const graph::ValueId> outputs,
                                 const graph::ComputeGraph& graph,
                                 const std::map<graph::ValueId, std::size_t>& producers)
    : entering_(operations.size()), leaving_(operations.size()) {
  // A value is in the set at step i when it is held by then (no producer after i) and still needed
  // (a region output, or read by an operation after i).
  const std::set<graph::ValueId> output_set(outputs.begin(), outputs.end());
  std::map<graph::ValueId, std::size_t> last_read;
  for (std::size_t index = 0; index < operations.size(); ++index) {
    for (const graph::ValueId value : operation_graph_inputs(operations[index], graph)) last_read[value] = index;
  }
  const auto needed_after = [&](graph::ValueId value, std::size_t index) {
    if (output_set.contains(value)) return true;
    const auto read = last_read.find(value);
    return read != last_read.end() && read->second > index;
  };
  std::set<graph::ValueId> read_or_output = output_set;
  for (const auto& [value, index] : last_read) read_or_output.insert(value);
  for (const graph::ValueId value : read_or_output) {
    const auto producer = producers.find(value);
    // Held before the first step: in the set from the start until its last read.
    std::size_t from = 0;
    if (producer != producers.end()) {
      from = producer->second;
      if (from >= operations.size() || !needed_after(value, from)) continue;
      entering_[from].push_back(value);
    } else if (needed_after(value, 0)) {
      entering_[0].push_back(value);
    } else {
      continue;
    }
    if (output_set.contains(value)) continue;
    // Needed after `from`, so its last read comes later.
    leaving_[last_read.at(value)].push_back(value);
  }
}

const std::set<graph::ValueId>& MemoryLiveSweep::advance(std::size_t index) {
  QUELM_ASSERT(index == next_ && index < entering_.size(), "live-set step {} taken out of order (next {} of {})", index,
               next_, entering_.size());
  for (const graph::ValueId value : leaving_[index]) live_.erase(value);
  live_.insert(entering_[index].begin(), entering_[index].end());
  ++next_;
  return live_;
}

estimate::MemoryPeaks beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> preexisting,
                                       std::span<const graph::Operation> operations, std::size_t index,
                                       std::span<const graph::ValueId> outputs, const graph::ComputeGraph& graph,
                                       const std::map<graph::ValueId, std::uint32_t>& allocation_copies) {
  return beam_memory_peak(branch, preexisting, memory_live_set(operations, index, outputs, graph), allocation_copies);
}

namespace {

// The branch's values standing for the graph values memory must still hold, in the calling
// thread's list (every expansion measures its branch: the list is reused, not allocated each time).
// Measuring runs no parallel loop, so no other measurement on this thread can write the list while
// it is read.
std::span<const MidValueId> retained_values(const BeamBranch& branch, const std::set<graph::ValueId>& memory_live) {
  thread_local std::vector<MidValueId> retained;
  retained.clear();
  for (const graph::ValueId value : memory_live) {
    if (const std::optional<MidValueId> mapped = branch.find(value)) retained.push_back(*mapped);
  }
  return retained;
}

}  // namespace

estimate::MemoryPeaks beam_memory_peak(BeamBranch& branch, std::span<const MidValueId> preexisting,
                                       const std::set<graph::ValueId>& memory_live,
                                       const std::map<graph::ValueId, std::uint32_t>& allocation_copies) {
  return branch.memory.measure(preexisting, branch.operations, retained_values(branch, memory_live),
                               branch.state.values, allocation_copies);
}

estimate::MemoryPeaks beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> preexisting,
                                       const std::set<graph::ValueId>& memory_live,
                                       const std::map<graph::ValueId, std::uint32_t>& allocation_copies) {
  estimate::RunningRegionPeak memory = branch.memory;
  return memory.measure(preexisting, branch.operations, retained_values(branch, memory_live), branch.state.values,
                        allocation_copies);
}

}  // namespace quelm::mid
