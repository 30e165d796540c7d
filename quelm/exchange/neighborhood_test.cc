/*
 * Exercises the critical-neighbourhood code from both ends: which transfers
 * `critical_neighborhood` flags on hand-built schedules, when `critical_neighborhood_order`
 * returns the schedule's own order, a reordering it makes, and the two ranking helpers
 * `repair_before` and `repair_ready` field by field. Schedules come from `placed`, which fixes
 * cycles by position so that only the tail and the predecessor links decide the chain.
 */
#include "quelm/exchange/neighborhood.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelm/exchange/testing/transfers.h"

namespace quelm::exchange {
namespace {

using testing::chunk;

// A schedule filled by hand: transfers placed in `order`, one cycle each, transfer `tail` ending
// last, and each transfer's predecessor as given.
MaterializedSchedule placed(std::uint16_t tiles, std::vector<std::size_t> order,
                            const std::vector<std::optional<std::size_t>>& predecessors, std::size_t tail) {
  // Transfer `t` at position p gets start p and end p + 1, except the tail, which ends at 1000 so
  // that it is the placement that ends last and the chain starts there.
  MaterializedSchedule schedule(tiles, predecessors.size());
  for (std::size_t position = 0; position < order.size(); ++position) {
    const std::size_t t = order[position];
    const auto end = static_cast<std::uint32_t>(t == tail ? 1000 : position + 1);
    schedule.placements[t] = TransferPlacement{predecessors[t], static_cast<std::uint32_t>(position), end, 0};
  }
  schedule.order = std::move(order);
  return schedule;
}

// Indices come out ascending, so they compare directly with the expected lists below.
std::vector<std::size_t> flagged(const std::vector<std::uint8_t>& flags) {
  std::vector<std::size_t> indices;
  for (std::size_t t = 0; t < flags.size(); ++t) {
    if (flags[t]) indices.push_back(t);
  }
  return indices;
}

// Every destination tile carries one transfer, so only tile 0's sequence adds neighbours. With r =
// floor(sqrt(10)) = 3, chain {0} flags positions 0..3, chain {8} flags 5..9 (11 is clipped), and
// chain {5, 6, 8} flags 2..9.
TEST(CriticalNeighborhood, FollowsPredecessorsFromTheLastEndAndFlagsTheRootOfEachTileSequence) {
  // Ten transfers from tile 0, each to a tile of its own: tile 0's sequence has 10 entries, r = 3.
  std::vector<PendingTransfer> transfers;
  // Destination tiles run 1..10, hence the 11 tiles passed below.
  for (std::uint16_t i = 0; i < 10; ++i) {
    transfers.push_back(chunk(0, 0x10000 + 0x100u * i, 1, {{static_cast<std::uint16_t>(1 + i), 0x40000}}));
  }
  const std::vector<std::size_t> in_order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    std::string name;
    std::size_t tail;
    std::vector<std::optional<std::size_t>> predecessors;
    std::vector<std::size_t> chain;
    std::vector<std::size_t> flags;
  };
  const std::vector<std::optional<std::size_t>> none(10);
  auto linked = none;
  linked[8] = 6;
  linked[6] = 5;
  // The walk goes 8, 6, 5 and meets 8 again, so the chain is {5, 6, 8}.
  linked[5] = 8;  // A cycle ends the walk at the first repeat.
  const std::vector<Case> cases = {
      {"chain at position 0", 0, none, {0}, {0, 1, 2, 3}},
      {"chain at position 8", 8, none, {8}, {5, 6, 7, 8, 9}},
      {"chain 8, 6, 5", 8, linked, {5, 6, 8}, {2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    const CriticalNeighborhood neighborhood =
        critical_neighborhood(transfers, 11, placed(11, in_order, c.predecessors, c.tail));
    EXPECT_EQ(flagged(neighborhood.chain), c.chain) << c.name;
    EXPECT_EQ(flagged(neighborhood.flags), c.flags) << c.name;
  }
}

// Each case has fewer than two flagged transfers, so the schedule's order comes back unchanged,
// even when it is not sorted.
TEST(CriticalNeighborhoodOrder, ReturnsTheScheduleOrderWhenThereIsNothingToReorder) {
  const std::vector<PendingTransfer> two = {chunk(0, 0x10000, 8, {{1, 0x40000}}), chunk(2, 0x10000, 4, {{3, 0x40000}})};
  struct Case {
    std::string name;
    std::vector<PendingTransfer> transfers;
    std::vector<std::size_t> order;
  };
  const std::vector<Case> cases = {
      {"no transfers", {}, {}},
      {"one transfer", {two[0]}, {0}},
      // The chain is transfer 0 alone, on tiles that carry nothing else.
      {"a one-transfer neighbourhood", two, {1, 0}},
  };
  for (const Case& c : cases) {
    // Tail 0 ends last, so transfer 0 starts the chain; no predecessors means it is the chain on
    // its own.
    const MaterializedSchedule schedule =
        placed(4, c.order, std::vector<std::optional<std::size_t>>(c.transfers.size()), 0);
    EXPECT_EQ(critical_neighborhood_order(c.transfers, 4, schedule), c.order) << c.name;
  }
}

TEST(CriticalNeighborhoodOrder, ReordersTheChainsTileByStartWindowAndPressure) {
  // Transfer 4 (100 words on tiles 1 and 3), then four one-word transfers from tile 0 placed in the
  // order 3, 2, 1, 0, chained back from 0. Five transfers make windows of 2 ranks: {4, 3}, {2, 1},
  // {0}. Inside a window the heavier endpoints go first, so 1 (tile 1 still receives) passes 2.
  const std::vector<PendingTransfer> transfers = {
      chunk(0, 0x10000, 1, {{1, 0x40000}}), chunk(0, 0x10100, 1, {{1, 0x40100}}), chunk(0, 0x10200, 1, {{2, 0x40000}}),
      chunk(0, 0x10300, 1, {{2, 0x40100}}), chunk(1, 0x20000, 100, {{3, 0x40000}})};
  // The chain walks back from tail 0 through 1 and 2 to 3.
  std::vector<std::optional<std::size_t>> predecessors(5);
  predecessors[0] = 1;
  predecessors[1] = 2;
  predecessors[2] = 3;
  const MaterializedSchedule schedule = placed(4, {4, 3, 2, 1, 0}, predecessors, 0);
  EXPECT_EQ(critical_neighborhood_order(transfers, 4, schedule), (std::vector<std::size_t>{4, 3, 1, 2, 0}));
}

// Each case makes the tested field win while setting the fields ranked after it to values that
// would reverse the verdict if they counted, so a pass proves that field's precedence; "earlier
// start", for one, also takes a larger window and fewer base hits.
TEST(RepairBefore, StartThenWindowThenBaseHitsThenTheNeighbourhoodThenPressureRankAndIndex) {
  const RepairCandidate base{
      .window = 2, .incoming_base_hits = 1, .pressure = 50, .rank = 7, .transfer = 4, .start = 100, .flag = false};
  struct Case {
    std::string name;
    RepairCandidate first;
  };
  const auto with = [&](auto change) {
    RepairCandidate c = base;
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"earlier start", with([](RepairCandidate& c) {
         c.start = 99;
         c.window = 9;
         c.incoming_base_hits = 0;
       })},
      {"smaller window", with([](RepairCandidate& c) {
         c.window = 1;
         c.incoming_base_hits = 0;
         c.flag = false;
       })},
      {"more base hits", with([](RepairCandidate& c) {
         c.incoming_base_hits = 2;
         c.pressure = 0;
       })},
      {"in the neighbourhood", with([](RepairCandidate& c) {
         c.flag = true;
         c.pressure = 0;
         c.rank = 99;
       })},
      {"more pressure", with([](RepairCandidate& c) {
         c.pressure = 51;
         c.rank = 99;
       })},
      {"smaller rank", with([](RepairCandidate& c) {
         c.rank = 6;
         c.transfer = 99;
       })},
      {"smaller index", with([](RepairCandidate& c) { c.transfer = 3; })},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(repair_before(c.first, base)) << c.name;
    EXPECT_FALSE(repair_before(base, c.first)) << c.name;
  }
  // The order is strict: a candidate is never before itself.
  EXPECT_FALSE(repair_before(base, base));
}

TEST(RepairReady, RanksATransferByTheSimulationState) {
  // Transfer 0 from tile 0 to tiles 1 and 2; tile 1's last receive ended at 0x40000, tile 2's at
  // 0x40010.
  const std::vector<PendingTransfer> transfers = {chunk(0, 0x10000, 8, {{1, 0x40000}, {2, 0x40000}})};
  // Start = max(source send free 30, tile 1 receive free 45, tile 2 receive free 40) = 45.
  const std::vector<TileFreeCycles> tile_free = {{30, 0}, {0, 45}, {0, 40}};
  // Tile 1's last receive ended at its destination address 0x40000, one hit; tile 2's ended at
  // 0x40010, no hit.
  const std::vector<std::optional<std::uint32_t>> last = {std::nullopt, 0x40000, 0x40010};
  // Pressure = 100 (source tile 0) + 20 + 3 (destination tiles) = 123.
  const std::vector<std::uint64_t> remaining = {100, 20, 3};
  const std::vector<std::uint64_t> ranks = {11};
  const std::vector<std::uint8_t> flags = {1};
  // Window = rank 11 / divisor 4 = 2.
  const RepairState state{transfers, tile_free, last, remaining, ranks, 4, flags};
  EXPECT_EQ(repair_ready(state, 0), (RepairCandidate{.window = 2,
                                                     .incoming_base_hits = 1,
                                                     .pressure = 123,
                                                     .rank = 11,
                                                     .transfer = 0,
                                                     .start = 45,
                                                     .flag = true}));
}

}  // namespace
}  // namespace quelm::exchange
