// The fixed catalogue of ways to run the library's operators when their tensors are spread over a
// given number of tiles (the active tile count).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/operator.h"

namespace quelm::mid {

// AMP-grid GEMMs, row-panel GEMMs, GELU, addition and flash attention over `active_tile_count`
// tiles, in that order, duplicates removed. Every layout in it has that tile count.
std::vector<OperatorCandidate> operator_candidates_for_tile_count(std::uint16_t active_tile_count);

// `op` with its default dispatch on two inputs and an output of the given formats, each with
// alignment 8, no access tail, read in place and held whole.
OperatorCandidate pointwise_operator_candidate(MidOperator op, const std::array<TensorFormat, 2>& inputs,
                                               const TensorFormat& output);

// `op` on one input whose actual layout it keeps for its output, which may overwrite the input.
OperatorCandidate format_preserving_unary_candidate(MidOperator op, const TensorFormat& format);

}  // namespace quelm::mid
