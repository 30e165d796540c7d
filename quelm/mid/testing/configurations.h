// Plan-search configurations the end-to-end tests and the benchmarks plan their graphs under.
#pragma once

#include <cstdint>

#include "quelm/graph/graph.h"
#include "quelm/mid_types/catalogue.h"
#include "quelm/mid_types/config.h"

namespace quelm::mid::builders {

// The default candidates on `tiles` tiles, the device's reservations and limits, and every graph
// input entered in F16, row-major, its rows (the second axis from the end) split over all tiles.
inline PipelineConfig rows_over_tiles(const graph::ComputeGraph& graph, std::uint16_t tiles,
                                      std::uint64_t search_width) {
  PipelineConfig config;
  config.operator_candidates = default_operator_candidates(tiles);
  config.search_width = search_width;
  config.standard_reservation_bytes = 49152;
  config.tile_memory_limit_bytes = 588064;
  config.tile_count = tiles;
  config.dispatch_slice_mode = 1;
  for (const graph::GraphInput& input : graph.inputs) {
    config.input_formats[input.value] = TensorFormat{
        precision::F16{},
        Layout{element_order::RowMajor{},
               TensorTiling{tiles, 1, {AxisTiling{tensor_axis::FromEnd{2}, tiles, 1, 1, Padding::Zero, std::nullopt}}},
               MemoryClass::Ipu21Standard}};
  }
  return config;
}

}  // namespace quelm::mid::builders
