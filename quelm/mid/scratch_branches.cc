/*
 * Keeps one reusable working copy of a beam branch per thread and resets a changed branch to its
 * source by undoing only the differences. copy_of hands out the calling thread's slot and copies
 * the source only when the generation changed. restore_source then returns the slot to the
 * source's state, so the next plan on the same branch reuses it without a fresh copy.
 */
#include "quelm/mid/scratch_branches.h"

#include "quelm/support/assert.h"

namespace quelm::mid {

namespace {

// Expansions change few marks: fix those instead of copying the set.
void restore_marks(const std::set<MidValueId>& source, std::set<MidValueId>& changed) {
  // Example: for source {0} and changed {2}, erasing leaves {}, the sizes differ (0 against 1),
  // and inserting the source gives {0}; entries already present are not duplicated.
  std::erase_if(changed, [&](MidValueId id) { return !source.contains(id); });
  if (changed.size() != source.size()) changed.insert(source.begin(), source.end());
}

}  // namespace

BeamBranch& ScratchBranches::copy_of(const BeamBranch& source, std::uint64_t generation) {
  Slot* slot = nullptr;
  {
    // The lock guards only the map; the slot itself is then used by this thread alone.
    const std::lock_guard lock(mutex_);
    auto& owned = slots_[std::this_thread::get_id()];
    if (!owned) owned = std::make_unique<Slot>();
    slot = owned.get();
  }
  // An equal generation means the slot holds a restored copy of this same source, so the copy is
  // skipped.
  if (slot->generation != generation) {
    slot->branch = source;
    slot->generation = generation;
  }
  return slot->branch;
}

void restore_source(const BeamBranch& source, BeamBranch& changed) {
  std::vector<MidValue>& values = changed.state.values;
  const std::size_t count = source.state.values.size();
  QUELM_ASSERT(values.size() >= count && changed.operations.size() >= source.operations.size(),
               "a branch lost values or operations of its source");
  // Values appended by the expansion are cut, and only entries that differ are written back.
  values.resize(count);
  for (std::size_t id = 0; id < count; ++id) {
    if (values[id] != source.state.values[id]) values[id] = source.state.values[id];
  }
  changed.operations.truncate(source.operations.size());
  restore_marks(source.state.automatic_values, changed.state.automatic_values);
  restore_marks(source.state.parameter_values, changed.state.parameter_values);

  ValueMap& map = changed.value_map;
  for (auto entry = map.begin(); entry != map.end();) {
    const auto before = source.value_map.find(entry->first);
    if (before == source.value_map.end()) {
      entry = map.erase(entry);
    } else {
      entry->second = before->second;
      ++entry;
    }
  }
  // Keys the expansion erased are still missing here; inserting all of the source adds them and
  // leaves existing keys untouched.
  if (map.size() != source.value_map.size()) map.insert(source.value_map.begin(), source.value_map.end());
}

}  // namespace quelm::mid
