// Checking a standalone phase against the scheduling problem it realises.
#pragma once

#include <cstdint>

#include "quelm/exchange/error.h"
#include "quelm/exchange/records.h"

namespace quelm::exchange {

// Checks that `phase` is a correct, self-consistent, standalone realisation of `problem`: its
// shape, every program against its recorded cycles, every activity against the transfers, no
// overlapping bus use per tile and role, no send and receive of one tile in one memory element at
// once, and exactly one send per transfer and one receive per destination. The first violation is
// an Invariant naming it (Exchange when a program cannot be decoded).
[[nodiscard]] ExchangeResult<void> validate_exchange_schedule(std::uint16_t tile_count,
                                                              const ExchangeScheduleProblem& problem,
                                                              const PhysicalExchangePhase& phase);

}  // namespace quelm::exchange
