/*
 * Checks the ready-heap ranking one key at a time, then drives TransferScheduler through small
 * phases built with chunk, whose third argument gives the words and whose list gives the
 * destination tiles, as the endpoint totals show. The tests cover when endpoint totals shrink,
 * re-queuing an entry whose start moved while a merely changed pressure keeps its place, hazard
 * successors starting at their predecessor's end, and completing a transfer that was never handed
 * out or that was already completed.
 */
#include "quelm/exchange/scheduler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelm/exchange/testing/transfers.h"

namespace quelm::exchange {
namespace {

using testing::chunk;

// Each case differs from base in one key, in the order ready_after ranks them. The exception is
// the first case, whose smaller start must win even though every later key is worse. So a passing
// case shows that its key decides only once all earlier keys tie.
TEST(ReadyTransfer, EarlierStartThenMorePressureDestinationsAndWordsThenLowerTileAndIndexGoFirst) {
  const ReadyTransfer base{
      .pressure = 100, .destination_count = 2, .transfer = 5, .start = 10, .words = 8, .source_tile = 3};
  struct Case {
    std::string name;
    ReadyTransfer first;
  };
  // Copies base and applies one change, so each case isolates one key.
  auto with = [&](auto change) {
    ReadyTransfer entry = base;
    change(entry);
    return entry;
  };
  const std::vector<Case> cases = {
      {"smaller start, even with less of everything else",
       {.pressure = 0, .destination_count = 1, .transfer = 9, .start = 9, .words = 1, .source_tile = 9}},
      {"larger pressure", with([](ReadyTransfer& e) { e.pressure = 101; })},
      {"more destinations", with([](ReadyTransfer& e) { e.destination_count = 3; })},
      {"more words", with([](ReadyTransfer& e) { e.words = 9; })},
      {"lower source tile", with([](ReadyTransfer& e) { e.source_tile = 2; })},
      {"lower transfer index", with([](ReadyTransfer& e) { e.transfer = 4; })},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(ready_after(base, c.first)) << c.name;
    EXPECT_FALSE(ready_after(c.first, base)) << c.name;
  }
  // An entry is never after itself, so the comparison is strict, as the priority queue's ordering
  // needs.
  EXPECT_FALSE(ready_after(base, base));
}

// Default TileFreeCycles are zero, so every tile may send and receive from cycle 0.
std::vector<TileFreeCycles> idle(std::uint16_t tiles) { return std::vector<TileFreeCycles>(tiles); }

// Tile 0 sends 10 words, tile 2 sends 5 and tile 1 receives both, giving 10, 15 and 5. With no
// multicast these totals must survive completion unchanged.
TEST(TransferScheduler, PointToPointPressureNeverChanges) {
  const std::vector<PendingTransfer> transfers = {chunk(0, 0x100, 10, {{1, 0x200}}), chunk(2, 0x100, 5, {{1, 0x300}})};
  TransferScheduler scheduler(transfers, 3);
  EXPECT_FALSE(scheduler.dynamic_word_pressure());
  const std::vector<std::uint64_t> expected = {10, 15, 5};
  EXPECT_EQ(std::vector<std::uint64_t>(scheduler.endpoint_words().begin(), scheduler.endpoint_words().end()), expected);
  scheduler.complete(0, 4);
  scheduler.complete(1, 9);
  EXPECT_TRUE(scheduler.is_complete());
  EXPECT_EQ(std::vector<std::uint64_t>(scheduler.endpoint_words().begin(), scheduler.endpoint_words().end()), expected);
}

// Transfer 0 reaches tiles 1 and 2, which turns on dynamic pressure. The totals start at 10, 15
// and 15, and completing every transfer must take each one's words off its source and each
// destination, leaving zero everywhere.
TEST(TransferScheduler, MulticastPressureDrainsToZero) {
  const std::vector<PendingTransfer> transfers = {chunk(0, 0x100, 10, {{1, 0x200}, {2, 0x200}}),
                                                  chunk(2, 0x100, 5, {{1, 0x300}})};
  TransferScheduler scheduler(transfers, 3);
  EXPECT_TRUE(scheduler.dynamic_word_pressure());
  std::vector<TileFreeCycles> free = idle(3);
  while (const std::optional<TransferStart> next = scheduler.next(free)) scheduler.complete(next->transfer, 0);
  EXPECT_TRUE(scheduler.is_complete());
  for (const std::uint64_t words : scheduler.endpoint_words()) EXPECT_EQ(words, 0u);
}

// The pressures are 10+15=25, 5+15=20 and 1+1=2, so with every tile idle the order would be 0, 1,
// 2.
TEST(TransferScheduler, AnEntryWhoseEndpointBecameBusyReturnsLaterWithItsNewStart) {
  // 0 and 1 both write to tile 1; 2 is elsewhere. 0 has the most pressure, then 1, then 2.
  const std::vector<PendingTransfer> transfers = {chunk(0, 0x100, 10, {{1, 0x200}}), chunk(2, 0x100, 5, {{1, 0x300}}),
                                                  chunk(3, 0x100, 1, {{4, 0x100}})};
  TransferScheduler scheduler(transfers, 5);
  std::vector<TileFreeCycles> free = idle(5);
  EXPECT_EQ(scheduler.next(free), (TransferStart{0, 0}));
  // Tile 0's send cycle no longer matters because 0 is already out, but tile 1's receive moves
  // transfer 1's start from 0 to 100.
  free[0].send = 50;
  free[1].receive = 100;
  // Transfer 1's entry still holds start 0, so next re-pushes it at 100 and hands out 2, whose
  // start of 0 now ranks first.
  EXPECT_EQ(scheduler.next(free), (TransferStart{2, 0}));
  EXPECT_EQ(scheduler.next(free), (TransferStart{1, 100}));
  EXPECT_EQ(scheduler.next(free), std::nullopt);
  for (std::size_t t = 0; t < 3; ++t) scheduler.complete(t, 0);
  EXPECT_TRUE(scheduler.is_complete());
}

// The pressures start at 100+110+100=310 for transfer 0, 110+10=120 for 1 and 50+50=100 for 2.
TEST(TransferScheduler, AChangedPressureAloneDoesNotReRankAnEntry) {
  // 0 is a multicast, so pressure is dynamic. 1 outranks 2 by the words 0 puts on tile 1; once 0
  // completes 2 would rank first, but 1's entry has not moved its start and keeps its place.
  const std::vector<PendingTransfer> transfers = {chunk(0, 0x100, 100, {{1, 0x200}, {2, 0x200}}),
                                                  chunk(1, 0x800, 10, {{3, 0x200}}), chunk(4, 0x100, 50, {{5, 0x200}})};
  TransferScheduler scheduler(transfers, 6);
  const std::vector<TileFreeCycles> free = idle(6);
  EXPECT_EQ(scheduler.next(free), (TransferStart{0, 0}));
  scheduler.complete(0, 0);
  // Completing 0 takes its 100 words off tile 1, so 1's fresh pressure would be 10+10=20, below
  // 2's 100.
  EXPECT_EQ(scheduler.endpoint_words()[1], 10u);
  // Transfer 1 still comes first on its stored pressure of 120, because its start stayed at 0.
  EXPECT_EQ(scheduler.next(free), (TransferStart{1, 0}));
  EXPECT_EQ(scheduler.next(free), (TransferStart{2, 0}));
}

TEST(TransferScheduler, HazardSuccessorsWaitForTheirPredecessorsEnd) {
  // 1 reads what 0 writes on tile 1, and 2 then overwrites it.
  const std::vector<PendingTransfer> transfers = {chunk(0, 0x100, 4, {{1, 0x200}}), chunk(1, 0x200, 4, {{2, 0x200}}),
                                                  chunk(3, 0x100, 4, {{1, 0x200}})};
  TransferScheduler scheduler(transfers, 4);
  const std::vector<TileFreeCycles> free = idle(4);
  EXPECT_EQ(scheduler.next(free), (TransferStart{0, 0}));
  // Transfer 1 waits for 0 and transfer 2 waits for 1, so nothing is ready until 0 completes, even
  // with every tile idle.
  EXPECT_EQ(scheduler.next(free), std::nullopt);
  scheduler.complete(0, 77);
  // The start is 0's end, 77, because every tile is free from 0.
  EXPECT_EQ(scheduler.next(free), (TransferStart{1, 77}));
  scheduler.complete(1, 90);
  // Transfer 2 starts at 1's end, 90, which is later than 0's end.
  EXPECT_EQ(scheduler.next(free), (TransferStart{2, 90}));
  scheduler.complete(2, 95);
  EXPECT_TRUE(scheduler.is_complete());
}

TEST(TransferScheduler, ATransferCompletedWithoutBeingHandedOutIsNeverHandedOut) {
  const std::vector<PendingTransfer> transfers = {chunk(0, 0x100, 4, {{1, 0x200}}), chunk(2, 0x100, 4, {{3, 0x200}})};
  TransferScheduler scheduler(transfers, 4);
  // Transfer 0 is completed before any call to next, so the heap never offers it.
  scheduler.complete(0, 0);
  const std::vector<TileFreeCycles> free = idle(4);
  EXPECT_EQ(scheduler.next(free), (TransferStart{1, 0}));
  EXPECT_EQ(scheduler.next(free), std::nullopt);
  scheduler.complete(1, 0);
  EXPECT_TRUE(scheduler.is_complete());
}

TEST(TransferSchedulerDeathTest, CompletingATransferTwiceStops) {
  const std::vector<PendingTransfer> transfers = {chunk(0, 0x100, 4, {{1, 0x200}})};
  TransferScheduler scheduler(transfers, 2);
  scheduler.complete(0, 0);
  EXPECT_DEATH(scheduler.complete(0, 0), "completed twice");
}

}  // namespace
}  // namespace quelm::exchange
