// Per-tile memory peaks of a run of planned operations, replayed with use counts.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "quelm/graph/ids.h"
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

// The replay of a run of operations that grows at its end, kept from one measurement to the next
// so that measuring it again costs what was appended, not the whole run. A measurement gives what
// region_peak_memory_with_multiplicity gives for the whole run, with a storage root counting
// `copies[origin]` times when the last value whose allocation it is has an origin in `copies`.
//
// Between measurements the run may only grow: operations and values appended, and a value already
// replayed changed (its type) only when an appended operation reads it. Anything the running state
// cannot carry over exactly (a value's lifetime or class changing in the part already replayed, a
// stored size shrinking, a value produced again) replays the whole run from the start instead.
class RunningRegionPeak {
 public:
  // The peaks of `operations`. `live_in` and `copies` must be the same for every measurement of one
  // state.
  MemoryPeaks measure(std::span<const mid::MidValueId> live_in, const SharedChunks<mid::MidOperation>& operations,
                      std::span<const mid::MidValueId> retained, const SharedChunks<mid::MidValue>& values,
                      const std::map<graph::ValueId, std::uint32_t>& copies);

  // How many measurements replayed the run from its start (the first one always does).
  std::size_t restarts() const { return restarts_; }

 private:
  __extension__ using WideSum = unsigned __int128;
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // What the replay knows of one value id (ids index the list).
  struct Slot {
    // The value whose storage a deferred conversion's result shares, and the end of that chain.
    std::uint32_t alias = kNone;
    std::uint32_t root = kNone;
    // As a storage root: its live values, and the point from which it has counted without a gap.
    std::uint32_t users = 0;
    std::uint32_t counted_since = 0;
    std::uint32_t uncounted_at = kNone;
    std::uint32_t copies = 1;
    ValueExtra extra;
    // Its stored bytes, valid once `sized`.
    std::uint64_t size = 0;
    bool sized = false;
    bool interleaved = false;
    bool live = false;
    bool live_in = false;
    // A result of a replayed operation, and read by one.
    bool produced = false;
    bool read = false;
  };

  // One measured point: the bytes of the live storage roots (with the results being made), the
  // temporaries of the operation running, and the peaks up to and including it.
  struct Point {
    WideSum standard = 0;
    WideSum interleaved = 0;
    MemoryUsage temporary;
    std::uint64_t peak_standard = 0;
    std::uint64_t peak_interleaved = 0;
    std::uint64_t peak_total = 0;
  };

  // Remaining uses per id in the appended operations and the retained values.
  using UseCounts = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

  bool extendable(std::span<const mid::MidValueId> live_in, const SharedChunks<mid::MidOperation>& operations,
                  const SharedChunks<mid::MidValue>& values, const std::map<graph::ValueId, std::uint32_t>& copies,
                  const UseCounts& uses) const;
  bool extend(std::span<const mid::MidValueId> live_in, const SharedChunks<mid::MidOperation>& operations,
              std::span<const mid::MidValueId> retained, const SharedChunks<mid::MidValue>& values,
              const std::map<graph::ValueId, std::uint32_t>& copies, UseCounts& uses);
  void restart();
  const Slot& slot(std::uint32_t id) const;
  Slot& mutable_slot(std::uint32_t id);
  std::uint32_t root(std::uint32_t id);
  void resize(std::uint32_t root, const SharedChunks<mid::MidValue>& values);
  void insert(std::uint32_t id, const SharedChunks<mid::MidValue>& values);
  void erase(std::uint32_t id);
  void activate(std::uint32_t root, const SharedChunks<mid::MidValue>& values);
  void deactivate(std::uint32_t root);
  void add_point(const MemoryUsage& temporary);
  void refresh_peaks(std::size_t from);

  SharedChunks<Slot> slots_;
  SharedChunks<Point> points_;
  // The retained values of the last measurement, sorted, each once.
  std::vector<std::uint32_t> retained_;
  std::size_t operations_ = 0;
  std::size_t values_ = 0;
  std::size_t live_in_ = 0;
  std::size_t alias_count_ = 0;
  // The live storage roots' bytes after the last replayed operation.
  WideSum standard_ = 0;
  WideSum interleaved_ = 0;
  std::uint64_t largest_ = 0;
  std::uint64_t temporary_allocation_ = 0;
  std::uint64_t exchange_rows_ = 0;
  std::size_t restarts_ = 0;
  bool started_ = false;
};

}  // namespace quelm::estimate
