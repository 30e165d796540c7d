#include "quelm/mid/branch_memory.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "quelm/testing/wyrand.h"

namespace quelm::mid {
namespace {

using graph::ValueId;

// A region of `count` operations over values 0..9 held before it and the values the operations
// produce (one each; every fourth a repeat with its result's sequence too); some produced values
// also held by the caller. Inputs are drawn from every value, produced later or not.
struct RandomRegion {
  graph::ComputeGraph graph;
  std::vector<graph::Operation> operations;
  std::vector<ValueId> outputs;
  std::map<ValueId, std::size_t> producers;

  RandomRegion(quelm::testing::WyRand& random, std::uint32_t count) {
    constexpr std::uint32_t kHeld = 10;
    const std::uint32_t values = kHeld + count;
    for (std::uint32_t index = 0; index < count; ++index) {
      graph::Operation operation{graph::operation_kind::Gelu{}, {}, {ValueId{kHeld + index}}, {index}};
      const std::uint32_t inputs = random.range(0, 3);
      for (std::uint32_t k = 0; k < inputs; ++k) operation.inputs.push_back(ValueId{random.range(0, values - 1)});
      if (index % 4 == 3) {
        graph.sequences.push_back(
            graph::ValueSequence{"weights",
                                 {ValueId{random.range(0, values - 1)}, ValueId{random.range(0, values - 1)}},
                                 graph::ValueSequenceId{static_cast<std::uint32_t>(graph.sequences.size())}});
        operation.kind = graph::operation_kind::Repeat{{graph.sequences.back().id}, {}, 0, 0, 1};
      }
      // Every fifth result is also held by the caller, so no producer counts for it.
      if (index % 5 != 2) producers.emplace(operation.results.front(), index);
      operations.push_back(std::move(operation));
    }
    for (std::uint32_t k = 0; k < 3; ++k) outputs.push_back(ValueId{random.range(0, values - 1)});
  }
};

TEST(MemoryLiveSweepTest, MatchesTheLiveSetOfEveryStepLessWhatIsNotProducedYet) {
  quelm::testing::WyRand random(quelm::testing::seed_word("sweep"));
  for (int run = 0; run < 40; ++run) {
    const RandomRegion region(random, random.range(1, 30));
    MemoryLiveSweep sweep(region.operations, region.outputs, region.graph, region.producers);
    for (std::size_t index = 0; index < region.operations.size(); ++index) {
      std::set<ValueId> expected = memory_live_set(region.operations, index, region.outputs, region.graph);
      std::erase_if(expected, [&](ValueId value) {
        const auto producer = region.producers.find(value);
        return producer != region.producers.end() && producer->second > index;
      });
      ASSERT_EQ(sweep.advance(index), expected) << "run " << run << ", step " << index;
    }
  }
}

}  // namespace
}  // namespace quelm::mid
