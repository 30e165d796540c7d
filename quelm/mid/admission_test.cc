#include "quelm/mid/admission.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace quelm::mid {
namespace {

constexpr std::uint64_t kReservation = 49152;
const TileMemoryBudget kBudget = TileMemoryBudget::of(kReservation, 588064);

estimate::MemoryPeaks peaks(std::uint64_t standard, std::uint64_t interleaved, std::uint64_t maximum_allocation = 0,
                            std::uint64_t exchange_rows = 0) {
  return estimate::MemoryPeaks{standard, interleaved, standard + interleaved, exchange_rows, maximum_allocation, 0};
}

TEST(AdmissionTest, InterleavedMemoryCountsInWholeElements) {
  // With 425984 interleaved bytes the standard arena holds 588064 - 425984 - 49152 bytes.
  EXPECT_TRUE(admits(peaks(112928, 425984), kBudget));
  EXPECT_FALSE(admits(peaks(112929, 425984), kBudget));
  EXPECT_FALSE(admits(peaks(0, 425985), kBudget));
  // One interleaved byte takes a whole 32768-byte element; none takes nothing.
  EXPECT_TRUE(admits(peaks(588064 - kReservation, 0), kBudget));
  EXPECT_FALSE(admits(peaks(588064 - kReservation - 32767, 1), kBudget));
  EXPECT_TRUE(admits(peaks(588064 - kReservation - 32768, 1), kBudget));
}

TEST(AdmissionTest, LimitIsCappedAtTheTileSize) {
  EXPECT_EQ(TileMemoryBudget::of(kReservation, 600000).limit, 588064u);
  EXPECT_EQ(TileMemoryBudget::of(kReservation, 100000).limit, 100000u);
  EXPECT_TRUE(admits(peaks(588064 - kReservation, 0), TileMemoryBudget::of(kReservation, 600000)));
  EXPECT_FALSE(admits(peaks(588064 - kReservation + 1, 0), TileMemoryBudget::of(kReservation, 600000)));
  EXPECT_TRUE(admits(peaks(100000 - kReservation, 0), TileMemoryBudget::of(kReservation, 100000)));
  EXPECT_FALSE(admits(peaks(100001 - kReservation, 0), TileMemoryBudget::of(kReservation, 100000)));
  // Sums saturate instead of wrapping round to a small number.
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(admits(peaks(kHuge - 10, 0), kBudget));
  EXPECT_FALSE(admits(peaks(0, 0), TileMemoryBudget::of(kHuge, 588064)));
}

TEST(AdmissionTest, LargestStandardAllocationMustFitTheContiguousRoom) {
  // Interleaved 300000 rounds to 327680; the room is then 162080 - 49152, the larger term.
  const std::uint64_t room = 162080 - kReservation;
  EXPECT_TRUE(admits(peaks(100000, 300000, room), kBudget));
  EXPECT_EQ(contiguous_overflow(peaks(100000, 300000, room), kReservation), 0u);
  EXPECT_FALSE(admits(peaks(100000, 300000, room + 1), kBudget));
  EXPECT_EQ(contiguous_overflow(peaks(100000, 300000, room + 1), kReservation), 1u);
  // With little interleaved data the room beside it is the larger term.
  EXPECT_TRUE(admits(peaks(200000, 32768, 425984 - 32768), kBudget));
  EXPECT_FALSE(admits(peaks(200000, 32768, 425984 - 32768 + 1), kBudget));
  // Exchange rows plus the reservation of 162080 or more leave only the first term.
  EXPECT_EQ(contiguous_overflow(peaks(0, 425984, 1, 162080 - kReservation), kReservation), 1u);
  EXPECT_EQ(contiguous_overflow(peaks(0, 425984, 0, 162080 - kReservation), kReservation), 0u);
}

TEST(AdmissionTest, MemoryReportNamesTheSmallestRejectedPeak) {
  const graph::OperationId operation{2};
  EXPECT_EQ(memory_report({}, operation, kReservation), LoweringError(lowering_error::NoCandidate{operation}));

  // Totals 500000, 400000 and 400000 with equal interleaved and standard words: the second is
  // reported, its overflow measured against the contiguous room of 425984 bytes.
  const std::vector<estimate::MemoryPeaks> rejected{
      {100000, 0, 500000, 0, 0, 0}, {100000, 0, 400000, 0, 500000, 0}, {100000, 0, 400000, 0, 600000, 0}};
  EXPECT_EQ(
      memory_report(rejected, operation, kReservation),
      LoweringError(lowering_error::InsufficientMemory{operation, 100000, kReservation, 0, 400000, 500000 - 425984}));
}

TEST(AdmissionTest, StepAdmissionReportsTheRejectedPeaks) {
  StepAdmission admission(graph::OperationId{1}, kBudget);
  EXPECT_EQ(admission.report(), LoweringError(lowering_error::NoCandidate{graph::OperationId{1}}));
  EXPECT_TRUE(admission.admit(peaks(1000, 0), nullptr));
  EXPECT_FALSE(admission.admit(peaks(600000, 0), nullptr));
  EXPECT_FALSE(admission.admit(peaks(700000, 0), nullptr));
  EXPECT_EQ(admission.report(), LoweringError(lowering_error::InsufficientMemory{graph::OperationId{1}, 600000,
                                                                                 kReservation, 0, 600000, 0}));
}

}  // namespace
}  // namespace quelm::mid
