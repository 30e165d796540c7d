// Shorthands for the refusals that the lowering steps return.
#pragma once

#include <expected>
#include <utility>

#include "quelm/low/error.h"

namespace quelm::low {

template <class E>
std::unexpected<LowLoweringError> fail(E error) {
  return std::unexpected<LowLoweringError>(std::move(error));
}
inline std::unexpected<LowLoweringError> invalid_plan() { return fail(low_lowering_error::InvalidOperatorPlan{}); }
inline std::unexpected<LowLoweringError> id_overflow() { return fail(low_lowering_error::IdOverflow{}); }

}  // namespace quelm::low
