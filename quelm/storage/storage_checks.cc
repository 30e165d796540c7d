// Scenario checks of the storage mappings and view byte spans. Each builds its tensor types,
// shards and views by hand and calls the storage functions directly.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "quelm/storage/mapping.h"
#include "quelm/storage/spans.h"
#include "quelm/storage/testing/test_fixtures.h"
#include "quelm/testing/check.h"

namespace quelm::storage::tests {
namespace {

using fixtures::tensor_type;
using fixtures::whole_shard;
using mid::AmpMatrixRole;
using mid::AxisTiling;
using mid::MemoryClass;
using mid::Padding;
using mid::block_major_order::Matrix;
using mid::precision::F16;
using mid::tensor_axis::FromEnd;
using quelm::testing::require;
using quelm::testing::WyRand;

// A [start, end) range on `axis` whose logical end equals its physical end, the same shape the
// fixtures' view_of builds.
low::ShardExtent range(std::uint16_t axis, std::uint32_t start, std::uint32_t end) {
  return low::ShardExtent{axis, start, end, end};
}

// Adds up the bytes of a span list, so a view's size can be compared with its element count times
// the 2 bytes of an F16 element.
std::uint32_t sum_bytes(const std::vector<ByteSpan>& spans) {
  std::uint32_t total = 0;
  for (const ByteSpan& span : spans) total += span.bytes;
  return total;
}

// A byte count that must fit 32 bits, as the storage functions count bytes.
std::expected<std::uint32_t, StorageError> storage_bytes(std::uint64_t bytes) {
  if (bytes > 0xFFFFFFFFu) return std::unexpected(storage_error::Overflow{});
  return static_cast<std::uint32_t>(bytes);
}

// The element offsets of a span list in order: offset, offset + 2, ... for every span.
std::vector<std::uint32_t> element_offsets(const std::vector<ByteSpan>& spans) {
  std::vector<std::uint32_t> offsets;
  for (const ByteSpan& span : spans) {
    // Steps by 2 because every tensor in these checks is F16. Each span is taken to cover whole
    // elements.
    for (std::uint32_t offset = span.offset; offset < span.offset + span.bytes; offset += 2) offsets.push_back(offset);
  }
  return offsets;
}

}  // namespace

// The tensor is {c, 64a, b·panel_width}, tiled into 64-row blocks and panel_width-wide column
// panels. The view takes row block p and w panels from panel q across all c batches. Example:
// panel_width 32, c 1, b 3, p 1, q 1, w 2 expects 2·32·128 = 8192 bytes starting at (1·3+1)·4096 =
// 16384.
QUELM_CHECK(randomized_block_major_panels_are_single_contiguous_spans) {
  quelm::testing::for_each_case(quelm::testing::seed_word("k64r"), 128, [](WyRand& rng, std::uint64_t) {
    constexpr std::uint32_t kPanelWidths[] = {32, 64, 128};
    const std::uint32_t panel_width = kPanelWidths[rng.wide_range(0, 2)];
    const std::uint32_t a = rng.range(1, 8);
    const std::uint32_t b = rng.range(1, 4);
    const std::uint32_t c = rng.range(1, 4);
    // The bounds keep p inside the a row blocks, and keep the w panels starting at q inside the b
    // panels of a row.
    const std::uint32_t p = rng.range(0, a - 1);
    const std::uint32_t q = rng.range(0, b - 1);
    const std::uint32_t w = rng.range(1, b - q);

    const mid::TensorType type =
        tensor_type({c, 64 * a, b * panel_width}, F16{}, mid::element_order::BlockMajor{Matrix{64, 16}},
                    {AxisTiling{FromEnd{1}, 1, panel_width, panel_width, Padding::Zero, 1},
                     AxisTiling{FromEnd{2}, 1, 64, 64, Padding::Zero, std::nullopt}},
                    MemoryClass::Ipu21Interleaved);
    const low::LowShard shard = whole_shard(type);
    // Covers every batch, the 64 rows of block p and columns q·panel_width up to
    // (q+w)·panel_width.
    const low::ShardView view{
        low::LowShardId{0},
        {range(0, 0, c), range(1, 64 * p, 64 * p + 64), range(2, q * panel_width, (q + w) * panel_width)}};

    const std::vector<ByteSpan> spans = require(view_byte_spans(shard, view));
    // Each selected panel holds 64 rows × panel_width columns × 2 bytes, which is panel_width·128
    // bytes.
    QASSERT_EQ(sum_bytes(spans), c * w * panel_width * 128);
    // Panel q of row block p in batch 0 is expected at panel index p·b + q, so row blocks are laid
    // out one after another, each holding b panels.
    QASSERT_EQ(spans.at(0).offset, (p * b + q) * panel_width * 128);
  });
}

// For both the AMP TransposedRight and BlockMajor 64×16 orders, a 16-column window of a 64×16k
// panel must hold the same bytes as a standalone 64×16 tensor. Its elements must also come in the
// same stored order, shifted by 16j columns, so the window can be copied as the micro tensor.
QUELM_CHECK(randomized_attention_micro_panels_are_directly_transferable) {
  quelm::testing::for_each_case(quelm::testing::seed_word("micro!"), 128, [](WyRand& rng, std::uint64_t) {
    const std::uint32_t k = rng.range(1, 8);
    const std::uint32_t j = rng.range(0, k - 1);
    const std::uint32_t wide = 16 * k;

    const mid::ElementOrder orders[] = {mid::element_order::Amp{AmpMatrixRole::TransposedRight},
                                        mid::element_order::BlockMajor{Matrix{64, 16}}};
    for (const mid::ElementOrder& order : orders) {
      const mid::TensorType micro_type = tensor_type({64, 16}, F16{}, order);
      const low::LowShard micro = whole_shard(micro_type);
      const low::ShardView micro_view{low::LowShardId{0}, micro.extents};
      const mid::TensorType panel_type = tensor_type({64, wide}, F16{}, order);
      const low::LowShard panel = whole_shard(panel_type);
      const low::ShardView panel_view{low::LowShardId{0}, {range(0, 0, 64), range(1, 16 * j, 16 * j + 16)}};

      const std::vector<ByteSpan> micro_spans = require(view_byte_spans(micro, micro_view));
      const std::vector<ByteSpan> panel_spans = require(view_byte_spans(panel, panel_view));
      QASSERT_EQ(sum_bytes(micro_spans), sum_bytes(panel_spans));

      const std::vector<std::uint32_t> micro_offsets = element_offsets(micro_spans);
      const std::vector<std::uint32_t> panel_offsets = element_offsets(panel_spans);
      // The byte totals were asserted equal just above, so both lists have the same length; the
      // double bound only guards the indexing.
      for (std::size_t i = 0; i < micro_offsets.size() && i < panel_offsets.size(); ++i) {
        const std::vector<std::uint32_t> micro_dims = {64, 16};
        const std::vector<std::uint32_t> panel_dims = {64, wide};
        const std::vector<std::uint32_t> mc =
            require(physical_coordinates(micro_type, micro_dims, micro_offsets[i] / 2));
        const std::vector<std::uint32_t> pc =
            require(physical_coordinates(panel_type, panel_dims, panel_offsets[i] / 2));
        QASSERT_EQ(mc.at(0), pc.at(0));
        // Same row, and a column 16j further right: the i-th stored element of the window is the
        // i-th element of the micro tensor.
        QASSERT_EQ(mc.at(1) + 16 * j, pc.at(1));
      }
    }
  });
}

namespace {

// The 32-bit linear congruential generator of the AMP-mapping check.
class Lcg32 {
 public:
  std::uint32_t draw() {
    state_ = 1664525u * state_ + 1013904223u;
    return state_;
  }

 private:
  // A fixed starting state means every run draws the same 128 cases. The unsigned arithmetic in
  // draw wraps modulo 2^32.
  std::uint32_t state_ = 0x9E3779B9u;
};

}  // namespace

// For each of four layouts over a {b, rows, columns} tensor, three things are checked. The whole
// view must be a single span from 0. Its logically ordered bytes must map back to each row-major
// coordinate exactly once. Narrowing the rows must scale the byte count to match.
QUELM_CHECK(randomized_amp_mappings_are_bijections_and_views_preserve_element_count) {
  Lcg32 lcg;
  for (std::uint64_t case_number = 0; case_number < 128; ++case_number) {
    const std::uint32_t m = lcg.draw() % 19 + 1;
    const std::uint32_t b = lcg.draw() % 4 + 1;

    const std::vector<AxisTiling> amp_axes = {AxisTiling{FromEnd{2}, 1, 1, 1, Padding::Reject, std::nullopt},
                                              AxisTiling{FromEnd{1}, 1, 64, 64, Padding::Zero, std::nullopt}};
    const std::vector<AxisTiling> block_axes = {AxisTiling{FromEnd{1}, 1, 64, 64, Padding::Zero, 1},
                                                AxisTiling{FromEnd{2}, 1, 64, 64, Padding::Zero, std::nullopt}};
    struct LayoutCase {
      mid::ElementOrder order;
      MemoryClass memory_class;
      // A reference is enough here because amp_axes and block_axes outlive each use of layouts
      // within the iteration.
      const std::vector<AxisTiling>& axes;
      std::uint32_t rows;
      std::uint32_t columns;
    };
    // The AMP layouts get m rows (1 to 19), which does not have to be a multiple of 64. The
    // block-major layouts are always 64×64.
    const LayoutCase layouts[] = {
        {mid::element_order::Amp{AmpMatrixRole::Left}, MemoryClass::Ipu21Standard, amp_axes, m, 64},
        {mid::element_order::BlockMajor{Matrix{64, 16}}, MemoryClass::Ipu21Standard, block_axes, 64, 64},
        {mid::element_order::BlockMajor{Matrix{64, 16}}, MemoryClass::Ipu21Interleaved, block_axes, 64, 64},
        {mid::element_order::Amp{AmpMatrixRole::Output}, MemoryClass::Ipu21Interleaved, amp_axes, m, 64},
    };
    for (const LayoutCase& layout : layouts) {
      const std::uint32_t rows = layout.rows;
      const std::uint32_t columns = layout.columns;
      const mid::TensorType type =
          tensor_type({b, rows, columns}, F16{}, layout.order, layout.axes, layout.memory_class);
      const low::LowShard shard = whole_shard(type);
      low::ShardView view{low::LowShardId{0}, shard.extents};

      const std::vector<ByteSpan> spans = require(view_byte_spans(shard, view));
      std::uint64_t elements = 1;
      for (const low::ShardExtent& extent : view.extents) elements *= extent.physical_end - extent.start;
      const std::uint32_t total = require(storage_bytes(elements * 2));
      // Storage must have no gaps or padding. For example, an AMP case with b 2 and m 5 must give
      // exactly {0, 1280}.
      QASSERT_EQ(spans, (std::vector<ByteSpan>{ByteSpan{0, total}}));

      const std::vector<ByteSpan> logical = require(logical_view_byte_spans(shard, view));
      const std::vector<std::uint32_t> dims = {b, rows, columns};
      std::uint64_t walked = 0;
      for (const std::uint32_t offset : element_offsets(logical)) {
        // k is the element's position in logical order. The expected coordinates are k split
        // mixed-radix over {b, rows, columns}. For example, rows 5 and columns 64 turn k = 70 into
        // {0, 1, 6}.
        const std::uint64_t k = walked++;
        const std::vector<std::uint32_t> expected = {static_cast<std::uint32_t>((k / (rows * columns)) % b),
                                                     static_cast<std::uint32_t>((k / columns) % rows),
                                                     static_cast<std::uint32_t>(k % columns)};
        const std::vector<std::uint32_t> coords = require(physical_coordinates(type, dims, offset / 2));
        QASSERT_EQ(coords, expected);
      }
      // Exactly b·rows·columns elements were visited. Together with the coordinate check, this
      // means each element is visited once.
      QASSERT_EQ(walked, std::uint64_t{b} * rows * columns);

      // Narrows axis 1 to [rows/3, rows − rows/4). For example, rows 64 gives [21, 48), which is
      // 27 rows; rows 1 gives [0, 1).
      view.extents[1].start = rows / 3;
      view.extents[1].logical_end = view.extents[1].physical_end = rows - rows / 4;
      const std::vector<ByteSpan> narrowed = require(view_byte_spans(shard, view));
      std::uint64_t narrowed_bytes = 0;
      for (const ByteSpan& span : narrowed) narrowed_bytes += span.bytes;
      // Each remaining row holds columns × 2 bytes in every one of the b batches.
      QASSERT_EQ(narrowed_bytes, std::uint64_t{columns} * 2 * b * (rows - rows / 4 - rows / 3));
    }
  }
}

}  // namespace quelm::storage::tests
