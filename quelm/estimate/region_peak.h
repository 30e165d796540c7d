// Per-tile memory peaks of a run of planned operations, replayed with use counts.
#pragma once

#include <cstdint>
#include <map>
#include <span>

#include "quelm/mid_types/plan.h"
#include "quelm/support/debug.h"
#include "quelm/support/shared_chunks.h"

namespace quelm::estimate {

// What a value needs beyond its largest shard: the access tail its kernels may read past its end,
// and whether it must fill whole memory elements (it is named in a memory relation).
struct ValueExtra {
  std::uint64_t tail_bytes = 0;
  bool whole_elements = false;
  friend bool operator==(const ValueExtra&, const ValueExtra&) = default;
};
QUELM_RECORD(ValueExtra, (tail_bytes, whole_elements))

// Interleaved bytes as the tile takes them: in whole interleaved elements (saturating).
std::uint64_t interleaved_elements_bytes(std::uint64_t interleaved);

// The largest standard allocation that fits in one piece beside `interleaved` bytes of interleaved
// data: the rest of the interleaved region or the `standard_free` bytes of the standard region,
// whichever is larger.
std::uint64_t contiguous_standard_room(std::uint64_t interleaved, std::uint64_t standard_free);

// The largest single standard-class allocation among the live values: largest shard plus tail,
// rounded up to whole 16 KiB elements when flagged. Every id must index `values`.
std::uint64_t maximum_standard_allocation(std::span<const mid::MidValueId> live, std::span<const mid::MidValue> values,
                                          const std::map<mid::MidValueId, ValueExtra>& extras);

// Replays `operations` in order and returns the per-tile peaks. A value counts from its producing
// operation (or from the start when it is in `live_in`) until its last use; `retained` values count
// one more use and so stay to the end; a value stored several times counts `multiplicity` times
// (once when absent); a deferred conversion's result shares its source's storage and counts once.
MemoryPeaks region_peak_memory_with_multiplicity(std::span<const mid::MidValueId> live_in,
                                                 std::span<const mid::MidOperation> operations,
                                                 std::span<const mid::MidValueId> retained,
                                                 std::span<const mid::MidValue> values,
                                                 const std::map<mid::MidValueId, std::uint32_t>& multiplicity);

// The same over values, or operations and values, held in shared chunks.
MemoryPeaks region_peak_memory_with_multiplicity(std::span<const mid::MidValueId> live_in,
                                                 std::span<const mid::MidOperation> operations,
                                                 std::span<const mid::MidValueId> retained,
                                                 const SharedChunks<mid::MidValue>& values,
                                                 const std::map<mid::MidValueId, std::uint32_t>& multiplicity);
MemoryPeaks region_peak_memory_with_multiplicity(std::span<const mid::MidValueId> live_in,
                                                 const SharedChunks<mid::MidOperation>& operations,
                                                 std::span<const mid::MidValueId> retained,
                                                 const SharedChunks<mid::MidValue>& values,
                                                 const std::map<mid::MidValueId, std::uint32_t>& multiplicity);

}  // namespace quelm::estimate
