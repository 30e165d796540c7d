// The per-tile memory peaks a beam branch reaches at one position of its region.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <span>

#include "quelm/graph/graph.h"
#include "quelm/graph/ids.h"
#include "quelm/mid/lowering_state.h"
#include "quelm/mid_types/plan.h"

namespace quelm::mid {

// The graph values still needed after the operation at `index`: what the later operations of the
// region read (iterated sequence values included) and the region outputs.
std::set<graph::ValueId> memory_live_set(std::span<const graph::Operation> operations, std::size_t index,
                                         std::span<const graph::ValueId> outputs, const graph::ComputeGraph& graph);

// The peaks of the branch after the operation at `index` of its region, with `preexisting` the
// values that were there before the region started.
estimate::MemoryPeaks beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> preexisting,
                                       std::span<const graph::Operation> operations, std::size_t index,
                                       std::span<const graph::ValueId> outputs, const graph::ComputeGraph& graph,
                                       const std::map<graph::ValueId, std::uint32_t>& allocation_copies);

// The same with the memory live set of the position already computed.
estimate::MemoryPeaks beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> preexisting,
                                       const std::set<graph::ValueId>& memory_live,
                                       const std::map<graph::ValueId, std::uint32_t>& allocation_copies);

}  // namespace quelm::mid
