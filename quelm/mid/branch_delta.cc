/*
 * Computes, applies and reverses the difference between a beam branch and the source it was
 * expanded from. take_delta moves everything the expansion added or changed out of the changed
 * branch into a BranchDelta and writes the source's contents back. apply_delta and undo_delta swap
 * the delta's contents into and out of a branch in mirrored order. After each call the delta holds
 * whatever the branch held before, so the two calls can alternate indefinitely. Appended lists
 * rely on the tail helpers, which keep the delta's tail at its full size while its elements sit in
 * the branch.
 */
#include "quelm/mid/branch_delta.h"

#include <algorithm>
#include <iterator>

#include "quelm/support/assert.h"

namespace quelm::mid {

namespace {

// Moves the elements past `size` into `tail` and shrinks the list to `size`.
template <class T>
void take_tail(std::vector<T>& list, std::size_t size, std::vector<T>& tail) {
  // Precondition: a changed branch only grows past its source; assigning replaces any earlier
  // contents of `tail`.
  QUELM_ASSERT(list.size() >= size, "a branch lost {} elements of its source", size - list.size());
  tail.assign(std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(size)),
              std::make_move_iterator(list.end()));
  list.resize(size);
}

// Moves the last tail.size() elements of the list back into `tail`.
template <class T>
void return_tail(std::vector<T>& list, std::vector<T>& tail) {
  QUELM_ASSERT(list.size() >= tail.size(), "undoing a delta that was not applied");
  const std::size_t base = list.size() - tail.size();
  // Moving into tail's existing slots needs tail still at its full size, which append_tail leaves
  // it at: it moves the elements out but never clears the vector.
  std::move(list.begin() + static_cast<std::ptrdiff_t>(base), list.end(), tail.begin());
  list.resize(base);
}

// Moves the tail's elements onto the end of the list; the tail keeps its size with moved-from
// elements, so return_tail can move them back into place.
template <class T>
void append_tail(std::vector<T>& list, std::vector<T>& tail) {
  list.insert(list.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
}

// The ids of `from` missing in `to`, in order.
std::vector<MidValueId> missing(const std::set<MidValueId>& from, const std::set<MidValueId>& to) {
  std::vector<MidValueId> result;
  // Both sets are ordered, so the ids come out ascending; e.g. from {1, 3, 5} and to {3} give [1,
  // 5].
  std::set_difference(from.begin(), from.end(), to.begin(), to.end(), std::back_inserter(result));
  return result;
}

// Makes the map hold the entry's value, erasing the key when the entry is empty, and leaves in the
// entry what the map held before, so a second call with the same entry restores the map. E.g. map
// {7→2} and entry (7, none): the map loses 7 and the entry becomes (7, 2).
void swap_entry(ValueMap& map, std::pair<graph::ValueId, std::optional<MidValueId>>& entry) {
  const auto found = map.find(entry.first);
  std::optional<MidValueId> previous;
  if (found != map.end()) previous = found->second;
  if (entry.second) {
    map[entry.first] = *entry.second;
  } else if (found != map.end()) {
    map.erase(found);
  }
  entry.second = previous;
}

}  // namespace

BranchDelta take_delta(const BeamBranch& source, BeamBranch& changed) {
  BranchDelta delta;
  LoweringState& state = changed.state;
  const std::size_t values = source.state.values.size();
  QUELM_ASSERT(state.values.size() >= values, "a branch lost values of its source");
  for (std::size_t id = 0; id < values; ++id) {
    // A value edited in place is moved into the delta, and the source's copy is written back over
    // it.
    if (state.values[id] == source.state.values[id]) continue;
    delta.replaced_values.emplace_back(MidValueId{static_cast<std::uint32_t>(id)}, std::move(state.values[id]));
    state.values[id] = source.state.values[id];
  }
  // Values past the source's count are new and go whole into the delta.
  take_tail(state.values, values, delta.appended_values);

  delta.automatic_added = missing(state.automatic_values, source.state.automatic_values);
  delta.automatic_removed = missing(source.state.automatic_values, state.automatic_values);
  delta.parameter_added = missing(state.parameter_values, source.state.parameter_values);
  delta.parameter_removed = missing(source.state.parameter_values, state.parameter_values);
  // Reverts the id sets to the source's: drop what was added, put back what was removed.
  for (const MidValueId id : delta.automatic_added) state.automatic_values.erase(id);
  state.automatic_values.insert(delta.automatic_removed.begin(), delta.automatic_removed.end());
  for (const MidValueId id : delta.parameter_added) state.parameter_values.erase(id);
  state.parameter_values.insert(delta.parameter_removed.begin(), delta.parameter_removed.end());

  take_tail(changed.operations, source.operations.size(), delta.appended_operations);

  // Records every key that is new or remapped with its changed value, then every key the change
  // dropped as empty.
  for (const auto& [key, value] : changed.value_map) {
    const auto before = source.value_map.find(key);
    if (before == source.value_map.end() || before->second != value) delta.mapped.emplace_back(key, value);
  }
  for (const auto& [key, value] : source.value_map) {
    if (!changed.value_map.contains(key)) delta.mapped.emplace_back(key, std::nullopt);
  }
  // Each recorded key is reset to its source mapping through a throwaway copy, so the delta's
  // entry keeps the changed value that apply_delta will swap in.
  for (auto& entry : delta.mapped) {
    auto restore = entry;
    const auto before = source.value_map.find(restore.first);
    restore.second = before == source.value_map.end() ? std::nullopt : std::optional<MidValueId>(before->second);
    swap_entry(changed.value_map, restore);
  }
  return delta;
}

void apply_delta(BeamBranch& branch, BranchDelta& delta) {
  LoweringState& state = branch.state;
  // Swapping rather than copying puts the source's value into the delta, and undo_delta swaps it
  // back.
  for (auto& [id, value] : delta.replaced_values) std::swap(state.value(id), value);
  append_tail(state.values, delta.appended_values);
  for (const MidValueId id : delta.automatic_removed) state.automatic_values.erase(id);
  state.automatic_values.insert(delta.automatic_added.begin(), delta.automatic_added.end());
  for (const MidValueId id : delta.parameter_removed) state.parameter_values.erase(id);
  state.parameter_values.insert(delta.parameter_added.begin(), delta.parameter_added.end());
  append_tail(branch.operations, delta.appended_operations);
  // After the swap each entry holds the branch's previous mapping, ready for undo.
  for (auto& entry : delta.mapped) swap_entry(branch.value_map, entry);
}

void undo_delta(BeamBranch& branch, BranchDelta& delta) {
  LoweringState& state = branch.state;
  // Reverses apply_delta's steps in the opposite order: the map first, the replaced values last.
  for (auto entry = delta.mapped.rbegin(); entry != delta.mapped.rend(); ++entry) swap_entry(branch.value_map, *entry);
  return_tail(branch.operations, delta.appended_operations);
  for (const MidValueId id : delta.parameter_added) state.parameter_values.erase(id);
  state.parameter_values.insert(delta.parameter_removed.begin(), delta.parameter_removed.end());
  for (const MidValueId id : delta.automatic_added) state.automatic_values.erase(id);
  state.automatic_values.insert(delta.automatic_removed.begin(), delta.automatic_removed.end());
  return_tail(state.values, delta.appended_values);
  for (auto& [id, value] : delta.replaced_values) std::swap(state.value(id), value);
}

const std::optional<OperatorPlan>& last_operator_plan(const BeamBranch& source, const BranchDelta& delta) {
  // A static empty plan gives a reference that outlives the call when neither the delta nor the
  // source has an operation.
  static const std::optional<OperatorPlan> kNone;
  // The delta's operations come after the source's, so when there are any, the last of them is the
  // branch's last.
  if (!delta.appended_operations.empty()) return delta.appended_operations.back().operator_plan;
  return source.operations.empty() ? kNone : source.operations.back().operator_plan;
}

}  // namespace quelm::mid
