#include "quelm/exchange/bottleneck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quelm/exchange/testing/random_core.h"
#include "quelm/exchange/testing/solver_patience.h"
#include "quelm/testing/wyrand.h"

namespace quelm::exchange {
namespace {

using testing::kPatientSeconds;
using testing::RandomCore;
using Sequence = std::vector<std::size_t>;

// Three transfers, 0 before 1; 1 carries a long tail; the current order (ranks) is the reverse.
RandomCore three_transfers() {
  RandomCore c;
  c.core = {0, 1, 2};
  c.core_positions = {0, 1, 2};
  c.ancestor_sets = {{0}, {0b1}, {0}};
  c.heads = {0, 0, 0};
  c.tails = {0, 100, 0};
  c.durations = {1, 1, 1};
  c.ranks = {2, 1, 0};
  return c;
}

TEST(BottleneckCoreModel, FixedInstanceHasItsBigMVariablesRowsAndOptimum) {
  const RandomCore c = three_transfers();
  const std::optional<BottleneckCoreModel> built = bottleneck_core_model(c.problem());
  ASSERT_TRUE(built);
  EXPECT_EQ(built->big_m, 104.0);
  // Three starts, the makespan, and order variables for (0, 2) and (1, 2) only.
  EXPECT_EQ(built->model.variables.size(), 6u);
  EXPECT_EQ(built->model.constraints.size(), 11u);
  const auto values = solve_milp(built->model, kBottleneckCoreTimeLimitSeconds);
  ASSERT_TRUE(values) << debug(values.error());
  EXPECT_EQ((*values)[built->makespan.index], 102.0);
  EXPECT_EQ(solve_bottleneck_core(c.problem()), Sequence({0, 1, 2}));
}

TEST(BottleneckCoreModel, PrecedencePairGetsAPrecedenceRowAndNoOrderVariable) {
  RandomCore c;
  c.core = {0, 1};
  c.core_positions = {5, 70};
  c.ancestor_sets = {{0, std::uint64_t{1} << 6}, {0}};  // position 70 (word 1, bit 6): 1 before 0
  c.heads = {0, 0};
  c.tails = {0, 0};
  c.durations = {3, 4};
  c.ranks = {0, 1};
  const std::optional<BottleneckCoreModel> built = bottleneck_core_model(c.problem());
  ASSERT_TRUE(built);
  EXPECT_EQ(built->model.variables.size(), 3u);
  ASSERT_EQ(built->model.constraints.size(), 5u);
  // s(1) + p(1) - s(0) <= 0
  EXPECT_EQ(built->model.constraints[4], (MilpConstraint{{{built->starts[1], 1.0}, {built->starts[0], -1.0}}, 4.0}));
  EXPECT_EQ(solve_bottleneck_core(c.problem()), Sequence({1, 0}));
}

// Transfers 0 and 1, both in the core in that order, neither preceding the other.
RandomCore two_unordered(std::vector<std::uint64_t> heads, std::vector<std::uint64_t> tails,
                         std::vector<std::uint32_t> durations, std::uint64_t release_floor,
                         std::vector<std::uint64_t> ranks) {
  RandomCore c;
  c.core = {0, 1};
  c.core_positions = {0, 1};
  c.ancestor_sets = {{0}, {0}};
  c.heads = std::move(heads);
  c.tails = std::move(tails);
  c.durations = std::move(durations);
  c.release_floor = release_floor;
  c.ranks = std::move(ranks);
  return c;
}

struct CoreCase {
  std::string name;
  RandomCore core;
  std::optional<Sequence> expected;
};

std::vector<CoreCase> core_cases() {
  std::vector<CoreCase> cases;
  {
    RandomCore c;  // per-transfer lists cover transfer 3 only; it needs no core position
    c.core = {3};
    c.core_positions.assign(4, std::nullopt);
    c.ancestor_sets.assign(4, {});
    c.heads = {0, 0, 0, 7};
    c.tails = {0, 0, 0, 9};
    c.durations = {0, 0, 0, 2};
    c.ranks = {0, 0, 0, 5};
    cases.push_back({"one transfer", c, Sequence{3}});
  }
  cases.push_back({"empty core", RandomCore{}, Sequence{}});
  {
    RandomCore c = three_transfers();
    c.core_positions[2] = std::nullopt;
    cases.push_back({"a core transfer without a position", c, std::nullopt});
  }
  // Both must start at 5 and take no time: the solved starts tie and the ranks decide.
  cases.push_back({"equal starts by rank", two_unordered({5, 5}, {0, 0}, {0, 0}, 5, {7, 3}), Sequence{1, 0}});
  // The release floor holds the early-head transfer back until the long-tail one may go first.
  cases.push_back({"release floor", two_unordered({0, 10}, {0, 50}, {5, 5}, 10, {0, 1}), Sequence{1, 0}});
  // Heads beyond the big-M leave no feasible start: the solver fails and the answer is nothing.
  cases.push_back({"no start below the clamped big-M",
                   two_unordered({std::uint64_t{1} << 40, 0}, {0, 0}, {1, 1}, 0, {0, 1}), std::nullopt});
  return cases;
}

TEST(SolveBottleneckCore, Cases) {
  for (const CoreCase& c : core_cases()) {
    EXPECT_EQ(solve_bottleneck_core(c.core.problem()), c.expected) << c.name;
  }
}

TEST(BottleneckCoreModelDeathTest, CoreTransferOutsideTheListsStops) {
  RandomCore c = three_transfers();
  c.core = {0, 3};
  EXPECT_DEATH((void)bottleneck_core_model(c.problem()), "core transfer 3 outside the per-transfer lists");
}

// The answer on a random core: nothing exactly when no sequence fits below the big-M, otherwise a
// sequence of the core that keeps the precedences and reaches the enumerated optimum.
void expect_optimal(const RandomCore& c, const std::optional<Sequence>& answer, const std::string& what) {
  const std::uint64_t best = testing::best_makespan(c);
  const std::optional<BottleneckCoreModel> built = bottleneck_core_model(c.problem());
  ASSERT_TRUE(built) << what;
  if (static_cast<double>(best) > built->big_m) {
    EXPECT_EQ(answer, std::nullopt) << what;
    return;
  }
  ASSERT_TRUE(answer) << what << ": optimum " << best;
  EXPECT_THAT(*answer, ::testing::UnorderedElementsAreArray(c.core)) << what;
  EXPECT_TRUE(testing::respects_precedences(c, *answer)) << what;
  EXPECT_EQ(testing::sequence_makespan(c, *answer), best) << what;
}

TEST(SolveBottleneckCore, ReachesTheEnumeratedOptimumOnRandomCores) {
  quelm::testing::WyRand rng(quelm::testing::seed_word("coreopt"));
  for (int n = 0; n < 160; ++n) {
    const RandomCore c = testing::random_core(rng, rng.wide_range(0, 8));
    expect_optimal(c, solve_bottleneck_core(c.problem(), kPatientSeconds), "case " + std::to_string(n));
  }
}

TEST(SolveBottleneckCore, ConcurrentSolvesAllAnswerCorrectly) {
  quelm::testing::WyRand rng(quelm::testing::seed_word("corethrd"));
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kPerThread = 3;
  std::vector<RandomCore> cores;
  for (std::size_t n = 0; n < kThreads * kPerThread; ++n)
    cores.push_back(testing::random_core(rng, rng.wide_range(6, 8)));
  std::vector<std::optional<Sequence>> answers(cores.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t n = t; n < cores.size(); n += kThreads)
        answers[n] = solve_bottleneck_core(cores[n].problem(), kPatientSeconds);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t n = 0; n < cores.size(); ++n) expect_optimal(cores[n], answers[n], "core " + std::to_string(n));
}

}  // namespace
}  // namespace quelm::exchange
