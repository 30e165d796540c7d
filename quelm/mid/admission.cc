/*
 * Decides whether a beam branch's memory peaks fit one tile and explains a step's failure when
 * none do. `admits` runs three tests in order: the interleaved arena, then the total against the
 * limit, then the largest standard allocation against the contiguous room that
 * `contiguous_standard_bound` gives. `StepAdmission::admit` applies those tests and keeps each
 * rejected peak, and `memory_report` later names the smallest of them.
 */
#include "quelm/mid/admission.h"

#include <algorithm>
#include <tuple>

#include "quelm/estimate/region_peak.h"
#include "quelm/support/arith.h"
#include "quelm/support/log.h"
#include "quelm/support/tile_memory.h"

namespace quelm::mid {

namespace {

// The contiguous standard room beside the interleaved data, the exchange rows and the reservation
// taken out of the standard region.
std::uint64_t contiguous_standard_bound(const estimate::MemoryPeaks& peaks, std::uint64_t reservation) {
  // The standard region minus exchange rows and reservation, with saturating arithmetic so an
  // oversized sum leaves 0 room instead of wrapping round.
  return estimate::contiguous_standard_room(
      peaks.interleaved,
      saturating_sub<std::uint64_t>(IPU21_STANDARD_BYTES, saturating_add(peaks.exchange_rows, reservation)));
}

}  // namespace

TileMemoryBudget TileMemoryBudget::of(std::uint64_t standard_reservation_bytes, std::uint64_t tile_memory_limit_bytes) {
  // For example a configured 600000 becomes 588064, while 100000 stays 100000.
  return TileMemoryBudget{standard_reservation_bytes,
                          std::min<std::uint64_t>(tile_memory_limit_bytes, IPU21_TILE_MEMORY_BYTES)};
}

TileMemoryBudget TileMemoryBudget::of(const PipelineConfig& config) {
  return TileMemoryBudget{config.standard_reservation_bytes, config.tile_memory_budget()};
}

bool admits(const estimate::MemoryPeaks& peaks, const TileMemoryBudget& budget) {
  if (peaks.interleaved > IPU21_INTERLEAVED_BYTES) return false;
  // Interleaved bytes count in whole elements: with 425984 of them and a reservation of 49152
  // against 588064, at most 112928 standard bytes pass.
  const std::uint64_t used = saturating_add(
      saturating_add(peaks.standard, estimate::interleaved_elements_bytes(peaks.interleaved)), budget.reservation);
  if (used > budget.limit) return false;
  // Passing the total alone is not enough, because the largest allocation must still fit in one
  // contiguous run.
  return peaks.maximum_standard_allocation <= contiguous_standard_bound(peaks, budget.reservation);
}

std::uint64_t contiguous_overflow(const estimate::MemoryPeaks& peaks, std::uint64_t reservation) {
  // This is 0 whenever the allocation fits, since the subtraction saturates.
  return saturating_sub(peaks.maximum_standard_allocation, contiguous_standard_bound(peaks, reservation));
}

LoweringError memory_report(std::span<const estimate::MemoryPeaks> rejected, graph::OperationId operation,
                            std::uint64_t reservation) {
  if (rejected.empty()) return lowering_error::NoCandidate{operation};
  const auto order = [](const estimate::MemoryPeaks& peaks) {
    // Compared as a tuple, so a lower total wins first, then lower interleaved, then lower
    // standard.
    return std::tie(peaks.total, peaks.interleaved, peaks.standard);
  };
  // min_element keeps the first of equal elements.
  const auto smallest = std::min_element(rejected.begin(), rejected.end(),
                                         [&](const auto& a, const auto& b) { return order(a) < order(b); });
  return lowering_error::InsufficientMemory{operation,       smallest->standard,
                                            reservation,     smallest->interleaved,
                                            smallest->total, contiguous_overflow(*smallest, reservation)};
}

bool StepAdmission::admit(const estimate::MemoryPeaks& peaks, const OperatorPlan* last_plan) {
  if (admits(peaks, budget_)) return true;
  if (log::enabled(log::kMid, log::Level::Trace)) {
    const std::uint64_t overflow = contiguous_overflow(peaks, budget_.reservation);
    const std::optional<OperatorPlan> plan = last_plan ? std::optional<OperatorPlan>(*last_plan) : std::nullopt;
    log::event(log::kMid, log::Level::Trace, "rejected planning branch for memory",
               log::field("operation", operation_.value), log::field("standard", peaks.standard),
               log::field("interleaved", peaks.interleaved), log::field("total", peaks.total),
               log::field("contiguous_overflow", overflow), log::field("plan", debug(plan)));
  }
  // Only rejected peaks are kept, so `report` reads NoCandidate until something fails.
  rejected_.push_back(peaks);
  return false;
}

}  // namespace quelm::mid
