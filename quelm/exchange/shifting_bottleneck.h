// The shifting-bottleneck search: an optional family of candidate orders. It takes a tile that ends
// at the schedule's horizon, fixes the transfer sequence of every other tile and role, and
// re-sequences the bottleneck's last few transfers in that role with the bottleneck core model. Up
// to four bottleneck tiles are treated one after another, each new order placed in full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quelm/exchange/bottleneck.h"
#include "quelm/exchange/error.h"
#include "quelm/exchange/hazards.h"
#include "quelm/exchange/materialize.h"
#include "quelm/exchange/optimize.h"
#include "quelm/exchange/records.h"
#include "quelm/support/debug.h"

namespace quelm::exchange {

// How close a schedule is to getting shorter: its horizon, the number of tiles whose programs end
// there, and the sum of every tile's program cycles.
struct PlateauScore {
  std::uint32_t horizon = 0;
  std::uint64_t tiles = 0;
  std::uint64_t sum = 0;
  friend bool operator==(const PlateauScore&, const PlateauScore&) = default;
};
QUELM_RECORD(PlateauScore, (horizon, tiles, sum))

PlateauScore schedule_plateau_score(const MaterializedSchedule& schedule);

// "(horizon, tiles, sum)", as the search's report line writes a score.
std::string plateau_text(const PlateauScore& score);

// The search stops after this many bottleneck tiles, and leaves a tile alone whose core is larger.
inline constexpr std::size_t kShiftingBottleneckPasses = 4;
inline constexpr std::size_t kLargestBottleneckCore = 256;
// Only the last this many transfers of a core are re-sequenced; the model grows quadratically.
inline constexpr std::size_t kBottleneckSuffix = 8;
// Above this many transfers the search reports each candidate on standard error.
inline constexpr std::size_t kShiftingBottleneckReportTransfers = 1000;

// One re-sequenced bottleneck: a new order for the whole phase.
struct BottleneckCandidate {
  std::uint16_t tile = 0;
  // Send when the tile's sequence of sends was re-sequenced, Receive for its receives.
  ExchangeActivityKind role = ExchangeActivityKind::Send;
  // The transfers that use the tile in that role, in the working schedule's order.
  std::vector<std::size_t> core;
  // The working schedule's order with the core's slots refilled from the new core sequence.
  std::vector<std::size_t> order;
  friend bool operator==(const BottleneckCandidate&, const BottleneckCandidate&) = default;
};
QUELM_RECORD(BottleneckCandidate, (tile, role, core, order))

// The next candidate from `working` (a complete schedule of `inputs`): the highest tile that is not
// `fixed` and ends at the horizon, re-sequenced in the role in which it becomes free later. Nothing
// when no tile qualifies, its core has fewer than 2 or more than kLargestBottleneckCore transfers,
// the model has no answer or keeps the sequence, or the new order would run a hazard backward: each
// ends the search. `hazards` are the transfers' memory_dependencies.
[[nodiscard]] std::optional<BottleneckCandidate> shifting_bottleneck_candidate(
    const ScheduleInputs& inputs, std::span<const HazardPair> hazards, const MaterializedSchedule& working,
    const std::vector<bool>& fixed, double time_limit_seconds = kBottleneckCoreTimeLimitSeconds);

// Runs the search from `best` (a complete schedule of `inputs`): each candidate is materialised,
// becomes the best (of kind "shifting-bottleneck") when strictly shorter, and the working schedule
// when not longer. Above kShiftingBottleneckReportTransfers transfers, each candidate writes one
// line to standard error. Returns the number of candidates materialised; a materialisation error
// ends the search with that error.
[[nodiscard]] ExchangeResult<std::size_t> shifting_bottleneck_search(
    const ScheduleInputs& inputs, OptimizedSchedule& best, double time_limit_seconds = kBottleneckCoreTimeLimitSeconds);

}  // namespace quelm::exchange
