/*
 * Checks that OwnerGroupBalancer picks, for each group, the rotation with the smallest largest
 * load, with the smaller rotation winning ties. Hand-worked cases cover ties, an empty group,
 * saturation and refused overflow. A randomized run compares choose_rotation with a brute-force
 * reference that tries every rotation on a copy of the loads. After each choice the group's bytes
 * are added at the rotated tiles, so later groups see loads that keep growing.
 */
#include "quelm/low/rotation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "quelm/support/arith.h"
#include "quelm/testing/wyrand.h"

namespace quelm::low {
namespace {

using Placement = OwnerGroupBalancer::Placement;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Every rotation tried on a copy of the loads, as the rule states it.
std::uint16_t reference_rotation(std::span<const std::uint64_t> loads, std::span<const Placement> placements) {
  const auto tiles = static_cast<std::uint32_t>(loads.size());
  std::uint16_t best_rotation = 0;
  std::uint64_t best = 0;
  for (std::uint32_t rotation = 0; rotation < tiles; ++rotation) {
    std::vector<std::uint64_t> trial(loads.begin(), loads.end());
    for (const Placement& placement : placements) {
      std::uint64_t& load = trial[(placement.tile + rotation) % tiles];
      load = saturating_add(load, placement.bytes);
    }
    const std::uint64_t largest = std::ranges::max(trial);
    // Rotation 0 sets the first best. The strict comparison keeps the smaller rotation when two
    // rotations tie.
    if (rotation == 0 || largest < best) {
      best = largest;
      best_rotation = static_cast<std::uint16_t>(rotation);
    }
  }
  return best_rotation;
}

TEST(OwnerGroupBalancerTest, ChoosesTheRotationOfTheSmallestLargestLoad) {
  OwnerGroupBalancer balancer(4);
  const std::vector<Placement> one_tile = {{0, 100}};
  EXPECT_EQ(balancer.choose_rotation(one_tile), 0);  // all equal: rotation 0 wins the tie
  ASSERT_TRUE(balancer.add(0, 100));
  // Loads are {100,0,0,0}. Rotation 0 gives a largest load of 200, while rotation 1 gives 100.
  EXPECT_EQ(balancer.choose_rotation(one_tile), 1);  // the first rotation that lowers the largest load
  ASSERT_TRUE(balancer.add(1, 100));
  // Loads are {100,100,0,0}. Rotation 0 gives 160, rotation 1 gives 160, rotation 2 puts 60 on
  // tile 2 and 50 on tile 3 for a largest load of 100, and rotation 3 gives 150. So the answer is
  // 2.
  EXPECT_EQ(balancer.choose_rotation(std::vector<Placement>{{1, 50}, {0, 60}}), 2);
  EXPECT_EQ(balancer.choose_rotation({}), 0);
  // choose_rotation left the loads unchanged, so they hold only the two add calls.
  EXPECT_EQ(std::vector<std::uint64_t>(balancer.loads().begin(), balancer.loads().end()),
            (std::vector<std::uint64_t>{100, 100, 0, 0}));
}

TEST(OwnerGroupBalancerTest, LoadsThatWouldPass64BitsAreRefusedUnchanged) {
  OwnerGroupBalancer balancer(2);
  ASSERT_TRUE(balancer.add(1, kMax - 1));
  // Adding 2 to kMax-1 would overflow 64 bits.
  EXPECT_FALSE(balancer.add(1, 2));
  EXPECT_EQ(balancer.loads()[1], kMax - 1);
  // Trial additions saturate: every rotation reaches the largest value, so rotation 0 wins.
  EXPECT_EQ(balancer.choose_rotation(std::vector<Placement>{{0, kMax}}), 0);
}

TEST(OwnerGroupBalancerTest, AgreesWithTryingEveryRotation) {
  quelm::testing::WyRand rng(quelm::testing::seed_word("rotation"));
  for (int round = 0; round < 300; ++round) {
    // Between 1 and 40 tiles. About one round in ten uses bytes close to the 64-bit maximum, so
    // trial sums saturate.
    const auto tiles = static_cast<std::uint16_t>(rng.range(1, 40));
    const bool huge = rng.range(0, 9) == 0;
    OwnerGroupBalancer balancer(tiles);
    const std::uint32_t groups = rng.range(1, 12);
    for (std::uint32_t group = 0; group < groups; ++group) {
      // A group has between zero and twice as many placements as there are tiles, and several
      // placements may share a tile.
      std::vector<Placement> placements(rng.wide_range(0, 2u * tiles));
      // Few distinct sizes, so that ties are common.
      for (Placement& placement : placements) {
        placement.tile = static_cast<std::uint16_t>(rng.range(0, tiles - 1u));
        placement.bytes = huge ? kMax - rng.range(0, 3) : 64u * rng.range(0, 4);
      }
      const std::uint16_t rotation = balancer.choose_rotation(placements);
      ASSERT_EQ(rotation, reference_rotation(balancer.loads(), placements)) << "round " << round;
      for (const Placement& placement : placements) {
        (void)balancer.add(static_cast<std::uint16_t>((placement.tile + rotation) % tiles), placement.bytes);
      }
    }
  }
}

}  // namespace
}  // namespace quelm::low
