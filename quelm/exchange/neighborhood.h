// The critical-neighbourhood order: a placed schedule's critical chain and the transfers near it in
// each tile's sequence are re-ranked by simulating a list schedule that keeps the previous order in
// blocks of consecutive ranks and lets neighbourhood transfers go first among equals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quelm/exchange/materialize.h"
#include "quelm/exchange/records.h"
#include "quelm/exchange/scheduler.h"
#include "quelm/support/debug.h"

namespace quelm::exchange {

// The ranking record of one ready transfer in the simulation.
struct RepairCandidate {
  // rank / window size: transfers fall into blocks of consecutive ranks.
  std::uint64_t window = 0;
  // Destinations whose tile's last simulated receive ended exactly at the destination's address.
  std::uint64_t incoming_base_hits = 0;
  // The remaining words of the source tile plus those of every destination tile.
  std::uint64_t pressure = 0;
  std::uint64_t rank = 0;
  std::uint64_t transfer = 0;
  // The latest of the source's send free cycle and every destination's receive free cycle.
  std::uint32_t start = 0;
  // Set for a transfer of the critical neighbourhood.
  bool flag = false;
  friend bool operator==(const RepairCandidate&, const RepairCandidate&) = default;
};
QUELM_RECORD(RepairCandidate, (window, incoming_base_hits, pressure, rank, transfer, start, flag))

// Whether `a` goes before `b`: smaller start, smaller window, more incoming base hits, the
// neighbourhood first, larger pressure, smaller rank, smaller transfer index.
bool repair_before(const RepairCandidate& a, const RepairCandidate& b);

// What the simulation knows when it ranks a transfer, all borrowed.
struct RepairState {
  std::span<const PendingTransfer> transfers;
  // Per tile.
  std::span<const TileFreeCycles> tile_free;
  // Per tile: the address right behind its last simulated receive, when known.
  std::span<const std::optional<std::uint32_t>> last_receive_ends;
  // Per tile: the words still to be sent or received.
  std::span<const std::uint64_t> remaining_words;
  // Per transfer.
  std::span<const std::uint64_t> ranks;
  // The window size; not 0.
  std::uint64_t divisor = 1;
  // Per transfer: 1 when it lies in the critical neighbourhood, else 0.
  std::span<const std::uint8_t> flags;
};

// The ranking record of transfer `t` in `state` (its own ready cycle does not count in its start).
RepairCandidate repair_ready(const RepairState& state, std::size_t t);

// The transfers around a schedule's critical chain, one flag (1 or 0) per transfer.
struct CriticalNeighborhood {
  // From the placement that ends last (the highest index among equals) back along predecessor links.
  std::vector<std::uint8_t> chain;
  // The chain and, in every tile's sequence of transfers (as source or destination, in the
  // schedule's order), those within max(1, floor(sqrt(length))) positions of a chain transfer.
  std::vector<std::uint8_t> flags;
};
CriticalNeighborhood critical_neighborhood(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
                                           const MaterializedSchedule& schedule);

// A new order of every transfer of `schedule` that respects every hazard, or a copy of the
// schedule's order when there is nothing to change (fewer than 2 transfers or 2 flagged) or the
// simulation overflows or cannot order every transfer. Indices out of range (in the order, in a
// predecessor link, a tile) stop the process.
std::vector<std::size_t> critical_neighborhood_order(std::span<const PendingTransfer> transfers,
                                                     std::uint16_t tile_count, const MaterializedSchedule& schedule);

}  // namespace quelm::exchange
