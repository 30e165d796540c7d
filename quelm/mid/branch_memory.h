// The per-tile memory peaks a beam branch reaches at one position of its region.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "quelm/graph/graph.h"
#include "quelm/graph/ids.h"
#include "quelm/mid/lowering_state.h"
#include "quelm/mid_types/plan.h"

namespace quelm::mid {

// The graph values still needed after the operation at `index`: what the later operations of the
// region read (iterated sequence values included) and the region outputs.
std::set<graph::ValueId> memory_live_set(std::span<const graph::Operation> operations, std::size_t index,
                                         std::span<const graph::ValueId> outputs, const graph::ComputeGraph& graph);

// The memory live sets of a region's steps, each made from the one before: at step `index`, what
// memory_live_set gives less the values in `producers` whose producer comes after `index` (no
// branch holds those yet). Costs what the values entering and leaving cost, not a walk of the rest
// of the region per step.
class MemoryLiveSweep {
 public:
  // `producers`: the position of the operation producing each graph value that the caller's value
  // map does not hold.
  MemoryLiveSweep(std::span<const graph::Operation> operations, std::span<const graph::ValueId> outputs,
                  const graph::ComputeGraph& graph, const std::map<graph::ValueId, std::size_t>& producers);

  // The set at step `index`. Steps are taken in order from 0, each once.
  const std::set<graph::ValueId>& advance(std::size_t index);

 private:
  std::set<graph::ValueId> live_;
  // Per step, the values that join the set and those that leave it there.
  std::vector<std::vector<graph::ValueId>> entering_;
  std::vector<std::vector<graph::ValueId>> leaving_;
  std::size_t next_ = 0;
};

// The peaks of the branch after the operation at `index` of its region, with `preexisting` the
// values that were there before the region started.
estimate::MemoryPeaks beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> preexisting,
                                       std::span<const graph::Operation> operations, std::size_t index,
                                       std::span<const graph::ValueId> outputs, const graph::ComputeGraph& graph,
                                       const std::map<graph::ValueId, std::uint32_t>& allocation_copies);

// The same with the memory live set of the position already computed. Measuring replays what the
// branch appended since it was last measured: a branch taken by reference keeps that replay for
// the next measurement, a const one is measured on a copy of it.
estimate::MemoryPeaks beam_memory_peak(BeamBranch& branch, std::span<const MidValueId> preexisting,
                                       const std::set<graph::ValueId>& memory_live,
                                       const std::map<graph::ValueId, std::uint32_t>& allocation_copies);
estimate::MemoryPeaks beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> preexisting,
                                       const std::set<graph::ValueId>& memory_live,
                                       const std::map<graph::ValueId, std::uint32_t>& allocation_copies);

}  // namespace quelm::mid
