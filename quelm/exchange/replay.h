// Replaying a captured scheduling problem on its own.
#pragma once

#include <cstdint>

#include "quelm/exchange/error.h"
#include "quelm/exchange/records.h"
#include "quelm/support/debug.h"

namespace quelm::exchange {

// A replayed phase and the figures the schedule optimiser reported for it.
struct ReplayedExchangePhase {
  // Standalone: no repeat patches.
  PhysicalExchangePhase phase;
  std::uint32_t initial_horizon = 0;
  std::uint32_t endpoint_lower_bound = 0;
  std::uint64_t neighborhood_improvements = 0;
  friend bool operator==(const ReplayedExchangePhase&, const ReplayedExchangePhase&) = default;
};
QUELM_RECORD(ReplayedExchangePhase, (phase, initial_horizon, endpoint_lower_bound, neighborhood_improvements))

// Schedules the problem afresh on the first `tile_count` tiles of the C600 numbering, without
// coalescing. InvalidSnapshot when the tile count or a transfer breaks a replay rule; the result
// depends only on the arguments.
[[nodiscard]] ExchangeResult<ReplayedExchangePhase> schedule_exchange_problem(std::uint16_t tile_count,
                                                                              const ExchangeScheduleProblem& problem);

}  // namespace quelm::exchange
