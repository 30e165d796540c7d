// Builders of layouts, tensor types, operand requirements and dispatches for tests: one name per
// meaning, shared by the tests of every module from the planning value types up.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quelm/graph/ids.h"
#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/operator.h"
#include "quelm/mid_types/precision.h"

namespace quelm::mid::builders {

// The tiling of axis `k` from the end into `partitions` parts of blocks of `block` elements.
inline AxisTiling from_end(std::uint16_t k, std::uint16_t partitions, std::uint32_t block = 1,
                           Padding padding = Padding::Reject, std::optional<std::uint16_t> stride = std::nullopt) {
  return AxisTiling{tensor_axis::FromEnd{k}, partitions, block, block, padding, stride};
}

// Row-major elements over `tiles` tiles in `replicas` replicas, tiled as `axes` say.
inline Layout row_major(std::uint16_t tiles, std::uint16_t replicas, std::vector<AxisTiling> axes,
                        MemoryClass memory_class = MemoryClass::Ipu21Standard) {
  return Layout{element_order::RowMajor{}, TensorTiling{tiles, replicas, std::move(axes)}, memory_class};
}

// Row-major over `tiles` tiles, the second-to-last axis split into `tiles` parts (block 1, padding
// Reject, no tile stride).
inline Layout split_rows(std::uint16_t tiles, MemoryClass memory_class = MemoryClass::Ipu21Standard) {
  return row_major(tiles, 1, {from_end(2, tiles)}, memory_class);
}

// F16 in split_rows(tiles), standard memory.
inline TensorFormat f16_split_rows(std::uint16_t tiles) { return TensorFormat{precision::F16{}, split_rows(tiles)}; }

// Row-major, every one of `tiles` tiles holding the whole tensor.
inline Layout replicated(std::uint16_t tiles, MemoryClass memory_class = MemoryClass::Ipu21Standard) {
  return row_major(tiles, tiles, {}, memory_class);
}

// The flat layout: whole blocks of the row-major element sequence over the tiles.
inline Layout flat(std::uint16_t tiles, std::uint32_t block) {
  return row_major(tiles, 1, {AxisTiling{tensor_axis::Linear{}, 1, block, 1, Padding::Reject, std::nullopt}});
}

inline TensorType tensor(graph::TensorShape shape, Layout layout, Precision precision = precision::F16{}) {
  return TensorType{std::move(shape), TensorFormat{std::move(precision), std::move(layout)}};
}

// A row-major tensor held whole by one tile.
inline TensorType whole(graph::TensorShape shape, MemoryClass memory_class = MemoryClass::Ipu21Standard,
                        Precision precision = precision::F16{}) {
  return tensor(std::move(shape), row_major(1, 1, {}, memory_class), std::move(precision));
}

// What an operand requirement sets beyond its format; the defaults are the common case.
struct OperandOptions {
  std::uint32_t alignment = 8;
  std::uint32_t access_tail_bytes = 0;
  OperandMaterialization materialization = OperandMaterialization::Complete;
};

// An operand read in place (direct staging).
inline OperandRequirement operand_requirement(TensorFormat format, OperandOptions options = {}) {
  return OperandRequirement{std::move(format), options.alignment, options.access_tail_bytes,
                            LocalOperandStaging::Direct, options.materialization};
}

// A blocked GEMM dispatch with F16 kernels.
inline OperatorDispatch blocked_gemm(std::uint32_t inner_block, std::uint32_t output_column_block,
                                     GemmOrientation orientation = GemmOrientation::Normal,
                                     GemmDistribution distribution = gemm_distribution::OutputStationary{}) {
  auto kernel = [&](GemmKernelMode mode) {
    return tile_kernel_spec::Gemm{precision::F16{}, AccumulationPrecision::F32, mode, GemmWeightLoad::Standard,
                                  inner_block,      output_column_block};
  };
  return operator_dispatch::BlockedGemm{kernel(GemmKernelMode::Initialize),
                                        kernel(GemmKernelMode::Accumulate),
                                        inner_block,
                                        output_column_block,
                                        orientation,
                                        distribution};
}

// A tile-local GELU.
inline OperatorDispatch pointwise() {
  return operator_dispatch::Pointwise{tile_kernel_spec::Gelu{}, PointwiseInputMapping::TileLocal};
}

}  // namespace quelm::mid::builders
