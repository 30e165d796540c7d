// Diagnostics of scheduled exchange phases: the statistics of one phase's schedule, reported as one
// structured event, and the diagnosis of one tile's exchange row against the data it moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "drovan/diagnostic.h"
#include "drovan/phase.h"
#include "quelm/exchange/error.h"
#include "quelm/exchange/hazards.h"
#include "quelm/exchange/records.h"
#include "quelm/exchange/scheduler.h"
#include "quelm/low/work.h"
#include "quelm/support/debug.h"

namespace quelm::exchange {

struct PhaseTileDiagnostics {
  // The latest record that used the tile.
  std::optional<std::size_t> last_record;
  std::uint64_t source_words = 0;
  std::uint64_t destination_words = 0;
  std::uint32_t source_roles = 0;
  std::uint32_t destination_roles = 0;
  friend bool operator==(const PhaseTileDiagnostics&, const PhaseTileDiagnostics&) = default;
};
QUELM_RECORD(PhaseTileDiagnostics, (last_record, source_words, destination_words, source_roles, destination_roles))

// One placed chunk, in recording order.
struct PhaseChunkRecord {
  // The latest earlier record that used the chunk's gate tile.
  std::optional<std::size_t> predecessor;
  std::vector<TransferDestination> destinations;
  std::uint32_t source_address = 0;
  std::uint32_t words = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint16_t source_tile = 0;
  std::uint16_t gate_tile = 0;
  friend bool operator==(const PhaseChunkRecord&, const PhaseChunkRecord&) = default;
};
QUELM_RECORD(PhaseChunkRecord, (predecessor, destinations, source_address, words, start, end, source_tile, gate_tile))

// A record of the critical chain: (record index, source tile, source address, destinations, words,
// start, end, gate tile).
using CriticalChainEntry = std::tuple<std::size_t, std::uint16_t, std::uint32_t, std::vector<TransferDestination>,
                                      std::uint32_t, std::uint32_t, std::uint32_t, std::uint16_t>;
// A busy tile: (tile, source roles, destination roles, source words, destination words, send free
// cycle, receive free cycle, event cycles, horizon minus event cycles).
using BusyTile = std::tuple<std::uint16_t, std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, std::uint32_t,
                            std::uint32_t, std::uint32_t, std::uint32_t>;

// The figures of the diagnostics event, after the phase and its provenance.
struct PhaseDiagnosticsSummary {
  std::uint64_t scheduled_chunks = 0;
  std::uint64_t multicast_chunks = 0;
  std::uint64_t maximum_fanout = 0;
  std::uint64_t maximum_endpoint_roles = 0;
  std::uint64_t source_words = 0;
  std::uint64_t destination_words = 0;
  // The most words any tile sends, or receives.
  std::uint64_t role_word_lower_bound_cycles = 0;
  std::uint32_t scheduled_horizon_cycles = 0;
  std::uint64_t scheduler_excess_cycles = 0;
  // The most cycles a tile's send or receive side spent not moving its own words.
  std::uint64_t maximum_scheduled_wait_cycles = 0;
  // Over the tiles with events: how much earlier than the horizon they end.
  std::uint64_t mean_final_padding_cycles = 0;
  std::uint32_t maximum_final_padding_cycles = 0;
  std::uint64_t critical_chain_length = 0;
  // Its last 12 records at most, in chain order.
  std::vector<CriticalChainEntry> critical_chain_tail;
  // The 8 busiest tiles at most, busiest first.
  std::vector<BusyTile> busiest_tiles;
  friend bool operator==(const PhaseDiagnosticsSummary&, const PhaseDiagnosticsSummary&) = default;
};
QUELM_RECORD(PhaseDiagnosticsSummary,
             (scheduled_chunks, multicast_chunks, maximum_fanout, maximum_endpoint_roles, source_words,
              destination_words, role_word_lower_bound_cycles, scheduled_horizon_cycles, scheduler_excess_cycles,
              maximum_scheduled_wait_cycles, mean_final_padding_cycles, maximum_final_padding_cycles,
              critical_chain_length, critical_chain_tail, busiest_tiles))

// The statistics of one scheduled phase: every chunk of the selected schedule is recorded in
// placement order, then the phase is summarised and reported.
struct PhaseDiagnostics {
  explicit PhaseDiagnostics(std::uint16_t tile_count) : tiles(tile_count) {}

  // A tile outside the diagnostics stops the process.
  void record(std::uint16_t source_tile, std::uint32_t source_address,
              std::span<const TransferDestination> destinations, std::uint32_t words, std::uint32_t start,
              std::uint32_t end, std::uint16_t gate_tile);

  // The figures for a schedule of horizon `horizon` whose tiles' free cycles are `tile_free` and
  // whose programs are `builder`'s.
  PhaseDiagnosticsSummary summarize(std::uint32_t horizon, std::span<const TileFreeCycles> tile_free,
                                    const drovan::PhaseProgramBuilder& builder) const;

  // The event "exchange scheduler diagnostics" with the summary's figures; they are computed even
  // when no logger records the event.
  void emit(low::ExchangePhaseId phase, const low::WorkProvenance& provenance, std::uint32_t horizon,
            std::span<const TileFreeCycles> tile_free, const drovan::PhaseProgramBuilder& builder) const;

  std::vector<PhaseTileDiagnostics> tiles;
  std::vector<PhaseChunkRecord> records;
  std::uint64_t source_words = 0;
  std::uint64_t destination_words = 0;
  std::uint64_t multicast_chunks = 0;
  std::uint64_t maximum_fanout = 0;
  // Set by the caller before recording: the most chunks any tile sends plus destination entries on it.
  std::uint64_t maximum_endpoint_roles = 0;
};

struct ExchangeActivityDiagnostic {
  std::vector<MemoryElement> memory_elements;
  std::uint32_t transfer = 0;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  std::uint32_t memory_end_cycle = 0;
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
  // Set when the activity's data shares a memory element with the tile's program row.
  bool overlaps_row = false;
  friend bool operator==(const ExchangeActivityDiagnostic&, const ExchangeActivityDiagnostic&) = default;
};
QUELM_RECORD(ExchangeActivityDiagnostic,
             (memory_elements, transfer, start_cycle, end_cycle, memory_end_cycle, address, words, kind, overlaps_row))

struct ExchangeTileDiagnostic {
  // The elements the program row occupies at row_base.
  std::vector<MemoryElement> row_elements;
  drovan::diagnostic::PlanProgramDiagnostic program;
  // In activity order.
  std::vector<ExchangeActivityDiagnostic> activities;
  std::uint32_t phase = 0;
  std::uint32_t row_base = 0;
  std::uint16_t tile = 0;
  friend bool operator==(const ExchangeTileDiagnostic&, const ExchangeTileDiagnostic&) = default;
};
QUELM_RECORD(ExchangeTileDiagnostic, (row_elements, program, activities, phase, row_base, tile))

// Tile `tile` of `phase` with its program row at `row_base`: the row's memory elements, the decoded
// program and every activity with its elements. DiagnosticTile for a tile outside the phase,
// Overflow for a row of 2^32 words or more, Exchange when the program does not decode.
[[nodiscard]] ExchangeResult<ExchangeTileDiagnostic> diagnose_exchange_tile(const PhysicalExchangePhase& phase,
                                                                            std::uint16_t tile, std::uint32_t row_base);

}  // namespace quelm::exchange
