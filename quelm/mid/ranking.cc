#include "quelm/mid/ranking.h"

#include <tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>

#include "quelm/mid/beam_state.h"
#include "quelm/mid/conversions.h"
#include "quelm/mid_types/type_hash.h"
#include "quelm/support/arith.h"
#include "quelm/support/parallel.h"
#include "quelm/support/word_hash.h"

namespace quelm::mid {

namespace {

constexpr std::size_t kScoreWord = 0;

BranchObjective objective_of(std::uint64_t score, const estimate::MemoryPeaks& peaks) {
  return {score,
          peaks.standard,
          peaks.interleaved,
          peaks.total,
          peaks.maximum_standard_allocation,
          peaks.standard_contiguous_overflow,
          peaks.exchange_rows};
}

// Adds entry `member` to the group's survivors unless an equal or dominating survivor exists;
// removes the survivors it dominates.
void prune_into(std::vector<std::size_t>& survivors, std::size_t member, std::span<const RankEntry> entries,
                BeamSelectionCounters& counters) {
  const BranchObjective& objective = entries[member].objective;
  for (const std::size_t survivor : survivors) {
    if (entries[survivor].objective == objective) {
      ++counters.equivalent;
      return;
    }
  }
  for (const std::size_t survivor : survivors) {
    if (dominates(entries[survivor].objective, objective)) {
      ++counters.pareto_dominated;
      return;
    }
  }
  counters.pareto_dominated +=
      std::erase_if(survivors, [&](std::size_t survivor) { return dominates(objective, entries[survivor].objective); });
  survivors.push_back(member);
}

// A state's diversity key as the state holds it, so that telling keys apart builds no list.
struct DiversityKey {
  const FutureBeamState* state = nullptr;
  std::size_t hash = 0;
};
struct DiversityKeyHash {
  using is_avalanching = std::true_type;
  std::size_t operator()(const DiversityKey& key) const { return key.hash; }
};
struct DiversityKeyEqual {
  bool operator()(const DiversityKey& a, const DiversityKey& b) const {
    return a.hash == b.hash && same_future_format_compatibility(*a.state, *b.state);
  }
};

using DiversityKeyNumbers = boost::unordered_flat_map<DiversityKey, std::uint32_t, DiversityKeyHash, DiversityKeyEqual>;

// The diversity keys of the groups one thread met, numbered in the order it met them.
struct ThreadDiversityKeys {
  DiversityKeyNumbers numbers;
  std::vector<DiversityKey> keys;
  // Each key's number among all threads' keys.
  std::vector<std::uint32_t> shared;
};

// The positions (into the rank-ordered list of entry indices) that form the next beam, in rank
// order. `key_of(p)` numbers the diversity key of the entry at position p: equal keys alike,
// distinct keys apart, all below `key_numbers`.
template <class KeyOf>
std::vector<std::size_t> select_positions(const std::vector<std::size_t>& ranked, std::span<const RankEntry> entries,
                                          std::size_t width, const KeyOf& key_of, std::size_t key_numbers,
                                          BeamSelectionCounters& counters) {
  const std::size_t n = ranked.size();
  std::vector<std::size_t> all(n);
  for (std::size_t p = 0; p < n; ++p) all[p] = p;
  if (n <= width) return all;

  std::vector<bool> selected(n, false);
  std::size_t count = 0;
  const auto select = [&](std::size_t p) {
    if (selected[p]) return false;
    selected[p] = true;
    ++count;
    return true;
  };

  // Diversity: the best-ranked branch of every distinct output-format situation (a key already
  // represented is found by its number, without comparing it with every other).
  std::vector<bool> represented(key_numbers, false);
  for (std::size_t p = 0; p < n && count < width; ++p) {
    const std::uint32_t key = key_of(p);
    if (represented[key]) continue;
    represented[key] = true;
    select(p);
    ++counters.diversity_representatives;
  }
  select(0);
  // Extremes: the best branch for each memory word, ties by score, then by position.
  for (std::size_t word = 1; word < std::tuple_size_v<BranchObjective> && count < width; ++word) {
    std::size_t best = 0;
    for (std::size_t p = 1; p < n; ++p) {
      const auto key = [&](std::size_t q) {
        const BranchObjective& objective = entries[ranked[q]].objective;
        return std::tie(objective[word], objective[kScoreWord]);
      };
      if (key(p) < key(best)) best = p;
    }
    if (select(best)) ++counters.diversity_representatives;
  }
  for (std::size_t p = 0; p < n && count < width; ++p) select(p);

  std::vector<std::size_t> positions;
  for (std::size_t p = 0; p < n; ++p) {
    if (selected[p]) positions.push_back(p);
  }
  return positions;
}

// A quick hash of most of what decides a state's equality: equal states hash equal, and states that
// differ only in what it skips cost a comparison more.
class StateHasher : public WordHasher {
 public:
  using WordHasher::add;

  void add(const TensorType& type) { add_words(*this, type); }
};

std::size_t quick_hash(const FutureBeamState& state) {
  StateHasher hasher;
  for (const FutureValueState& value : state.values) {
    hasher.add((std::uint64_t{value.origin.value} << 32) | value.storage_class);
    hasher.add((std::uint64_t{value.allocation_copies} << 2) | (value.automatic_input ? 2u : 0u) |
               (value.parameter ? 1u : 0u));
    hasher.add(value.tensor_type);
  }
  for (const FutureDeferredState& deferred : state.deferred) {
    hasher.add((std::uint64_t{deferred.origin.value} << 32) | (std::uint64_t{deferred.source_storage_class} << 1) |
               (deferred.claimed ? 1u : 0u));
    hasher.add(deferred.unfused_cycles);
    hasher.add(deferred.source_type);
  }
  for (const auto& [a, b, satisfied] : state.equal_formats_satisfied) hasher.add(satisfied ? 1u : 0u);
  return hasher.finish();
}

}  // namespace

// Shards keep the workers from waiting on one lock; each finds its states by their hash first. Each
// on cache lines of its own, so that locking one shard does not take its neighbours' lines away
// from the workers using them.
struct alignas(128) FutureStateTable::Shard {
  struct Stored {
    std::size_t hash = 0;
    const FutureBeamState* state = nullptr;
    std::uint32_t number = 0;
  };
  struct StoredHash {
    using is_avalanching = std::true_type;
    std::size_t operator()(const Stored& stored) const { return stored.hash; }
  };
  struct StoredEqual {
    bool operator()(const Stored& a, const Stored& b) const { return a.hash == b.hash && *a.state == *b.state; }
  };

  std::mutex mutex;
  boost::unordered_flat_set<Stored, StoredHash, StoredEqual> index;
  // The numbers handed out since the last clear.
  std::size_t count = 0;
};

// The states one thread added to the table. A deque never moves what it holds. The first `used`
// are the table's; the rest are kept from earlier steps, so that a new state trades lists with one
// of them instead of being allocated (and an old one freed) for every distinct state of every
// step. Only their own thread writes them and (mostly) frees them, so their lists are freed into
// the heap arena they were allocated from, not into another thread's under its lock.
struct FutureStateTable::Added {
  std::deque<FutureBeamState> states;
  std::size_t used = 0;
};
struct FutureStateTable::AddedByThread : tbb::enumerable_thread_specific<Added> {};

namespace {
constexpr std::size_t kStateShards = 64;
}  // namespace

namespace {
// Every table and every clear of one gets a generation of its own (0 is none).
std::atomic<std::uint64_t> table_generations{0};
std::uint64_t next_generation() { return table_generations.fetch_add(1, std::memory_order_relaxed) + 1; }
}  // namespace

FutureStateTable::FutureStateTable()
    : shards_(std::make_unique<Shard[]>(kStateShards)),
      added_(std::make_unique<AddedByThread>()),
      generation_(next_generation()) {}
FutureStateTable::~FutureStateTable() {
  if (!shards_) return;
  // The table holds thousands of states of many small lists each, freed on the workers: each frees
  // the states it added on the first task of the loop it takes (its later tasks find none). The
  // states of a thread that took no task are freed after the loop, with the table's lists.
  parallel_for_index(kStateShards, [&](std::size_t s) {
    shards_[s].index = {};
    added_->local().states.clear();
  });
}

void FutureStateTable::clear() {
  generation_ = next_generation();
  if (!shards_) {
    shards_ = std::make_unique<Shard[]>(kStateShards);
    added_ = std::make_unique<AddedByThread>();
    return;
  }
  for (std::size_t s = 0; s < kStateShards; ++s) {
    shards_[s].index.clear();
    shards_[s].count = 0;
  }
  for (Added& added : *added_) added.used = 0;
}
// A moved-from table takes a new generation, so that no worker takes its last state for one of it.
FutureStateTable::FutureStateTable(FutureStateTable&& other) noexcept
    : shards_(std::move(other.shards_)),
      added_(std::move(other.added_)),
      generation_(std::exchange(other.generation_, next_generation())) {}
FutureStateTable& FutureStateTable::operator=(FutureStateTable&& other) noexcept {
  shards_ = std::move(other.shards_);
  added_ = std::move(other.added_);
  generation_ = std::exchange(other.generation_, next_generation());
  return *this;
}

// A state's number is its place in its shard's count times the shard count plus its shard's index.
InternedState FutureStateTable::intern(const FutureBeamState& state) { return intern(state, nullptr); }

InternedState FutureStateTable::intern_taking(FutureBeamState& state) { return intern(state, &state); }

InternedState FutureStateTable::intern(const FutureBeamState& state, FutureBeamState* taken) {
  // A worker often ranks several branches of one state in a row: the state it interned last is
  // compared first, before any hashing or locking.
  thread_local struct {
    std::uint64_t generation = 0;
    InternedState interned;
  } last;
  if (last.generation == generation_ && *last.interned.state == state) return last.interned;
  last.generation = generation_;
  last.interned = find_or_add(state, taken);
  return last.interned;
}

InternedState FutureStateTable::find_or_add(const FutureBeamState& state, FutureBeamState* taken) {
  const std::size_t hash = quick_hash(state);
  const std::size_t s = (hash >> 40) % kStateShards;
  Shard& shard = shards_[s];
  const std::lock_guard lock(shard.mutex);
  const auto known = shard.index.find(Shard::Stored{hash, &state, 0});
  if (known != shard.index.end()) return InternedState{known->state, known->number};
  // Taken over, a new state costs the lock no copy of its lists: it trades them for those of a
  // state this thread kept, or leaves the caller none.
  Added& mine = added_->local();
  FutureBeamState* stored = nullptr;
  if (mine.used < mine.states.size()) {
    stored = &mine.states[mine.used];
    if (taken != nullptr) {
      std::swap(*stored, *taken);
    } else {
      *stored = state;
    }
  } else {
    stored = taken != nullptr ? &mine.states.emplace_back(std::move(*taken)) : &mine.states.emplace_back(state);
  }
  ++mine.used;
  const auto number = static_cast<std::uint32_t>(shard.count * kStateShards + s);
  ++shard.count;
  shard.index.insert(Shard::Stored{hash, stored, number});
  return InternedState{stored, number};
}

std::size_t FutureStateTable::number_bound() const {
  std::size_t longest = 0;
  for (std::size_t s = 0; s < kStateShards; ++s) longest = std::max(longest, shards_[s].count);
  return longest * kStateShards;
}

bool dominates(const BranchObjective& a, const BranchObjective& b) {
  bool smaller = false;
  for (std::size_t word = 0; word < a.size(); ++word) {
    if (a[word] > b[word]) return false;
    smaller = smaller || a[word] < b[word];
  }
  return smaller;
}

FutureFormatCompatibility future_format_compatibility(const FutureBeamState& state) {
  FutureFormatCompatibility key;
  key.reserve(state.values.size());
  for (const FutureValueState& value : state.values) {
    const TensorFormat& format = value.tensor_type.format;
    FutureFormatEntry entry{value.origin,
                            format.precision,
                            element_order_compatibility_of(format.layout.order),
                            format.layout.memory_class,
                            {}};
    entry.axes.reserve(format.layout.tiling.axes.size());
    for (const AxisTiling& tiling : format.layout.tiling.axes) entry.axes.push_back(tiling.axis);
    key.push_back(std::move(entry));
  }
  return key;
}

namespace {

// What the diversity key holds of a value's format.
bool same_format_situation(const FutureValueState& a, const FutureValueState& b) {
  const TensorFormat& x = a.tensor_type.format;
  const TensorFormat& y = b.tensor_type.format;
  return a.origin == b.origin && x.precision == y.precision && x.layout.memory_class == y.layout.memory_class &&
         element_order_compatibility_of(x.layout.order) == element_order_compatibility_of(y.layout.order) &&
         std::equal(x.layout.tiling.axes.begin(), x.layout.tiling.axes.end(), y.layout.tiling.axes.begin(),
                    y.layout.tiling.axes.end(),
                    [](const AxisTiling& s, const AxisTiling& t) { return s.axis == t.axis; });
}

std::uint64_t axis_word(const TensorAxis& axis) {
  return std::visit(
      [](const auto& named) -> std::uint64_t {
        using Named = std::decay_t<decltype(named)>;
        if constexpr (std::is_same_v<Named, tensor_axis::FromStart>) return 0x10000u | named.k;
        if constexpr (std::is_same_v<Named, tensor_axis::FromEnd>) return 0x20000u | named.k;
        return 0x30000u;
      },
      axis);
}

}  // namespace

bool same_future_format_compatibility(const FutureBeamState& a, const FutureBeamState& b) {
  return std::equal(a.values.begin(), a.values.end(), b.values.begin(), b.values.end(), same_format_situation);
}

std::size_t future_format_compatibility_hash(const FutureBeamState& state) {
  // Only the origin, memory class and axes: keys that differ in the rest are told apart on comparison.
  WordHasher hasher;
  for (const FutureValueState& value : state.values) {
    const Layout& layout = value.tensor_type.format.layout;
    hasher.add((std::uint64_t{value.origin.value} << 8) | static_cast<std::uint64_t>(layout.memory_class));
    for (const AxisTiling& tiling : layout.tiling.axes) hasher.add(axis_word(tiling.axis));
  }
  return hasher.finish();
}

std::uint64_t equal_format_pair_cycles(const BeamBranch& branch,
                                       std::span<const std::pair<graph::ValueId, graph::ValueId>> pairs,
                                       const cost::CostModel& cost) {
  std::uint64_t cycles = 0;
  for (const auto& [a, b] : pairs) {
    const std::optional<MidValueId> first = branch.find(a);
    const std::optional<MidValueId> second = branch.find(b);
    if (!first || !second) continue;
    const TensorType& from = branch.state.value(*first).tensor_type;
    const TensorFormat& to = branch.state.value(*second).tensor_type.format;
    std::uint64_t pair = 0;
    if (from.format.precision != to.precision) pair = cost.precision_cast_cycles(from, to.precision);
    if (from.format.layout != to.layout) {
      const auto rearrangement = cost.rearrangement_cost(
          from.shape, to.precision, conversion_strategy(from.format.layout, to.layout), from.format.layout, to.layout);
      pair = saturating_add(pair, rearrangement.cycles);
    }
    cycles = saturating_add(cycles, pair);
  }
  return cycles;
}

std::uint64_t branch_score(const BeamBranch& branch, const std::set<graph::ValueId>& live,
                           const RegionPlanningConstraints& constraints, const cost::CostModel& cost) {
  return saturating_add(deferred_aware_branch_score(branch, live),
                        equal_format_pair_cycles(branch, constraints.equal_formats, cost));
}

RankEntry rank_entry(const BeamBranch& branch, const estimate::MemoryPeaks& peaks, const std::set<graph::ValueId>& live,
                     const RegionPlanningConstraints& constraints, const cost::CostModel& cost,
                     FutureStateTable& states) {
  // One key per thread, rewritten for every branch: a state the table does not hold yet is handed
  // over whole, and the key is next written over the lists it gets back.
  thread_local FutureBeamState key;
  write_future_beam_state(key, branch, live, constraints);
  return RankEntry{states.intern_taking(key), objective_of(branch_score(branch, live, constraints, cost), peaks)};
}

RankedSelection select_ranked(std::span<const RankEntry> entries, std::size_t state_numbers, std::uint64_t width) {
  RankedSelection selection;
  // Groups numbered by first appearance; each group's members listed in expansion order. The
  // members' list is written in whole, so it is not cleared first.
  constexpr std::uint32_t kNoGroup = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> group_of_state(state_numbers, kNoGroup);
  std::vector<std::size_t> starts;
  std::size_t ranked = 0;
  for (const RankEntry& entry : entries) {
    if (entry.state.state == nullptr) continue;
    std::uint32_t& known = group_of_state[entry.state.number];
    if (known == kNoGroup) {
      known = static_cast<std::uint32_t>(starts.size());
      starts.push_back(0);
    }
    ++starts[known];
    ++ranked;
  }
  std::size_t offset = 0;
  for (std::size_t& start : starts) offset += std::exchange(start, offset);
  starts.push_back(offset);
  const auto members = std::make_unique_for_overwrite<std::uint32_t[]>(ranked);
  {
    std::vector<std::size_t> fill(starts.begin(), starts.end() - 1);
    for (std::size_t e = 0; e < entries.size(); ++e) {
      if (entries[e].state.state == nullptr) continue;
      members[fill[group_of_state[entries[e].state.number]]++] = static_cast<std::uint32_t>(e);
    }
  }

  // Each group pruned on its own, on the workers; its survivors written over the front of its
  // members. When the beam cannot hold every ranked entry, the selection tells the groups'
  // diversity keys apart: each worker numbers the keys of the groups it prunes (a group's members
  // share one state, so one key), comparing each with the few keys it met before, and the threads'
  // keys are numbered together after the loop. Numbers only tell keys apart, so which thread meets
  // a key first changes nothing.
  const std::size_t groups = starts.size() - 1;
  const std::size_t beam_width = static_cast<std::size_t>(std::max<std::uint64_t>(width, 1));
  const bool keyed = ranked > beam_width;
  tbb::enumerable_thread_specific<ThreadDiversityKeys> thread_keys;
  std::vector<std::pair<ThreadDiversityKeys*, std::uint32_t>> group_keys(keyed ? groups : 0);
  std::vector<std::size_t> kept(groups);
  std::vector<BeamSelectionCounters> group_counters(groups);
  parallel_for_index(groups, [&](std::size_t g) {
    if (keyed) {
      const FutureBeamState* state = entries[members[starts[g]]].state.state;
      ThreadDiversityKeys& mine = thread_keys.local();
      const DiversityKey key{state, future_format_compatibility_hash(*state)};
      const auto [number, added] = mine.numbers.try_emplace(key, static_cast<std::uint32_t>(mine.keys.size()));
      if (added) mine.keys.push_back(key);
      group_keys[g] = {&mine, number->second};
    }
    thread_local std::vector<std::size_t> survivors;
    survivors.clear();
    for (std::size_t m = starts[g]; m < starts[g + 1]; ++m)
      prune_into(survivors, members[m], entries, group_counters[g]);
    for (std::size_t k = 0; k < survivors.size(); ++k)
      members[starts[g] + k] = static_cast<std::uint32_t>(survivors[k]);
    kept[g] = survivors.size();
  });
  std::vector<std::size_t> retained;
  std::size_t survivors = 0;
  for (const std::size_t group_kept : kept) survivors += group_kept;
  retained.reserve(survivors);
  for (std::size_t g = 0; g < groups; ++g) {
    retained.insert(retained.end(), &members[starts[g]], &members[starts[g]] + kept[g]);
    selection.counters.equivalent += group_counters[g].equivalent;
    selection.counters.pareto_dominated += group_counters[g].pareto_dominated;
  }
  // Expansion indices are unique, so the order is total.
  parallel_sort(retained.begin(), retained.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(entries[a].objective[kScoreWord], a) < std::tie(entries[b].objective[kScoreWord], b);
  });

  DiversityKeyNumbers shared;
  for (ThreadDiversityKeys& mine : thread_keys) {
    for (const DiversityKey& key : mine.keys) {
      mine.shared.push_back(shared.try_emplace(key, static_cast<std::uint32_t>(shared.size())).first->second);
    }
  }
  const auto key_of = [&](std::size_t p) {
    const auto [thread, number] = group_keys[group_of_state[entries[retained[p]].state.number]];
    return thread->shared[number];
  };
  for (const std::size_t p :
       select_positions(retained, entries, beam_width, key_of, shared.size(), selection.counters)) {
    selection.selected.push_back(retained[p]);
  }
  return selection;
}

BeamSelection rank_prune_select(std::vector<BeamBranch> admitted, const std::set<graph::ValueId>& live,
                                const RegionPlanningConstraints& constraints, const cost::CostModel& cost,
                                std::uint64_t width) {
  FutureStateTable states;
  std::vector<RankEntry> entries;
  entries.reserve(admitted.size());
  for (const BeamBranch& branch : admitted)
    entries.push_back(rank_entry(branch, branch.peaks, live, constraints, cost, states));
  const RankedSelection ranked = select_ranked(entries, states.number_bound(), width);
  BeamSelection selection{{}, ranked.counters};
  for (const std::size_t e : ranked.selected) selection.beam.push_back(std::move(admitted[e]));
  return selection;
}

}  // namespace quelm::mid
