/*
 * Exercises the ranking of one beam step end to end: interning future states from many threads,
 * telling apart held states and diversity keys, the peaks that entries carry, pruning within a
 * state group, the narrow-beam selection, and the equal-format pair cycles. Most tests build
 * one-value branches with `branch`, score them by their single operation's cycles and read the
 * beam back as those cycles with `scores`. `select_ranked` is checked against `plain_selection`, a
 * one-entry-at-a-time reference, across thread counts and widths. All tests share `kLive` and
 * `kCost`, whose cast and rearrangement prices are set so that a conversion's direction shows in
 * its cycle count.
 */
#include "quelm/mid/ranking.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "quelm/mid/testing/builders.h"
#include "quelm/mid/testing/check_support.h"
#include "quelm/support/parallel.h"

namespace quelm::mid {
namespace {

using builders::split_rows;
using builders::tensor;
using graph::ValueId;

// A branch holding graph value 0 in `format` after one operation of `cycles`, with these peaks.
BeamBranch branch(std::uint64_t cycles, estimate::MemoryPeaks peaks, const Layout& layout = split_rows(1),
                  Precision precision = precision::F16{}) {
  BeamBranch result;
  // Graph value 0 is mapped to mid value 0, so the one live value in `kLive` is found held in the
  // layout and precision given.
  result.state.append(MidValue{tensor({4, 8}, layout, precision), 0, ValueId{0}, 0});
  result.value_map = {{ValueId{0}, MidValueId{0}}};
  // The operation's estimated cycles become the branch's score when no equal-format pairs apply;
  // `scores` reads them back from here.
  result.operations.push_back(MidOperation{graph::OperationId{0},
                                           {},
                                           {MidValueId{0}},
                                           mid_operation_kind::Operator{mid_operator::Gelu{}},
                                           std::nullopt,
                                           std::nullopt,
                                           cycles,
                                           {}});
  result.peaks = peaks;
  return result;
}

// The first and third peak words both get `standard` and the others 0, so two such branches differ
// only in those words of their objective.
estimate::MemoryPeaks standard_peak(std::uint64_t standard) { return {standard, 0, standard, 0, 0, 0}; }

std::vector<std::uint64_t> scores(const std::vector<BeamBranch>& beam) {
  std::vector<std::uint64_t> result;
  // Reads each branch's score back from its only operation, so a beam shows as a list of cycles in
  // rank order.
  for (const BeamBranch& b : beam) result.push_back(b.operations.front().estimated_cycles);
  return result;
}

// Only graph value 0 is live, the value every `branch` holds.
const std::set<ValueId> kLive{ValueId{0}};
// Casts cost 100 cycles; a rearrangement 1000 per source tile plus 1 per target tile, so that its
// direction shows.
cost::testing::StandInAnswers pair_answers() {
  cost::testing::StandInAnswers answers = checks::search_test_answers();
  answers.cast_cycles = 100;
  answers.rearrangement_of = [](const cost::testing::ConversionRequest& request) {
    // Example: a 1-tile source and 4-tile target cost 1000 × 1 + 4 = 1004 cycles, while the
    // reverse costs 1000 × 4 + 1 = 4001.
    return cost::RearrangementCost{1000u * request.source.tiling.tile_count + request.target.tiling.tile_count, 96};
  };
  return answers;
}
// Shared by every test, so all scores and pair cycles use the answers above.
const cost::testing::StandInCostModel kCost(pair_answers());

// State `k` of `count` values: value v has origin k + 100 v, shape {4, 8 + v + widen} and, when
// `classes`, storage class v (else 0).
FutureBeamState numbered_state(std::size_t k, std::uint32_t count, std::uint32_t widen, bool classes) {
  FutureBeamState result;
  for (std::uint32_t v = 0; v < count; ++v) {
    // With k below 100, the origin k + 100 v stays distinct for every pair of k and v, so states
    // of different k always differ in their origins.
    result.values.push_back(FutureValueState{ValueId{static_cast<std::uint32_t>(k) + 100 * v},
                                             tensor({4, 8 + v + widen}, split_rows(1)), false, false, 1,
                                             classes ? v : 0});
  }
  return result;
}

// Interning `state(i % distinct)` for every i gave `interned`: each distinct state is held once,
// with one record and one number below the table's bound, which interning it again finds.
template <class State>
void expect_held_once(FutureStateTable& table, const std::vector<InternedState>& interned, const State& state,
                      std::size_t distinct) {
  // Distinct record pointers and numbers are counted, so the checks below can demand exactly
  // `distinct` of each.
  std::set<const std::byte*> records;
  std::set<std::uint32_t> numbers;
  for (std::size_t i = 0; i < interned.size(); ++i) {
    ASSERT_NE(interned[i].state, nullptr);
    // Index i % distinct is always below `distinct`, so every copy is compared with the first
    // interning of its state.
    EXPECT_EQ(interned[i].state, interned[i % distinct].state);
    EXPECT_EQ(interned[i].number, interned[i % distinct].number);
    EXPECT_LT(interned[i].number, table.number_bound());
    records.insert(interned[i].state);
    numbers.insert(interned[i].number);
  }
  EXPECT_EQ(records.size(), distinct);
  EXPECT_EQ(numbers.size(), distinct);
  // Interning a state again after the parallel round must find its record rather than add a second
  // one.
  for (std::size_t k = 0; k < distinct; ++k) EXPECT_EQ(table.intern(state(k)).state, interned[k].state);
}

TEST(FutureStateTableTest, EqualStatesShareOneRecordAcrossThreads) {
  // States differing in one value's origin, each interned many times from the workers at once.
  // Three rounds of states of one to three values, so that later rounds write over the records of
  // states of other lengths.
  constexpr std::size_t kDistinct = 40;
  constexpr std::size_t kCopies = 25;
  FutureStateTable table;
  for (std::uint32_t round = 0; round < 3; ++round) {
    const auto state = [&](std::size_t k) {
      // The value count (k + round) % 3 + 1 cycles through one to three with k, and shifts with
      // each round, so one k gets a different length in each round.
      return numbered_state(k, static_cast<std::uint32_t>((k + round) % 3 + 1), round, round == 1);
    };
    // Clearing before each round starts a fresh numbering, against which the bound check of that
    // round is made.
    table.clear();
    const std::vector<InternedState> interned =
        parallel_map_index(kDistinct * kCopies, [&](std::size_t i) { return table.intern(state(i % kDistinct)); });
    SCOPED_TRACE(round);
    expect_held_once(table, interned, state, kDistinct);
  }
}

TEST(BeamRankingTest, HeldStatesAndDiversityKeysAreToldApartAsTheirListsAre) {
  // States of one or two values drawn from few choices of each keyed field and of fields the key
  // leaves out (block sizes, partitions, shape, storage class), so that many pairs have equal keys.
  std::mt19937_64 random(5);
  const auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
  const std::vector<Precision> precisions{precision::F16{}, precision::F32{}, precision::F8F143{0},
                                          precision::F8F143{2}};
  const std::vector<ElementOrder> orders{element_order::RowMajor{},
                                         element_order::BlockMajor{block_major_order::Matrix{8, 8}},
                                         element_order::BlockMajor{block_major_order::Matrix{16, 4}},
                                         element_order::BlockMajor{block_major_order::TransposedMatrix{8, 8}},
                                         element_order::Amp{AmpMatrixRole::Left},
                                         element_order::Amp{AmpMatrixRole::TransposedRight}};
  const std::vector<std::vector<AxisTiling>> tilings{
      {},
      {builders::from_end(2, 2)},
      {builders::from_end(2, 4, 2)},
      {builders::from_end(1, 2)},
      {builders::from_end(2, 2), builders::from_end(1, 2)},
      {AxisTiling{tensor_axis::FromStart{0}, 2, 1, 1, Padding::Reject, std::nullopt}},
      {AxisTiling{tensor_axis::Linear{}, 1, 4, 1, Padding::Reject, std::nullopt}}};
  const auto state = [&] {
    FutureBeamState result;
    // One or two values, each with a small random choice per field, so equal keys and equal states
    // come up often.
    const std::size_t values = 1 + pick(2);
    for (std::uint32_t v = 0; v < values; ++v) {
      Layout layout{orders[pick(orders.size())], TensorTiling{4, 1, tilings[pick(tilings.size())]},
                    pick(2) == 0 ? MemoryClass::Ipu21Standard : MemoryClass::Ipu21Interleaved};
      result.values.push_back(FutureValueState{ValueId{v + static_cast<std::uint32_t>(pick(2))},
                                               tensor({4, 8 + 8 * static_cast<std::uint32_t>(pick(2))},
                                                      std::move(layout), precisions[pick(precisions.size())]),
                                               false, false, 1, static_cast<std::uint32_t>(pick(2))});
    }
    return result;
  };
  std::size_t equal_pairs = 0;
  FutureStateTable table;
  for (int round = 0; round < 20000; ++round) {
    const FutureBeamState a = state();
    // A quarter of the pairs are exact copies, so equal states are sure to occur.
    const FutureBeamState b = pick(4) == 0 ? a : state();
    const bool equal = future_format_compatibility(a) == future_format_compatibility(b);
    // With the table cleared, only these two states are held, so their numbers match exactly when
    // one record serves both.
    table.clear();
    const InternedState x = table.intern(a);
    const InternedState y = table.intern(b);
    // The byte form of the key must agree with comparing the key lists, both ways.
    ASSERT_EQ(std::ranges::equal(x.diversity_key(), y.diversity_key()), equal) << debug(a) << " / " << debug(b);
    // The states too are held apart exactly when they differ.
    ASSERT_EQ(x.number == y.number, a == b) << debug(a) << " / " << debug(b);
    equal_pairs += equal ? 1 : 0;
  }
  // The copies alone give about 5000 equal pairs, so passing also needs random pairs whose keys
  // happen to match.
  EXPECT_GT(equal_pairs, 5000u);
}

TEST(BeamRankingTest, EntriesHoldTheirBranchsPeaks) {
  // Every word distinct, so that a word read into another field shows.
  const estimate::MemoryPeaks peaks{11, 12, 13, 14, 15, 16};
  const BeamBranch b = branch(7, peaks);
  FutureStateTable states;
  const RankEntry ranked = rank_entry(b, peaks, kLive, {}, kCost, states);
  // Word 0 is the score, here just the operation's 7 cycles, since the empty constraints add no
  // pair cycles.
  EXPECT_EQ(ranked.objective[0], 7u);
  EXPECT_EQ(entry_peaks(ranked), peaks);
  const RankEntry unadmitted = unadmitted_entry(peaks);
  EXPECT_EQ(unadmitted.state.state, nullptr);
  EXPECT_EQ(entry_peaks(unadmitted), peaks);
}

TEST(BeamRankingTest, EqualObjectivesInOneGroupKeepTheEarlierBranch) {
  // Both branches have one state and equal objectives, so the later one is dropped and counted as
  // equivalent, not as dominated.
  const BeamSelection selection =
      rank_prune_select({branch(10, standard_peak(5)), branch(10, standard_peak(5))}, kLive, {}, kCost, 64);
  EXPECT_EQ(selection.beam.size(), 1u);
  EXPECT_EQ(selection.counters, (BeamSelectionCounters{1, 0, 0}));
}

TEST(BeamRankingTest, DominatedBranchesLeaveTheirGroupInEitherOrder) {
  for (const bool cheaper_first : {true, false}) {
    std::vector<BeamBranch> admitted{branch(10, standard_peak(5)), branch(12, standard_peak(5))};
    // The dominated branch comes second in one pass and first in the other; it must be pruned and
    // counted once either way.
    if (!cheaper_first) std::swap(admitted[0], admitted[1]);
    const BeamSelection selection = rank_prune_select(std::move(admitted), kLive, {}, kCost, 64);
    EXPECT_EQ(scores(selection.beam), std::vector<std::uint64_t>{10});
    EXPECT_EQ(selection.counters, (BeamSelectionCounters{0, 1, 0}));
  }
  // Different groups never prune each other, and the beam comes out in score order.
  const BeamSelection apart = rank_prune_select(
      {branch(12, standard_peak(5), split_rows(1)), branch(10, standard_peak(4), split_rows(2))}, kLive, {}, kCost, 64);
  EXPECT_EQ(scores(apart.beam), (std::vector<std::uint64_t>{10, 12}));
  EXPECT_EQ(apart.counters, (BeamSelectionCounters{0, 0, 0}));
}

TEST(BeamRankingTest, NarrowBeamTakesDiversityRepresentativesFirst) {
  // Distinct output-format situations: the two best by score.
  const BeamSelection diverse =
      rank_prune_select({branch(7, standard_peak(1), split_rows(1), precision::F32{}),
                         branch(5, standard_peak(1), split_rows(1), precision::F16{}),
                         branch(6, standard_peak(1), split_rows(1, MemoryClass::Ipu21Interleaved))},
                        kLive, {}, kCost, 2);
  EXPECT_EQ(scores(diverse.beam), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(diverse.counters.diversity_representatives, 2u);

  // One situation (layouts differ only in partitions): the best, then the smallest standard peak.
  const BeamSelection extremes =
      rank_prune_select({branch(5, standard_peak(100), split_rows(1)), branch(6, standard_peak(100), split_rows(2)),
                         branch(7, standard_peak(50), split_rows(4))},
                        kLive, {}, kCost, 2);
  EXPECT_EQ(scores(extremes.beam), (std::vector<std::uint64_t>{5, 7}));
  EXPECT_EQ(extremes.counters.diversity_representatives, 2u);

  // Width 0 behaves as 1.
  EXPECT_EQ(
      scores(rank_prune_select({branch(6, standard_peak(1)), branch(5, standard_peak(2))}, kLive, {}, kCost, 0).beam),
      std::vector<std::uint64_t>{5});
}

TEST(BeamRankingTest, EntriesWithoutAStateTakeNoPart) {
  const std::vector<BeamBranch> admitted{branch(7, standard_peak(1), split_rows(1), precision::F32{}),
                                         branch(5, standard_peak(3)), branch(6, standard_peak(2), split_rows(2)),
                                         branch(5, standard_peak(1), split_rows(4)),
                                         branch(4, standard_peak(9), split_rows(1, MemoryClass::Ipu21Interleaved))};
  FutureStateTable states;
  std::vector<RankEntry> compact;
  std::vector<RankEntry> spread;
  for (const BeamBranch& admitted_branch : admitted) {
    compact.push_back(rank_entry(admitted_branch, admitted_branch.peaks, kLive, {}, kCost, states));
    // A blank entry is put before each real one, so entry e of `compact` is entry 2e + 1 of
    // `spread`.
    spread.push_back(RankEntry{});
    spread.push_back(compact.back());
  }
  for (const std::uint64_t width : {1u, 2u, 3u, 64u}) {
    const RankedSelection alone = select_ranked(compact, states.number_bound(), width);
    const RankedSelection among_blanks = select_ranked(spread, states.number_bound(), width);
    std::vector<std::size_t> moved;
    // The selection among blanks must be the same one, shifted to those positions.
    for (const std::size_t e : alone.selected) moved.push_back(2 * e + 1);
    EXPECT_EQ(among_blanks.selected, moved) << "width " << width;
    EXPECT_EQ(among_blanks.counters, alone.counters) << "width " << width;
  }
}

TEST(BeamRankingTest, SelectionDoesNotDependOnTheThreadCount) {
  // Thousands of entries over a few dozen states, some of them with equal diversity keys, so that
  // the keys are numbered by several workers at once.
  std::mt19937_64 random(3);
  const std::vector<Precision> precisions{precision::F16{}, precision::F32{}};
  std::vector<BeamBranch> admitted;
  for (int b = 0; b < 6000; ++b) {
    // Tile counts 1, 2, 4 or 8, two memory classes and two precisions give at most 16 states over
    // 6000 entries.
    const auto tiles = static_cast<std::uint16_t>(1u << (random() % 4));
    const MemoryClass memory = random() % 3 == 0 ? MemoryClass::Ipu21Interleaved : MemoryClass::Ipu21Standard;
    admitted.push_back(branch(random() % 50, {random() % 40, random() % 40, random() % 60, random() % 9, 0, 0},
                              split_rows(tiles, memory), precisions[random() % precisions.size()]));
  }
  for (const std::uint64_t width : {3u, 16u, 64u}) {
    std::optional<RankedSelection> first;
    for (const std::size_t threads : {1u, 2u, 8u}) {
      // Caps the worker count for this pass, so the same entries are ranked with one, two and
      // eight threads.
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      // Each pass interns into a fresh table, so the selections are compared across separate
      // numberings of the states.
      FutureStateTable states;
      const std::vector<RankEntry> entries =
          parallel_map(admitted, [&](const BeamBranch& b) { return rank_entry(b, b.peaks, kLive, {}, kCost, states); });
      const RankedSelection selection = select_ranked(entries, states.number_bound(), width);
      // Expects enough survivors to fill each width.
      EXPECT_EQ(selection.selected.size(), width);
      if (!first) {
        first = selection;
        continue;
      }
      EXPECT_EQ(selection.selected, first->selected) << "width " << width << ", threads " << threads;
      EXPECT_EQ(selection.counters, first->counters) << "width " << width << ", threads " << threads;
    }
  }
}

// The selection done the plain way, one entry at a time: groups by state in expansion order, each
// pruned to its Pareto front (the earliest of equal objectives kept), the survivors ranked by score
// then expansion index; then the best of each diversity key (`keys` by state number), the first, the
// best of each memory word (ties by score, then rank), and the rest in rank order.
RankedSelection plain_selection(std::span<const RankEntry> entries,
                                const std::map<std::uint32_t, FutureFormatCompatibility>& keys, std::uint64_t width) {
  RankedSelection result;
  std::map<std::uint32_t, std::vector<std::size_t>> groups;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    // Entries without a state are skipped; the others are grouped by state number.
    if (entries[e].state.state != nullptr) groups[entries[e].state.number].push_back(e);
  }
  std::vector<std::size_t> ranked;
  for (const auto& [number, members] : groups) {
    std::vector<std::size_t> front;
    for (const std::size_t m : members) {
      const BranchObjective& objective = entries[m].objective;
      // An objective equal to one already in the front counts as equivalent, so the earliest of
      // equals stays.
      if (std::ranges::any_of(front, [&](std::size_t f) { return entries[f].objective == objective; })) {
        ++result.counters.equivalent;
      } else if (std::ranges::any_of(front,
                                     [&](std::size_t f) { return dominates(entries[f].objective, objective); })) {
        ++result.counters.pareto_dominated;
      } else {
        // A new member can push several earlier ones out of the front, each counted as dominated.
        result.counters.pareto_dominated +=
            std::erase_if(front, [&](std::size_t f) { return dominates(objective, entries[f].objective); });
        front.push_back(m);
      }
    }
    ranked.insert(ranked.end(), front.begin(), front.end());
  }
  // Group order is dropped here: survivors are sorted by score, with ties going to the earlier
  // expansion index.
  std::ranges::sort(ranked, {}, [&](std::size_t e) { return std::pair(entries[e].objective[0], e); });
  const std::size_t beam = std::max<std::size_t>(width, 1);
  std::set<std::size_t> positions;
  // A position is taken only while the beam has room and only once, so repeated picks are neither
  // counted nor stored twice.
  const auto select = [&](std::size_t p) { return positions.size() < beam && positions.insert(p).second; };
  // The diversity phase runs only when the survivors exceed the beam; otherwise all of them are
  // selected below.
  if (ranked.size() > beam) {
    std::vector<FutureFormatCompatibility> represented;
    // Walking in rank order, the first entry of each key is that key's best.
    for (std::size_t p = 0; p < ranked.size(); ++p) {
      FutureFormatCompatibility key = keys.at(entries[ranked[p]].state.number);
      if (std::ranges::find(represented, key) != represented.end()) continue;
      represented.push_back(std::move(key));
      if (select(p)) ++result.counters.diversity_representatives;
    }
    positions.insert(0);
    // Words 1 to 6 are the memory words; each word's smallest value wins, with the lower score
    // breaking ties.
    for (std::size_t word = 1; word < 7; ++word) {
      std::size_t best = 0;
      for (std::size_t p = 1; p < ranked.size(); ++p) {
        const auto key = [&](std::size_t q) {
          return std::pair(entries[ranked[q]].objective[word], entries[ranked[q]].objective[0]);
        };
        // The strict comparison keeps the earlier rank on a full tie.
        if (key(p) < key(best)) best = p;
      }
      if (select(best)) ++result.counters.diversity_representatives;
    }
  }
  // Remaining room is filled in rank order.
  for (std::size_t p = 0; p < ranked.size(); ++p) select(p);
  // The set yields positions in ascending order, so the result is in rank order.
  for (const std::size_t p : positions) result.selected.push_back(ranked[p]);
  return result;
}

TEST(BeamRankingTest, SelectionMatchesThePlainWay) {
  // Many entries over 16 states of 4 diversity keys, with objectives of a few values each, so that
  // groups span several blocks of entries and hold equal, dominated and tied objectives.
  std::mt19937_64 random(11);
  FutureStateTable states;
  std::vector<InternedState> interned;
  std::map<std::uint32_t, FutureFormatCompatibility> keys;
  for (const std::uint16_t tiles : {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{4}, std::uint16_t{8}}) {
    for (const MemoryClass memory : {MemoryClass::Ipu21Standard, MemoryClass::Ipu21Interleaved}) {
      for (const Precision& precision : std::vector<Precision>{precision::F16{}, precision::F32{}}) {
        // The score and peaks do not matter here: only the interned state and its key are used.
        const BeamBranch b = branch(0, {}, split_rows(tiles, memory), precision);
        interned.push_back(rank_entry(b, b.peaks, kLive, {}, kCost, states).state);
        // The key is derived the plain way, from the branch's future state, for the reference to
        // look up by state number.
        keys[interned.back().number] = future_format_compatibility(future_beam_state(b, kLive, {}));
      }
    }
  }
  for (const std::size_t count : {50u, 9000u}) {
    std::vector<RankEntry> entries(count);
    for (RankEntry& entry : entries) {
      // About one entry in eight is left blank.
      if (random() % 8 == 0) continue;
      entry.state = interned[random() % interned.size()];
      // Words in 0 to 3 make equal, dominated and tied objectives frequent.
      for (std::uint64_t& word : entry.objective) word = random() % 4;
    }
    // Width 100000 is above every count, so the diversity phase never runs at that width.
    for (const std::uint64_t width : {1u, 5u, 64u, 100000u}) {
      const RankedSelection expected = plain_selection(entries, keys, width);
      for (const std::size_t threads : {1u, 8u}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        const RankedSelection selection = select_ranked(entries, states.number_bound(), width);
        EXPECT_EQ(selection.selected, expected.selected) << count << " entries, width " << width;
        EXPECT_EQ(selection.counters, expected.counters) << count << " entries, width " << width;
      }
    }
  }
}

TEST(BeamRankingTest, EqualFormatPairsChargeTheConversionFromTheFirstValue) {
  BeamBranch held = branch(0, {});
  held.state.append(MidValue{tensor({4, 8}, split_rows(1), precision::F32{}), 1, ValueId{1}, 1});
  held.state.append(MidValue{tensor({4, 8}, split_rows(4), precision::F16{}), 2, ValueId{2}, 2});
  held.state.append(MidValue{tensor({2, 2}, split_rows(1), precision::F16{}), 3, ValueId{3}, 3});
  held.value_map.set(ValueId{1}, MidValueId{1});
  held.value_map.set(ValueId{2}, MidValueId{2});
  held.value_map.set(ValueId{3}, MidValueId{3});
  using Pairs = std::vector<std::pair<ValueId, ValueId>>;
  // Value 3 differs only in shape and has value 0's precision and layout, so it needs no
  // conversion and costs 0.
  EXPECT_EQ(equal_format_pair_cycles(held, Pairs{{ValueId{0}, ValueId{3}}}, kCost), 0u);
  // Only the precision differs, F16 to F32, so the cost is one cast of 100.
  EXPECT_EQ(equal_format_pair_cycles(held, Pairs{{ValueId{0}, ValueId{1}}}, kCost), 100u);
  // Only the tiling differs, one tile to four: 1000 × 1 + 4 = 1004.
  EXPECT_EQ(equal_format_pair_cycles(held, Pairs{{ValueId{0}, ValueId{2}}}, kCost), 1004u);
  // The reverse direction costs 1000 × 4 + 1 = 4001, showing that the first value is converted.
  EXPECT_EQ(equal_format_pair_cycles(held, Pairs{{ValueId{2}, ValueId{0}}}, kCost), 4001u);
  // The cast of 100 plus the rearrangement of 1004 gives 1104; value 7 is unmapped, so its pair
  // adds 0.
  EXPECT_EQ(equal_format_pair_cycles(held, Pairs{{ValueId{1}, ValueId{2}}, {ValueId{0}, ValueId{7}}}, kCost), 1104u);

  // The pair cycles count in the score the beam ranks by.
  RegionPlanningConstraints constraints;
  constraints.equal_formats = {{ValueId{0}, ValueId{1}}};
  // The operation's cycles are 0, so the score is just the pair's cast of 100.
  EXPECT_EQ(branch_score(held, kLive, constraints, kCost), 100u);
}

}  // namespace
}  // namespace quelm::mid
