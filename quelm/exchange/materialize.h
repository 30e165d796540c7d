// Turning an order of chunks into fabric rows placed at exact cycles: each chunk's rows are built
// through the fabric library, fitted at the earliest cycle the phase's tile programs accept, delayed
// while a send and a receive of one tile would meet in one memory element, and placed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "drovan/phase.h"
#include "drovan/topology.h"
#include "quelm/exchange/error.h"
#include "quelm/exchange/records.h"
#include "quelm/exchange/scheduler.h"
#include "quelm/low_shard/shard.h"
#include "quelm/support/debug.h"

namespace quelm::exchange {

// Which tiles receive exactly one single-destination chunk of the phase: those get point-to-point
// rows, and the chunk's destination address becomes the tile's incoming base.
struct ReceiveConfiguration {
  // Per tile: the destination entries of the phase's chunks that name it.
  std::vector<std::uint64_t> incoming_counts;
  // Per tile: the incoming base, or 0 for a tile without one.
  std::vector<std::uint32_t> incoming_bases;
  friend bool operator==(const ReceiveConfiguration&, const ReceiveConfiguration&) = default;
};
QUELM_RECORD(ReceiveConfiguration, (incoming_counts, incoming_bases))

// InvalidDestination for a destination tile not below `tile_count`.
[[nodiscard]] ExchangeResult<ReceiveConfiguration> receive_configuration(std::span<const PendingTransfer> transfers,
                                                                         std::uint16_t tile_count);

// A span of cycles (end exclusive) during which a tile's memory is busy with a word span.
struct MemoryInterval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  friend bool operator==(const MemoryInterval&, const MemoryInterval&) = default;
};
QUELM_RECORD(MemoryInterval, (start, end, address, words))

struct TileMemorySchedule {
  std::vector<MemoryInterval> sends;
  std::vector<MemoryInterval> receives;
  friend bool operator==(const TileMemorySchedule&, const TileMemorySchedule&) = default;
};
QUELM_RECORD(TileMemorySchedule, (sends, receives))

struct TransferPlacement {
  // The transfer that last used the gate tile in the role that gated this one, when placed.
  std::optional<std::size_t> predecessor;
  // The send's payload start.
  std::uint32_t start_cycle = 0;
  // The latest of the send's payload end and every receiver's pointer end.
  std::uint32_t end_cycle = 0;
  // The tile whose availability fixed the earliest start.
  std::uint16_t gate_tile = 0;
  friend bool operator==(const TransferPlacement&, const TransferPlacement&) = default;
};
QUELM_RECORD(TransferPlacement, (predecessor, start_cycle, end_cycle, gate_tile))

// The last transfer that sent from a tile, and the last that received on it. Kept by the caller of
// append, one per tile.
struct TileLastTransfers {
  std::optional<std::size_t> sent;
  std::optional<std::size_t> received;
  friend bool operator==(const TileLastTransfers&, const TileLastTransfers&) = default;
};
QUELM_RECORD(TileLastTransfers, (sent, received))

// Where a sent chunk was read: what the repeat patches rewrite per iteration.
struct SendSource {
  low::LowShardId source_shard;
  std::uint32_t source_offset = 0;
  friend bool operator==(const SendSource&, const SendSource&) = default;
};
QUELM_RECORD(SendSource, (source_shard, source_offset))

// One candidate order of one phase as far as placed. A plain value: copying it copies everything,
// the program builder included, so candidates can be compared while the best stays available.
struct MaterializedSchedule {
  // An empty schedule for `tile_count` tiles and `transfer_count` transfers.
  MaterializedSchedule(std::uint16_t tile_count, std::size_t transfer_count);

  // Places transfer `t` at the earliest legal cycle not before `start` and records it; returns its
  // end_cycle. Each transfer is appended at most once (stops the process otherwise); tiles outside
  // the schedule stop the process. A schedule whose append failed is to be dropped.
  [[nodiscard]] ExchangeResult<std::uint32_t> append(const drovan::Topology& topology,
                                                     std::span<const PendingTransfer> transfers,
                                                     const ReceiveConfiguration& receive, std::size_t t,
                                                     std::uint32_t start, std::span<TileLastTransfers> last);

  // The phase's per-tile programs as far as placed.
  drovan::PhaseProgramBuilder builder;
  // Per tile: the payload end of its last send and the pointer end of its last receive.
  std::vector<TileFreeCycles> tile_free;
  std::vector<TileMemorySchedule> memory;
  // Per tile, in placement order.
  std::vector<std::vector<ExchangeActivity>> activities;
  // Per tile: the source of every transfer it sends, in placement order.
  std::vector<std::vector<SendSource>> sends;
  // The transfers in placement order.
  std::vector<std::size_t> order;
  // Per transfer; none until placed.
  std::vector<std::optional<TransferPlacement>> placements;
  // The phase's event cycles once every transfer is placed; 0 until the caller sets it.
  std::uint32_t horizon = 0;
};

}  // namespace quelm::exchange
