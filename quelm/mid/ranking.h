// Turning the admitted branches of one beam step into the next beam: score, group by what later
// operations can observe, drop dominated branches within a group, and keep a bounded selection
// that mixes the best-scored branches with format diversity and the best branch per memory word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "quelm/cost/cost_model.h"
#include "quelm/graph/ids.h"
#include "quelm/mid/beam_state.h"
#include "quelm/mid/lowering_state.h"
#include "quelm/mid/retention.h"
#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/plan.h"
#include "quelm/mid_types/precision.h"
#include "quelm/support/debug.h"

namespace quelm::mid {

// How one live value is held, reduced to what distinguishes output-format situations.
struct FutureFormatEntry {
  graph::ValueId value;
  Precision precision;
  ElementOrderCompatibility order;
  MemoryClass memory_class = MemoryClass::Ipu21Standard;
  std::vector<TensorAxis> axes;
  friend bool operator==(const FutureFormatEntry&, const FutureFormatEntry&) = default;
};
QUELM_RECORD(FutureFormatEntry, (value, precision, order, memory_class, axes))

// The diversity key of a branch: one entry per live value it holds, in ascending value id.
using FutureFormatCompatibility = std::vector<FutureFormatEntry>;

// The seven words a branch is ranked by, all minimized: its score, then its peaks standard,
// interleaved, total, maximum standard allocation, contiguous overflow and exchange rows.
using BranchObjective = std::array<std::uint64_t, 7>;

// True when every word of `a` is at most that of `b` and some word is smaller.
bool dominates(const BranchObjective& a, const BranchObjective& b);

struct BeamSelectionCounters {
  std::size_t equivalent = 0;
  std::size_t pareto_dominated = 0;
  std::size_t diversity_representatives = 0;
  friend bool operator==(const BeamSelectionCounters&, const BeamSelectionCounters&) = default;
};
QUELM_RECORD(BeamSelectionCounters, (equivalent, pareto_dominated, diversity_representatives))

struct BeamSelection {
  // In rank order.
  std::vector<BeamBranch> beam;
  BeamSelectionCounters counters;
};

// A state held by a FutureStateTable and its number there: equal states share one record and one
// number, distinct states have distinct numbers, all below the table's number_bound(). The table
// holds a state as a string of bytes that is equal exactly for equal states, led by its diversity
// key in the same form: a few bytes per value instead of lists of lists, so that a step's thousands
// of states take little fresh memory.
struct InternedState {
  const std::byte* state = nullptr;
  std::uint32_t number = 0;

  // The state's diversity key as bytes that are equal exactly for equal keys.
  std::span<const std::byte> diversity_key() const;
};

// The distinct future states of one step. The workers intern the state of every branch they rank,
// so that equal states are held once and the ranking groups branches by the state's number.
// Safe to call from several threads at once; a state's record stays valid until the next clear.
class FutureStateTable {
 public:
  FutureStateTable();
  ~FutureStateTable();
  FutureStateTable(FutureStateTable&&) noexcept;
  FutureStateTable& operator=(FutureStateTable&&) noexcept;

  // The table's state equal to `state`, added when there is none yet.
  InternedState intern(const FutureBeamState& state);
  // Above every number handed out since the last clear; not to be called while states are interned.
  std::size_t number_bound() const;
  // Forgets every state (a moved-from table becomes usable again).
  void clear();

 private:
  struct Shard;
  struct Added;
  struct AddedByThread;
  InternedState find_or_add(std::span<const std::byte> record);

  std::unique_ptr<Shard[]> shards_;
  std::unique_ptr<AddedByThread> added_;
  // Names the table's states since its last clear to the workers' memory of their last state.
  std::uint64_t generation_ = 0;
};

// What the ranking reads of one expanded branch: its state, interned, and its objective, whose
// memory words are the branch's peaks. The diversity key follows from the state and is only
// derived for the survivors of a step that has more of them than the beam holds. An entry without
// a state stands for a branch not admitted; its objective holds the branch's peaks all the same.
struct RankEntry {
  InternedState state;
  BranchObjective objective{};
};

// The entry of a branch with `peaks` that was not admitted.
RankEntry unadmitted_entry(const estimate::MemoryPeaks& peaks);
// The peaks that the entry's objective holds.
estimate::MemoryPeaks entry_peaks(const RankEntry& entry);

struct RankedSelection {
  // Positions into the entries, in rank order.
  std::vector<std::size_t> selected;
  BeamSelectionCounters counters;
};

// The diversity key of a branch whose future state is `state`.
FutureFormatCompatibility future_format_compatibility(const FutureBeamState& state);
// The cycles of converting each pair's first value to the format of its second (cast, then
// rearrangement); a pair the branch has not mapped yet costs 0. Saturating.
std::uint64_t equal_format_pair_cycles(const BeamBranch& branch,
                                       std::span<const std::pair<graph::ValueId, graph::ValueId>> pairs,
                                       const cost::CostModel& cost);

// The branch's score at a step: its deferred-aware score plus its equal-format pair cycles.
std::uint64_t branch_score(const BeamBranch& branch, const std::set<graph::ValueId>& live,
                           const RegionPlanningConstraints& constraints, const cost::CostModel& cost);

// The ranking view of a branch admitted with `peaks`, its state interned in `states`.
RankEntry rank_entry(const BeamBranch& branch, const estimate::MemoryPeaks& peaks, const std::set<graph::ValueId>& live,
                     const RegionPlanningConstraints& constraints, const cost::CostModel& cost,
                     FutureStateTable& states);

// Groups the entries (in expansion order, their states interned in one table whose number_bound()
// is `state_numbers`) by state, prunes each group to its Pareto front and selects at most
// max(width, 1) of the survivors. Entries without a state take no part.
RankedSelection select_ranked(std::span<const RankEntry> entries, std::size_t state_numbers, std::uint64_t width);

// The next beam of at most max(width, 1) branches from the admitted ones (in expansion order, each
// with its admitted peaks).
BeamSelection rank_prune_select(std::vector<BeamBranch> admitted, const std::set<graph::ValueId>& live,
                                const RegionPlanningConstraints& constraints, const cost::CostModel& cost,
                                std::uint64_t width);

}  // namespace quelm::mid
