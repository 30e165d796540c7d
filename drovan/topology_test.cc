/*
 * Checks the C600 numbering against hand-traced slices and as a permutation, the rejections of
 * Topology::create, and time_to_mux and direction on fixed pairs and over every ordered pair of
 * distinct C600 tiles. Each test builds its own table and shares no state.
 */
#include "drovan/topology.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "drovan/testing/test_util.h"

namespace drovan {
namespace {

TEST(TopologyTest, C600NumberingWalksEachColumnGroupOutAndBack) {
  const Topology topology = Topology::c600();
  ASSERT_EQ(topology.size(), 1472u);
  const auto ids = topology.physical_ids();
  // Logical 0 starts at row 0 with bit 0 clear. Each pair shares a row and differs by 2 in bit 1,
  // and the next pair moves one row (64) up.
  EXPECT_EQ(std::vector<std::uint16_t>(ids.begin(), ids.begin() + 8),
            (std::vector<std::uint16_t>{0, 2, 64, 66, 128, 130, 192, 194}));
  // Logical 46 starts the way back: (46/2)%23 is 0 and back is 1, so the row is 22 and the id is
  // 22*64+1 = 1409.
  EXPECT_EQ(std::vector<std::uint16_t>(ids.begin() + 44, ids.begin() + 50),
            (std::vector<std::uint16_t>{1408, 1410, 1409, 1411, 1345, 1347}));
  // Logical 92 opens column group 1, so its ids gain group*4 = 4.
  EXPECT_EQ(std::vector<std::uint16_t>(ids.begin() + 90, ids.begin() + 96),
            (std::vector<std::uint16_t>{1, 3, 4, 6, 68, 70}));
  EXPECT_EQ(topology.physical_id(1471), ids[1471]);
  EXPECT_EQ(topology.physical_id(1472), std::nullopt);
}

TEST(TopologyTest, C600NumberingIsAPermutation) {
  const Topology topology = Topology::c600();
  std::vector<std::uint16_t> ids(topology.physical_ids().begin(), topology.physical_ids().end());
  std::sort(ids.begin(), ids.end());
  // Rows 0..22 times 64, plus group*4 + 0..3 over 16 groups, cover exactly 0..1471 once each.
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], i);
}

TEST(TopologyTest, CreateRejectsEmptyAndRepeatedLists) {
  EXPECT_EQ(test::error_of(Topology::create({})), ExchangeError(exchange_error::ReceiverSet{}));
  EXPECT_EQ(test::error_of(Topology::create({4, 9, 4})), ExchangeError(exchange_error::ReceiverSet{}));
  // Ids are not bounded by the C600's tile count, and keep their order.
  const auto topology = Topology::create({5000, 3, 1472});
  ASSERT_TRUE(topology.has_value());
  EXPECT_EQ(std::vector<std::uint16_t>(topology->physical_ids().begin(), topology->physical_ids().end()),
            (std::vector<std::uint16_t>{5000, 3, 1472}));
  EXPECT_TRUE(Topology::create({0, 65535}).has_value());
}

TEST(TopologyTest, TimeToMuxAndDirectionOfKnownPairs) {
  struct Case {
    std::uint16_t sender, receiver;
    std::int32_t mux;
  };
  // Traced for 0 -> 2: a = 0, b = 0^3 = 3, c = 0+1 = 1, and the distance term is 6*0+2 = 2, so
  // 3+1+2-34 = -28. That positive distance also gives direction 1 below.
  const Case cases[] = {{0, 2, -28},   {2, 0, -29},    {0, 1471, -72}, {1471, 0, 31},
                        {63, 64, -15}, {100, 900, 20}, {1440, 0, 112}};
  for (const Case& c : cases) {
    EXPECT_EQ(time_to_mux(c.sender, c.receiver), c.mux) << c.sender << " -> " << c.receiver;
  }
  struct DirectionCase {
    std::uint16_t sender, receiver;
    std::uint32_t direction;
  };
  const DirectionCase directions[] = {{0, 2, 1}, {100, 900, 2}, {808, 1333, 2}, {748, 1193, 1}};
  for (const DirectionCase& c : directions) {
    EXPECT_EQ(direction(c.sender, c.receiver), c.direction) << c.sender << " -> " << c.receiver;
  }
}

TEST(TopologyTest, TimeToMuxOverAllC600PairsStaysInRange) {
  const Topology topology = Topology::c600();
  const auto ids = topology.physical_ids();
  // Starting both extremes at zero works because the expected -78 and 112 lie on either side of
  // it.
  std::int32_t lowest = 0;
  std::int32_t highest = 0;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> at_highest;
  for (const std::uint16_t s : ids) {
    for (const std::uint16_t r : ids) {
      if (s == r) continue;
      const std::int32_t mux = time_to_mux(s, r);
      lowest = std::min(lowest, mux);
      // A new maximum drops the pairs collected for the old one.
      if (mux > highest) {
        highest = mux;
        at_highest.clear();
      }
      if (mux == highest) at_highest.emplace_back(s, r);
      const std::uint32_t d = direction(s, r);
      ASSERT_TRUE(d == 1 || d == 2) << s << " -> " << r;
    }
  }
  EXPECT_EQ(lowest, -78);
  EXPECT_EQ(highest, 112);
  // Pairs arrive in logical order, so they are sorted before the comparison.
  std::sort(at_highest.begin(), at_highest.end());
  EXPECT_EQ(at_highest, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{1440, 0}, {1442, 0}}));
}

}  // namespace
}  // namespace drovan
