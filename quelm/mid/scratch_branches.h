// Working copies of beam branches for the parallel expansions. An expansion changes a copy, is
// measured and ranked there, and the copy is then put back to its source's state: a worker thread
// copies each branch it expands only once, however many plans it applies to it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "quelm/mid/lowering_state.h"

namespace quelm::mid {

class ScratchBranches {
 public:
  // This thread's copy of `source`; `generation` must change whenever another branch (or a changed
  // one) is expanded. The copy is keyed by thread, so an expansion must not start parallel work of
  // its own: a thread waiting on it could pick up another expansion and reuse the copy midway.
  BeamBranch& copy_of(const BeamBranch& source, std::uint64_t generation);

 private:
  struct Slot {
    std::uint64_t generation = 0;
    BeamBranch branch;
  };
  std::mutex mutex_;
  std::map<std::thread::id, std::unique_ptr<Slot>> slots_;
};

// Puts `changed` back to the state of `source`, whose values and operations it extends (values
// changed in place, marks and value map entries included; the peaks are left alone).
void restore_source(const BeamBranch& source, BeamBranch& changed);

}  // namespace quelm::mid
