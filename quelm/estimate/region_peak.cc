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

// The storage a value occupies on its busiest tile: largest shard plus tail, rounded up to whole
// memory elements of its class when flagged.
std::uint64_t stored_bytes(std::uint64_t shard_bytes, const mid::MidValue& value, const ValueExtra* extra) {
  const std::uint64_t size = saturating_add(shard_bytes, extra ? extra->tail_bytes : 0);
  if (!extra || !extra->whole_elements) return size;
  const bool interleaved = value.tensor_type.format.layout.memory_class == mid::MemoryClass::Ipu21Interleaved;
  return saturating_round_up<std::uint64_t>(
      size, interleaved ? IPU21_INTERLEAVED_ELEMENT_BYTES : IPU21_STANDARD_ELEMENT_BYTES);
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
    result.interleaved = value.tensor_type.format.layout.memory_class == mid::MemoryClass::Ipu21Interleaved;
    result.size = stored_bytes(maximum_shard_bytes(value.tensor_type), value, &extras[root]);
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

void raise_tail(std::vector<ValueExtra>& extras, MidValueId id, std::uint64_t tail) {
  auto& extra = extras[id.value];
  extra.tail_bytes = std::max(extra.tail_bytes, tail);
}

// Access tails and whole-element flags from every operation's requirements.
template <class Operations>
void collect_extras(const Operations& operations, std::vector<ValueExtra>& extras) {
  for (const mid::MidOperation& op : operations) {
    if (op.operator_plan) {
      const auto& requirements = op.operator_plan->requirements;
      const std::size_t required = std::min(op.inputs.size(), requirements.inputs.size());
      for (std::size_t i = 0; i < required; ++i)
        raise_tail(extras, op.inputs[i], requirements.inputs[i].access_tail_bytes);
      if (!op.results.empty()) raise_tail(extras, op.results[0], requirements.output.access_tail_bytes);
      for (const auto& relation : requirements.memory_relations) {
        for (const auto& endpoint : std::get<mid::memory_relation::DistinctElements>(relation).endpoints) {
          if (std::holds_alternative<mid::memory_endpoint::Output>(endpoint)) {
            if (!op.results.empty()) extras[op.results[0].value].whole_elements = true;
          } else if (const std::size_t i = std::get<mid::memory_endpoint::Input>(endpoint).index;
                     i < op.inputs.size()) {
            extras[op.inputs[i].value].whole_elements = true;
          }
        }
      }
    }
    if (op.conversion_plan) {
      if (!op.inputs.empty()) raise_tail(extras, op.inputs[0], op.conversion_plan->input.access_tail_bytes);
      if (!op.results.empty()) raise_tail(extras, op.results[0], op.conversion_plan->output.access_tail_bytes);
    }
  }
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
    const auto& plan = op.conversion_plan;
    if (plan && plan->output.materialization == mid::OperandMaterialization::DispatchSlices && !op.inputs.empty() &&
        !op.results.empty()) {
      replay.alias(op.results[0], op.inputs[0]);
    }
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

  MemoryPeaks peaks = replay.peaks();
  peaks.exchange_rows = exchange_rows;
  peaks.standard = saturating_add(peaks.standard, exchange_rows);
  peaks.total = saturating_add(peaks.total, exchange_rows);
  return peaks;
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
    if (value.tensor_type.format.layout.memory_class == mid::MemoryClass::Ipu21Interleaved) continue;
    largest = std::max(largest, stored_bytes(maximum_shard_bytes(value.tensor_type), value, find_extra(extras, id)));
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

}  // namespace quelm::estimate
