#include "quelm/estimate/region_peak.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "quelm/estimate/shard.h"
#include "quelm/support/arith.h"
#include "quelm/support/tile_memory.h"

namespace quelm::estimate {

namespace {

using mid::MidValueId;

bool is_interleaved(const mid::MidValue& value) {
  return value.tensor_type.format.layout.memory_class == mid::MemoryClass::Ipu21Interleaved;
}

// The storage a value occupies on its busiest tile: largest shard plus tail, rounded up to whole
// memory elements of its class when flagged.
std::uint64_t stored_bytes(const mid::MidValue& value, const ValueExtra* extra) {
  const std::uint64_t size = saturating_add(maximum_shard_bytes(value.tensor_type), extra ? extra->tail_bytes : 0);
  if (!extra || !extra->whole_elements) return size;
  return saturating_round_up<std::uint64_t>(
      size, is_interleaved(value) ? IPU21_INTERLEAVED_ELEMENT_BYTES : IPU21_STANDARD_ELEMENT_BYTES);
}

const ValueExtra* find_extra(const std::map<MidValueId, ValueExtra>& extras, MidValueId id) {
  const auto it = extras.find(id);
  return it == extras.end() ? nullptr : &it->second;
}

// Byte sums wide enough never to overflow, so that values can be taken out again; saturated to 64
// bits where read, as the 64-bit saturating sum of the same terms would be.
__extension__ using WideSum = unsigned __int128;

std::uint64_t saturated(WideSum sum) {
  return sum > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(sum);
}

// The peaks with the region's exchange rows counted in the standard and total peaks.
MemoryPeaks with_exchange_rows(MemoryPeaks peaks, std::uint64_t exchange_rows) {
  peaks.exchange_rows = exchange_rows;
  peaks.standard = saturating_add(peaks.standard, exchange_rows);
  peaks.total = saturating_add(peaks.total, exchange_rows);
  return peaks;
}

// The replay's running state: the live values, how many of them share each storage root, and the
// bytes of the live roots per class, kept up to date as values come and go so that measuring a
// point costs nothing in the number of live values. Values are indexed by id.
template <class Values>
class RegionReplay {
 public:
  RegionReplay(const Values& values, const std::map<MidValueId, std::uint32_t>& multiplicity, std::size_t ids)
      : extras(ids),
        values_(values),
        multiplicity_(multiplicity),
        aliases_(ids, kNone),
        roots_(ids, kNone),
        live_(ids, false),
        users_(ids, 0),
        contributions_(ids) {}

  // Access tails and whole-element flags by id; the default is neither.
  std::vector<ValueExtra> extras;

  // `result` shares the storage of `source` (set every alias before the first insert).
  void alias(MidValueId result, MidValueId source) {
    if (aliases_[result.value] == kNone) ++alias_count_;
    aliases_[result.value] = source.value;
  }

  void insert(MidValueId id) {
    if (live_[id.value]) return;
    live_[id.value] = true;
    activate(root(id.value));
  }

  void erase(MidValueId id) {
    if (!live_[id.value]) return;
    live_[id.value] = false;
    deactivate(root(id.value));
  }

  // Measures the live values and `more`, with the temporaries of a running operation.
  void measure(std::span<const MidValueId> more, const MemoryUsage& temporary, std::uint64_t temporary_allocation) {
    added_.clear();
    for (const MidValueId id : more) {
      if (live_[id.value]) continue;
      insert(id);
      added_.push_back(id);
    }
    const std::uint64_t standard = saturating_add(saturated(standard_), temporary.standard);
    const std::uint64_t interleaved = saturating_add(saturated(interleaved_), temporary.interleaved);
    // Every storage root counted so far was live at some measured point (values join the live
    // set only as the results a measurement already counted), so the running largest standard
    // allocation is the peak of the per-point ones.
    peaks_.standard = std::max(peaks_.standard, standard);
    peaks_.interleaved = std::max(peaks_.interleaved, interleaved);
    peaks_.total = std::max(peaks_.total, saturating_add(standard, interleaved));
    peaks_.maximum_standard_allocation = std::max({peaks_.maximum_standard_allocation, largest_, temporary_allocation});
    peaks_.standard_contiguous_overflow = saturating_sub(
        peaks_.maximum_standard_allocation, contiguous_standard_room(peaks_.interleaved, IPU21_STANDARD_BYTES));
    for (const MidValueId id : added_) erase(id);
  }

  MemoryPeaks& peaks() { return peaks_; }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  // What a storage root adds to its class while it is live.
  struct Contribution {
    bool interleaved = false;
    // Its stored bytes, and those times the copies it stands for.
    std::uint64_t size = 0;
    WideSum total = 0;
  };

  // Follows the aliases of deferred conversions to the value that holds the storage.
  std::uint32_t root(std::uint32_t id) {
    std::uint32_t& cached = roots_[id];
    if (cached != kNone) return cached;
    std::uint32_t current = id;
    for (std::size_t hops = 0; aliases_[current] != kNone; ++hops) {
      QUELM_ASSERT(hops < alias_count_, "storage aliases form a cycle through {}", dbg(MidValueId{id}));
      current = aliases_[current];
    }
    cached = current;
    return current;
  }

  const Contribution& contribution(std::uint32_t root) {
    std::optional<Contribution>& cached = contributions_[root];
    if (cached) return *cached;
    QUELM_ASSERT(root < values_.size(), "storage root {} outside {} values", root, values_.size());
    const mid::MidValue& value = values_[root];
    Contribution result;
    result.interleaved = is_interleaved(value);
    result.size = stored_bytes(value, &extras[root]);
    const auto copies = multiplicity_.find(MidValueId{root});
    result.total = copies == multiplicity_.end() ? WideSum{result.size} : WideSum{result.size} * copies->second;
    cached = result;
    return *cached;
  }

  void activate(std::uint32_t root) {
    if (users_[root]++ != 0) return;
    const Contribution& added = contribution(root);
    if (added.interleaved) {
      interleaved_ += added.total;
    } else {
      standard_ += added.total;
      largest_ = std::max(largest_, added.size);
    }
  }

  void deactivate(std::uint32_t root) {
    QUELM_ASSERT(users_[root] > 0, "storage root {} released more often than taken", root);
    if (--users_[root] != 0) return;
    const Contribution& removed = contribution(root);
    (removed.interleaved ? interleaved_ : standard_) -= removed.total;
  }

  const Values& values_;
  const std::map<MidValueId, std::uint32_t>& multiplicity_;
  std::vector<std::uint32_t> aliases_;
  std::size_t alias_count_ = 0;
  std::vector<std::uint32_t> roots_;
  std::vector<bool> live_;
  // Live values per storage root.
  std::vector<std::uint32_t> users_;
  std::vector<std::optional<Contribution>> contributions_;
  WideSum standard_ = 0;
  WideSum interleaved_ = 0;
  std::uint64_t largest_ = 0;
  std::vector<MidValueId> added_;
  MemoryPeaks peaks_;
};

// Raises the access tails and sets the whole-element flags that one operation's requirements ask
// of its operands: `extra(id)` reads an operand's, `raise(id)` gives it for writing, asked only
// for a change (so that shared storage is not copied to write what it holds already).
template <class ExtraOf, class RaiseExtra>
void collect_operation_extras(const mid::MidOperation& op, ExtraOf&& extra, RaiseExtra&& raise) {
  const auto raise_tail = [&](MidValueId id, std::uint64_t tail) {
    if (extra(id).tail_bytes < tail) raise(id).tail_bytes = tail;
  };
  const auto whole = [&](MidValueId id) {
    if (!extra(id).whole_elements) raise(id).whole_elements = true;
  };
  if (op.operator_plan) {
    const auto& requirements = op.operator_plan->requirements;
    const std::size_t required = std::min(op.inputs.size(), requirements.inputs.size());
    for (std::size_t i = 0; i < required; ++i) raise_tail(op.inputs[i], requirements.inputs[i].access_tail_bytes);
    if (!op.results.empty()) raise_tail(op.results[0], requirements.output.access_tail_bytes);
    for (const auto& relation : requirements.memory_relations) {
      for (const auto& endpoint : std::get<mid::memory_relation::DistinctElements>(relation).endpoints) {
        if (std::holds_alternative<mid::memory_endpoint::Output>(endpoint)) {
          if (!op.results.empty()) whole(op.results[0]);
        } else if (const std::size_t i = std::get<mid::memory_endpoint::Input>(endpoint).index; i < op.inputs.size()) {
          whole(op.inputs[i]);
        }
      }
    }
  }
  if (op.conversion_plan) {
    if (!op.inputs.empty()) raise_tail(op.inputs[0], op.conversion_plan->input.access_tail_bytes);
    if (!op.results.empty()) raise_tail(op.results[0], op.conversion_plan->output.access_tail_bytes);
  }
}

// Access tails and whole-element flags from every operation's requirements.
template <class Operations>
void collect_extras(const Operations& operations, std::vector<ValueExtra>& extras) {
  for (const mid::MidOperation& op : operations) {
    const auto extra = [&](MidValueId id) -> ValueExtra& { return extras[id.value]; };
    collect_operation_extras(op, extra, extra);
  }
}

// The result whose storage a conversion shares with its source, read slice by slice from it.
std::optional<std::pair<MidValueId, MidValueId>> storage_alias(const mid::MidOperation& op) {
  const auto& plan = op.conversion_plan;
  if (plan && plan->output.materialization == mid::OperandMaterialization::DispatchSlices && !op.inputs.empty() &&
      !op.results.empty()) {
    return std::pair{op.results[0], op.inputs[0]};
  }
  return std::nullopt;
}

// Every id an operation uses: its inputs and, for a repeat, every value of its iterated inputs.
template <class Fn>
void for_each_use(const mid::MidOperation& op, Fn&& fn) {
  for (const MidValueId id : op.inputs) fn(id);
  if (const auto* repeat = std::get_if<mid::mid_operation_kind::Repeat>(&op.kind)) {
    for (const auto& sequence : repeat->repeat.iterated_inputs) {
      for (const MidValueId id : sequence) fn(id);
    }
  }
}

// One more than the largest id the replay meets, and at least the number of values.
template <class Operations>
std::size_t id_bound(std::span<const MidValueId> live_in, const Operations& operations,
                     std::span<const MidValueId> retained, std::size_t values) {
  std::size_t bound = values;
  const auto see = [&](MidValueId id) { bound = std::max<std::size_t>(bound, std::size_t{id.value} + 1); };
  for (const MidValueId id : live_in) see(id);
  for (const MidValueId id : retained) see(id);
  for (const mid::MidOperation& op : operations) {
    for_each_use(op, see);
    for (const MidValueId id : op.results) see(id);
  }
  return bound;
}

template <class Operations, class Values>
MemoryPeaks replay_region(std::span<const MidValueId> live_in, const Operations& operations,
                          std::span<const MidValueId> retained, const Values& values,
                          const std::map<MidValueId, std::uint32_t>& multiplicity) {
  const std::size_t ids = id_bound(live_in, operations, retained, values.size());
  RegionReplay<Values> replay(values, multiplicity, ids);
  collect_extras(operations, replay.extras);
  for (const mid::MidOperation& op : operations) {
    if (const auto alias = storage_alias(op)) replay.alias(alias->first, alias->second);
  }

  std::vector<std::uint32_t> uses(ids, 0);
  auto count_use = [&](MidValueId id) { uses[id.value] = saturating_add<std::uint32_t>(uses[id.value], 1); };
  for (const mid::MidOperation& op : operations) for_each_use(op, count_use);
  for (const MidValueId id : retained) count_use(id);

  for (const MidValueId id : live_in) replay.insert(id);
  replay.measure({}, MemoryUsage{}, 0);
  std::uint64_t exchange_rows = 0;
  for (const mid::MidOperation& op : operations) {
    replay.measure(op.results, op.memory.temporary, op.memory.maximum_standard_temporary_allocation);
    // Every id an operation uses was counted above, so a count of 0 means "not in use".
    for_each_use(op, [&](MidValueId id) {
      const std::uint32_t before = uses[id.value];
      uses[id.value] = saturating_sub<std::uint32_t>(before, 1);
      if (before <= 1) replay.erase(id);
    });
    for (const MidValueId id : op.results) {
      if (uses[id.value] != 0) replay.insert(id);
    }
    exchange_rows = saturating_add(exchange_rows, op.memory.exchange_row_bytes);
  }
  replay.measure({}, MemoryUsage{}, 0);

  return with_exchange_rows(replay.peaks(), exchange_rows);
}

}  // namespace

std::uint64_t interleaved_elements_bytes(std::uint64_t interleaved) {
  return saturating_round_up<std::uint64_t>(interleaved, IPU21_INTERLEAVED_ELEMENT_BYTES);
}

std::uint64_t contiguous_standard_room(std::uint64_t interleaved, std::uint64_t standard_free) {
  return std::max(saturating_sub<std::uint64_t>(IPU21_INTERLEAVED_BYTES, interleaved_elements_bytes(interleaved)),
                  standard_free);
}

std::uint64_t maximum_standard_allocation(std::span<const MidValueId> live, std::span<const mid::MidValue> values,
                                          const std::map<MidValueId, ValueExtra>& extras) {
  std::uint64_t largest = 0;
  for (const MidValueId id : live) {
    const mid::MidValue& value = at(values, id.value);
    if (is_interleaved(value)) continue;
    largest = std::max(largest, stored_bytes(value, find_extra(extras, id)));
  }
  return largest;
}

MemoryPeaks region_peak_memory_with_multiplicity(std::span<const MidValueId> live_in,
                                                 std::span<const mid::MidOperation> operations,
                                                 std::span<const MidValueId> retained,
                                                 std::span<const mid::MidValue> values,
                                                 const std::map<MidValueId, std::uint32_t>& multiplicity) {
  return replay_region(live_in, operations, retained, values, multiplicity);
}

MemoryPeaks region_peak_memory_with_multiplicity(std::span<const MidValueId> live_in,
                                                 std::span<const mid::MidOperation> operations,
                                                 std::span<const MidValueId> retained,
                                                 const SharedChunks<mid::MidValue>& values,
                                                 const std::map<MidValueId, std::uint32_t>& multiplicity) {
  return replay_region(live_in, operations, retained, values, multiplicity);
}

MemoryPeaks region_peak_memory_with_multiplicity(std::span<const MidValueId> live_in,
                                                 const SharedChunks<mid::MidOperation>& operations,
                                                 std::span<const MidValueId> retained,
                                                 const SharedChunks<mid::MidValue>& values,
                                                 const std::map<MidValueId, std::uint32_t>& multiplicity) {
  return replay_region(live_in, operations, retained, values, multiplicity);
}

namespace {

using UseCount = std::pair<std::uint32_t, std::uint32_t>;

// The uses of the operations from `first` on, and one for each retained value, counted per id,
// into `counts` (its storage reused: measuring runs once per expansion).
void count_uses(const SharedChunks<mid::MidOperation>& operations, std::size_t first,
                std::span<const MidValueId> retained, std::vector<UseCount>& counts) {
  thread_local std::vector<std::uint32_t> ids;
  ids.clear();
  for (std::size_t index = first; index < operations.size(); ++index) {
    for_each_use(operations[index], [&](MidValueId id) { ids.push_back(id.value); });
  }
  for (const MidValueId id : retained) ids.push_back(id.value);
  std::sort(ids.begin(), ids.end());
  counts.clear();
  for (const std::uint32_t id : ids) {
    if (counts.empty() || counts.back().first != id) {
      counts.emplace_back(id, 1);
    } else {
      counts.back().second = saturating_add<std::uint32_t>(counts.back().second, 1);
    }
  }
}

// The count of `id`, or null when it has none.
template <class Counts>
auto* find_count(Counts& counts, std::uint32_t id) {
  const auto found = std::lower_bound(counts.begin(), counts.end(), id,
                                      [](const UseCount& count, std::uint32_t key) { return count.first < key; });
  return found != counts.end() && found->first == id ? &found->second : nullptr;
}

}  // namespace

const RunningRegionPeak::Slot& RunningRegionPeak::slot(std::uint32_t id) const {
  static const Slot kUnknown;
  return id < slots_.size() ? slots_[id] : kUnknown;
}

RunningRegionPeak::Slot& RunningRegionPeak::mutable_slot(std::uint32_t id) {
  slots_.grow_to(std::size_t{id} + 1, Slot{});
  return slots_.mutable_at(id);
}

std::uint32_t RunningRegionPeak::root(std::uint32_t id) {
  if (const std::uint32_t cached = slot(id).root; cached != kNone) return cached;
  std::uint32_t current = id;
  for (std::size_t hops = 0; slot(current).alias != kNone; ++hops) {
    QUELM_ASSERT(hops < alias_count_, "storage aliases form a cycle through {}", dbg(MidValueId{id}));
    current = slot(current).alias;
  }
  mutable_slot(id).root = current;
  return current;
}

void RunningRegionPeak::resize(std::uint32_t root, const SharedChunks<mid::MidValue>& values) {
  QUELM_ASSERT(root < values.size(), "storage root {} outside {} values", root, values.size());
  const mid::MidValue& value = values[root];
  Slot& sized = mutable_slot(root);
  sized.interleaved = is_interleaved(value);
  sized.size = stored_bytes(value, &sized.extra);
  sized.sized = true;
}

void RunningRegionPeak::activate(std::uint32_t root, const SharedChunks<mid::MidValue>& values) {
  if (slot(root).users != 0) {
    ++mutable_slot(root).users;
    return;
  }
  if (!slot(root).sized) resize(root, values);
  Slot& added = mutable_slot(root);
  ++added.users;
  // Taken out and put back between two points, it counted at every point without a gap.
  const auto next = static_cast<std::uint32_t>(points_.size());
  if (added.uncounted_at != next) added.counted_since = next;
  const WideSum total = WideSum{added.size} * added.copies;
  if (added.interleaved) {
    interleaved_ += total;
  } else {
    standard_ += total;
    largest_ = std::max(largest_, added.size);
  }
}

void RunningRegionPeak::deactivate(std::uint32_t root) {
  Slot& removed = mutable_slot(root);
  QUELM_ASSERT(removed.users > 0, "storage root {} released more often than taken", root);
  if (--removed.users != 0) return;
  removed.uncounted_at = static_cast<std::uint32_t>(points_.size());
  (removed.interleaved ? interleaved_ : standard_) -= WideSum{removed.size} * removed.copies;
}

void RunningRegionPeak::insert(std::uint32_t id, const SharedChunks<mid::MidValue>& values) {
  if (slot(id).live) return;
  mutable_slot(id).live = true;
  activate(root(id), values);
}

void RunningRegionPeak::erase(std::uint32_t id) {
  if (!slot(id).live) return;
  mutable_slot(id).live = false;
  deactivate(root(id));
}

void RunningRegionPeak::add_point(const MemoryUsage& temporary) {
  points_.push_back(Point{standard_, interleaved_, temporary});
  refresh_peaks(points_.size() - 1);
}

void RunningRegionPeak::refresh_peaks(std::size_t from) {
  for (std::size_t index = from; index < points_.size(); ++index) {
    const Point before = index == 0 ? Point{} : points_[index - 1];
    Point& point = points_.mutable_at(index);
    const std::uint64_t standard = saturating_add(saturated(point.standard), point.temporary.standard);
    const std::uint64_t interleaved = saturating_add(saturated(point.interleaved), point.temporary.interleaved);
    point.peak_standard = std::max(before.peak_standard, standard);
    point.peak_interleaved = std::max(before.peak_interleaved, interleaved);
    point.peak_total = std::max(before.peak_total, saturating_add(standard, interleaved));
  }
}

void RunningRegionPeak::restart() {
  const std::size_t restarts = restarts_ + 1;
  *this = RunningRegionPeak{};
  restarts_ = restarts;
}

bool RunningRegionPeak::extendable(std::span<const MidValueId> live_in,
                                   const SharedChunks<mid::MidOperation>& operations,
                                   const SharedChunks<mid::MidValue>& values,
                                   const std::map<graph::ValueId, std::uint32_t>& copies, const UseCounts& uses) const {
  if (!started_ || live_in.size() != live_in_ || operations.size() < operations_ || values.size() < values_) {
    return false;
  }
  // A new value may not give copies to a storage root already sized.
  for (std::size_t index = values_; index < values.size(); ++index) {
    const mid::MidValue& value = values[index];
    if (copies.contains(value.origin) && (value.allocation < values_ || slot(value.allocation).sized)) return false;
  }
  // The appended operations' results are new to the replay: never produced, read, held or aliased.
  for (std::size_t index = operations_; index < operations.size(); ++index) {
    for (const MidValueId result : operations[index].results) {
      const Slot& known = slot(result.value);
      if (known.produced || known.read || known.live_in || known.live || known.sized || known.alias != kNone) {
        return false;
      }
    }
  }
  // Every value whose lifetime in the replayed part depends on whether it is used after it (a
  // result, or a value held from the start that some operation reads) must be used after it now
  // exactly when it was retained then: it then lives over the replayed part as it did.
  const auto depends_on_later_uses = [](const Slot& known) { return known.produced || (known.live_in && known.read); };
  for (const auto& [id, count] : uses) {
    const bool was_retained = std::binary_search(retained_.begin(), retained_.end(), id);
    if (depends_on_later_uses(slot(id)) && (count > 0) != was_retained) return false;
  }
  for (const std::uint32_t id : retained_) {
    if (find_count(uses, id) == nullptr && depends_on_later_uses(slot(id))) return false;
  }
  return true;
}

bool RunningRegionPeak::extend(std::span<const MidValueId> live_in, const SharedChunks<mid::MidOperation>& operations,
                               std::span<const MidValueId> retained, const SharedChunks<mid::MidValue>& values,
                               const std::map<graph::ValueId, std::uint32_t>& copies, UseCounts& uses) {
  const std::size_t first = operations_;
  slots_.grow_to(values.size(), Slot{});
  for (std::size_t index = values_; index < values.size(); ++index) {
    const mid::MidValue& value = values[index];
    const auto found = copies.find(value.origin);
    if (found != copies.end() && slot(value.allocation).copies != found->second) {
      mutable_slot(value.allocation).copies = found->second;
    }
  }
  for (std::size_t index = first; index < operations.size(); ++index) {
    collect_operation_extras(
        operations[index], [&](MidValueId id) -> const ValueExtra& { return slot(id.value).extra; },
        [&](MidValueId id) -> ValueExtra& { return mutable_slot(id.value).extra; });
  }

  // A storage root already sized that an appended operation reads may have grown (a longer access
  // tail, whole elements, a layout fixed): it is live now, so it counted at every point since it
  // last started to; add the growth there. Anything else replays from the start.
  thread_local std::vector<std::uint32_t> read_roots;
  read_roots.clear();
  for (std::size_t index = first; index < operations.size(); ++index) {
    for_each_use(operations[index], [&](MidValueId id) {
      const Slot& known = slot(id.value);
      if (known.sized && known.alias == kNone) read_roots.push_back(id.value);
    });
  }
  std::sort(read_roots.begin(), read_roots.end());
  read_roots.erase(std::unique(read_roots.begin(), read_roots.end()), read_roots.end());
  std::size_t changed_from = points_.size();
  for (const std::uint32_t id : read_roots) {
    QUELM_ASSERT(id < values.size(), "storage root {} outside {} values", id, values.size());
    const mid::MidValue& value = values[id];
    const Slot& known = slot(id);
    const bool interleaved = is_interleaved(value);
    const std::uint64_t size = stored_bytes(value, &known.extra);
    if (interleaved == known.interleaved && size == known.size) continue;
    if (interleaved != known.interleaved || size < known.size || known.users == 0) return false;
    const WideSum growth = WideSum{size - known.size} * known.copies;
    for (std::size_t point = known.counted_since; point < points_.size(); ++point) {
      Point& counted = points_.mutable_at(point);
      (interleaved ? counted.interleaved : counted.standard) += growth;
    }
    (interleaved ? interleaved_ : standard_) += growth;
    if (!interleaved) largest_ = std::max(largest_, size);
    changed_from = std::min<std::size_t>(changed_from, known.counted_since);
    mutable_slot(id).size = size;
  }
  refresh_peaks(changed_from);

  for (std::size_t index = first; index < operations.size(); ++index) {
    if (const auto alias = storage_alias(operations[index])) {
      Slot& result = mutable_slot(alias->first.value);
      if (result.alias == kNone) ++alias_count_;
      result.alias = alias->second.value;
    }
  }
  if (!started_) {
    for (const MidValueId id : live_in) {
      mutable_slot(id.value).live_in = true;
      insert(id.value, values);
    }
    add_point(MemoryUsage{});
    live_in_ = live_in.size();
    started_ = true;
  }

  thread_local std::vector<std::uint32_t> added;
  for (std::size_t index = first; index < operations.size(); ++index) {
    const mid::MidOperation& op = operations[index];
    added.clear();
    for (const MidValueId result : op.results) {
      mutable_slot(result.value).produced = true;
      if (slot(result.value).live) continue;
      insert(result.value, values);
      added.push_back(result.value);
    }
    add_point(op.memory.temporary);
    temporary_allocation_ = std::max(temporary_allocation_, op.memory.maximum_standard_temporary_allocation);
    for (const std::uint32_t id : added) erase(id);
    // Every id an operation uses was counted, so a count of 0 means "not in use".
    for_each_use(op, [&](MidValueId id) {
      // Written only when it changes: the slot may sit in a chunk shared with other branches.
      if (!slot(id.value).read) mutable_slot(id.value).read = true;
      std::uint32_t* count = find_count(uses, id.value);
      QUELM_ASSERT(count != nullptr, "value {} used but not counted", id.value);
      const std::uint32_t before = *count;
      *count = saturating_sub<std::uint32_t>(before, 1);
      if (before <= 1) erase(id.value);
    });
    for (const MidValueId result : op.results) {
      const std::uint32_t* count = find_count(uses, result.value);
      if (count != nullptr && *count != 0) insert(result.value, values);
    }
    exchange_rows_ = saturating_add(exchange_rows_, op.memory.exchange_row_bytes);
  }

  retained_.clear();
  for (const MidValueId id : retained) retained_.push_back(id.value);
  std::sort(retained_.begin(), retained_.end());
  retained_.erase(std::unique(retained_.begin(), retained_.end()), retained_.end());
  operations_ = operations.size();
  values_ = values.size();
  return true;
}

MemoryPeaks RunningRegionPeak::measure(std::span<const MidValueId> live_in,
                                       const SharedChunks<mid::MidOperation>& operations,
                                       std::span<const MidValueId> retained, const SharedChunks<mid::MidValue>& values,
                                       const std::map<graph::ValueId, std::uint32_t>& copies) {
  bool measured = false;
  // Per-thread scratch lists (here and in the replay's steps): a measurement runs no parallel loop,
  // so no other measurement can run on this thread while they are in use.
  thread_local UseCounts uses;
  if (started_) {
    count_uses(operations, operations_, retained, uses);
    measured = extendable(live_in, operations, values, copies, uses) &&
               extend(live_in, operations, retained, values, copies, uses);
  }
  if (!measured) {
    restart();
    count_uses(operations, 0, retained, uses);
    measured = extend(live_in, operations, retained, values, copies, uses);
    QUELM_ASSERT(measured, "a replay from the start cannot be refused");
  }

  // The point after the last operation, without temporaries.
  const Point& last = points_.back();
  const std::uint64_t standard = saturated(standard_);
  const std::uint64_t interleaved = saturated(interleaved_);
  MemoryPeaks peaks;
  peaks.standard = std::max(last.peak_standard, standard);
  peaks.interleaved = std::max(last.peak_interleaved, interleaved);
  peaks.total = std::max(last.peak_total, saturating_add(standard, interleaved));
  peaks.maximum_standard_allocation = std::max(largest_, temporary_allocation_);
  peaks.standard_contiguous_overflow = saturating_sub(
      peaks.maximum_standard_allocation, contiguous_standard_room(peaks.interleaved, IPU21_STANDARD_BYTES));
  return with_exchange_rows(peaks, exchange_rows_);
}

}  // namespace quelm::estimate
