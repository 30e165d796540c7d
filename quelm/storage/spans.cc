/*
 * Turns a view of a shard into the byte ranges it covers in the shard's storage, in two forms:
 * ascending and merged into maximal runs, or in the view's own row-major element order. Both entry
 * points validate the view and measure it as a Window of shard lengths, view starts and view
 * lengths, which detail::ViewOffsets maps to storage offsets. view_byte_spans first tries two
 * shortcuts that visit no element, a view equal to the shard and a whole-panel window of a
 * block-major layout, before building offsets; logical_view_byte_spans always builds them. Byte
 * offsets and lengths are 32-bit, so sizes are checked against that range along the way.
 */
#include "quelm/storage/spans.h"

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "quelm/storage/checked32.h"
#include "quelm/storage/view_offsets.h"
#include "quelm/support/arith.h"
#include "quelm/support/try.h"

namespace quelm::storage {
namespace {

using detail::U32;
using Spans = std::vector<ByteSpan>;
using SpansResult = std::expected<Spans, StorageError>;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::unexpected<StorageError> overflow() { return std::unexpected<StorageError>(storage_error::Overflow{}); }

// Runs to physical_end, so padding between the logical and physical end counts as stored elements.
std::uint32_t length(const low::ShardExtent& extent) { return extent.physical_end - extent.start; }

// Returns the first fault found: a view of another shard, a rank mismatch, or an extent on another
// axis or outside start <= logical_end <= physical_end within the shard's start and physical end.
[[nodiscard]] std::optional<StorageError> validate(const low::LowShard& shard, const low::ShardView& view) {
  if (view.shard != shard.id) return storage_error::WrongShard{};
  if (view.extents.size() != shard.extents.size()) return storage_error::InvalidView{};
  for (std::size_t axis = 0; axis < shard.extents.size(); ++axis) {
    const low::ShardExtent& s = shard.extents[axis];
    const low::ShardExtent& v = view.extents[axis];
    if (v.axis != s.axis || v.start < s.start || v.start > v.logical_end || v.logical_end > v.physical_end ||
        v.physical_end > s.physical_end) {
      return storage_error::InvalidView{};
    }
  }
  return std::nullopt;
}

// The product of the lengths: 0 when one of them is 0, none when it passes 64 bits.
std::optional<std::uint64_t> element_count(std::span<const std::uint32_t> lengths) {
  std::uint64_t count = 1;
  bool overflowed = false;
  for (const std::uint32_t extent : lengths) {
    // A zero length returns 0 even after an earlier product overflowed, because the loop goes on
    // with count 0 instead of stopping.
    if (extent == 0) return 0;
    const auto product = checked_mul<std::uint64_t>(count, extent);
    overflowed = overflowed || !product;
    count = product.value_or(0);
  }
  if (overflowed) return std::nullopt;
  return count;
}

// The view as the mappings see it: the shard's stored lengths, and the view's first coordinates
// and lengths within them.
struct Window {
  std::vector<std::uint32_t> dims;
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> lengths;
};

// Relies on validate having run, so these subtractions cannot wrap.
Window window_of(const low::LowShard& shard, const low::ShardView& view) {
  Window window;
  for (std::size_t axis = 0; axis < shard.extents.size(); ++axis) {
    window.dims.push_back(length(shard.extents[axis]));
    window.first.push_back(view.extents[axis].start - shard.extents[axis].start);
    window.lengths.push_back(length(view.extents[axis]));
  }
  return window;
}

// One span from offset 0 whatever the order: 65536 by 65535 one-byte elements give 0xFFFF0000
// bytes, while 65536 by 65536 is 2^32 and overflows; an empty shard gives the single span {0, 0}.
SpansResult whole_shard(const low::LowShard& shard, std::uint32_t element_bytes) {
  std::vector<std::uint32_t> lengths;
  for (const low::ShardExtent& extent : shard.extents) lengths.push_back(length(extent));
  const auto count = element_count(lengths);
  const auto bytes = count ? checked_mul<std::uint64_t>(*count, element_bytes) : std::nullopt;
  if (!bytes || *bytes > kU32Max) return overflow();
  return Spans{ByteSpan{0, static_cast<std::uint32_t>(*bytes)}};
}

// Block 0 has only 0 as a multiple, which avoids a division by zero.
bool multiple_of(std::uint32_t value, std::uint32_t block) { return block == 0 ? value == 0 : value % block == 0; }

// A view of whole panels of one block row of a block-major shard (every leading axis whole): one
// contiguous run of blocks per leading index. None when the view is not of that form.
//
// A panel is rb rows by Q columns, Q being the column tiling's block. It is one run of whole
// blocks only when Q holds whole column blocks and the row block whole 32-byte strips; otherwise
// the general path answers.
std::optional<SpansResult> block_major_panel(const low::LowShard& shard, const low::ShardView& view,
                                             std::uint32_t element_bytes) {
  const std::size_t rank = shard.extents.size();
  const mid::Layout& layout = shard.tensor_type.format.layout;
  const auto* block_major = std::get_if<mid::element_order::BlockMajor>(&layout.order);
  if (rank < 2 || block_major == nullptr) return std::nullopt;
  const bool transposed = std::holds_alternative<mid::block_major_order::TransposedMatrix>(block_major->order);
  const auto [rb, cb] = std::visit(
      [](const auto& order) {
        return std::pair<std::uint32_t, std::uint32_t>{order.row_block, order.column_block};
      },
      block_major->order);
  // The transposed order keeps storage rows on the last axis and columns on the one before.
  const std::size_t row_axis = transposed ? rank - 1 : rank - 2;
  const std::size_t column_axis = transposed ? rank - 2 : rank - 1;

  // Each leading extent, logical end included, must equal the shard's.
  for (std::size_t axis = 0; axis + 2 < rank; ++axis) {
    if (view.extents[axis] != shard.extents[axis]) return std::nullopt;
  }
  const mid::TensorAxis column_tiling_axis = mid::tensor_axis::FromEnd{static_cast<std::uint16_t>(transposed ? 2 : 1)};
  const mid::AxisTiling* column_tiling = nullptr;
  for (const mid::AxisTiling& tiling : layout.tiling.axes) {
    if (tiling.axis == column_tiling_axis) {
      column_tiling = &tiling;
      break;
    }
  }
  if (column_tiling == nullptr) return std::nullopt;
  const std::uint32_t q = column_tiling->block_size;
  if (q == 0 || q % 16 != 0) return std::nullopt;
  if (cb == 0 || q % cb != 0 || rb % mid::elements_per_32_bytes(shard.tensor_type.format.precision) != 0) {
    return std::nullopt;
  }

  const low::ShardExtent& shard_rows = shard.extents[row_axis];
  const low::ShardExtent& shard_columns = shard.extents[column_axis];
  const low::ShardExtent& view_rows = view.extents[row_axis];
  const low::ShardExtent& view_columns = view.extents[column_axis];
  const std::uint32_t d = length(shard_rows);
  const std::uint32_t k = length(shard_columns);
  const std::uint32_t n = length(view_columns);
  const std::uint32_t p = view_rows.start - shard_rows.start;
  const std::uint32_t w = view_columns.start - shard_columns.start;
  // The view must be exactly one rb-row strip starting on a strip boundary, over whole panels
  // starting on a panel boundary, in a shard of whole strips and panels. With rb = 0 all of these
  // can still hold (d, p and the view's rows all 0), hence the overflow below.
  if (!multiple_of(d, rb) || length(view_rows) != rb || k % q != 0 || n % q != 0 || !multiple_of(p, rb) || w % q != 0) {
    return std::nullopt;
  }
  if (rb == 0) return overflow();

  const U32 e = element_bytes;
  // Panels lie strip after strip, k / q per strip. Worked: 128 by 64 F16, rb = 64, q = 16, rows 64
  // to 128, columns 16 to 48 give index 1 x 4 + 1 = 5, panel_bytes 2048, first offset 10240 and
  // span 64 x 32 x 2 = 4096.
  const U32 panel_index = (U32(p) / U32(rb)) * (U32(k) / U32(q)) + U32(w) / U32(q);
  const U32 panel_bytes = U32(rb) * U32(q) * e;
  const U32 span_bytes = U32(rb) * U32(n) * e;
  // Computed for the whole matrix even at rank 2, so a matrix past 32 bits overflows even when the
  // window alone fits.
  const U32 matrix_bytes = U32(d) * U32(k) * e;
  U32 leading = 1u;
  for (std::size_t axis = 0; axis + 2 < rank; ++axis) leading = leading * U32(length(shard.extents[axis]));
  const U32 first_offset = panel_index * panel_bytes;
  // U32 values carry an overflow flag; any flagged result ends this path with Overflow.
  if (panel_bytes.overflow || span_bytes.overflow || matrix_bytes.overflow || leading.overflow ||
      first_offset.overflow) {
    return overflow();
  }

  Spans spans;
  for (std::uint32_t i = 0; i < leading.get(); ++i) {
    const U32 offset = U32(i) * matrix_bytes + first_offset;
    if (offset.overflow) return overflow();
    // Consecutive leading indices merge when one span ends where the next begins, as when the
    // window is a whole matrix: 2 x 64 x 32 F16 with q = 32 gives span and matrix bytes of 4096
    // and the one span {0, 8192}.
    if (!spans.empty() && std::uint64_t{spans.back().offset} + spans.back().bytes == offset.value) {
      const U32 grown = U32(spans.back().bytes) + span_bytes;
      if (grown.overflow) return overflow();
      spans.back().bytes = grown.get();
    } else {
      spans.push_back(ByteSpan{offset.get(), span_bytes.get()});
    }
  }
  return spans;
}

}  // namespace

SpansResult view_byte_spans(const low::LowShard& shard, const low::ShardView& view) {
  if (auto fault = validate(shard, view)) return std::unexpected(std::move(*fault));
  const std::uint32_t element_bytes = mid::element_bytes(shard.tensor_type.format.precision);
  // Equality covers every field, logical ends included, so a view differing only in logical end
  // goes on to the panel or general path.
  if (view.extents == shard.extents) return whole_shard(shard, element_bytes);
  if (auto panel = block_major_panel(shard, view, element_bytes)) return std::move(*panel);

  const Window window = window_of(shard, view);
  const auto count = element_count(window.lengths);
  if (!count) return overflow();
  // Returning before ViewOffsets::build means an empty view reports no mapping error, even for a
  // refused block shape.
  if (*count == 0) return Spans{};
  QUELM_TRY(const detail::ViewOffsets offsets,
            detail::ViewOffsets::build(shard.tensor_type, window.dims, window.first, window.lengths));
  // The offsets are distinct multiples of the element size below 2^32, so this many bytes could
  // only be the whole 32-bit range: one run whose length does not fit.
  if (*count > kU32Max / element_bytes) return overflow();
  return detail::storage_ordered_spans(offsets, *count, element_bytes);
}

SpansResult logical_view_byte_spans(const low::LowShard& shard, const low::ShardView& view) {
  if (auto fault = validate(shard, view)) return std::unexpected(std::move(*fault));
  const std::uint32_t element_bytes = mid::element_bytes(shard.tensor_type.format.precision);
  const Window window = window_of(shard, view);
  const auto count = element_count(window.lengths);
  // The optional compares unequal to 0 when the count overflowed, so such views still reach build
  // and its mapping errors come before the Overflow below. There is no whole-shard or panel
  // shortcut here, so even a rank-0 block-major shard goes through the mapping.
  if (count == 0u) return Spans{};
  QUELM_TRY(const detail::ViewOffsets offsets,
            detail::ViewOffsets::build(shard.tensor_type, window.dims, window.first, window.lengths));
  // More elements than 64 bits count cannot all have distinct offsets below 2^32.
  if (!count) return overflow();
  return detail::element_ordered_spans(offsets, element_bytes);
}

}  // namespace quelm::storage
