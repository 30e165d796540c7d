// The programs of one exchange phase: transfers, each given as its rows, placed at cycle offsets on
// the schedules of the tiles they touch, then encoded and checked tile by tile.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "drovan/error.h"
#include "drovan/rows.h"
#include "drovan/schedule.h"
#include "quelm/support/debug.h"

namespace drovan {

// A transfer placed on a phase, as it was given.
struct ScheduledPhaseTransfer {
  std::vector<std::uint16_t> receivers;
  std::vector<TransferRow> receive_rows;
  TransferRow sender_row{};
  std::uint32_t offset = 0;
  std::uint32_t words = 0;
  std::uint16_t sender = 0;
  friend bool operator==(const ScheduledPhaseTransfer&, const ScheduledPhaseTransfer&) = default;
};
QUELM_RECORD(ScheduledPhaseTransfer, (receivers, receive_rows, sender_row, offset, words, sender))

// A transfer at an offset; the lists follow the receivers' order.
struct PhaseTransferTiming {
  std::vector<std::uint32_t> receive_starts;       // each receiver's pointer cycle
  std::vector<std::uint32_t> receive_memory_ends;  // pointer cycle + words
  std::vector<std::uint32_t> receive_ends;         // end of each receiver's window
  std::uint32_t send_start = 0;                    // the sender's payload start
  std::uint32_t send_memory_end = 0;               // the sender's payload end
  std::uint32_t send_end = 0;                      // the end of the sender row
  std::uint32_t end = 0;                           // the largest of send_end and receive_ends
  friend bool operator==(const PhaseTransferTiming&, const PhaseTransferTiming&) = default;
};
QUELM_RECORD(PhaseTransferTiming,
             (receive_starts, receive_memory_ends, receive_ends, send_start, send_memory_end, send_end, end))

struct PhasePrograms {
  std::vector<std::optional<std::vector<std::uint32_t>>> programs;  // none for a tile without events
  std::vector<std::uint32_t> tile_event_cycles;                     // each tile's horizon
  std::uint32_t event_cycles = 0;                                   // the largest horizon
  friend bool operator==(const PhasePrograms&, const PhasePrograms&) = default;
};
QUELM_RECORD(PhasePrograms, (programs, tile_event_cycles, event_cycles))

// Collects the transfers of one phase. A plain value: it may be copied whole to compare candidate
// orders; the placement operations are all-or-nothing.
class PhaseProgramBuilder {
 public:
  explicit PhaseProgramBuilder(std::uint16_t tile_count) : schedules_(tile_count) {}

  std::uint16_t tile_count() const;
  // The largest horizon of all tiles (0 for no tiles).
  std::uint32_t event_cycles() const;
  // The number of tiles whose horizon is not 0.
  std::size_t active_tile_count() const;

  // How the transfer would be timed at `offset`. Changes nothing.
  [[nodiscard]] Result<PhaseTransferTiming> transfer_timing_at(std::uint16_t sender,
                                                               std::span<const std::uint16_t> receivers,
                                                               const TransferRows& rows, std::uint32_t offset,
                                                               std::uint32_t words) const;

  // The earliest offset, not before `start`, at which every tile involved accepts and encodes the
  // transfer. Changes nothing.
  [[nodiscard]] Result<std::uint32_t> earliest_transfer_offset(std::uint16_t sender,
                                                               std::span<const std::uint16_t> receivers,
                                                               const TransferRows& rows, std::uint32_t words,
                                                               std::uint32_t start) const;

  // Places the transfer at `offset` and returns its timing; on failure the builder is unchanged.
  [[nodiscard]] Result<PhaseTransferTiming> append_transfer_at(std::uint16_t sender,
                                                               std::span<const std::uint16_t> receivers,
                                                               const TransferRows& rows, std::uint32_t offset,
                                                               std::uint32_t words);

  // Encodes every tile's program and checks it against its schedule.
  [[nodiscard]] Result<PhasePrograms> finish() &&;

  const std::vector<TileProgramSchedule>& schedules() const { return schedules_; }
  // Every placed transfer, in placement order.
  const std::vector<ScheduledPhaseTransfer>& transfers() const { return transfers_; }

 private:
  // Every receiver in the phase, named once and not the sender: a transfer that fails this can
  // never be placed.
  [[nodiscard]] Result<void> check_receivers(std::uint16_t sender, std::span<const std::uint16_t> receivers) const;

  std::vector<TileProgramSchedule> schedules_;
  std::vector<ScheduledPhaseTransfer> transfers_;
};

}  // namespace drovan
