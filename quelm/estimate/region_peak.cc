#include "quelm/estimate/region_peak.h"

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "quelm/estimate/shard.h"
#include "quelm/support/arith.h"
#include "quelm/support/tile_memory.h"

namespace quelm::estimate {

namespace {

using mid::MidValueId;

struct MidValueIdHash {
  std::size_t operator()(MidValueId id) const { return id.value; }
};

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

class RegionReplay {
 public:
  RegionReplay(std::span<const mid::MidValue> values, const std::map<MidValueId, std::uint32_t>& multiplicity)
      : values_(values), multiplicity_(multiplicity), shard_bytes_(values.size()) {}

  std::map<MidValueId, ValueExtra> extras;
  boost::unordered_flat_map<MidValueId, MidValueId, MidValueIdHash> aliases;

  // Measures the storage roots of `live` and `more`, with the temporaries of a running operation.
  void measure(const std::set<MidValueId>& live, std::span<const MidValueId> more, const MemoryUsage& temporary,
               std::uint64_t temporary_allocation) {
    roots_.clear();
    for (const MidValueId id : live) roots_.push_back(root(id));
    for (const MidValueId id : more) roots_.push_back(root(id));
    std::ranges::sort(roots_);
    roots_.erase(std::unique(roots_.begin(), roots_.end()), roots_.end());

    std::uint64_t standard = 0;
    std::uint64_t interleaved = 0;
    std::uint64_t largest = temporary_allocation;
    for (const MidValueId id : roots_) {
      const mid::MidValue& value = at(values_, id.value);
      const std::uint64_t size = stored_bytes(shard_bytes(id), value, find_extra(extras, id));
      const auto copies = multiplicity_.find(id);
      const std::uint64_t total =
          copies == multiplicity_.end() ? size : saturating_mul<std::uint64_t>(size, copies->second);
      if (value.tensor_type.format.layout.memory_class == mid::MemoryClass::Ipu21Interleaved) {
        interleaved = saturating_add(interleaved, total);
      } else {
        standard = saturating_add(standard, total);
        largest = std::max(largest, size);
      }
    }
    standard = saturating_add(standard, temporary.standard);
    interleaved = saturating_add(interleaved, temporary.interleaved);

    peaks_.standard = std::max(peaks_.standard, standard);
    peaks_.interleaved = std::max(peaks_.interleaved, interleaved);
    peaks_.total = std::max(peaks_.total, saturating_add(standard, interleaved));
    peaks_.maximum_standard_allocation = std::max(peaks_.maximum_standard_allocation, largest);
    peaks_.standard_contiguous_overflow = saturating_sub(
        peaks_.maximum_standard_allocation, contiguous_standard_room(peaks_.interleaved, IPU21_STANDARD_BYTES));
  }

  MemoryPeaks& peaks() { return peaks_; }

 private:
  // Follows the aliases of deferred conversions to the value that holds the storage.
  MidValueId root(MidValueId id) const {
    for (std::size_t hops = 0;; ++hops) {
      const auto it = aliases.find(id);
      if (it == aliases.end()) return id;
      QUELM_ASSERT(hops < aliases.size(), "storage aliases form a cycle through {}", dbg(id));
      id = it->second;
    }
  }

  std::uint64_t shard_bytes(MidValueId id) {
    auto& cached = shard_bytes_[id.value];
    if (!cached) cached = maximum_shard_bytes(values_[id.value].tensor_type);
    return *cached;
  }

  std::span<const mid::MidValue> values_;
  const std::map<MidValueId, std::uint32_t>& multiplicity_;
  std::vector<std::optional<std::uint64_t>> shard_bytes_;
  std::vector<MidValueId> roots_;
  MemoryPeaks peaks_;
};

void raise_tail(std::map<MidValueId, ValueExtra>& extras, MidValueId id, std::uint64_t tail) {
  auto& extra = extras[id];
  extra.tail_bytes = std::max(extra.tail_bytes, tail);
}

// Access tails and whole-element flags from every operation's requirements.
void collect_extras(std::span<const mid::MidOperation> operations, std::map<MidValueId, ValueExtra>& extras) {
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
            if (!op.results.empty()) extras[op.results[0]].whole_elements = true;
          } else if (const std::size_t i = std::get<mid::memory_endpoint::Input>(endpoint).index;
                     i < op.inputs.size()) {
            extras[op.inputs[i]].whole_elements = true;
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
  RegionReplay replay(values, multiplicity);
  collect_extras(operations, replay.extras);
  for (const mid::MidOperation& op : operations) {
    const auto& plan = op.conversion_plan;
    if (plan && plan->output.materialization == mid::OperandMaterialization::DispatchSlices && !op.inputs.empty() &&
        !op.results.empty()) {
      replay.aliases[op.results[0]] = op.inputs[0];
    }
  }

  boost::unordered_flat_map<MidValueId, std::uint32_t, MidValueIdHash> uses;
  auto count_use = [&](MidValueId id) {
    auto& count = uses[id];
    count = saturating_add<std::uint32_t>(count, 1);
  };
  for (const mid::MidOperation& op : operations) for_each_use(op, count_use);
  for (const MidValueId id : retained) count_use(id);

  std::set<MidValueId> live(live_in.begin(), live_in.end());
  replay.measure(live, {}, MemoryUsage{}, 0);
  std::uint64_t exchange_rows = 0;
  for (const mid::MidOperation& op : operations) {
    replay.measure(live, op.results, op.memory.temporary, op.memory.maximum_standard_temporary_allocation);
    for_each_use(op, [&](MidValueId id) {
      const auto it = uses.find(id);
      if (it == uses.end()) return;
      const std::uint32_t before = it->second;
      it->second = saturating_sub<std::uint32_t>(before, 1);
      if (before <= 1) live.erase(id);
    });
    for (const MidValueId id : op.results) {
      const auto it = uses.find(id);
      if (it != uses.end() && it->second != 0) live.insert(id);
    }
    exchange_rows = saturating_add(exchange_rows, op.memory.exchange_row_bytes);
  }
  replay.measure(live, {}, MemoryUsage{}, 0);

  MemoryPeaks peaks = replay.peaks();
  peaks.exchange_rows = exchange_rows;
  peaks.standard = saturating_add(peaks.standard, exchange_rows);
  peaks.total = saturating_add(peaks.total, exchange_rows);
  return peaks;
}

}  // namespace quelm::estimate
