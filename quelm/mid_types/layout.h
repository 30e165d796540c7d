// How a tensor is held on the tiles: element order, tiling over a tile group, memory class.
//
// All types are plain values. Their defaulted comparisons are the total order the plan search
// keys its maps by, so the declaration order of variants and fields below is part of the
// contract: variants compare by position, fields in declaration order, lists lexicographically
// (a prefix first), an absent tile stride before a present one.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quelm/graph/ids.h"
#include "quelm/mid_types/precision.h"
#include "quelm/support/debug.h"

namespace quelm::mid {

namespace block_major_order {

struct Matrix {
  std::uint16_t row_block = 0;
  std::uint16_t column_block = 0;
  friend bool operator==(const Matrix&, const Matrix&) = default;
  friend auto operator<=>(const Matrix&, const Matrix&) = default;
};
QUELM_RECORD(Matrix, (row_block, column_block))

// The same block numbering applied to the transposed matrix.
struct TransposedMatrix {
  std::uint16_t row_block = 0;
  std::uint16_t column_block = 0;
  friend bool operator==(const TransposedMatrix&, const TransposedMatrix&) = default;
  friend auto operator<=>(const TransposedMatrix&, const TransposedMatrix&) = default;
};
QUELM_RECORD(TransposedMatrix, (row_block, column_block))

}  // namespace block_major_order

using BlockMajorOrder = std::variant<block_major_order::Matrix, block_major_order::TransposedMatrix>;

// The operand role whose numbering the AMP matrix engine reads or writes.
enum class AmpMatrixRole : std::uint8_t { Left, TransposedLeft, TransposedRight, Output, TransposedOutput };
QUELM_ENUM(AmpMatrixRole, Left, TransposedLeft, TransposedRight, Output, TransposedOutput)

namespace element_order {

struct RowMajor {
  friend bool operator==(const RowMajor&, const RowMajor&) = default;
  friend auto operator<=>(const RowMajor&, const RowMajor&) = default;
};
QUELM_RECORD(RowMajor, ())

// The last two axes form a matrix stored in blocks.
struct BlockMajor {
  BlockMajorOrder order;
  friend bool operator==(const BlockMajor&, const BlockMajor&) = default;
  friend auto operator<=>(const BlockMajor&, const BlockMajor&) = default;
};
QUELM_TUPLE(BlockMajor, (order))

struct Amp {
  AmpMatrixRole role = AmpMatrixRole::Left;
  friend bool operator==(const Amp&, const Amp&) = default;
  friend auto operator<=>(const Amp&, const Amp&) = default;
};
QUELM_TUPLE(Amp, (role))

}  // namespace element_order

// How elements are numbered inside a shard.
using ElementOrder = std::variant<element_order::RowMajor, element_order::BlockMajor, element_order::Amp>;

namespace tensor_axis {

// Axis k counted from the outermost axis.
struct FromStart {
  std::uint16_t k = 0;
  friend bool operator==(const FromStart&, const FromStart&) = default;
  friend auto operator<=>(const FromStart&, const FromStart&) = default;
};
QUELM_TUPLE(FromStart, (k))

// Axis rank - k: FromEnd(1) is the last axis.
struct FromEnd {
  std::uint16_t k = 0;
  friend bool operator==(const FromEnd&, const FromEnd&) = default;
  friend auto operator<=>(const FromEnd&, const FromEnd&) = default;
};
QUELM_TUPLE(FromEnd, (k))

// No axis: the flat row-major element sequence; only valid as a layout's single tiling.
struct Linear {
  friend bool operator==(const Linear&, const Linear&) = default;
  friend auto operator<=>(const Linear&, const Linear&) = default;
};
QUELM_RECORD(Linear, ())

}  // namespace tensor_axis

using TensorAxis = std::variant<tensor_axis::FromStart, tensor_axis::FromEnd, tensor_axis::Linear>;

// The index an axis names in a tensor of the given rank; none for an axis outside the rank and
// for Linear.
std::optional<std::size_t> resolve_axis(const TensorAxis& axis, std::size_t rank);

// Whether an extent that is not a multiple of the padding multiple is refused or zero-padded.
enum class Padding : std::uint8_t { Reject, Zero };
QUELM_ENUM(Padding, Reject, Zero)

// How one axis is cut into parts spread over the tile group.
struct AxisTiling {
  TensorAxis axis;
  std::uint16_t partitions = 0;
  // Parts hold whole blocks of this many elements.
  std::uint32_t block_size = 0;
  std::uint32_t padding_multiple = 0;
  Padding padding = Padding::Reject;
  // Tile-index step between consecutive parts; absent means the natural stride.
  std::optional<std::uint16_t> tile_stride;
  friend bool operator==(const AxisTiling&, const AxisTiling&) = default;
  friend auto operator<=>(const AxisTiling&, const AxisTiling&) = default;
};
QUELM_RECORD(AxisTiling, (axis, partitions, block_size, padding_multiple, padding, tile_stride))

struct TensorTiling {
  std::uint16_t tile_count = 0;
  // How many tiles hold each combination of parts.
  std::uint16_t replicas = 0;
  // In the order that defines the natural strides and the mixed-radix part numbering.
  std::vector<AxisTiling> axes;
  friend bool operator==(const TensorTiling&, const TensorTiling&) = default;
  friend auto operator<=>(const TensorTiling&, const TensorTiling&) = default;
};
QUELM_RECORD(TensorTiling, (tile_count, replicas, axes))

// The flat layout's tiling: a single Linear tiling.
bool is_flat(const TensorTiling& tiling);

enum class MemoryClass : std::uint8_t { Ipu21Standard, Ipu21Interleaved };
QUELM_ENUM(MemoryClass, Ipu21Standard, Ipu21Interleaved)

namespace layout_error {

struct EmptyTileGroup {
  std::string message() const;
  friend bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
};
QUELM_RECORD(EmptyTileGroup, ())

struct EmptyAxisTiling {
  std::string message() const;
  friend bool operator==(const EmptyAxisTiling&, const EmptyAxisTiling&) = default;
};
QUELM_RECORD(EmptyAxisTiling, ())

struct TileCountOverflow {
  std::string message() const;
  friend bool operator==(const TileCountOverflow&, const TileCountOverflow&) = default;
};
QUELM_RECORD(TileCountOverflow, ())

struct AxisOutOfRange {
  TensorAxis axis;
  std::size_t rank = 0;
  std::string message() const;
  friend bool operator==(const AxisOutOfRange&, const AxisOutOfRange&) = default;
};
QUELM_RECORD(AxisOutOfRange, (axis, rank))

// The resolved axis index.
struct DuplicateAxis {
  std::size_t axis = 0;
  std::string message() const;
  friend bool operator==(const DuplicateAxis&, const DuplicateAxis&) = default;
};
QUELM_TUPLE(DuplicateAxis, (axis))

// `block_size` carries the tiling's padding multiple.
struct IndivisibleAxis {
  std::size_t axis = 0;
  std::uint32_t extent = 0;
  std::uint32_t block_size = 0;
  std::string message() const;
  friend bool operator==(const IndivisibleAxis&, const IndivisibleAxis&) = default;
};
QUELM_RECORD(IndivisibleAxis, (axis, extent, block_size))

// The resolved axis index.
struct ExtentOverflow {
  std::size_t axis = 0;
  std::string message() const;
  friend bool operator==(const ExtentOverflow&, const ExtentOverflow&) = default;
};
QUELM_TUPLE(ExtentOverflow, (axis))

struct TileCountMismatch {
  std::uint16_t declared = 0;
  std::uint32_t implied = 0;
  std::string message() const;
  friend bool operator==(const TileCountMismatch&, const TileCountMismatch&) = default;
};
QUELM_RECORD(TileCountMismatch, (declared, implied))

struct InvalidTileMapping {
  std::string message() const;
  friend bool operator==(const InvalidTileMapping&, const InvalidTileMapping&) = default;
};
QUELM_RECORD(InvalidTileMapping, ())

}  // namespace layout_error

// Why a layout cannot hold a tensor of a given shape.
using LayoutError =
    std::variant<layout_error::EmptyTileGroup, layout_error::EmptyAxisTiling, layout_error::TileCountOverflow,
                 layout_error::AxisOutOfRange, layout_error::DuplicateAxis, layout_error::IndivisibleAxis,
                 layout_error::ExtentOverflow, layout_error::TileCountMismatch, layout_error::InvalidTileMapping>;

struct Layout {
  ElementOrder order;
  TensorTiling tiling;
  MemoryClass memory_class = MemoryClass::Ipu21Standard;

  // Whether this layout can hold a tensor of `shape` on its tile group, and the shape after its
  // tiled axes are padded. The flat layout (a single Linear tiling) keeps the shape unchanged.
  [[nodiscard]] std::expected<graph::TensorShape, LayoutError> padded_shape(const graph::TensorShape& shape) const;

  // Named layouts of GEMM grids, blocked attention and block-major weight storage. They only
  // assemble values; padded_shape may still refuse them for a given shape.
  static Layout attention_query(std::uint16_t batch_partitions, std::uint16_t row_partitions);
  static Layout attention_output(std::uint16_t batch_partitions, std::uint16_t row_partitions);
  static Layout attention_key(std::uint16_t batch_partitions, std::uint16_t row_partitions);
  static Layout attention_block_major_key_value(std::uint16_t batch_partitions, std::uint16_t row_partitions);
  static Layout amp_output_grid(std::uint32_t column_block, std::uint16_t tile_count, std::uint16_t row_partitions,
                                std::uint16_t column_partitions, bool rows_fastest);
  static Layout amp_transposed_output_grid(std::uint32_t column_block, std::uint16_t tile_count,
                                           std::uint16_t row_partitions, std::uint16_t column_partitions,
                                           bool rows_fastest);
  static Layout amp_transposed_left_result_grid(std::uint32_t column_block, std::uint16_t tile_count,
                                                std::uint16_t row_partitions, std::uint16_t column_partitions,
                                                bool rows_fastest);
  static Layout amp_left_parallel_grid(std::uint16_t inner_block, std::uint16_t tile_count,
                                       std::uint16_t row_partitions, std::uint16_t replicas,
                                       std::uint16_t inner_partitions);
  static Layout amp_transposed_left_parallel_grid(std::uint16_t inner_block, std::uint16_t tile_count,
                                                  std::uint16_t row_partitions, std::uint16_t replicas,
                                                  std::uint16_t inner_partitions);
  static Layout block_major_matrix_storage(std::uint16_t row_block, std::uint32_t column_block,
                                           std::uint16_t column_partitions, std::uint16_t row_partitions,
                                           std::uint16_t replicas, MemoryClass memory_class);
  static Layout transposed_block_major_matrix_storage(std::uint16_t row_block, std::uint32_t column_block,
                                                      std::uint16_t column_partitions, std::uint16_t row_partitions,
                                                      std::uint16_t replicas, MemoryClass memory_class);

  friend bool operator==(const Layout&, const Layout&) = default;
  friend auto operator<=>(const Layout&, const Layout&) = default;
};
QUELM_RECORD(Layout, (order, tiling, memory_class))

// The first tiling of the layout written on FromEnd(k); null when there is none.
const AxisTiling* tiling_from_end(const Layout& layout, std::uint16_t k);
AxisTiling* tiling_from_end(Layout& layout, std::uint16_t k);

struct TensorFormat {
  Precision precision;
  Layout layout;
  friend bool operator==(const TensorFormat&, const TensorFormat&) = default;
  friend auto operator<=>(const TensorFormat&, const TensorFormat&) = default;
};
QUELM_RECORD(TensorFormat, (precision, layout))

// The type of every value from the mid level on.
struct TensorType {
  graph::TensorShape shape;
  TensorFormat format;
  friend bool operator==(const TensorType&, const TensorType&) = default;
  friend auto operator<=>(const TensorType&, const TensorType&) = default;
};
QUELM_RECORD(TensorType, (shape, format))

}  // namespace quelm::mid
