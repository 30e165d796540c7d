/*
 * Cuts a tensor type into the extents each tile holds. shard_extents first checks the layout
 * through padded_shape and reports its errors as Layout errors. It then sends flat layouts to
 * flat_extents and every other layout to multi_axis_extents. Both paths share balanced_part to
 * deal whole blocks over parts. shard_storage_bytes sizes one shard from its physical extents, and
 * logical_intersection overlaps two extent lists axis by axis.
 */
#include "quelm/low/extents.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "quelm/support/arith.h"

namespace quelm::low {
namespace {

using Entries = std::vector<TileExtents>;
using EntriesResult = std::expected<Entries, LowLoweringError>;

std::unexpected<LowLoweringError> invalid_plan() {
  return std::unexpected<LowLoweringError>(low_lowering_error::InvalidOperatorPlan{});
}
std::unexpected<LowLoweringError> id_overflow() {
  return std::unexpected<LowLoweringError>(low_lowering_error::IdOverflow{});
}
std::unexpected<LowLoweringError> layout_error(mid::LayoutError error) {
  return std::unexpected<LowLoweringError>(low_lowering_error::Layout{std::move(error)});
}

// Part `part` of `count` blocks dealt over `parts` parts, the first count mod parts one block more:
// [first, end) in blocks.
std::pair<std::uint64_t, std::uint64_t> balanced_part(std::uint64_t part, std::uint64_t count, std::uint64_t parts) {
  // parts must be nonzero, and every caller guarantees this. part < parts keeps part * per_part
  // within count. Example: count 10 over 4 parts gives per_part 2 and extra 2, so the parts are
  // [0,3), [3,6), [6,8), [8,10).
  const std::uint64_t per_part = count / parts;
  const std::uint64_t extra = count % parts;
  const std::uint64_t first = part * per_part + std::min(part, extra);
  return {first, first + per_part + (part < extra ? 1 : 0)};
}

// Axis indices are 16-bit.
bool axes_fit(std::size_t rank) { return rank <= std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1; }

// The flat layout: tile i takes a balanced run of whole grains of the row-major element order, cut
// at row boundaries into one entry per row it touches.
EntriesResult flat_extents(const mid::TensorType& type) {
  const graph::TensorShape& shape = type.shape;
  const mid::TensorTiling& tiling = type.format.layout.tiling;
  // The grain is the block size of the first axis tiling.
  const std::uint64_t grain = tiling.axes.front().block_size;
  // A scalar, a zero-length last axis or a zero grain has no rows or grains to deal, so it is
  // refused as an invalid plan.
  if (shape.empty() || shape.back() == 0 || grain == 0) return invalid_plan();
  if (!axes_fit(shape.size())) return id_overflow();

  std::uint64_t elements = 1;
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    const auto product = checked_mul<std::uint64_t>(elements, shape[axis]);
    // The overflow is reported with the axis whose extent made the running product overflow.
    if (!product) return layout_error(mid::layout_error::ExtentOverflow{axis});
    elements = *product;
  }
  const std::uint64_t row_length = shape.back();
  const std::size_t leading = shape.size() - 1;

  Entries entries;
  std::vector<std::uint32_t> coordinates(leading);
  for (std::uint16_t tile = 0; tile < tiling.tile_count; ++tile) {
    // Whole grains are dealt over the tiles, then converted back to element offsets [start, end).
    const auto [first_grain, end_grain] = balanced_part(tile, elements / grain, tiling.tile_count);
    const std::uint64_t start = first_grain * grain;
    const std::uint64_t end = end_grain * grain;
    const std::uint64_t first_row = start / row_length;
    // Rounding up counts a partly covered last row. Example: shape [2, 5] over 3 tiles gives tile
    // 1 elements [4, 7), so first_row is 0 and end_row is ceil(7/5) = 2, which yields two entries.
    const std::uint64_t end_row = div_ceil(end, row_length);

    // The leading coordinates of the first row, the axis next to the last varying fastest.
    std::uint64_t rest = first_row;
    // Example: for shape [3, 4, 5] and row 7, axis 1 gets 7 % 4 = 3 and the rest is 1, so axis 0
    // gets 1 % 3 = 1, giving coordinates (1, 3).
    for (std::size_t axis = leading; axis-- > 0;) {
      coordinates[axis] = static_cast<std::uint32_t>(rest % shape[axis]);
      rest /= shape[axis];
    }
    for (std::uint64_t row = first_row; row < end_row; ++row) {
      std::vector<ShardExtent> extents;
      extents.reserve(shape.size());
      for (std::size_t axis = 0; axis < leading; ++axis) {
        // Each leading axis holds exactly one index. Its logical and physical ends are equal
        // because a flat run has no padding.
        extents.push_back(ShardExtent{static_cast<std::uint16_t>(axis), coordinates[axis], coordinates[axis] + 1,
                                      coordinates[axis] + 1});
      }
      // Only the first row starts mid-row; every later row starts at column 0.
      const auto row_start = static_cast<std::uint32_t>(row == first_row ? start % row_length : 0);
      // The last row stops at end % row_length, unless the run ends exactly on a row boundary, in
      // which case the whole row is taken.
      const auto row_end =
          static_cast<std::uint32_t>(row + 1 == end_row && end % row_length != 0 ? end % row_length : row_length);
      extents.push_back(ShardExtent{static_cast<std::uint16_t>(leading), row_start, row_end, row_end});
      entries.push_back(TileExtents{tile, std::move(extents)});

      // The coordinates advance to the next row like an odometer: the last leading axis counts
      // fastest and carries into earlier axes.
      for (std::size_t axis = leading; axis-- > 0;) {
        if (++coordinates[axis] < shape[axis]) break;
        coordinates[axis] = 0;
      }
    }
  }
  return entries;
}

// How one tensor axis is dealt over the tiles.
struct AxisDeal {
  // Clear for an axis no tiling names: every tile holds it whole.
  bool tiled = false;
  // The divisor applied to the tile index before taking it modulo partitions.
  std::uint32_t stride = 0;
  // Number of parts the padded extent is split into.
  std::uint16_t partitions = 0;
  // Parts are made of whole blocks of this many elements.
  std::uint32_t block_size = 0;
};

EntriesResult multi_axis_extents(const mid::TensorType& type, const graph::TensorShape& padded) {
  const graph::TensorShape& shape = type.shape;
  const mid::TensorTiling& tiling = type.format.layout.tiling;
  if (!axes_fit(shape.size())) return id_overflow();

  std::vector<AxisDeal> deals(shape.size());
  // The replicas times the partitions of the tilings so far: the stride of a tiling without its own.
  std::uint64_t natural_stride = tiling.replicas;
  for (const mid::AxisTiling& axis_tiling : tiling.axes) {
    std::uint32_t stride = 0;
    if (axis_tiling.tile_stride) {
      stride = *axis_tiling.tile_stride;
    } else {
      // A default stride that no longer fits 32 bits is reported as a tile count overflow.
      const auto narrowed = checked_cast<std::uint32_t>(natural_stride);
      if (!narrowed) return layout_error(mid::layout_error::TileCountOverflow{});
      stride = *narrowed;
    }
    // A zero stride would make the part computation divide by zero.
    if (stride == 0) return layout_error(mid::layout_error::EmptyAxisTiling{});
    // Saturating keeps a huge product from wrapping. A later default stride drawn from it then
    // fails the narrowing check instead. The stride advances even for tilings whose axis is
    // ignored below.
    natural_stride = saturating_mul<std::uint64_t>(natural_stride, axis_tiling.partitions);

    const auto axis = mid::resolve_axis(axis_tiling.axis, shape.size());
    if (!axis) return layout_error(mid::layout_error::AxisOutOfRange{axis_tiling.axis, shape.size()});
    if (axis_tiling.partitions == 0 || axis_tiling.block_size == 0) return invalid_plan();
    // Only the first tiling that names an axis deals it; later tilings of the same axis only
    // advance the stride.
    if (!deals[*axis].tiled) deals[*axis] = AxisDeal{true, stride, axis_tiling.partitions, axis_tiling.block_size};
  }

  Entries entries;
  entries.reserve(tiling.tile_count);
  for (std::uint16_t tile = 0; tile < tiling.tile_count; ++tile) {
    std::vector<ShardExtent> extents;
    extents.reserve(shape.size());
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
      const AxisDeal& deal = deals[axis];
      std::uint64_t start = 0;
      // An untiled axis is held whole, up to its padded extent.
      std::uint64_t physical_end = padded[axis];
      if (deal.tiled) {
        // Example: with stride 1 and 2 partitions, tile 2 gives (2 / 1) % 2 = 0, so it holds the
        // same part as tile 0.
        const std::uint64_t part = (tile / deal.stride) % deal.partitions;
        const auto [first_block, end_block] = balanced_part(part, padded[axis] / deal.block_size, deal.partitions);
        start = first_block * deal.block_size;
        physical_end = end_block * deal.block_size;
      }
      // The logical end lies between start and physical_end. Example: padded 10 in blocks of 2
      // over 3 parts, with a real extent of 9, gives the last part [8, 10), clamped to a logical
      // end of 9. A part lying wholly in padding gets an empty logical range.
      const std::uint64_t logical_end = std::clamp<std::uint64_t>(shape[axis], start, physical_end);
      // Whole blocks never pass the padded extent, so every bound fits 32 bits.
      extents.push_back(ShardExtent{static_cast<std::uint16_t>(axis), static_cast<std::uint32_t>(start),
                                    static_cast<std::uint32_t>(logical_end), static_cast<std::uint32_t>(physical_end)});
    }
    entries.push_back(TileExtents{tile, std::move(extents)});
  }
  return entries;
}

}  // namespace

std::expected<std::vector<TileExtents>, LowLoweringError> shard_extents(const mid::TensorType& type) {
  // padded_shape runs before either path so that flat layouts are checked too, but only the
  // multi-axis path uses the padded extents.
  auto padded = type.format.layout.padded_shape(type.shape);
  if (!padded) return layout_error(std::move(padded).error());
  if (mid::is_flat(type.format.layout.tiling)) return flat_extents(type);
  return multi_axis_extents(type, *padded);
}

std::expected<std::uint32_t, storage::StorageError> shard_storage_bytes(const LowShard& shard) {
  // Starting at 1 makes a rank-0 shard a single element.
  std::uint64_t elements = 1;
  for (const ShardExtent& extent : shard.extents) {
    // A physical end below the start is an invalid view, not a negative length.
    const auto length = checked_sub(extent.physical_end, extent.start);
    if (!length) return std::unexpected<storage::StorageError>(storage::storage_error::InvalidView{});
    // Overflow is reported as soon as a running product passes 64 bits, even if a later extent is
    // empty.
    const auto product = checked_mul<std::uint64_t>(elements, *length);
    if (!product) return std::unexpected<storage::StorageError>(storage::storage_error::Overflow{});
    elements = *product;
  }
  const auto bytes = checked_mul<std::uint64_t>(elements, mid::element_bytes(shard.tensor_type.format.precision));
  // Both a 64-bit byte overflow and a total that does not fit 32 bits become Overflow.
  const auto narrowed = bytes ? checked_cast<std::uint32_t>(*bytes) : std::nullopt;
  if (!narrowed) return std::unexpected<storage::StorageError>(storage::storage_error::Overflow{});
  return *narrowed;
}

std::optional<std::vector<ShardExtent>> logical_intersection(std::span<const ShardExtent> held,
                                                             std::span<const ShardExtent> requested) {
  // Lists of different rank never meet. Two empty lists skip the loop and return an empty overlap.
  if (held.size() != requested.size()) return std::nullopt;
  std::vector<ShardExtent> intersection;
  intersection.reserve(held.size());
  for (std::size_t position = 0; position < held.size(); ++position) {
    const std::uint32_t start = std::max(held[position].start, requested[position].start);
    const std::uint32_t end = std::min(held[position].logical_end, requested[position].logical_end);
    // Ranges that only touch, or an empty range on either side, have no overlap on that axis, so
    // the whole intersection is none.
    if (start >= end) return std::nullopt;
    // The overlap carries the held list's axis number. Its physical end equals its logical end, so
    // no padding is carried over.
    intersection.push_back(ShardExtent{held[position].axis, start, end, end});
  }
  return intersection;
}

}  // namespace quelm::low
