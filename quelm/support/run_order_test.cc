#include "quelm/support/run_order.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <utility>
#include <vector>

namespace quelm {
namespace {

// The order spelled out: run by run, list by list, each list's elements of the run in order.
std::vector<std::pair<std::size_t, std::size_t>> reference_order(const std::vector<std::size_t>& lengths,
                                                                 std::size_t run) {
  std::vector<std::pair<std::size_t, std::size_t>> order;
  std::size_t longest = 0;
  for (const std::size_t length : lengths) longest = std::max(longest, length);
  for (std::size_t first = 0; first < longest; first += run) {
    for (std::size_t list = 0; list < lengths.size(); ++list) {
      for (std::size_t p = first; p < std::min(first + run, lengths[list]); ++p) order.emplace_back(list, p);
    }
  }
  return order;
}

TEST(RunOrderTest, TakesEveryElementOnceRunByRun) {
  // Empty lists (first, last, between), lengths below, at and above a run, and one list.
  const std::vector<std::vector<std::size_t>> fixed = {{},           {0},          {0, 0},    {5},
                                                       {3, 0, 7, 1}, {0, 4, 4, 0}, {8, 8, 8}, {1, 9, 2, 16, 0, 33}};
  std::mt19937_64 random(11);
  std::vector<std::vector<std::size_t>> cases = fixed;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::size_t> lengths(random() % 12);
    for (std::size_t& length : lengths) length = random() % 4 == 0 ? 0 : random() % 50;
    cases.push_back(std::move(lengths));
  }
  for (const std::vector<std::size_t>& lengths : cases) {
    for (const std::size_t run : {0u, 1u, 2u, 4u, 7u, 64u}) {
      const RunOrder order(lengths, run);
      const auto expected = reference_order(lengths, std::max<std::size_t>(run, 1));
      ASSERT_EQ(order.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(order.at(i), expected[i]) << "element " << i;
    }
  }
}

}  // namespace
}  // namespace quelm
