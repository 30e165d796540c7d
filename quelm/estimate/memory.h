// Per-tile memory records: one operation's needs and the peaks of a region or beam branch.
// All sizes are bytes per tile and saturate at the largest 64-bit value.
#pragma once

#include <cstdint>

#include "quelm/support/debug.h"

namespace quelm::estimate {

// Memory elements: a value named in a memory relation fills whole elements of its class, and
// interleaved memory is taken in whole elements.
inline constexpr std::uint64_t kStandardElementBytes = 16384;
inline constexpr std::uint64_t kInterleavedElementBytes = 32768;

// Bytes in the standard and the interleaved memory class.
struct MemoryUsage {
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  friend bool operator==(const MemoryUsage&, const MemoryUsage&) = default;
};
QUELM_RECORD(MemoryUsage, (standard, interleaved))

// The memory one planned operation needs on its busiest tile.
struct MemoryEstimate {
  // What stays live for the operation: its output and the inputs it holds whole.
  MemoryUsage live;
  // What it needs only while it runs.
  MemoryUsage temporary;
  // live + temporary, per class.
  MemoryUsage peak;
  std::uint64_t exchange_row_bytes = 0;
  // The largest single standard-class temporary buffer.
  std::uint64_t maximum_standard_temporary_allocation = 0;
  friend bool operator==(const MemoryEstimate&, const MemoryEstimate&) = default;
};
QUELM_RECORD(MemoryEstimate, (live, temporary, peak, exchange_row_bytes, maximum_standard_temporary_allocation))

// The per-tile peaks of a replayed list of operations.
struct MemoryPeaks {
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t total = 0;
  std::uint64_t exchange_rows = 0;
  std::uint64_t maximum_standard_allocation = 0;
  // How far the largest standard allocation passes the contiguous standard room left beside the
  // interleaved data.
  std::uint64_t standard_contiguous_overflow = 0;
  friend bool operator==(const MemoryPeaks&, const MemoryPeaks&) = default;
};
QUELM_RECORD(MemoryPeaks,
             (standard, interleaved, total, exchange_rows, maximum_standard_allocation, standard_contiguous_overflow))

}  // namespace quelm::estimate
