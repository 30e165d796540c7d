// The operand formats of the GEMM scenario checks: an F16 left operand in AMP left order with its
// rows over the tiles, and F16 block-major weights with their 64-column parts over the tiles.
#pragma once

#include <cstdint>
#include <optional>

#include "quelm/mid_types/layout.h"

namespace quelm::kernel::testing {

// FromEnd(from_end) in `partitions` parts of whole `block`s, padded to a multiple of the block.
inline mid::AxisTiling axis_from_end(std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block,
                                     mid::Padding padding, std::optional<std::uint16_t> tile_stride = std::nullopt) {
  return mid::AxisTiling{mid::tensor_axis::FromEnd{from_end}, partitions, block, block, padding, tile_stride};
}

// Rows in `tiles` parts of single rows, the 64-wide inner axis whole (padded with zeros).
inline mid::TensorFormat amp_left_rows(std::uint16_t tiles) {
  return mid::TensorFormat{mid::precision::F16{},
                           mid::Layout{mid::element_order::Amp{mid::AmpMatrixRole::Left},
                                       mid::TensorTiling{tiles,
                                                         1,
                                                         {axis_from_end(2, tiles, 1, mid::Padding::Reject),
                                                          axis_from_end(1, 1, 64, mid::Padding::Zero)}},
                                       mid::MemoryClass::Ipu21Standard}};
}

// 64 x 16 blocks; 64-column parts over `tiles` tiles (tile stride 1), the inner axis whole.
inline mid::TensorFormat block_major_columns(std::uint16_t tiles) {
  return mid::TensorFormat{mid::precision::F16{},
                           mid::Layout{mid::element_order::BlockMajor{mid::block_major_order::Matrix{64, 16}},
                                       mid::TensorTiling{tiles,
                                                         1,
                                                         {axis_from_end(1, tiles, 64, mid::Padding::Zero, 1),
                                                          axis_from_end(2, 1, 64, mid::Padding::Zero)}},
                                       mid::MemoryClass::Ipu21Standard}};
}

}  // namespace quelm::kernel::testing
