/*
 * Tests the Pareto retention of GEMM candidates: the dominance rule on objectives, a table of
 * small retention cases, a randomized comparison with a plain reference implementation (whole and
 * cut into segments, at several thread counts), the compatibility summary and the costing of
 * objectives. The helpers build one fixed AMP-grid GEMM candidate in which only two things vary:
 * an id stored in the first input's alignment and the staging of the second input. They attach a
 * hand-written objective and the computed compatibility, and read the ids back from the retained
 * list, so each expected result is a list of ids in retained order.
 */
#include "quelm/mid/retention.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "quelm/cost/testing/stand_in_cost_model.h"
#include "quelm/estimate/operator_memory.h"
#include "quelm/mid/testing/candidate_test_support.h"
#include "quelm/mid_types/amp_grid.h"
#include "quelm/mid_types/catalogue.h"
#include "quelm/testing/wyrand.h"

namespace quelm::mid {
namespace {

using Objective = OperatorCandidateObjective;

// A GEMM candidate told apart by `id` (an alignment, which no summary reads); `staging` picks its
// compatibility class.
OperatorCandidate tagged(std::uint32_t id, LocalOperandStaging staging = LocalOperandStaging::Direct) {
  // Every tagged candidate starts from this same candidate, so two of them fall into the same
  // compatibility class exactly when their staging matches.
  OperatorCandidate candidate =
      amp_grid_gemm_operator_candidate(precision::F16{}, 64, 16, 64, AmpTileGrid{4, 2, 2, false}, 1, false);
  candidate.inputs[0].alignment = id;
  // Staging is part of OperandCompatibility, so Direct and MatchRemote put otherwise identical
  // candidates into two classes.
  candidate.inputs[1].local_staging = staging;
  return candidate;
}

CostedOperatorCandidate costed(std::uint32_t id, Objective objective,
                               LocalOperandStaging staging = LocalOperandStaging::Direct) {
  OperatorCandidate candidate = tagged(id, staging);
  OperatorCandidateCompatibility compatibility = operator_candidate_compatibility(candidate);
  return {std::move(candidate), objective, std::move(compatibility)};
}

// Standard peak equals total and the other fields are zero, so cost(5) is {5, 10, 0, 10, 0, 0};
// candidates built this way differ only in cycles, total and exchange.
Objective cost(std::uint64_t cycles, std::uint64_t total = 10, std::uint64_t exchange = 0) {
  return Objective{cycles, total, 0, total, 0, exchange};
}

std::vector<std::uint32_t> ids(const std::vector<OperatorCandidate>& candidates) {
  std::vector<std::uint32_t> result;
  for (const auto& candidate : candidates) result.push_back(candidate.inputs[0].alignment);
  return result;
}

TEST(ObjectiveTest, DominanceNeedsNoWorseFieldAndAStrictlyBetterOne) {
  const Objective base{100, 10, 20, 30, 5, 8};
  // Equal objectives do not dominate each other, which is what lets ties both survive retention.
  EXPECT_FALSE(base.dominates(base));
  Objective less_standard = base;
  less_standard.peak_standard_bytes = 9;
  // Lowering a single field (standard peak from 10 to 9) while the rest stay equal is enough to
  // dominate.
  EXPECT_TRUE(less_standard.dominates(base));
  EXPECT_FALSE(base.dominates(less_standard));
  Objective trade = base;
  trade.cycles = 50;
  trade.exchange_cost = 9;
  // Better cycles (50 against 100) but worse exchange (9 against 8), so neither side dominates.
  EXPECT_FALSE(trade.dominates(base));
  EXPECT_FALSE(base.dominates(trade));
}

TEST(RetentionTest, FrontierPerClassSortedAndWidthLimited) {
  using LS = LocalOperandStaging;
  // In the dominance case, 2 (10, 10) dominates 1 (20, 20) and removes it. 3 (15, 15) is refused
  // because 2 dominates it. 4 (5, 30) trades cycles for total, stays, and sorts first by cycles,
  // giving {4, 2}. In the infeasible case the huge-cycles candidate is alone in its MatchRemote
  // class, so it sorts last yet is kept as that class's best.
  const struct {
    const char* name;
    std::vector<CostedOperatorCandidate> input;
    // Width only limits the extra positions: with width 1 and two classes, both class bests are
    // kept and nothing more, as in {1, 4}.
    std::size_t width;
    std::vector<std::uint32_t> expected;
  } cases[] = {
      {"empty", {}, 4, {}},
      // The temporaries fall as the sort key rises, so that no member dominates another.
      {"sorted by cycles, then total, interleaved, exchange",
       {costed(1, {30, 10, 0, 10, 1, 0}), costed(2, {10, 20, 0, 20, 2, 0}), costed(3, {10, 5, 5, 10, 3, 0}),
        costed(4, {10, 10, 0, 10, 4, 1}), costed(5, {10, 10, 0, 10, 5, 0})},
       8,
       {5, 4, 3, 2, 1}},
      {"equal objectives are both kept, in arrival order", {costed(1, cost(5)), costed(2, cost(5))}, 8, {1, 2}},
      {"dominated members leave, later dominated arrivals are refused",
       {costed(1, cost(20, 20)), costed(2, cost(10, 10)), costed(3, cost(15, 15)), costed(4, cost(5, 30))},
       8,
       {4, 2}},
      {"a candidate worse than another class stays",
       {costed(1, cost(5)), costed(2, cost(50, 50), LS::MatchRemote)},
       8,
       {1, 2}},
      {"width keeps the cheapest positions",
       {costed(1, cost(3, 30)), costed(2, cost(2, 40)), costed(3, cost(1, 50))},
       2,
       {3, 2}},
      {"every class keeps its best member beyond the width",
       {costed(1, cost(1, 90)), costed(2, cost(2, 80)), costed(3, cost(90, 1), LS::MatchRemote),
        costed(4, cost(80, 2), LS::MatchRemote)},
       1,
       {1, 4}},
      {"infeasible cycles sort last but represent their class",
       {costed(1, cost(0x1FFFFFFFFFFFFFFF), LS::MatchRemote), costed(2, cost(7)), costed(3, cost(8, 5))},
       1,
       {2, 1}},
  };
  // In the sort case every candidate but 1 has 10 cycles. 5 and 4 tie on total and interleaved and
  // are split by exchange (0 before 1). 3 follows because its interleaved peak is 5, 2 follows on
  // total 20, and 1 comes last with 30 cycles.
  for (const auto& c : cases) {
    EXPECT_EQ(ids(retain_costed_operator_candidates(c.input, c.width)), c.expected) << c.name;
  }
}

TEST(RetentionTest, WidthOneWithThreeClassesKeepsTheirRepresentatives) {
  std::vector<CostedOperatorCandidate> input = {costed(1, {5, 50, 0, 50, 0, 0}), costed(2, {5, 40, 0, 40, 9, 0}),
                                                costed(3, {3, 1, 0, 1, 9, 0}, LocalOperandStaging::MatchRemote),
                                                costed(4, {4, 1, 0, 1, 0, 0}, LocalOperandStaging::MatchRemote)};
  OperatorCandidate third_class = tagged(5);
  // tagged gives an interleaved output (see the compatibility test), so moving the output to
  // standard memory makes a third class.
  third_class.output.format.layout.memory_class = MemoryClass::Ipu21Standard;
  input.push_back({third_class, cost(1, 99), operator_candidate_compatibility(third_class)});
  // Sorted by cycles the order is 5 (1), 3 (3), 4 (4), 2 (5, total 40), 1 (5, total 50). The first
  // member of each class is 5, 3 and 2, already more than width 1, so 4 and 1 are dropped.
  EXPECT_EQ(ids(retain_costed_operator_candidates(input, 1)), (std::vector<std::uint32_t>{5, 3, 2}));
}

// The retention as first written, the reference of the model test below: classes in a tree map, each
// frontier kept by scanning every arrival against it and dropping the members it dominates.
std::vector<std::uint32_t> reference_retained_ids(const std::vector<CostedOperatorCandidate>& costed,
                                                  std::size_t width) {
  // Classes are numbered in order of first arrival, and classes[n] records the class of arrival n
  // for the selection passes.
  std::map<OperatorCandidateCompatibility, std::size_t> class_of;
  std::vector<std::size_t> classes(costed.size());
  std::vector<std::vector<std::size_t>> frontiers;
  for (std::size_t n = 0; n < costed.size(); ++n) {
    const auto [entry, inserted] = class_of.try_emplace(costed[n].compatibility, frontiers.size());
    if (inserted) frontiers.emplace_back();
    classes[n] = entry->second;
    std::vector<std::size_t>& frontier = frontiers[entry->second];
    const Objective& objective = costed[n].objective;
    // An arrival dominated by any current member is refused; an equal member does not dominate, so
    // ties enter.
    if (std::ranges::any_of(frontier, [&](std::size_t m) { return costed[m].objective.dominates(objective); })) {
      continue;
    }
    // Members the arrival dominates leave before it is appended, so each frontier stays in arrival
    // order.
    std::erase_if(frontier, [&](std::size_t m) { return objective.dominates(costed[m].objective); });
    frontier.push_back(n);
  }
  std::vector<std::size_t> sorted;
  for (const auto& frontier : frontiers) sorted.insert(sorted.end(), frontier.begin(), frontier.end());
  const auto key = [&](std::size_t n) {
    const Objective& o = costed[n].objective;
    // The arrival index as the last key makes this sort reproduce a stable sort by the four
    // objectives.
    return std::tuple(o.cycles, o.peak_total_bytes, o.peak_interleaved_bytes, o.exchange_cost, n);
  };
  std::ranges::sort(sorted, [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  std::vector<bool> kept(sorted.size(), false);
  std::vector<bool> class_seen(frontiers.size(), false);
  std::size_t kept_count = 0;
  // The first position of each class in sorted order is its cheapest member, and it is kept
  // regardless of width.
  for (std::size_t position = 0; position < sorted.size(); ++position) {
    if (!class_seen[classes[sorted[position]]]) {
      class_seen[classes[sorted[position]]] = true;
      kept[position] = true;
      ++kept_count;
    }
  }
  // Slots remaining up to width go to the cheapest unkept positions; if the class bests already
  // reach width, this pass adds none.
  for (std::size_t position = 0; position < sorted.size() && kept_count < width; ++position) {
    if (!kept[position]) {
      kept[position] = true;
      ++kept_count;
    }
  }
  std::vector<std::uint32_t> result;
  // Kept ids are returned in sorted position order.
  for (std::size_t position = 0; position < sorted.size(); ++position) {
    if (kept[position]) result.push_back(costed[sorted[position]].candidate.inputs[0].alignment);
  }
  return result;
}

TEST(RetentionTest, MatchesTheReferenceOnRandomCandidateSetsAtAnyThreadCount) {
  // Few values per objective, so that ties and dominance in both directions are common; up to
  // twelve classes of uneven sizes.
  quelm::testing::WyRand random(quelm::testing::seed_word("retain"));
  const std::array stagings{LocalOperandStaging::Direct, LocalOperandStaging::MatchRemote};
  const std::array memory_classes{MemoryClass::Ipu21Standard, MemoryClass::Ipu21Interleaved};
  const std::array reductions{std::optional<ReductionStaging>{}, std::optional(ReductionStaging::Complete),
                              std::optional(ReductionStaging::Streamed)};
  for (int round = 0; round < 60; ++round) {
    // Most rounds use small sets; the last ten rounds use up to 600 candidates.
    const std::uint32_t size = random.range(0, round < 50 ? 40 : 600);
    // Each objective field takes 1 to 6 distinct values; with a single value all objectives tie.
    const std::uint32_t values = random.range(1, 6);
    const std::uint32_t class_count = random.range(1, 12);
    std::vector<CostedOperatorCandidate> input;
    for (std::uint32_t id = 0; id < size; ++id) {
      // Parts of the class number choose the staging (cls % 2), the output memory class (cls / 2 %
      // 2) and the reduction staging (cls / 4, 0 to 2).
      const std::uint32_t cls = random.range(0, class_count - 1);
      OperatorCandidate candidate = tagged(id, stagings[cls % 2]);
      candidate.output.format.layout.memory_class = memory_classes[cls / 2 % 2];
      if (const std::optional reduction = reductions[cls / 4]) {
        std::get<operator_dispatch::BlockedGemm>(candidate.dispatch).distribution =
            gemm_distribution::ParallelReduction{1, 1, 2, 1, 1, *reduction};
      }
      const auto draw = [&] { return std::uint64_t{random.range(0, values - 1)}; };
      Objective objective{draw(), draw(), draw(), 0, draw(), draw()};
      // The total peak is the sum of the two peaks, matching what the objective computation
      // produces in the last test.
      objective.peak_total_bytes = objective.peak_standard_bytes + objective.peak_interleaved_bytes;
      OperatorCandidateCompatibility compatibility = operator_candidate_compatibility(candidate);
      input.push_back({std::move(candidate), objective, std::move(compatibility)});
    }
    const std::size_t width = random.range(1, 70);
    // The expected ids come from the reference and are computed once, before the thread count
    // varies.
    const std::vector<std::uint32_t> expected = reference_retained_ids(input, width);
    // The same candidates cut into segments (some empty) arrive in the same order.
    std::vector<std::vector<CostedOperatorCandidate>> segments(1);
    for (const CostedOperatorCandidate& candidate : input) {
      while (random.range(0, 3) == 0) segments.emplace_back();
      segments.back().push_back(candidate);
    }
    for (const int threads : {1, 2, 8}) {
      // The global_control caps TBB parallelism while it lives, so each iteration runs under 1, 2
      // or 8 threads, and the result must not depend on the count.
      const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
      EXPECT_EQ(ids(retain_costed_operator_candidates(input, width)), expected)
          << "round " << round << ", " << size << " candidates, width " << width << ", " << threads << " threads";
      EXPECT_EQ(ids(retain_costed_operator_candidate_segments(segments, width)), expected)
          << "round " << round << ", " << segments.size() << " segments, width " << width << ", " << threads
          << " threads";
    }
  }
}

TEST(CompatibilityTest, SummarizesWhatNeighboursObserve) {
  const OperatorCandidate gemm = tagged(1);
  const OperatorCandidateCompatibility summary = operator_candidate_compatibility(gemm);
  // For tagged(1), the first input and the output use the AMP left order and the second input is
  // block-major. The output is in interleaved memory, tiled over the last and second-to-last axes,
  // with Normal orientation and no reduction staging.
  const OperatorCandidateCompatibility expected{
      {{MemoryClass::Ipu21Standard, element_order_compatibility::Amp{AmpMatrixRole::Left}, LocalOperandStaging::Direct},
       {MemoryClass::Ipu21Standard, element_order_compatibility::BlockMajor{}, LocalOperandStaging::Direct}},
      MemoryClass::Ipu21Interleaved,
      element_order_compatibility::Amp{AmpMatrixRole::Left},
      {tensor_axis::FromEnd{1}, tensor_axis::FromEnd{2}},
      GemmOrientation::Normal,
      std::nullopt};
  EXPECT_EQ(summary, expected);

  // Block sizes, partitions and precisions do not enter the summary.
  OperatorCandidate other_blocks =
      amp_grid_gemm_operator_candidate(precision::F16{}, 32, 32, 128, AmpTileGrid{8, 2, 4, false}, 2, false);
  other_blocks.inputs[0].format.precision = precision::F8F143{-2};
  // A different grid, different block sizes, a different partition count and an F8 precision still
  // give the same summary.
  EXPECT_EQ(operator_candidate_compatibility(other_blocks), summary);

  OperatorCandidate transposed = gemm;
  // A transposed block-major order reduces to TransposedBlockMajor, whatever its block sizes.
  transposed.inputs[1].format.layout.order = element_order::BlockMajor{block_major_order::TransposedMatrix{64, 16}};
  auto& gemm_dispatch = std::get<operator_dispatch::BlockedGemm>(transposed.dispatch);
  // A parallel-reduction distribution brings its staging into the summary.
  gemm_dispatch.distribution = gemm_distribution::ParallelReduction{1, 1, 2, 1, 1, ReductionStaging::Streamed};
  const OperatorCandidateCompatibility reduced = operator_candidate_compatibility(transposed);
  EXPECT_EQ(reduced.inputs[1].order, ElementOrderCompatibility(element_order_compatibility::TransposedBlockMajor{}));
  EXPECT_EQ(reduced.reduction_staging, std::optional(ReductionStaging::Streamed));

  const std::vector<OperatorCandidate> catalogue = operator_candidates_for_tile_count(4);
  const OperatorCandidate gelu = *std::ranges::find_if(catalogue, [](const OperatorCandidate& candidate) {
    return std::holds_alternative<mid_operator::Gelu>(candidate.operator_);
  });
  const OperatorCandidateCompatibility pointwise = operator_candidate_compatibility(gelu);
  // The GELU candidate carries neither a GEMM orientation nor a reduction staging.
  EXPECT_EQ(pointwise.orientation, std::nullopt);
  EXPECT_EQ(pointwise.reduction_staging, std::nullopt);
  EXPECT_EQ(pointwise.output_order, ElementOrderCompatibility(element_order_compatibility::Amp{AmpMatrixRole::Left}));
}

TEST(ObjectiveTest, CombinesCyclesEstimateAndExchangeFootprint) {
  const OperatorCandidate candidate = tagged(32);
  const std::vector<TensorType> inputs = {TensorType{{128, 256}, candidate.inputs[0].format},
                                          TensorType{{256, 128}, candidate.inputs[1].format}};
  const Objective objective = operator_candidate_objective(
      candidate, inputs, {128, 128}, cost::testing::StandInCostModel({.operator_cycles = 1234, .footprint = {3, 2}}));
  const std::vector<TensorType> required = inputs;
  // The peaks and the largest temporary come from a memory estimate over the candidate's own
  // requirements, and the total peak is standard plus interleaved.
  const estimate::MemoryEstimate memory = estimate::operator_memory_estimate(
      candidate.dispatch,
      OperatorRequirements{candidate.inputs, candidate.output, candidate.output_aliasing, candidate.memory_relations},
      required, TensorType{{128, 128}, candidate.output.format});
  EXPECT_EQ(objective, (Objective{1234, memory.peak.standard, memory.peak.interleaved,
                                  memory.peak.standard + memory.peak.interleaved,
                                  memory.maximum_standard_temporary_allocation, 4 * (3 + 42 * 2)}));

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // With kMax / 42 chunks, 1 + 42 x chunks is close to kMax, and multiplying by 4 overflows, so
  // the saturating result is kMax.
  EXPECT_EQ(
      operator_candidate_objective(candidate, inputs, {128, 128},
                                   cost::testing::StandInCostModel({.operator_cycles = 1, .footprint = {1, kMax / 42}}))
          .exchange_cost,
      kMax);
}

}  // namespace
}  // namespace quelm::mid
