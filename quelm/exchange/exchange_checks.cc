// Scenario checks of the exchange scheduling building blocks.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quelm/exchange/bottleneck.h"
#include "quelm/testing/check.h"

namespace quelm::exchange {
namespace {

// The reduced bottleneck model on three transfers: 0 must precede 1, and 1 carries a long delivery
// tail, so the optimum starts 1 right after 0, although the current positions list the reverse.
void reduced_milp_respects_precedence_and_delivery_tails() {
  const std::vector<std::size_t> core = {0, 1, 2};
  const std::vector<std::optional<std::size_t>> positions = {0, 1, 2};
  const std::vector<std::vector<std::uint64_t>> ancestors = {{0}, {0b1}, {0}};
  const std::vector<std::uint64_t> heads = {0, 0, 0};
  const std::vector<std::uint64_t> tails = {0, 100, 0};
  const std::vector<std::uint32_t> durations = {1, 1, 1};
  const std::vector<std::uint64_t> ranks = {2, 1, 0};
  const std::optional<std::vector<std::size_t>> order = solve_bottleneck_core(BottleneckCoreProblem{
      .core = core,
      .core_positions = positions,
      .ancestor_sets = ancestors,
      .heads = heads,
      .tails = tails,
      .durations = durations,
      .release_floor = 0,
      .tail_floor = 0,
      .ranks = ranks,
  });
  QASSERT(order.has_value());
  QASSERT_EQ(*order, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(exchange, reduced_milp_respects_precedence_and_delivery_tails) {
  reduced_milp_respects_precedence_and_delivery_tails();
}

}  // namespace
}  // namespace quelm::exchange
