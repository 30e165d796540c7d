// Choosing the order in which a phase's chunks are placed: adjoining chunks are merged first, then
// candidate orders are materialised in full and the shortest schedule wins. The first candidate is
// the greedy list schedule; a later candidate replaces the best only when strictly shorter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "drovan/topology.h"
#include "quelm/exchange/error.h"
#include "quelm/exchange/materialize.h"
#include "quelm/exchange/records.h"

namespace quelm::exchange {

// The kinds of candidate, in the order they are tried.
inline constexpr std::string_view FULL_DUPLEX_CANDIDATE = "full-duplex";
inline constexpr std::string_view MATCHING_WAVES_CANDIDATE = "matching-waves";
inline constexpr std::string_view SHIFTING_BOTTLENECK_CANDIDATE = "shifting-bottleneck";
inline constexpr std::string_view CRITICAL_NEIGHBORHOOD_CANDIDATE = "critical-neighborhood";

// Merges every chunk into the one before it when it continues it on every side: same source tile
// and shard, source offset and address right behind, the same destination tiles each with its
// address right behind, and the sum still a single chunk (at most MAXIMUM_TRANSFER_WORDS).
std::vector<PendingTransfer> coalesce_pending_transfers(std::vector<PendingTransfer> transfers);

// What every candidate of one phase is placed against.
struct ScheduleInputs {
  const drovan::Topology& topology;
  std::span<const PendingTransfer> transfers;
  const ReceiveConfiguration& receive;
  std::uint16_t tile_count = 0;
};

// Places the transfers in `order` (each at the latest end of its hazard predecessors) and sets the
// horizon. Overflow for an order of the wrong length; Invariant when the order is not a permutation
// of the transfers or places a transfer before one of its hazard predecessors.
[[nodiscard]] ExchangeResult<MaterializedSchedule> materialize_schedule_order(const ScheduleInputs& inputs,
                                                                              std::span<const std::size_t> order);

// The largest number of words any tile sends, or receives, in the phase (each direction summed
// separately), clamped to 32 bits: no schedule is shorter.
std::uint32_t endpoint_lower_bound(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

struct OptimizedSchedule {
  MaterializedSchedule schedule;
  // The candidate that produced `schedule`.
  std::string_view selected_kind;
  std::uint64_t neighborhood_improvements = 0;
  // The horizon of the list schedule.
  std::uint32_t initial_horizon = 0;
  std::uint32_t endpoint_lower_bound = 0;
};

// Materialises the candidate order and makes it the selected schedule, of kind `kind`, when its
// horizon is strictly smaller; returns whether it did.
[[nodiscard]] ExchangeResult<bool> keep_if_shorter(const ScheduleInputs& inputs, std::span<const std::size_t> order,
                                                   std::string_view kind, OptimizedSchedule& best);

// Chooses and materialises the phase's schedule: the list schedule, then the matching waves, then
// (with `shifting_bottleneck`) the shifting-bottleneck search, then critical-neighbourhood passes
// for as long as each is strictly shorter; neighborhood_improvements counts the passes kept. Any
// materialisation error ends the optimisation.
[[nodiscard]] ExchangeResult<OptimizedSchedule> optimize_pending_schedule(const drovan::Topology& topology,
                                                                          std::span<const PendingTransfer> transfers,
                                                                          const ReceiveConfiguration& receive,
                                                                          std::uint16_t tile_count,
                                                                          bool shifting_bottleneck);

}  // namespace quelm::exchange
