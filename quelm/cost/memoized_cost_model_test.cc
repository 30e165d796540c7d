/*
 * Checks the cost-model wrapper that takes a pipeline tile count. Conversion cycles from the inner
 * model come back scaled to the pipeline's tiles, while every other answer is forwarded unchanged.
 * Each distinct conversion reaches the inner model once, even when many threads ask for it
 * together. The inner model answers fixed values and records each conversion it prices, so the
 * tests count inner calls from that record.
 */
#include "quelm/cost/memoized_cost_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "quelm/cost/testing/stand_in_cost_model.h"
#include "quelm/mid/testing/builders.h"

namespace quelm::cost {
namespace {

using namespace mid::builders;
using mid::ConversionStrategy;
using testing::ConversionRequest;
using testing::StandInAnswers;
using testing::StandInCostModel;

// Distinguishable answers; a conversion costs the first extent of its shape.
StandInAnswers distinguishable() {
  // Each fixed answer differs from the others, so a forwarded value shows which inner method
  // produced it.
  return {.operator_cycles = 1000,
          .footprint = {3, 4},
          .rearrangement_of =
              [](const ConversionRequest& request) {
                // The first extent becomes the cycles, so a test picks the inner cycles through
                // the shape it passes, e.g. {10} gives 10; an empty shape gives 0, and 77 is a
                // second field the expectations see unscaled.
                return RearrangementCost{request.shape.empty() ? 0 : request.shape[0], 77};
              },
          .deferred_extra = 1,
          .cast_cycles = 55};
}

// A layout spanning `tiles` tiles (replicas only: the stand-in never looks inside).
mid::Layout over(std::uint16_t tiles) { return row_major(tiles, tiles, {}); }

// The expected values fit ceil(inner cycles × pipeline tiles ÷ the larger tile count of source and
// target): 10×64÷16 = 40, 10×64÷64 = 10, and 10×4÷3 = 13.3 rounded up to 14.
TEST(MemoizedCostModelTest, ScalesConversionCyclesToThePipelineTiles) {
  struct Case {
    std::string name;
    std::uint16_t pipeline_tiles;
    std::uint32_t inner_cycles;
    std::uint16_t source_tiles;
    std::uint16_t target_tiles;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"16 tiles in a 64-tile pipeline", 64, 10, 16, 16, 40},
      {"the larger tile count decides", 64, 10, 64, 16, 10},
      {"rounded up", 4, 10, 3, 3, 14},
      {"zero stays zero", 1472, 0, 16, 16, 0},
  };
  for (const Case& c : cases) {
    // A fresh pair of models per case keeps one case's memoized answer from serving another.
    const StandInCostModel inner(distinguishable());
    const MemoizedCostModel memo(inner, c.pipeline_tiles);
    const auto cost = memo.rearrangement_cost({c.inner_cycles}, mid::precision::F16{}, ConversionStrategy::DirectRetile,
                                              over(c.source_tiles), over(c.target_tiles));
    EXPECT_EQ(cost, (RearrangementCost{c.expected, 77})) << c.name;
  }
}

// An infeasible inner cost saturates when multiplied up and lands just below the largest value.
TEST(MemoizedCostModelTest, ScalesInfeasibleCostsLikeAnyOther) {
  const StandInCostModel inner({.rearrangement = {kInfeasibleCycles, kInfeasibleCycles}});
  const MemoizedCostModel memo(inner, 1472);
  const auto cost =
      memo.rearrangement_cost({1}, mid::precision::F16{}, ConversionStrategy::DirectRetile, over(16), over(16));
  // The expectation is ceil(max ÷ 16): the product clamped at the uint64 maximum, then divided by
  // the 16 tiles and rounded up; the second field stays as the inner model gave it.
  EXPECT_EQ(cost, (RearrangementCost{std::numeric_limits<std::uint64_t>::max() / 16 + 1, kInfeasibleCycles}));
}

TEST(MemoizedCostModelTest, ComputesEachKeyOnceAndForwardsTheRest) {
  const StandInCostModel inner(distinguishable());
  const MemoizedCostModel memo(inner, 16);
  const auto shape = graph::TensorShape{8, 8};
  const auto tensor_type = tensor(shape, over(16));
  for (int i = 0; i < 3; ++i) {
    // Three identical requests make a single key.
    memo.rearrangement_cost(shape, mid::precision::F16{}, ConversionStrategy::DirectRetile, over(16), over(8));
  }
  // Changing only the strategy, then only the precision, then swapping source and target each
  // makes a new key, so 1 + 3 = 4 inner calls are expected.
  memo.rearrangement_cost(shape, mid::precision::F16{}, ConversionStrategy::StageLogicalThenTransform, over(16),
                          over(8));
  memo.rearrangement_cost(shape, mid::precision::F32{}, ConversionStrategy::DirectRetile, over(16), over(8));
  memo.rearrangement_cost(shape, mid::precision::F16{}, ConversionStrategy::DirectRetile, over(8), over(16));
  EXPECT_EQ(inner.recorded_requests().size(), 4u);

  // The remaining methods are not scaled: each returns the inner answer as is, e.g. deferred
  // cycles 9 + 1 = 10.
  EXPECT_EQ(memo.operator_cycles(mid::mid_operator::Gelu{}, pointwise(), {}, {}, tensor_type), 1000u);
  EXPECT_EQ(memo.operator_exchange_footprint(pointwise(), {}, tensor_type), (ExchangeFootprint{3, 4}));
  EXPECT_EQ(memo.deferred_input_cycles(mid::deferred_transform::SplitLastAxisIntoLeading{2}, tensor_type, tensor_type,
                                       tensor_type, pointwise(), 9),
            10u);
  EXPECT_EQ(memo.precision_cast_cycles(tensor_type, mid::precision::F32{}), 55u);
}

// Many threads ask at once for a few keys whose computation is slow: each key is computed exactly
// once and every thread reads its value.
TEST(MemoizedCostModelTest, ConcurrentRequestsComputeEachKeyOnce) {
  StandInAnswers answers = distinguishable();
  // The delay keeps a key's first computation in progress while other threads ask for the same
  // key.
  answers.rearrangement_delay = std::chrono::milliseconds(20);
  const StandInCostModel inner(std::move(answers));
  const MemoizedCostModel memo(inner, 16);
  constexpr std::uint32_t kKeys = 4;
  constexpr int kThreads = 16;
  constexpr int kRounds = 50;
  // All threads wait here until every one has arrived, so their requests overlap.
  std::latch start(kThreads);
  // One counter per thread, written only by that thread, so the threads share no written value.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        // Thread t starts at key t mod 4 and cycles through all four, so every key is asked for by
        // several threads at once.
        const std::uint32_t key = static_cast<std::uint32_t>(t + round) % kKeys;
        const auto cost = memo.rearrangement_cost({key + 1, 8}, mid::precision::F16{}, ConversionStrategy::DirectRetile,
                                                  over(16), over(16));
        // Pipeline and both layouts span 16 tiles, so the expected cost is the unscaled first
        // extent.
        if (cost != RearrangementCost{key + 1, 77}) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
  const auto requests = inner.recorded_requests();
  // Exactly one inner call per key, and each key appearing once below, together show no key was
  // computed twice.
  ASSERT_EQ(requests.size(), kKeys);
  for (std::uint32_t key = 1; key <= kKeys; ++key) {
    EXPECT_EQ(std::ranges::count_if(requests, [&](const auto& request) { return request.shape[0] == key; }), 1)
        << "key " << key;
  }
}

}  // namespace
}  // namespace quelm::cost
