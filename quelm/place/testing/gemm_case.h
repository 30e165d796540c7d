// The GEMM case of the placement and exchange checks: a planned GEMM whose left operand is split by
// rows over the tiles and whose parameter right operand is split by columns.
#pragma once

#include <cstdint>

#include "quelm/graph/graph.h"
#include "quelm/mid_types/config.h"

namespace quelm::place::checks {

struct GemmCase {
  graph::ComputeGraph graph;
  mid::PipelineConfig config;
};

// left [row_multiple x tiles, 64] times the parameter right [64, columns], both explicit in F16 and
// standard memory: left row-split in the AMP left order, right in 64 x 16 blocks, column-split; the
// standard check configuration for `tiles`.
GemmCase gemm_case(std::uint16_t tiles, std::uint32_t row_multiple, std::uint32_t columns);

}  // namespace quelm::place::checks
