#include "quelm/mid_types/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <utility>

#include "quelm/support/arith.h"
#include "quelm/support/try.h"

namespace quelm::mid {

namespace layout_error {

std::string EmptyTileGroup::message() const { return "layout has an empty tile group"; }

std::string EmptyAxisTiling::message() const { return "axis tiling must have nonzero partitions and block size"; }

std::string TileCountOverflow::message() const { return "tile count calculation overflowed"; }

std::string AxisOutOfRange::message() const { return fmt::format("axis {} is outside rank {}", dbg(axis), rank); }

std::string DuplicateAxis::message() const { return fmt::format("axis {} is tiled more than once", axis); }

std::string IndivisibleAxis::message() const {
  return fmt::format("axis {} extent {} is not divisible by block size {}", axis, extent, block_size);
}

std::string ExtentOverflow::message() const { return fmt::format("padded extent for axis {} overflowed", axis); }

std::string TileCountMismatch::message() const {
  return fmt::format("layout declares {} tiles but its tiling implies {}", declared, implied);
}

std::string InvalidTileMapping::message() const {
  return "tile strides do not form the declared partition and replica mapping";
}

}  // namespace layout_error

std::optional<std::size_t> resolve_axis(const TensorAxis& axis, std::size_t rank) {
  if (const auto* from_start = std::get_if<tensor_axis::FromStart>(&axis)) {
    if (from_start->k < rank) return from_start->k;
  } else if (const auto* from_end = std::get_if<tensor_axis::FromEnd>(&axis)) {
    if (from_end->k >= 1 && from_end->k <= rank) return rank - from_end->k;
  }
  return std::nullopt;
}

bool is_flat(const TensorTiling& tiling) {
  return tiling.axes.size() == 1 && std::holds_alternative<tensor_axis::Linear>(tiling.axes.front().axis);
}

const AxisTiling* tiling_from_end(const Layout& layout, std::uint16_t k) {
  const auto found = std::ranges::find(layout.tiling.axes, TensorAxis(tensor_axis::FromEnd{k}), &AxisTiling::axis);
  return found == layout.tiling.axes.end() ? nullptr : &*found;
}

AxisTiling* tiling_from_end(Layout& layout, std::uint16_t k) {
  return const_cast<AxisTiling*>(tiling_from_end(std::as_const(layout), k));
}

namespace {

using Shape = graph::TensorShape;

// The flat layout deals whole blocks of the row-major element sequence over the tiles: it needs at
// least one whole block per tile and leaves the shape as it is.
[[nodiscard]] std::expected<Shape, LayoutError> flat_padded_shape(const TensorTiling& tiling, const Shape& shape) {
  if (shape.empty()) return std::unexpected(layout_error::EmptyAxisTiling{});
  // The exact element count: a zero extent makes it 0 wherever it stands, and a true count beyond
  // 64 bits names the axis at which it passed.
  std::uint64_t elements = 1;
  if (std::ranges::find(shape, 0u) != shape.end()) {
    elements = 0;
  } else {
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
      const auto product = checked_mul<std::uint64_t>(elements, shape[axis]);
      if (!product) return std::unexpected(layout_error::ExtentOverflow{axis});
      elements = *product;
    }
  }
  const std::uint64_t block = tiling.axes.front().block_size;
  if (block == 0 || elements % block != 0 || elements / block < tiling.tile_count) {
    return std::unexpected(layout_error::EmptyAxisTiling{});
  }
  return shape;
}

// Tiles t = 0 .. tile_count - 1 each take part (t / stride) mod partitions of every tiling; the
// layout is valid when every combination of parts lands on exactly `replicas` tiles.
[[nodiscard]] std::expected<void, LayoutError> check_tile_mapping(const TensorTiling& tiling) {
  // Layouts are validated for every shard size the search measures: short lists stay off the heap.
  boost::container::small_vector<std::uint32_t, 8> strides;
  std::uint32_t natural = tiling.replicas;
  for (const auto& axis : tiling.axes) {
    const std::uint32_t stride = axis.tile_stride ? *axis.tile_stride : natural;
    if (stride == 0) return std::unexpected(layout_error::EmptyAxisTiling{});
    strides.push_back(stride);
    // The running product already fitted in 32 bits when the partitions were multiplied up.
    natural *= axis.partitions;
  }

  boost::container::small_vector<std::pair<std::uint32_t, std::uint32_t>, 8> split;  // (stride, partitions)
  for (std::size_t i = 0; i < tiling.axes.size(); ++i) {
    if (tiling.axes[i].partitions > 1) split.emplace_back(strides[i], tiling.axes[i].partitions);
  }
  if (split.empty()) return {};
  std::ranges::sort(split);

  // The common case needs no counting: sorted by stride, each split axis's stride is a whole
  // multiple of the tiles the smaller ones span (stride x partitions), and the group is a whole
  // multiple of the largest span. The tile index is then a mixed-radix number whose digits are the
  // parts and the gaps between them, so every combination of parts gets (tile count / product of
  // partitions) = replicas tiles.
  {
    std::uint64_t span = 1;
    bool chained = true;
    for (const auto& [stride, partitions] : split) {
      if (stride % span != 0) {
        chained = false;
        break;
      }
      span = std::uint64_t{stride} * partitions;
    }
    if (chained && tiling.tile_count % span == 0) return {};
  }

  std::uint64_t cells = 1;
  for (const auto& axis : tiling.axes) {
    const auto product = checked_mul<std::uint64_t>(cells, axis.partitions);
    if (!product) return std::unexpected(layout_error::TileCountOverflow{});
    cells = *product;
  }
  // Walk the tiles in order, advancing each axis's part like an odometer digit instead of dividing:
  // layouts of this kind are validated many times over during candidate generation.
  struct Digit {
    std::uint32_t stride;
    std::uint32_t partitions;
    std::uint64_t weight;  // the part's place value in the cell number
    std::uint32_t within = 0;
    std::uint32_t part = 0;
  };
  std::vector<Digit> digits(tiling.axes.size());
  std::uint64_t weight = 1;
  for (std::size_t i = tiling.axes.size(); i-- > 0;) {
    digits[i] = Digit{strides[i], tiling.axes[i].partitions, weight};
    weight *= tiling.axes[i].partitions;
  }
  std::vector<std::uint16_t> hits(cells, 0);
  std::uint64_t cell = 0;
  for (std::uint32_t tile = 0; tile < tiling.tile_count; ++tile) {
    if (hits[cell] == UINT16_MAX) return std::unexpected(layout_error::TileCountOverflow{});
    ++hits[cell];
    for (auto& digit : digits) {
      if (++digit.within < digit.stride) continue;
      digit.within = 0;
      if (++digit.part < digit.partitions) {
        cell += digit.weight;
      } else {
        digit.part = 0;
        cell -= digit.weight * (digit.partitions - 1);
      }
    }
  }
  if (std::ranges::any_of(hits, [&](std::uint16_t count) { return count != tiling.replicas; })) {
    return std::unexpected(layout_error::InvalidTileMapping{});
  }
  return {};
}

}  // namespace

std::expected<Shape, LayoutError> Layout::padded_shape(const Shape& shape) const {
  if (tiling.tile_count == 0 || tiling.replicas == 0) return std::unexpected(layout_error::EmptyTileGroup{});
  if (is_flat(tiling)) return flat_padded_shape(tiling, shape);

  Shape padded = shape;
  std::uint32_t implied = tiling.replicas;
  boost::container::small_vector<std::size_t, 8> seen;
  for (const auto& axis : tiling.axes) {
    if (axis.partitions == 0 || axis.block_size == 0 || axis.padding_multiple == 0) {
      return std::unexpected(layout_error::EmptyAxisTiling{});
    }
    const auto product = checked_mul<std::uint32_t>(implied, axis.partitions);
    if (!product) return std::unexpected(layout_error::TileCountOverflow{});
    implied = *product;

    const auto index = resolve_axis(axis.axis, shape.size());
    if (!index) return std::unexpected(layout_error::AxisOutOfRange{axis.axis, shape.size()});
    if (std::ranges::find(seen, *index) != seen.end()) return std::unexpected(layout_error::DuplicateAxis{*index});
    seen.push_back(*index);

    const std::uint32_t extent = padded[*index];
    const std::uint32_t multiple = axis.padding_multiple;
    if (extent % multiple == 0) continue;
    if (axis.padding == Padding::Reject) {
      return std::unexpected(layout_error::IndivisibleAxis{*index, extent, multiple});
    }
    const std::uint64_t rounded = (std::uint64_t{extent} / multiple + 1) * multiple;
    const auto narrowed = checked_cast<std::uint32_t>(rounded);
    if (!narrowed) return std::unexpected(layout_error::ExtentOverflow{*index});
    padded[*index] = *narrowed;
  }
  if (implied != tiling.tile_count) {
    return std::unexpected(layout_error::TileCountMismatch{tiling.tile_count, implied});
  }
  QUELM_TRY_VOID(check_tile_mapping(tiling));
  return padded;
}

}  // namespace quelm::mid
