#include "quelm/mid/ranking.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <ranges>
#include <tuple>
#include <type_traits>
#include <variant>

#include "quelm/mid/beam_state.h"
#include "quelm/mid/conversions.h"
#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/debug.h"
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

bool same_bytes(std::span<const std::byte> a, std::span<const std::byte> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// A state's diversity key as the table holds it, so that telling keys apart builds no list.
struct DiversityKey {
  std::span<const std::byte> bytes;
  std::size_t hash = 0;
};
struct DiversityKeyHash {
  using is_avalanching = std::true_type;
  std::size_t operator()(const DiversityKey& key) const { return key.hash; }
};
struct DiversityKeyEqual {
  bool operator()(const DiversityKey& a, const DiversityKey& b) const {
    return a.hash == b.hash && same_bytes(a.bytes, b.bytes);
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

// Writes values as bytes such that, for one type, equal values give equal bytes and distinct
// values distinct ones: every scalar whole, every list after its length, every optional after
// whether it holds a value, every variant after its alternative, every record field by field (its
// declaration names them all, as its debug form and hash rely on too).
class ByteWriter {
 public:
  // Writes after the first `size` bytes of `bytes`, which it leaves with the bytes written and
  // spare room after them.
  ByteWriter(std::vector<std::byte>& bytes, std::size_t size) : bytes_(bytes), size_(size) {}
  std::size_t size() const { return size_; }

  template <class T>
  void add(const T& value) {
    if constexpr (std::is_enum_v<T>) {
      raw(std::to_underlying(value));
    } else if constexpr (std::is_integral_v<T>) {
      raw(value);
    } else if constexpr (debug_detail::IsOptional<T>::value) {
      raw(value.has_value());
      if (value) add(*value);
    } else if constexpr (debug_detail::IsVariant<T>::value) {
      static_assert(std::variant_size_v<T> < 256);
      raw(static_cast<std::uint8_t>(value.index()));
      std::visit([&](const auto& alternative) { add(alternative); }, value);
    } else if constexpr (debug_detail::IsTupleLike<T>::value) {
      std::apply([&](const auto&... elements) { (add(elements), ...); }, value);
    } else if constexpr (std::ranges::sized_range<const T>) {
      length(std::ranges::size(value));
      for (const auto& element : value) add(element);
    } else {
      static_assert(boost::describe::has_describe_members<T>::value, "a record must be declared with its fields");
      boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_any_access>>(
          [&](auto member) { add(value.*member.pointer); });
    }
  }

  void length(std::size_t count) {
    QUELM_ASSERT(count <= std::numeric_limits<std::uint32_t>::max(), "a list of {} elements", count);
    raw(static_cast<std::uint32_t>(count));
  }

  template <class T>
  void raw(T scalar) {
    if (bytes_.size() - size_ < sizeof(T)) bytes_.resize(std::max<std::size_t>(2 * bytes_.size(), 256));
    std::memcpy(bytes_.data() + size_, &scalar, sizeof(T));
    size_ += sizeof(T);
  }

 private:
  std::vector<std::byte>& bytes_;
  std::size_t size_ = 0;
};

// A state as the table holds it: its total length and its diversity key's length (32 bits each),
// then the diversity key (as a FutureFormatCompatibility would be written, without building one),
// then the state. The key follows from the state, so records are equal exactly when states are.
constexpr std::size_t kRecordHeader = 2 * sizeof(std::uint32_t);

// Writes the record of `state` over the front of `record`, and returns its length.
std::size_t write_record(std::vector<std::byte>& record, const FutureBeamState& state) {
  if (record.size() < kRecordHeader) record.resize(256);
  ByteWriter writer(record, kRecordHeader);
  writer.length(state.values.size());
  for (const FutureValueState& value : state.values) {
    const TensorFormat& format = value.tensor_type.format;
    writer.add(value.origin);
    writer.add(format.precision);
    writer.add(element_order_compatibility_of(format.layout.order));
    writer.add(format.layout.memory_class);
    writer.length(format.layout.tiling.axes.size());
    for (const AxisTiling& tiling : format.layout.tiling.axes) writer.add(tiling.axis);
  }
  const std::size_t key_end = writer.size();
  writer.add(state);
  const std::size_t size = writer.size();
  QUELM_ASSERT(size <= std::numeric_limits<std::uint32_t>::max(), "a state of {} bytes", size);
  const std::array<std::uint32_t, 2> header{static_cast<std::uint32_t>(size),
                                            static_cast<std::uint32_t>(key_end - kRecordHeader)};
  std::memcpy(record.data(), header.data(), kRecordHeader);
  return size;
}

std::uint32_t header_word(const std::byte* record, std::size_t word) {
  std::uint32_t value = 0;
  std::memcpy(&value, record + word * sizeof(std::uint32_t), sizeof(value));
  return value;
}

std::span<const std::byte> whole_record(const std::byte* record) { return {record, header_word(record, 0)}; }
// The part of a record after its diversity key: what a hash of the record needs to read.
std::span<const std::byte> state_part(std::span<const std::byte> record) {
  return record.subspan(kRecordHeader + header_word(record.data(), 1));
}

std::size_t bytes_hash(std::span<const std::byte> bytes) {
  WordHasher hasher;
  std::size_t at = 0;
  for (; at + sizeof(std::uint64_t) <= bytes.size(); at += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, sizeof(word));
    hasher.add(word);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, bytes.data() + at, bytes.size() - at);
  hasher.add(tail);
  return hasher.finish();
}

}  // namespace

// Shards keep the workers from waiting on one lock; each finds its states by their hash first. Each
// on cache lines of its own, so that locking one shard does not take its neighbours' lines away
// from the workers using them.
struct alignas(128) FutureStateTable::Shard {
  struct Stored {
    std::size_t hash = 0;
    const std::byte* record = nullptr;
    std::uint32_t number = 0;
  };
  struct StoredHash {
    using is_avalanching = std::true_type;
    std::size_t operator()(const Stored& stored) const { return stored.hash; }
  };
  struct StoredEqual {
    bool operator()(const Stored& a, const Stored& b) const {
      return a.hash == b.hash && same_bytes(whole_record(a.record), whole_record(b.record));
    }
  };

  std::mutex mutex;
  boost::unordered_flat_set<Stored, StoredHash, StoredEqual> index;
  // The numbers handed out since the last clear.
  std::size_t count = 0;
};

// The records one thread added to the table, one after another in blocks that are never moved. A
// clear keeps the blocks, so that later steps write over the memory earlier ones touched. Only
// their own thread writes them and (mostly) frees them, into the heap arena they came from.
struct FutureStateTable::Added {
  static constexpr std::size_t kBlockBytes = std::size_t{64} << 10;
  struct Block {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t size = 0;
  };
  std::vector<Block> blocks;
  // The block written now, and how much of it is used.
  std::size_t block = 0;
  std::size_t used = 0;

  const std::byte* store(std::span<const std::byte> record) {
    while (block < blocks.size() && blocks[block].size - used < record.size()) {
      ++block;
      used = 0;
    }
    if (block == blocks.size()) {
      const std::size_t size = std::max(kBlockBytes, record.size());
      blocks.push_back(Block{std::make_unique_for_overwrite<std::byte[]>(size), size});
    }
    std::byte* stored = blocks[block].bytes.get() + used;
    std::memcpy(stored, record.data(), record.size());
    used += record.size();
    return stored;
  }
  void reset() {
    block = 0;
    used = 0;
  }
};
struct FutureStateTable::AddedByThread : PerThread<Added> {};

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
  // Each worker frees the record blocks it added, into the heap arena they came from, on the first
  // task of the loop it takes (its later tasks find none). The blocks of a thread that took no task
  // are freed after the loop, with the table's lists.
  parallel_for_index(kStateShards, [&](std::size_t s) {
    shards_[s].index = {};
    added_->local().blocks.clear();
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
  for (Added& added : *added_) added.reset();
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

std::span<const std::byte> InternedState::diversity_key() const {
  return {state + kRecordHeader, header_word(state, 1)};
}

InternedState FutureStateTable::intern(const FutureBeamState& state) {
  // A worker often ranks several branches of one state in a row: the state it interned last is
  // kept and compared first, before any record is written, hashed or looked up. One record per
  // thread, written over for every other state.
  thread_local struct {
    std::uint64_t generation = 0;
    FutureBeamState state;
    InternedState interned;
  } last;
  thread_local std::vector<std::byte> record;
  if (last.generation == generation_ && last.state == state) return last.interned;
  const std::size_t size = write_record(record, state);
  last.generation = generation_;
  last.interned = find_or_add(std::span(record).first(size));
  last.state = state;
  return last.interned;
}

// A state's number is its place in its shard's count times the shard count plus its shard's index.
InternedState FutureStateTable::find_or_add(std::span<const std::byte> record) {
  const std::size_t hash = bytes_hash(state_part(record));
  const std::size_t s = (hash >> 40) % kStateShards;
  Shard& shard = shards_[s];
  const std::lock_guard lock(shard.mutex);
  const auto known = shard.index.find(Shard::Stored{hash, record.data(), 0});
  if (known != shard.index.end()) return InternedState{known->record, known->number};
  const std::byte* stored = added_->local().store(record);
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
  // One key per thread, rewritten for every branch: its lists keep their storage.
  thread_local FutureBeamState key;
  write_future_beam_state(key, branch, live, constraints);
  return RankEntry{states.intern(key), objective_of(branch_score(branch, live, constraints, cost), peaks)};
}

RankEntry unadmitted_entry(const estimate::MemoryPeaks& peaks) { return RankEntry{{}, objective_of(0, peaks)}; }

estimate::MemoryPeaks entry_peaks(const RankEntry& entry) {
  const BranchObjective& words = entry.objective;
  estimate::MemoryPeaks peaks;
  peaks.standard = words[1];
  peaks.interleaved = words[2];
  peaks.total = words[3];
  peaks.maximum_standard_allocation = words[4];
  peaks.standard_contiguous_overflow = words[5];
  peaks.exchange_rows = words[6];
  return peaks;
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
  PerThread<ThreadDiversityKeys> thread_keys;
  std::vector<std::pair<ThreadDiversityKeys*, std::uint32_t>> group_keys(keyed ? groups : 0);
  std::vector<std::size_t> kept(groups);
  std::vector<BeamSelectionCounters> group_counters(groups);
  parallel_for_index(groups, [&](std::size_t g) {
    if (keyed) {
      const std::span<const std::byte> bytes = entries[members[starts[g]]].state.diversity_key();
      ThreadDiversityKeys& mine = thread_keys.local();
      const DiversityKey key{bytes, bytes_hash(bytes)};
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
