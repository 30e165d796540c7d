// The exchange an operator plan needs, as the cost model prices it and operator plans keep it.
#pragma once

#include <cstdint>

#include "quelm/support/debug.h"

namespace quelm::cost {

struct ExchangeFootprint {
  // Exchange phases the plan needs.
  std::uint64_t phases = 0;
  // The largest number of transfer chunks any one tile sends in the plan.
  std::uint64_t maximum_transfer_chunks_per_tile = 0;
  friend bool operator==(const ExchangeFootprint&, const ExchangeFootprint&) = default;
};
QUELM_RECORD(ExchangeFootprint, (phases, maximum_transfer_chunks_per_tile))

}  // namespace quelm::cost
