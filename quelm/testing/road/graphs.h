// The transformer-style graphs the end-to-end tests and the compile-time benchmark drive down the
// road, each with the configuration it is planned under.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quelm/graph/graph.h"
#include "quelm/mid_types/config.h"

namespace quelm::road {

// The extents of one layer; `tokens` rows are split over the tiles.
struct LayerShape {
  std::uint32_t tokens = 0;
  std::uint32_t width = 0;
  std::uint32_t heads = 0;
  std::uint32_t hidden = 0;
};

struct RoadGraph {
  std::string name;
  graph::ComputeGraph graph;
  mid::PipelineConfig config;
};

// x·w1·w2·w3.
RoadGraph gemm_chain(std::uint16_t tiles, const LayerShape& shape);
// x·w1, GELU, ·w2.
RoadGraph gelu_mlp(std::uint16_t tiles, const LayerShape& shape);
// The MLP with a residual add around it, and a second add of its input.
RoadGraph residual_mlp(std::uint16_t tiles, const LayerShape& shape);
// Q, K and V projections, split heads, flash attention and the output projection.
RoadGraph attention_block(std::uint16_t tiles, const LayerShape& shape);
// The GELU MLP repeated over `layers` layers: per-layer weights iterated, the activation carried.
RoadGraph repeated_mlp(std::uint16_t tiles, const LayerShape& shape, std::uint32_t layers);

}  // namespace quelm::road
