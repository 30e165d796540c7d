// Whether a beam branch fits the memory of one tile. The standard and interleaved classes are
// disjoint arenas: interleaved memory is taken in whole 32 KiB elements, and the largest standard
// allocation must fit the contiguous standard room left beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quelm/graph/ids.h"
#include "quelm/mid_types/config.h"
#include "quelm/mid/lowering_state.h"
#include "quelm/mid_types/plan.h"

namespace quelm::mid {

// The memory a branch may use on one tile.
struct TileMemoryBudget {
  // Standard-class bytes kept back on every tile.
  std::uint64_t reservation = 0;
  // The configured per-tile limit, capped at the tile's size.
  std::uint64_t limit = 0;

  static TileMemoryBudget of(std::uint64_t standard_reservation_bytes, std::uint64_t tile_memory_limit_bytes);
  static TileMemoryBudget of(const PipelineConfig& config);
};

bool admits(const estimate::MemoryPeaks& peaks, const TileMemoryBudget& budget);

// How far the largest standard allocation passes the contiguous standard room; 0 for every peak
// that passes that part of the admission test.
std::uint64_t contiguous_overflow(const estimate::MemoryPeaks& peaks, std::uint64_t reservation);

// The error of a step that admitted no branch although some were offered a plan: the smallest
// rejected peak by (total, interleaved, standard), the first on a tie; NoCandidate when none was
// rejected.
LoweringError memory_report(std::span<const estimate::MemoryPeaks> rejected, graph::OperationId operation,
                            std::uint64_t reservation);

// The admission test of one step's expansions, keeping the peaks of the rejected ones for the
// step's memory report.
class StepAdmission {
 public:
  StepAdmission(graph::OperationId operation, TileMemoryBudget budget) : operation_(operation), budget_(budget) {}

  // Whether a branch with these peaks fits; a rejected one is recorded, with a trace event naming
  // the operator plan of its last operation.
  // `last_plan` may be null (not kept).
  bool admit(const estimate::MemoryPeaks& peaks, const OperatorPlan* last_plan);

  LoweringError report() const { return memory_report(rejected_, operation_, budget_.reservation); }

 private:
  graph::OperationId operation_;
  TileMemoryBudget budget_;
  std::vector<estimate::MemoryPeaks> rejected_;
};

}  // namespace quelm::mid
