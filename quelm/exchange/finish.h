// The selected schedule of a phase finished into its per-tile programs.
#pragma once

#include <cstdint>
#include <vector>

#include "quelm/exchange/error.h"
#include "quelm/exchange/materialize.h"
#include "quelm/exchange/records.h"
#include "quelm/low/work.h"

namespace quelm::exchange {

struct FinishedPhase {
  // Without repeat patches: one empty list per tile.
  PhysicalExchangePhase phase;
  // The longest program as the program builder counts it.
  std::uint32_t program_event_cycles = 0;
};

// Encodes every tile's program of `schedule` (whose builder and activities it takes); the phase's
// event cycles are the schedule's horizon. A tile without a program is inactive and gets the
// one-word program [RETURN_INSTRUCTION].
[[nodiscard]] ExchangeResult<FinishedPhase> finish_phase(low::ExchangePhaseId id, MaterializedSchedule&& schedule,
                                                         std::vector<std::uint32_t> incoming_bases);

}  // namespace quelm::exchange
