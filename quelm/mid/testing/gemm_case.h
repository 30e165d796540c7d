// The planned GEMM case of the scenario checks of the stages after the plan search: an F16 left
// operand in the AMP left order with its rows over the tiles, times F16 parameter weights in
// 64 x 16 blocks with their 64-column parts over the tiles.
#pragma once

#include <cstdint>
#include <optional>

#include "quelm/graph/graph.h"
#include "quelm/graph/ids.h"
#include "quelm/mid_types/config.h"
#include "quelm/mid_types/layout.h"

namespace quelm::mid::checks {

// Rows in `tiles` parts of single rows, the 64-wide inner axis whole (padded with zeros).
TensorFormat amp_left_rows(std::uint16_t tiles);

// 64 x 16 blocks; 64-column parts over `tiles` tiles (tile stride 1), the inner axis whole.
TensorFormat block_major_columns(std::uint16_t tiles);

struct GemmCase {
  graph::ComputeGraph graph;
  PipelineConfig config;
  graph::ValueId left;
  graph::ValueId right;
};

// left [row_multiple x tiles, 64] (with a leading `batch` axis when one is given) times the
// parameter right [64, columns], both explicit: left in amp_left_rows, right in
// block_major_columns; the standard check configuration for `tiles`.
GemmCase gemm_case(std::uint16_t tiles, std::uint32_t row_multiple, std::uint32_t columns,
                   std::optional<std::uint32_t> batch = std::nullopt);

}  // namespace quelm::mid::checks
