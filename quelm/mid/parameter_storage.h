// Storing a blocked GEMM's block-major operand once, on a tile grid of its own chosen only from the
// operand's shape and blocks, independently of the candidate's compute grid.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "quelm/mid_types/config.h"
#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/operator.h"

namespace quelm::mid {

// The candidate with operand `operand_index` held in one replica on the (row, column) grid of at
// most tile_count tiles that puts the fewest blocks on its busiest tile (then more tiles, fewer
// column parts, fewer row parts); empty when the candidate is no blocked GEMM with a block-major
// matrix operand there, its output column block is below 64, or no grid exists.
std::vector<OperatorCandidate> independent_parameter_storage(const OperatorCandidate& candidate,
                                                             std::span<const TensorType> inputs,
                                                             std::size_t operand_index, const PipelineConfig& config);

}  // namespace quelm::mid
