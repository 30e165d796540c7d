/*
 * Places the chunks of one phase one at a time into a MaterializedSchedule. receive_configuration
 * decides up front which tiles take a single point-to-point chunk and at what base. append then
 * gates each chunk on the free cycles of its tiles and builds its fabric rows. It repeats between
 * the program builder's earliest accepted offset and the delay needed to avoid send/receive
 * memory-element conflicts until both agree, then records the chunk. tile_free, memory and the
 * caller's `last` carry state from one append to the next, so the order of appends decides every
 * timing.
 */
#include "quelm/exchange/materialize.h"

#include <algorithm>
#include <limits>

#include "drovan/rows.h"
#include "quelm/exchange/hazards.h"
#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/try.h"

namespace quelm::exchange {

namespace {

using namespace exchange_lowering_error;

// The tile and cycle whose availability fixes a transfer's earliest start.
struct Gate {
  // The free cycle of the gating tile, or the requested start when that is later.
  std::uint32_t cycle = 0;
  std::uint16_t tile = 0;
};

// Starts from the source's send free cycle; a destination whose receive free cycle is later, or
// equal but on a lower tile, takes over. Source 3 free at 10 and destination 1 free at 10 give
// tile 1. A start after every free cycle gates on the source at that start; a start equal to the
// busiest cycle keeps the busiest tile.
Gate gate_of(std::span<const TileFreeCycles> tile_free, const PendingTransfer& transfer, std::uint32_t start) {
  Gate busiest{at(tile_free, transfer.source_tile).send, transfer.source_tile};
  for (const TransferDestination& destination : transfer.destinations) {
    const std::uint32_t free = at(tile_free, destination.tile).receive;
    if (free > busiest.cycle || (free == busiest.cycle && destination.tile < busiest.tile)) {
      busiest = Gate{free, destination.tile};
    }
  }
  return start > busiest.cycle ? Gate{start, transfer.source_tile} : busiest;
}

// Point-to-point only when the chunk has one destination, its tile receives nothing else in the
// phase, and the tile's incoming base is this very address.
bool is_point_to_point(const PendingTransfer& transfer, const ReceiveConfiguration& receive) {
  if (transfer.destinations.size() != 1) return false;
  const TransferDestination& destination = transfer.destinations.front();
  return at(receive.incoming_counts, destination.tile) == 1 &&
         at(receive.incoming_bases, destination.tile) == destination.address;
}

// Point-to-point rows have their receiver finalized with the sender's physical id. Multicast rows
// are built at address 0 and then patched per destination, and only as many as both lists hold are
// patched. Either way, the sender row is patched with the source address last.
ExchangeResult<drovan::TransferRows> transfer_rows(const drovan::Topology& topology, const PendingTransfer& transfer,
                                                   std::span<const std::uint16_t> receivers,
                                                   const ReceiveConfiguration& receive) {
  drovan::TransferRows rows;
  if (is_point_to_point(transfer, receive)) {
    // The receive row keeps no address: the tile's incoming base says where the data lands.
    QUELM_TRY(const drovan::PointToPointRows point,
              from_fabric(topology.point_to_point(transfer.source_tile, receivers.front(), transfer.words)));
    const std::optional<std::uint16_t> sender = topology.physical_id(transfer.source_tile);
    if (!sender) return fail(Exchange{drovan::exchange_error::Tile{transfer.source_tile}});
    QUELM_TRY(const drovan::TransferRow receive_row,
              from_fabric(drovan::finalize_point_receiver(point.receiver, *sender)));
    rows.receive_rows.push_back(receive_row);
    rows.sender_row = point.sender_row;
  } else {
    QUELM_TRY(rows, from_fabric(topology.multicast(transfer.source_tile, receivers, transfer.words, 0)));
    const std::size_t patched = std::min(rows.receive_rows.size(), transfer.destinations.size());
    for (std::size_t i = 0; i < patched; ++i) {
      QUELM_TRY_VOID(
          from_fabric(drovan::patch_receiver_address(rows.receive_rows[i], transfer.destinations[i].address)));
    }
  }
  QUELM_TRY_VOID(from_fabric(drovan::patch_sender_address(rows.sender_row, transfer.source_address)));
  return rows;
}

// How much later a transfer timed as `timing` must start so that none of its memory accesses meets
// an opposite-direction access of the same tile in the same memory element. Two accesses of one
// direction never overlap: each starts at the tile's free cycle for that direction or later.
std::uint32_t memory_conflict_delay(std::span<const TileMemorySchedule> memory, const PendingTransfer& transfer,
                                    const drovan::PhaseTransferTiming& timing) {
  // The largest delay over all conflicts, so a single shift clears each one found at this timing.
  std::uint32_t delay = 0;
  // A receive on the sending tile that overlaps the send in time (ends exclusive) and shares a
  // memory element pushes the send to its end: a receive ending at 50 against a send starting at
  // 40 asks for 10.
  for (const MemoryInterval& r : at(memory, transfer.source_tile).receives) {
    if (r.start < timing.send_end && timing.send_start < r.end &&
        spans_share_effective_memory_element(r.address, r.words, transfer.source_address, transfer.words)) {
      delay = std::max(delay, saturating_sub(r.end, timing.send_start));
    }
  }
  // Receivers beyond the timing's receive entries are not checked.
  const std::size_t receivers = std::min(transfer.destinations.size(), timing.receive_starts.size());
  for (std::size_t i = 0; i < receivers; ++i) {
    const TransferDestination& destination = transfer.destinations[i];
    for (const MemoryInterval& q : at(memory, destination.tile).sends) {
      if (q.start < timing.receive_ends[i] && timing.receive_starts[i] < q.end &&
          spans_share_effective_memory_element(q.address, q.words, destination.address, transfer.words)) {
        delay = std::max(delay, saturating_sub(q.end, timing.receive_starts[i]));
      }
    }
  }
  return delay;
}

}  // namespace

ExchangeResult<ReceiveConfiguration> receive_configuration(std::span<const PendingTransfer> transfers,
                                                           std::uint16_t tile_count) {
  // Every tile starts with count 0 and base 0.
  ReceiveConfiguration receive{std::vector<std::uint64_t>(tile_count, 0), std::vector<std::uint32_t>(tile_count, 0)};
  // Counts must be complete before any base is set, hence two passes; this first pass also refuses
  // destinations outside the tile range.
  for (const PendingTransfer& transfer : transfers) {
    for (const TransferDestination& destination : transfer.destinations) {
      if (destination.tile >= tile_count) return fail(InvalidDestination{});
      ++receive.incoming_counts[destination.tile];
    }
  }
  for (const PendingTransfer& transfer : transfers) {
    // A multicast destination counts toward the tile's total but never sets a base, so a tile
    // whose only chunk is a multicast keeps base 0.
    if (transfer.destinations.size() != 1) continue;
    const TransferDestination& destination = transfer.destinations.front();
    if (receive.incoming_counts[destination.tile] == 1) receive.incoming_bases[destination.tile] = destination.address;
  }
  return receive;
}

MaterializedSchedule::MaterializedSchedule(std::uint16_t tile_count, std::size_t transfer_count)
    : builder(tile_count),
      tile_free(tile_count),
      memory(tile_count),
      activities(tile_count),
      sends(tile_count),
      placements(transfer_count) {
  // Each placement starts empty; `order` is reserved only, to grow one entry per append.
  order.reserve(transfer_count);
}

ExchangeResult<std::uint32_t> MaterializedSchedule::append(const drovan::Topology& topology,
                                                           std::span<const PendingTransfer> transfers,
                                                           const ReceiveConfiguration& receive, std::size_t t,
                                                           std::uint32_t start, std::span<TileLastTransfers> last) {
  const PendingTransfer& transfer = at(transfers, t);
  QUELM_ASSERT(!at(placements, t).has_value(), "transfer {} appended twice", t);
  const std::uint16_t src = transfer.source_tile;
  const std::uint32_t words = transfer.words;

  const Gate gate = gate_of(tile_free, transfer, start);
  // The predecessor is the last transfer that used the gate tile in the gating role: sending when
  // the source gates, receiving otherwise.
  const std::optional<std::size_t> predecessor = gate.tile == src ? at(last, src).sent : at(last, gate.tile).received;
  // Zero words are refused after the gate is taken but before any rows are built.
  if (words == 0) return fail(UnalignedPayload{});

  std::vector<std::uint16_t> receivers;
  receivers.reserve(transfer.destinations.size());
  for (const TransferDestination& destination : transfer.destinations) receivers.push_back(destination.tile);
  QUELM_TRY(const drovan::TransferRows rows, transfer_rows(topology, transfer, receivers, receive));

  // Fixed point: the builder's earliest offset at or after `offset` is timed, and any memory
  // conflict delays it further. The loop ends only when neither moves the offset: gate 10, builder
  // 12, delay 3 gives 15; if 15 is then accepted with no conflict, it stops there.
  std::uint32_t offset = gate.cycle;
  for (;;) {
    QUELM_TRY(const std::uint32_t earliest,
              from_fabric(builder.earliest_transfer_offset(src, receivers, rows, words, offset)));
    QUELM_TRY(const drovan::PhaseTransferTiming timing,
              from_fabric(builder.transfer_timing_at(src, receivers, rows, earliest, words)));
    const std::optional<std::uint32_t> next = checked_add(earliest, memory_conflict_delay(memory, transfer, timing));
    if (!next) return fail(Overflow{});
    if (*next == offset) break;
    offset = *next;
  }
  // The transfer index must fit the activity's 32-bit field.
  if (t > std::numeric_limits<std::uint32_t>::max()) return fail(Overflow{});
  // The offset was checked above, so this records the chunk at that exact offset.
  QUELM_TRY(const drovan::PhaseTransferTiming timing,
            from_fabric(builder.append_transfer_at(src, receivers, rows, offset, words)));

  const std::size_t placed_receivers = std::min(transfer.destinations.size(), timing.receive_starts.size());
  // Memory intervals end at send_end and receive_ends, the values the activities keep as
  // memory_end_cycle; the conflict check reads these intervals.
  memory[src].sends.push_back(MemoryInterval{timing.send_start, timing.send_end, transfer.source_address, words});
  for (std::size_t i = 0; i < placed_receivers; ++i) {
    const TransferDestination& destination = transfer.destinations[i];
    memory[destination.tile].receives.push_back(
        MemoryInterval{timing.receive_starts[i], timing.receive_ends[i], destination.address, words});
  }
  // Kept in the same order as the tile's send activities, so the k-th entry matches the k-th send
  // of its program.
  sends[src].push_back(SendSource{transfer.source_shard, transfer.source_offset});
  const auto index = static_cast<std::uint32_t>(t);
  activities[src].push_back(ExchangeActivity{
      .transfer = index,
      .kind = ExchangeActivityKind::Send,
      .start_cycle = timing.send_start,
      .end_cycle = timing.send_memory_end,
      .memory_end_cycle = timing.send_end,
      .address = transfer.source_address,
      .words = words,
  });
  for (std::size_t i = 0; i < placed_receivers; ++i) {
    const TransferDestination& destination = transfer.destinations[i];
    activities[destination.tile].push_back(ExchangeActivity{
        .transfer = index,
        .kind = ExchangeActivityKind::Receive,
        .start_cycle = timing.receive_starts[i],
        .end_cycle = timing.receive_memory_ends[i],
        .memory_end_cycle = timing.receive_ends[i],
        .address = destination.address,
        .words = words,
    });
  }
  // The returned end and the tiles' free cycles use the send and receive memory-end values, not
  // the interval ends recorded above.
  std::uint32_t end = timing.send_memory_end;
  tile_free[src].send = timing.send_memory_end;
  for (std::size_t i = 0; i < placed_receivers; ++i) {
    tile_free[transfer.destinations[i].tile].receive = timing.receive_memory_ends[i];
    end = std::max(end, timing.receive_memory_ends[i]);
  }
  last[src].sent = t;
  // Every destination is marked as last received, even one beyond the timing's receive entries.
  for (const TransferDestination& destination : transfer.destinations) last[destination.tile].received = t;
  order.push_back(t);
  // Each placement records the payload start of the send and the latest end over the sender and
  // its receivers.
  placements[t] = TransferPlacement{
      .predecessor = predecessor,
      .start_cycle = timing.send_start,
      .end_cycle = end,
      .gate_tile = gate.tile,
  };
  return end;
}

}  // namespace quelm::exchange
