// The records of exchange scheduling: the chunks a phase is cut into, the captured problem of a
// phase, and the physical phases the stage returns.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

#include "drovan/words.h"
#include "quelm/low_shard/shard.h"
#include "quelm/low/work.h"
#include "quelm/support/debug.h"

namespace quelm::exchange {

// The largest chunk the fabric moves at once: 4148 words, 16592 bytes.
inline constexpr std::uint32_t MAXIMUM_TRANSFER_WORDS = drovan::MAX_TRANSFER_WORDS;
inline constexpr std::uint32_t MAXIMUM_TRANSFER_BYTES = 4 * MAXIMUM_TRANSFER_WORDS;

// Where a chunk lands: a tile and the absolute byte address there.
struct TransferDestination {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  friend bool operator==(const TransferDestination&, const TransferDestination&) = default;
  friend auto operator<=>(const TransferDestination&, const TransferDestination&) = default;
};
QUELM_RECORD(TransferDestination, (tile, address))

// One chunk awaiting scheduling: one contiguous run of whole words read on the source tile and
// written to one contiguous run on every destination tile. Identified by its index in the phase's
// chunk list (its transfer index).
struct PendingTransfer {
  // In the logical transfer's destination order.
  std::vector<TransferDestination> destinations;
  // The shard the chunk is read from (the transfer index in a replayed problem).
  low::LowShardId source_shard;
  // Byte offset of the chunk inside the source shard's storage (0 in a replayed problem).
  std::uint32_t source_offset = 0;
  std::uint32_t source_address = 0;
  // 1 to MAXIMUM_TRANSFER_WORDS.
  std::uint32_t words = 0;
  std::uint16_t source_tile = 0;
  friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;
};
QUELM_RECORD(PendingTransfer, (destinations, source_shard, source_offset, source_address, words, source_tile))

// A chunk as the captured problem keeps it: a PendingTransfer without its shard and offset.
struct ExchangeScheduleTransfer {
  std::vector<TransferDestination> destinations;
  std::uint16_t source_tile = 0;
  std::uint32_t source_address = 0;
  std::uint32_t words = 0;
  friend bool operator==(const ExchangeScheduleTransfer&, const ExchangeScheduleTransfer&) = default;
};
QUELM_RECORD(ExchangeScheduleTransfer, (destinations, source_tile, source_address, words))

// The scheduling problem of one phase, as lowered, so that it can be replayed on its own.
struct ExchangeScheduleProblem {
  // The phase's chunks after coalescing, in schedule-input order.
  std::vector<ExchangeScheduleTransfer> transfers;
  low::ExchangePhaseId phase;
  friend bool operator==(const ExchangeScheduleProblem&, const ExchangeScheduleProblem&) = default;
};
QUELM_RECORD(ExchangeScheduleProblem, (transfers, phase))

enum class ExchangeActivityKind : std::uint8_t { Send = 0, Receive = 1 };
QUELM_ENUM(ExchangeActivityKind, Send, Receive)

// One send or receive of a tile in a phase.
struct ExchangeActivity {
  // The chunk's index in the phase's chunk list.
  std::uint32_t transfer = 0;
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
  // Send: the payload's start and end on the fabric. Receive: the pointer cycle and pointer end.
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  // The tile's memory is busy with this transfer from start_cycle to here: the end of the sender
  // row, or of the receive window.
  std::uint32_t memory_end_cycle = 0;
  // Read (send) or written (receive) on this tile.
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  friend bool operator==(const ExchangeActivity&, const ExchangeActivity&) = default;
};
QUELM_RECORD(ExchangeActivity, (transfer, kind, start_cycle, end_cycle, memory_end_cycle, address, words))

// A program word that a repeat loop rewrites per iteration.
struct ExchangeRowPatch {
  std::uint32_t word_offset = 0;
  // The word for each iteration, in iteration order; the first is the word in the program.
  std::vector<std::uint32_t> values;
  friend bool operator==(const ExchangeRowPatch&, const ExchangeRowPatch&) = default;
};
QUELM_RECORD(ExchangeRowPatch, (word_offset, values))

// One exchange phase made cycle-exact. Every per-tile list has one entry per tile of the program.
struct PhysicalExchangePhase {
  low::ExchangePhaseId id;
  // Set where the tile sends or receives in the phase.
  std::vector<bool> active;
  // Each tile's exchange program; [RETURN_INSTRUCTION] for a tile that takes no part.
  std::vector<std::vector<std::uint32_t>> programs;
  // The address the tile's single point-to-point receive writes to; 0 when it has none.
  std::vector<std::uint32_t> incoming_bases;
  // The cycles of each tile's program; never more than event_cycles.
  std::vector<std::uint32_t> tile_event_cycles;
  // The phase's length: the horizon of the selected schedule.
  std::uint32_t event_cycles = 0;
  // Everything each tile sends or receives, in placement order.
  std::vector<std::vector<ExchangeActivity>> activities;
  std::vector<std::vector<ExchangeRowPatch>> repeat_patches;
  friend bool operator==(const PhysicalExchangePhase&, const PhysicalExchangePhase&) = default;
};
QUELM_RECORD(PhysicalExchangePhase,
             (id, active, programs, incoming_bases, tile_event_cycles, event_cycles, activities, repeat_patches))

struct LoweredExchanges {
  // One per exchange phase of the program, in phase order.
  std::vector<PhysicalExchangePhase> phases;
  // The captured problem of each phase, in the same order.
  std::vector<ExchangeScheduleProblem> problems;
  // Always 1; nothing reads it.
  std::uint32_t fixed_value = 1;
  std::uint16_t tile_count = 0;
  friend bool operator==(const LoweredExchanges&, const LoweredExchanges&) = default;
};
QUELM_RECORD(LoweredExchanges, (phases, problems, fixed_value, tile_count))

}  // namespace quelm::exchange
