/*
 * Builds the messages for lowering errors and input-format faults, and implements the shared-chunk
 * containers behind a partial lowering. A LoweringState only ever appends MidValues, so each id is
 * the value's position. A BranchValueMap maps graph value ids to those mid ids. ValueMarks keeps
 * flag sets over the same ids. A DeferredLedger takes in a branch's growing OperationList a suffix
 * at a time, so it must be fed the same list each time, and only after operations have been
 * appended to it.
 */
#include "quelm/mid/lowering_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/debug.h"

namespace quelm::mid {

namespace input_format_fault {

std::string Layout::message() const { return display(error); }

std::string MatrixRank::message() const {
  return fmt::format("element order {} numbers a matrix, but the tensor has rank {}", dbg(order), rank);
}

std::string OrderBlocks::message() const {
  return fmt::format("element order {} cannot number a shard of {} rows and {} columns", dbg(order), rows, columns);
}

}  // namespace input_format_fault

namespace lowering_error {

std::string InvalidConfiguration::message() const {
  return fmt::format("invalid pipeline configuration: {}", display(error));
}

std::string InvalidInputFormat::message() const {
  return fmt::format("the format given for graph input {} cannot hold it: {}", dbg(value), display(fault));
}

std::string MalformedGraph::message() const {
  return fmt::format("the graph was not made by its builders: {}", display(fault));
}

std::string EmptyTileGroup::message() const { return "mid-level lowering requires a nonzero tile count"; }

std::string MissingInputType::message() const {
  return fmt::format("no tensor type was supplied for graph input {}", dbg(value));
}

std::string MissingShape::message() const { return fmt::format("graph has no stored shape for value {}", dbg(value)); }

std::string NoCandidate::message() const {
  return fmt::format("operation {} has no legal format candidate", dbg(operation));
}

std::string InsufficientMemory::message() const {
  return fmt::format(
      "operation {} has no candidate within tile SRAM (smallest rejected peak: standard {} bytes plus {} bytes "
      "package support, interleaved {} bytes, simultaneous tensor total {} bytes, contiguous-standard overflow {} "
      "bytes)",
      dbg(operation), standard, standard_reservation, interleaved, total, standard_contiguous_overflow);
}

std::string UnsupportedGemmBatching::message() const {
  return fmt::format(
      "GEMM operation {} has per-batch right operands; only weights broadcast across every batch dimension are "
      "currently supported",
      dbg(operation));
}

std::string UnknownValue::message() const {
  return fmt::format("internal lowering error: value {} is unavailable", dbg(value));
}

}  // namespace lowering_error

ValueMarks::ValueMarks(std::initializer_list<MidValueId> ids) {
  for (const MidValueId id : ids) insert(id);
}

void ValueMarks::insert(MidValueId id) {
  // Grows the flags so `id` has a slot; new slots start unmarked. For example, inserting id 5 into
  // empty marks leaves 6 flags, with only flag 5 set.
  flags_.grow_to(std::size_t{id.value} + 1, 0);
  // A duplicate insert returns here, so count_ stays equal to the number of set flags.
  if (flags_[id.value] != 0) return;
  flags_.mutable_at(id.value) = 1;
  ++count_;
}

std::size_t ValueMarks::erase(MidValueId id) {
  // Flags are never shrunk, so erasing leaves a zero flag that iteration skips.
  if (!contains(id)) return 0;
  flags_.mutable_at(id.value) = 0;
  --count_;
  return 1;
}

bool operator==(const ValueMarks& a, const ValueMarks& b) {
  // Compares the counts first to reject cheaply, then the ids that iteration yields in ascending
  // order. Trailing unmarked flags therefore do not matter: {1} with 2 flags equals {1} with 10
  // flags.
  return a.count_ == b.count_ && std::equal(a.begin(), a.end(), b.begin(), b.end());
}

const MidValue& LoweringState::value(MidValueId id) const {
  QUELM_ASSERT(id.value < values.size(), "value {} out of range of {} values", id.value, values.size());
  return values[id.value];
}

MidValue& LoweringState::mutable_value(MidValueId id) {
  QUELM_ASSERT(id.value < values.size(), "value {} out of range of {} values", id.value, values.size());
  return values.mutable_at(id.value);
}

MidValueId LoweringState::next_id() const {
  // The id is the current size, and this bound keeps it representable in MidValueId's 32 bits.
  QUELM_ASSERT(values.size() < std::numeric_limits<std::uint32_t>::max(), "mid value ids exhausted");
  return MidValueId{static_cast<std::uint32_t>(values.size())};
}

MidValueId LoweringState::append(MidValue value) {
  const MidValueId id = next_id();
  values.push_back(std::move(value));
  return id;
}

// Both write every field over a kept value (SharedChunks::append_reused), so that its lists keep
// their storage: a value that gains a field must have it written here too. Appending moves no
// value (a chunk it copies stays with the states that share it), so references into the values
// stay valid across it.
static_assert(kRecordFields<MidValue> == 4 && kRecordFields<TensorType> == 2 && kRecordFields<TensorFormat> == 2);

MidValueId LoweringState::append_result(const graph::TensorShape& shape, const TensorFormat& format,
                                        graph::ValueId origin) {
  // Allocation and storage class are both the value's own id, so it shares storage with no earlier
  // value. The parameter mark is left unset.
  const MidValueId id = next_id();
  MidValue& appended = values.append_reused();
  appended.tensor_type.shape = shape;
  appended.tensor_type.format = format;
  appended.allocation = id.value;
  appended.origin = origin;
  appended.storage_class = id.value;
  return id;
}

MidValueId LoweringState::derived_value(MidValueId source, const Precision& precision, const Layout& layout) {
  // Checked before appending: once the list has grown, a `source` equal to the new id would pass
  // value() and read the slot being written.
  QUELM_ASSERT(source.value < values.size(), "value {} out of range of {} values", source.value, values.size());
  const MidValueId id = next_id();
  MidValue& derived = values.append_reused();
  // Read after the append, which stays valid because appending moves no value.
  const MidValue& from = value(source);
  derived.tensor_type.shape = from.tensor_type.shape;
  derived.tensor_type.format.precision = precision;
  derived.tensor_type.format.layout = layout;
  derived.allocation = id.value;
  derived.origin = from.origin;
  // The value takes a new allocation but the source's storage class. Deriving value 7 from value
  // 3, whose storage class is 3, gives allocation 7 and storage class 3.
  derived.storage_class = from.storage_class;
  // A conversion of a parameter is marked as a parameter too.
  if (parameter_values.contains(source)) parameter_values.insert(id);
  return id;
}

bool LoweringState::retarget_automatic_input(MidValueId id, const Layout& layout) {
  // Unmarking doubles as the membership test, so each automatic input can be retargeted at most
  // once.
  if (automatic_values.erase(id) == 0) return false;
  // Copied first: `layout` may be another value's, in a chunk the write below copies.
  Layout fixed = layout;
  mutable_value(id).tensor_type.format.layout = std::move(fixed);
  return true;
}

std::expected<MidValueId, LoweringError> mapped(const ValueMap& value_map, graph::ValueId value) {
  const auto found = value_map.find(value);
  if (found == value_map.end()) return std::unexpected(lowering_error::UnknownValue{value});
  return found->second;
}

BranchValueMap::BranchValueMap(std::initializer_list<std::pair<const graph::ValueId, MidValueId>> map) {
  for (const auto& [value, id] : map) set(value, id);
}

BranchValueMap::BranchValueMap(const ValueMap& map) {
  for (const auto& [value, id] : map) set(value, id);
}

std::optional<MidValueId> BranchValueMap::find(graph::ValueId value) const {
  // Ids past the end read as absent without growing the entries.
  return value.value < entries.size() ? entries[value.value] : std::nullopt;
}

MidValueId BranchValueMap::at(graph::ValueId value) const {
  const std::optional<MidValueId> id = find(value);
  QUELM_ASSERT(id, "no entry found for key {}", dbg(value));
  return *id;
}

void BranchValueMap::set(graph::ValueId value, MidValueId id) {
  // Slots between the old end and `value` are filled as absent.
  entries.grow_to(std::size_t{value.value} + 1, std::nullopt);
  entries.mutable_at(value.value) = id;
}

void BranchValueMap::erase(graph::ValueId value) {
  // Never shrinks the entries; an erased slot just reads as absent.
  if (value.value < entries.size() && entries[value.value]) entries.mutable_at(value.value) = std::nullopt;
}

ValueMap BranchValueMap::to_map() const {
  ValueMap map;
  for (std::uint32_t value = 0; value < entries.size(); ++value) {
    // Keys arrive in ascending order, so hinting at the end makes each insertion constant time.
    if (entries[value]) map.emplace_hint(map.end(), graph::ValueId{value}, *entries[value]);
  }
  return map;
}

bool operator==(const BranchValueMap& a, const BranchValueMap& b) {
  // Walks up to the longer list because find() reports absent past the end. Maps that differ only
  // in trailing absent slots therefore compare equal.
  const std::size_t count = std::max(a.entries.size(), b.entries.size());
  for (std::uint32_t value = 0; value < count; ++value) {
    if (a.find(graph::ValueId{value}) != b.find(graph::ValueId{value})) return false;
  }
  return true;
}

std::expected<MidValueId, LoweringError> mapped(const BranchValueMap& value_map, graph::ValueId value) {
  const std::optional<MidValueId> found = value_map.find(value);
  if (!found) return std::unexpected(lowering_error::UnknownValue{value});
  return *found;
}

void DeferredLedger::absorb(const OperationList& operations) {
  // The list may only have grown since the last call. Its size must also stay below the sentinel
  // producer, so no real index equals it.
  QUELM_ASSERT(absorbed_ <= operations.size() && operations.size() < Entry{}.producer,
               "a ledger of {} operations cannot take in a list of {}", absorbed_, operations.size());
  const std::size_t first = absorbed_;
  for (std::size_t index = first; index < operations.size(); ++index) {
    const MidOperation& operation = operations[index];
    // Saturates instead of wrapping, so a huge estimate cannot make a branch look cheap.
    cycles_ = saturating_add(cycles_, operation.estimated_cycles);
    if (!operation.results.empty())
      mutable_entry(operation.results.front()).producer = static_cast<std::uint32_t>(index);
    if (!operation.operator_plan) continue;
    for (const auto& input : operation.operator_plan->deferred_inputs) {
      // Marks the value that a deferred input names, not the operation reading it.
      if (input) mutable_entry(input->producer).claimed = true;
    }
    if (operation.operator_plan->deferred_output && !operation.results.empty()) {
      // Operations without results are never recorded, so the filter below can read
      // results.front().
      unclaimed_.push_back(static_cast<std::uint32_t>(index));
    }
  }
  if (operations.size() != first) {
    // Runs over the whole list, not just the new suffix: an operator from an earlier call can be
    // claimed by an operation taken in now.
    std::erase_if(unclaimed_, [&](std::uint32_t index) { return entry(operations[index].results.front()).claimed; });
  }
  absorbed_ = operations.size();
}

std::optional<std::size_t> DeferredLedger::producer(MidValueId value) const {
  const std::uint32_t index = entry(value).producer;
  // The sentinel from a default Entry means no operation taken in produced the value.
  if (index == Entry{}.producer) return std::nullopt;
  return index;
}

bool DeferredLedger::claimed(MidValueId value) const { return entry(value).claimed; }

const DeferredLedger::Entry& DeferredLedger::entry(MidValueId value) const {
  // A shared default lets const reads of unknown ids answer "no producer, unclaimed" without
  // growing entries_.
  static const Entry kNone;
  return value.value < entries_.size() ? entries_[value.value] : kNone;
}

DeferredLedger::Entry& DeferredLedger::mutable_entry(MidValueId value) {
  entries_.grow_to(std::size_t{value.value} + 1, Entry{});
  return entries_.mutable_at(value.value);
}

std::optional<MidValueId> BeamBranch::find(graph::ValueId value) const { return value_map.find(value); }

}  // namespace quelm::mid
