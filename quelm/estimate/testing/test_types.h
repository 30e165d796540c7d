// Small builders of layouts and tensor types for the estimate and cost unit tests.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quelm/mid/layout.h"
#include "quelm/mid/operator.h"

namespace quelm::estimate::testing {

inline mid::AxisTiling from_end(std::uint16_t k, std::uint16_t partitions, std::uint32_t block = 1,
                                mid::Padding padding = mid::Padding::Reject,
                                std::optional<std::uint16_t> stride = std::nullopt) {
  return mid::AxisTiling{mid::tensor_axis::FromEnd{k}, partitions, block, block, padding, stride};
}

inline mid::Layout row_major(std::uint16_t tiles, std::uint16_t replicas, std::vector<mid::AxisTiling> axes,
                             mid::MemoryClass memory_class = mid::MemoryClass::Ipu21Standard) {
  return mid::Layout{mid::element_order::RowMajor{}, mid::TensorTiling{tiles, replicas, std::move(axes)}, memory_class};
}

// The flat layout: whole blocks of the row-major element sequence over the tiles.
inline mid::Layout flat(std::uint16_t tiles, std::uint32_t block) {
  return row_major(tiles, 1,
                   {mid::AxisTiling{mid::tensor_axis::Linear{}, 1, block, 1, mid::Padding::Reject, std::nullopt}});
}

inline mid::TensorType tensor(graph::TensorShape shape, mid::Layout layout,
                              mid::Precision precision = mid::precision::F16{}) {
  return mid::TensorType{std::move(shape), mid::TensorFormat{precision, std::move(layout)}};
}

// A row-major tensor held whole by one tile.
inline mid::TensorType whole(graph::TensorShape shape, mid::MemoryClass memory_class = mid::MemoryClass::Ipu21Standard,
                             mid::Precision precision = mid::precision::F16{}) {
  return tensor(std::move(shape), row_major(1, 1, {}, memory_class), precision);
}

// A blocked GEMM dispatch with F16 kernels.
inline mid::OperatorDispatch blocked_gemm(
    std::uint32_t inner_block, std::uint32_t output_column_block,
    mid::GemmOrientation orientation = mid::GemmOrientation::Normal,
    mid::GemmDistribution distribution = mid::gemm_distribution::OutputStationary{}) {
  auto kernel = [&](mid::GemmKernelMode mode) {
    return mid::tile_kernel_spec::Gemm{
        mid::precision::F16{}, mid::AccumulationPrecision::F32, mode, mid::GemmWeightLoad::Standard, inner_block,
        output_column_block};
  };
  return mid::operator_dispatch::BlockedGemm{kernel(mid::GemmKernelMode::Initialize),
                                             kernel(mid::GemmKernelMode::Accumulate),
                                             inner_block,
                                             output_column_block,
                                             orientation,
                                             distribution};
}

inline mid::OperatorDispatch pointwise() {
  return mid::operator_dispatch::Pointwise{mid::tile_kernel_spec::Gelu{}, mid::PointwiseInputMapping::TileLocal};
}

}  // namespace quelm::estimate::testing
