/*
 * Checks how receive_configuration counts and bases each tile's incoming chunks, and how
 * MaterializedSchedule::append places one pending transfer. For each append it checks the emitted
 * fabric rows, the per-tile activities, free cycles and memory intervals, the placement gates and
 * predecessor links, and the per-tile last-transfer records. The Filling fixture keeps the
 * transfers, their receive configuration, the schedule and the last-transfer records together, so
 * each append sees the state left by earlier ones. Expected rows are rebuilt straight from drovan
 * topology calls and compared field by field.
 */
#include "quelm/exchange/materialize.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "drovan/rows.h"
#include "drovan/topology.h"
#include "quelm/exchange/testing/transfers.h"

namespace quelm::exchange {
namespace {

using testing::chunk;

// Tile 1 gets base 0x2000 because its one incoming chunk has one destination. Tile 2 counts 2
// chunks, and tiles 3 and 4 count 1 each but share a multicast chunk, so all three keep base 0.
// Tiles 0 and 5 receive nothing.
TEST(ReceiveConfiguration, OnlyATileReceivingExactlyOneSingleDestinationChunkGetsABase) {
  const std::vector<PendingTransfer> transfers = {
      chunk(0, 0x100, 4, {{1, 0x2000}}),               // tile 1: its only incoming chunk
      chunk(0, 0x200, 4, {{2, 0x2000}}),               // tile 2: two chunks
      chunk(3, 0x200, 4, {{2, 0x3000}}),               //
      chunk(0, 0x300, 4, {{3, 0x4000}, {4, 0x5000}}),  // tiles 3, 4: one entry, of a multicast
  };
  const auto receive = receive_configuration(transfers, 6);
  ASSERT_TRUE(receive) << debug(receive.error());
  EXPECT_EQ(receive->incoming_counts, (std::vector<std::uint64_t>{0, 1, 2, 1, 1, 0}));
  EXPECT_EQ(receive->incoming_bases, (std::vector<std::uint32_t>{0, 0x2000, 0, 0, 0, 0}));

  // With only 4 tiles the multicast's destination tile 4 is out of range, so the whole
  // configuration fails rather than just that chunk.
  EXPECT_EQ(receive_configuration(transfers, 4),
            std::unexpected(ExchangeLoweringError{exchange_lowering_error::InvalidDestination{}}));
}

// One schedule being filled by hand, one append at a time.
struct Filling {
  // The initializers read the member transfers, not the moved-from argument; this works because
  // transfers is declared before receive and schedule. value() throws if the configuration fails,
  // so a bad fixture stops at construction.
  explicit Filling(std::vector<PendingTransfer> chunks, std::uint16_t tiles = 4)
      : transfers(std::move(chunks)),
        receive(receive_configuration(transfers, tiles).value()),
        schedule(tiles, transfers.size()),
        last(tiles) {}

  // Runs one append against the fixture's shared topology, transfers, receive configuration and
  // last records. A failure is recorded as a non-fatal expectation and 0 is returned as the end
  // cycle, so the test can go on.
  std::uint32_t append(std::size_t t, std::uint32_t start = 0) {
    auto end = schedule.append(topology, transfers, receive, t, start, last);
    EXPECT_TRUE(end) << debug(end.error());
    return end.value_or(0);
  }
  // Searches the tile's activity list for transfer t. When none matches, it reports a failure and
  // returns the tile's first activity so the caller still gets a value.
  ExchangeActivity activity(std::uint16_t tile, std::size_t t) const {
    for (const ExchangeActivity& a : schedule.activities.at(tile)) {
      if (a.transfer == t) return a;
    }
    ADD_FAILURE() << "no activity of transfer " << t << " on tile " << tile;
    return schedule.activities.at(tile).front();
  }

  drovan::Topology topology = drovan::Topology::c600();
  std::vector<PendingTransfer> transfers;
  ReceiveConfiguration receive;
  MaterializedSchedule schedule;
  std::vector<TileLastTransfers> last;
};

// The expected rows come from point_to_point, with the sender patched to the source address and
// the receiver finalized with tile 0's physical id. No receiver address is patched: tile 1 is the
// tile given base 0x2000 by the receive configuration.
TEST(MaterializedSchedule, ASoleSingleDestinationChunkGetsPointToPointRowsWithoutAReceiveAddress) {
  const drovan::Topology c600 = drovan::Topology::c600();
  drovan::PointToPointRows point = c600.point_to_point(0, 1, 8).value();
  ASSERT_TRUE(drovan::patch_sender_address(point.sender_row, 0x1000));
  const drovan::TransferRow receive_row =
      drovan::finalize_point_receiver(point.receiver, c600.physical_ids()[0]).value();

  Filling sole({chunk(0, 0x1000, 8, {{1, 0x2000}})});
  sole.append(0);
  ASSERT_EQ(sole.schedule.builder.transfers().size(), 1u);
  EXPECT_EQ(sole.schedule.builder.transfers()[0].sender_row, point.sender_row);
  EXPECT_EQ(sole.schedule.builder.transfers()[0].receive_rows, (std::vector<drovan::TransferRow>{receive_row}));
}

TEST(MaterializedSchedule, AChunkSharingItsDestinationTileGetsMulticastRowsPatchedToItsAddress) {
  const drovan::Topology c600 = drovan::Topology::c600();
  const std::vector<std::uint16_t> receivers = {1};
  drovan::TransferRows rows = c600.multicast(0, receivers, 8, 0).value();
  ASSERT_TRUE(drovan::patch_sender_address(rows.sender_row, 0x1000));
  ASSERT_TRUE(drovan::patch_receiver_address(rows.receive_rows[0], 0x2000));

  // The second chunk into tile 1 raises its incoming count to 2, which drops its base. The first
  // chunk therefore gets multicast rows whose receive row carries 0x2000 explicitly.
  Filling shared({chunk(0, 0x1000, 8, {{1, 0x2000}}), chunk(2, 0x1000, 8, {{1, 0x3000}})});
  shared.append(0);
  EXPECT_EQ(shared.schedule.builder.transfers()[0].sender_row, rows.sender_row);
  EXPECT_EQ(shared.schedule.builder.transfers()[0].receive_rows, rows.receive_rows);
}

TEST(MaterializedSchedule, RecordsActivitiesFreeCyclesSendsOrderAndPlacement) {
  // One 8-word multicast chunk goes from tile 0 to tiles 1 and 2. The trailing 7 and 0x40 reappear
  // in the recorded SendSource.
  Filling f({chunk(0, 0x1000, 8, {{1, 0x2000}, {2, 0x2400}}, 7, 0x40)});
  const std::uint32_t end = f.append(0);
  const ExchangeActivity send = f.activity(0, 0);
  const ExchangeActivity first = f.activity(1, 0);
  const ExchangeActivity second = f.activity(2, 0);
  EXPECT_EQ(send.kind, ExchangeActivityKind::Send);
  EXPECT_EQ(send.address, 0x1000u);
  EXPECT_EQ(send.end_cycle - send.start_cycle, 8u);
  EXPECT_LE(send.end_cycle, send.memory_end_cycle);
  EXPECT_EQ(first.kind, ExchangeActivityKind::Receive);
  EXPECT_EQ(first.address, 0x2000u);
  EXPECT_EQ(second.address, 0x2400u);
  EXPECT_EQ(first.end_cycle - first.start_cycle, 8u);
  // The returned end is the latest end over the send and both receives.
  EXPECT_EQ(end, std::max({send.end_cycle, first.end_cycle, second.end_cycle}));
  // TileFreeCycles lists the send side first, then the receive side: tile 0 only sent and tile 1
  // only received.
  EXPECT_EQ(f.schedule.tile_free[0], (TileFreeCycles{send.end_cycle, 0}));
  EXPECT_EQ(f.schedule.tile_free[1], (TileFreeCycles{0, first.end_cycle}));
  EXPECT_EQ(f.schedule.sends[0], (std::vector<SendSource>{{low::LowShardId{7}, 0x40}}));
  EXPECT_EQ(f.schedule.memory[0].sends,
            (std::vector<MemoryInterval>{{send.start_cycle, send.memory_end_cycle, 0x1000, 8}}));
  EXPECT_EQ(f.schedule.memory[2].receives,
            (std::vector<MemoryInterval>{{second.start_cycle, second.memory_end_cycle, 0x2400, 8}}));
  EXPECT_EQ(f.schedule.order, (std::vector<std::size_t>{0}));
  // The first transfer has no predecessor and gates on tile 0, its own source, because no endpoint
  // was busy yet.
  EXPECT_EQ(f.schedule.placements[0], (TransferPlacement{std::nullopt, send.start_cycle, end, 0}));
  // Tile 0 records transfer 0 as its last send, and tile 2 records it as its last receive.
  EXPECT_EQ(f.last[0], (TileLastTransfers{0, std::nullopt}));
  EXPECT_EQ(f.last[2], (TileLastTransfers{std::nullopt, 0}));
}

// Transfer 0 goes from tile 0 to 1, transfers 1 and 2 are sent from tile 2, and transfer 3 goes
// from tile 3 to 0. As the checks below show, the gate is the endpoint with the latest free cycle,
// and the transfer that set that cycle becomes the predecessor.
TEST(MaterializedSchedule, TheGateIsTheBusiestEndpointOrTheSourceWhenTheRequestedStartIsLater) {
  Filling f({chunk(0, 0x1000, 8, {{1, 0x2000}}), chunk(2, 0x1000, 8, {{1, 0x3000}}), chunk(2, 0x4000, 8, {{3, 0x3000}}),
             chunk(3, 0x8000, 8, {{0, 0x9000}})});
  f.append(0);
  // Tile 1 is still receiving 0: it gates 1, and 0 is the transfer that gated it.
  f.append(1);
  EXPECT_EQ(f.schedule.placements[1]->gate_tile, 1u);
  EXPECT_EQ(f.schedule.placements[1]->predecessor, 0u);
  // Tile 2's send is busiest: 1 sent last from it.
  f.append(2);
  EXPECT_EQ(f.schedule.placements[2]->gate_tile, 2u);
  EXPECT_EQ(f.schedule.placements[2]->predecessor, 1u);
  // A requested start later than every free cycle gates on the source: nothing sent from 3 yet.
  f.append(3, 5000);
  EXPECT_EQ(f.schedule.placements[3]->gate_tile, 3u);
  EXPECT_EQ(f.schedule.placements[3]->predecessor, std::nullopt);
  // The requested start is a lower bound on the placed start, not its exact value.
  EXPECT_GE(f.schedule.placements[3]->start_cycle, 5000u);
}

TEST(MaterializedSchedule, EqualFreeCyclesGateOnTheLowerTile) {
  // Tile 3 multicasts to tiles 1 and 2 on an empty schedule, so every endpoint is free at cycle 0
  // and the tie goes to the lowest tile, 1.
  Filling f({chunk(3, 0x1000, 8, {{1, 0x2000}, {2, 0x2000}})});
  f.append(0);
  EXPECT_EQ(f.schedule.placements[0]->gate_tile, 1u);
}

TEST(MaterializedSchedule, ASendWaitsForAReceiveIntoItsMemoryElementToEnd) {
  struct Case {
    std::string name;
    std::uint32_t source_address;
    bool delayed;
  };
  // 0x4000 and 0x4100 fall in the same 16 KiB element (0x4000 to 0x7FFF), while 0x8000 starts the
  // next one, so only the first case must wait.
  for (const Case& c : {Case{"same 16 KiB element", 0x4100, true}, Case{"next element", 0x8000, false}}) {
    // Tile 0 receives a long chunk into 0x4000.. and is asked to send from `source_address` while
    // it does.
    Filling f({chunk(1, 0x1000, 2000, {{0, 0x4000}}), chunk(0, c.source_address, 8, {{2, 0x2000}})});
    f.append(0);
    const ExchangeActivity receive = f.activity(0, 0);
    // Asking for the receive's own start cycle forces an overlap unless the memory rule delays the
    // send.
    f.append(1, receive.start_cycle);
    const ExchangeActivity send = f.activity(0, 1);
    EXPECT_EQ(send.start_cycle >= receive.memory_end_cycle, c.delayed) << c.name;
    if (c.delayed) {
      // A delayed send starts exactly when the receive's memory interval ends, not later.
      EXPECT_EQ(send.start_cycle, receive.memory_end_cycle) << c.name;
    }
  }
}

TEST(MaterializedSchedule, AReceiveWaitsForASendFromItsMemoryElementToEnd) {
  struct Case {
    std::string name;
    std::uint32_t destination_address;
    bool delayed;
  };
  // Here the element is 32 KiB: 0x84000 lies in 0x80000 to 0x87FFF together with the send's
  // source, while 0x88000 lies beyond it.
  for (const Case& c : {Case{"same 32 KiB element", 0x84000, true}, Case{"next element", 0x88000, false}}) {
    // Tile 0 sends a long chunk from 0x80000.. and is asked to receive at `destination_address`
    // while it does.
    Filling f({chunk(0, 0x80000, 2000, {{1, 0x1000}}), chunk(2, 0x1000, 8, {{0, c.destination_address}})});
    f.append(0);
    const ExchangeActivity send = f.activity(0, 0);
    f.append(1, send.start_cycle);
    const ExchangeActivity receive = f.activity(0, 1);
    // Only whether the receive is delayed is checked here, not that it lands exactly on the send's
    // memory end.
    EXPECT_EQ(receive.start_cycle >= send.memory_end_cycle, c.delayed) << c.name;
  }
}

TEST(MaterializedSchedule, AChunkOfNoWordsIsRefused) {
  // receive_configuration accepts a zero-word chunk; only append rejects it, as UnalignedPayload.
  const std::vector<PendingTransfer> transfers = {chunk(0, 0x1000, 0, {{1, 0x2000}})};
  const ReceiveConfiguration receive = receive_configuration(transfers, 2).value();
  MaterializedSchedule schedule(2, 1);
  std::vector<TileLastTransfers> last(2);
  EXPECT_EQ(schedule.append(drovan::Topology::c600(), transfers, receive, 0, 0, last),
            std::unexpected(ExchangeLoweringError{exchange_lowering_error::UnalignedPayload{}}));
}

TEST(MaterializedSchedule, AFabricErrorIsWrappedAndLeavesNothingPlaced) {
  // Physical id 0x640 cannot be written into a source control.
  std::vector<std::uint16_t> ids = {0x640, 1, 2};
  // Tile 0's physical id is 0x640, so building the rows for tile 0's send fails. The error comes
  // back as the Exchange variant, and order and builder stay empty.
  const drovan::Topology topology = drovan::Topology::create(ids).value();
  const std::vector<PendingTransfer> transfers = {chunk(0, 0x1000, 4, {{1, 0x2000}})};
  const ReceiveConfiguration receive = receive_configuration(transfers, 3).value();
  MaterializedSchedule schedule(3, 1);
  std::vector<TileLastTransfers> last(3);
  const auto end = schedule.append(topology, transfers, receive, 0, 0, last);
  ASSERT_FALSE(end);
  EXPECT_TRUE(std::holds_alternative<exchange_lowering_error::Exchange>(end.error())) << debug(end.error());
  EXPECT_TRUE(schedule.order.empty());
  EXPECT_TRUE(schedule.builder.transfers().empty());
}

TEST(MaterializedSchedule, CopiesAreIndependent) {
  Filling f({chunk(0, 0x1000, 8, {{1, 0x2000}}), chunk(2, 0x1000, 8, {{3, 0x3000}})});
  f.append(0);
  // The copy is taken after one append. The second append (tile 2 to tile 3) must change only the
  // original, so the copy still has one ordered transfer, one built transfer, no placement for
  // transfer 1 and no activity on tile 2.
  MaterializedSchedule copy = f.schedule;
  f.append(1);
  EXPECT_EQ(copy.order.size(), 1u);
  EXPECT_EQ(copy.builder.transfers().size(), 1u);
  EXPECT_FALSE(copy.placements[1].has_value());
  EXPECT_TRUE(copy.activities[2].empty());
}

}  // namespace
}  // namespace quelm::exchange
