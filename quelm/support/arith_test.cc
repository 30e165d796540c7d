/*
 * Tests the unsigned helpers: saturating forms clamp at the type's maximum or at zero, and checked
 * forms return nullopt when the exact result does not fit. Ceiling division and rounding up are
 * tested at the type's limits, with zero divisors or multiples run as death tests that match the
 * assert message.
 */
#include "quelm/support/arith.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quelm {
namespace {

constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr auto kMax32 = std::numeric_limits<std::uint32_t>::max();

TEST(ArithTest, SaturatingOperationsStopAtTheBounds) {
  EXPECT_EQ(saturating_add<std::uint64_t>(kMax64 - 1, 5), kMax64);
  EXPECT_EQ(saturating_add<std::uint64_t>(2, 3), 5u);
  EXPECT_EQ(saturating_mul<std::uint64_t>(1ull << 40, 1ull << 30), kMax64);
  EXPECT_EQ(saturating_mul<std::uint32_t>(70000, 70000), kMax32);
  EXPECT_EQ(saturating_sub<std::uint32_t>(3, 5), 0u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(std::uint64_t{1} << 33), kMax32);
  // Infeasible costs add without wrapping.
  constexpr std::uint64_t infeasible = 0x1FFFFFFFFFFFFFFF;
  // (2^61 − 1)·3 = 0x5FFFFFFFFFFFFFFD stays below the maximum, so the sum is exact.
  EXPECT_EQ(saturating_add(saturating_add(infeasible, infeasible), infeasible), 0x5FFFFFFFFFFFFFFDull);
}

TEST(ArithTest, CheckedOperationsReportOverflow) {
  EXPECT_EQ(checked_add<std::uint32_t>(kMax32, 1), std::nullopt);
  EXPECT_EQ(checked_add<std::uint32_t>(kMax32 - 1, 1), kMax32);
  EXPECT_EQ(checked_mul<std::uint32_t>(65536, 65536), std::nullopt);
  // 65535 × 65537 = 2^32 − 1, the largest product that still fits.
  EXPECT_EQ(checked_mul<std::uint32_t>(65535, 65537), kMax32);
  EXPECT_EQ(checked_sub<std::uint16_t>(1, 2), std::nullopt);
  EXPECT_EQ(checked_cast<std::uint16_t>(std::uint32_t{65536}), std::nullopt);
  EXPECT_EQ(checked_cast<std::uint16_t>(std::uint32_t{65535}), 65535u);
}

TEST(ArithTest, CeilingDivision) {
  EXPECT_EQ(div_ceil<std::uint32_t>(0, 4), 0u);
  EXPECT_EQ(div_ceil<std::uint32_t>(9, 4), 3u);
  // kMax64 / 2 leaves remainder 1, so the quotient 2^63 − 1 rounds up to 2^63.
  EXPECT_EQ(div_ceil<std::uint64_t>(kMax64, 2), 1ull << 63);
  EXPECT_DEATH(div_ceil<std::uint32_t>(1, 0), "ceiling division by zero");
}

TEST(ArithTest, RoundingUpToAMultiple) {
  EXPECT_EQ(saturating_round_up<std::uint64_t>(0, 16384), 0u);
  EXPECT_EQ(saturating_round_up<std::uint64_t>(16384, 16384), 16384u);
  EXPECT_EQ(saturating_round_up<std::uint64_t>(16385, 16384), 32768u);
  // The remainder is 32766, and adding 32768 to kMax64 − 1 − 32766 overflows, so the result
  // saturates.
  EXPECT_EQ(saturating_round_up<std::uint64_t>(kMax64 - 1, 32768), kMax64);
  EXPECT_DEATH(saturating_round_up<std::uint32_t>(1, 0), "multiple of zero");
}

}  // namespace
}  // namespace quelm
