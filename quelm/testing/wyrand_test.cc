#include "quelm/testing/wyrand.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace quelm::testing {
namespace {

// Reference outputs computed with an independent implementation of the published algorithm.
TEST(WyRandTest, OutputsMatchReferenceSequences) {
  struct Case {
    std::uint64_t seed;
    std::vector<std::uint64_t> outputs;
  };
  const Case cases[] = {
      {0, {0x9a45cd888d59f0d6, 0x01445b6a189663f5, 0x1842218b97e7a496, 0x4dda1bc7277a55f9}},
      {seed_word("attn"), {0x3026cc8796dde4e9, 0x08b990c4dae96eec, 0x1be7afade44010bc, 0xccadc49d1fffdf0f}},
      {seed_word("split_hd"), {0xd7868cdb928a0581, 0xf471ad0650f1d4d4, 0x6cf684d5d9a6cd57, 0x01215a474c5154b6}},
  };
  for (const auto& c : cases) {
    WyRand rng(c.seed);
    for (std::uint64_t expected : c.outputs) EXPECT_EQ(rng.next(), expected) << "seed " << c.seed;
  }
}

TEST(WyRandTest, SeedWordsAreBigEndian) {
  static_assert(seed_word("attn") == 0x6174746Eull);
  static_assert(seed_word("a") == 0x61ull);
  static_assert(seed_word("split_hd") == 0x73706c69745f6864ull);
}

TEST(WyRandTest, DrawsMatchReference) {
  WyRand rng(seed_word("pointwis"));
  EXPECT_EQ(rng.range(1, 1472), 696u);
  EXPECT_EQ(rng.wide_range(0, 1000000), 230376u);
  EXPECT_TRUE(rng.coin());
  EXPECT_EQ(rng.range(0, 0), 0u);  // a one-value range still consumes an output
  EXPECT_EQ(rng.wide_range(5, 5), 5u);
  WyRand from_zero(0);
  EXPECT_EQ(from_zero.range(2, 8), 5u);
  WyRand attn(seed_word("attn"));
  EXPECT_EQ(attn.range(1, 128), 76u);
  WyRand floats(0);
  EXPECT_EQ(floats.unit_float(), 0.6026276350021362f);
  EXPECT_EQ(floats.unit_float(), 0.004949296358972788f);
  EXPECT_EQ(floats.unit_float(), 0.09475907683372498f);
}

TEST(WyRandTest, OneValueRangeConsumesAnOutput) {
  WyRand a(7), b(7);
  EXPECT_EQ(a.range(9, 9), 9u);
  b.next();
  EXPECT_EQ(a.next(), b.next());
}

// Feeds chosen outputs to the draws, counting how many each consumes.
struct Script {
  std::deque<std::uint64_t> outputs;
  int consumed = 0;
  std::uint64_t operator()() {
    ++consumed;
    auto value = outputs.front();
    outputs.pop_front();
    return value;
  }
};

TEST(WyRandTest, RangeRejectsLowProducts) {
  // For n = 7 the threshold is (2^32 - 7) mod 7 = 4: r = 0 gives p = 0 and is rejected, and so is
  // r = 7^-1 mod 2^32 (p mod 2^32 = 1).
  constexpr std::uint64_t inverse_of_7 = 0xb6db6db7;
  Script script{{0, inverse_of_7, 0xffffffff}};
  EXPECT_EQ(draw_range(script, 2, 8), 2u + static_cast<std::uint32_t>((0xffffffffull * 7) >> 32));
  EXPECT_EQ(script.consumed, 3);

  // p mod 2^32 = 4 is below n but not below the threshold: accepted at once.
  Script accepted{{4 * inverse_of_7 % (1ull << 32)}};
  draw_range(accepted, 2, 8);
  EXPECT_EQ(accepted.consumed, 1);

  // A power-of-two range never repeats, even for an output of 0.
  Script power{{0, 1}};
  EXPECT_EQ(draw_range(power, 1, 128), 1u);
  EXPECT_EQ(power.consumed, 1);
}

TEST(WyRandTest, WideRangeRepeatsOnlyOnZero) {
  Script script{{0, 0, 1ull << 63}};
  EXPECT_EQ(draw_wide_range(script, 0, 4), 2u);
  EXPECT_EQ(script.consumed, 3);
  Script nonzero{{1}};
  EXPECT_EQ(draw_wide_range(nonzero, 0, 4), 0u);
  EXPECT_EQ(nonzero.consumed, 1);
}

TEST(WyRandTest, UnitFloatRedrawsWhenRoundingReachesOne) {
  // Top 63 bits all ones round to 2^63, i.e. 1.0: thrown away.
  Script script{{~0ull, 1ull << 62}};
  EXPECT_EQ(draw_unit_float(script), 0.25f);
  EXPECT_EQ(script.consumed, 2);
}

TEST(WyRandTest, SignedRangeCoversBothEnds) {
  WyRand rng(1);
  bool seen_low = false, seen_high = false;
  for (int i = 0; i < 2000; ++i) {
    const auto value = rng.range_signed(-3, 2);
    ASSERT_GE(value, -3);
    ASSERT_LE(value, 2);
    seen_low |= value == -3;
    seen_high |= value == 2;
  }
  EXPECT_TRUE(seen_low && seen_high);
}

}  // namespace
}  // namespace quelm::testing
