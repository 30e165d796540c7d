#include "quelm/storage/spans.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "quelm/storage/testing/test_fixtures.h"

namespace quelm::storage {
namespace {

using fixtures::error;
using fixtures::render;
using fixtures::tensor_type;
using fixtures::view_of;
using fixtures::whole_shard;
using mid::AmpMatrixRole;
using mid::AxisTiling;
using mid::Padding;
using mid::block_major_order::Matrix;
using mid::block_major_order::TransposedMatrix;
using mid::element_order::Amp;
using mid::element_order::BlockMajor;
using mid::element_order::RowMajor;
using mid::precision::F16;
using mid::precision::F32;
using mid::precision::F8F143;
using mid::tensor_axis::FromEnd;
using Spans = std::vector<ByteSpan>;
using Result = std::expected<Spans, StorageError>;
using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The column tiling that lets a block-major view take the panel path.
AxisTiling column_tiling(std::uint16_t from_end, std::uint32_t block) {
  return AxisTiling{FromEnd{from_end}, 1, block, block, Padding::Zero, 1};
}

std::uint64_t total_bytes(const Spans& spans) {
  std::uint64_t total = 0;
  for (const ByteSpan& span : spans) total += span.bytes;
  return total;
}

TEST(ViewByteSpansTest, WholeShardIsOneSpanWhateverItsOrder) {
  const mid::ElementOrder orders[] = {
      RowMajor{},
      BlockMajor{Matrix{16, 16}},
      BlockMajor{TransposedMatrix{16, 16}},
      // The whole shard consults nothing else, not even a block shape the mapping refuses.
      BlockMajor{Matrix{8, 16}},
      Amp{AmpMatrixRole::Left},
      Amp{AmpMatrixRole::TransposedLeft},
      Amp{AmpMatrixRole::TransposedRight},
      Amp{AmpMatrixRole::Output},
      Amp{AmpMatrixRole::TransposedOutput},
  };
  for (const auto& order : orders) {
    const low::LowShard shard = whole_shard(tensor_type({4, 32}, F16{}, order));
    const low::ShardView view = view_of(shard, {{0, 4}, {0, 32}});
    EXPECT_EQ(render(view_byte_spans(shard, view)), render(Result{Spans{{0, 256}}})) << debug(order);
  }
}

TEST(ViewByteSpansTest, ValidationFaultsOfBothFunctions) {
  low::LowShard shard = whole_shard(tensor_type({4, 8}, F32{}, RowMajor{}));
  shard.extents[1] = {1, 2, 6, 8};  // columns 2 to 8 stored, 6 to 8 padding
  struct Case {
    const char* name;
    low::ShardView view;
    Result expected;
  };
  const auto with = [&](std::size_t axis, low::ShardExtent extent) {
    low::ShardView view{shard.id, shard.extents};
    view.extents[axis] = extent;
    return view;
  };
  const Case cases[] = {
      {"another shard's view", low::ShardView{low::LowShardId{1}, shard.extents}, error(storage_error::WrongShard{})},
      {"one extent fewer", low::ShardView{shard.id, {shard.extents[0]}}, error(storage_error::InvalidView{})},
      {"logical end below start", with(0, {0, 2, 1, 4}), error(storage_error::InvalidView{})},
      {"logical end past physical end", with(0, {0, 0, 4, 3}), error(storage_error::InvalidView{})},
      {"another axis", with(1, {0, 2, 8, 8}), error(storage_error::InvalidView{})},
      {"start before the shard's", with(1, {1, 1, 8, 8}), error(storage_error::InvalidView{})},
      {"end past the shard's", with(1, {1, 2, 8, 9}), error(storage_error::InvalidView{})},
      // The view's logical end is not compared with the shard's.
      {"logical end inside the padding", with(1, {1, 2, 8, 8}), Spans{{0, 96}}},
      {"padding columns only", with(1, {1, 6, 8, 8}), Spans{{16, 8}, {40, 8}, {64, 8}, {88, 8}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(view_byte_spans(shard, c.view)), render(c.expected)) << c.name;
    EXPECT_EQ(render(logical_view_byte_spans(shard, c.view)), render(c.expected)) << c.name;
  }
}

TEST(ViewByteSpansTest, WindowsTakeTheGeneralOrPanelPath) {
  const mid::TensorType row_major_f32 = tensor_type({4, 8}, F32{}, RowMajor{});
  const mid::TensorType block_major_f16 =
      tensor_type({128, 64}, F16{}, BlockMajor{Matrix{64, 16}}, {column_tiling(1, 16)});
  struct Case {
    const char* name;
    mid::TensorType type;
    Ranges ranges;
    Result expected;
  };
  const Case cases[] = {
      {"row-major whole rows", row_major_f32, {{1, 3}, {0, 8}}, Spans{{32, 64}}},
      {"row-major column window", row_major_f32, {{0, 4}, {2, 4}}, Spans{{8, 8}, {40, 8}, {72, 8}, {104, 8}}},
      {"empty window", row_major_f32, {{0, 4}, {2, 2}}, Spans{}},
      // Panel: S = 1 x 4 + 1 = 5 panels of 64 x 16 x 2 = 2048 bytes.
      {"block-major panel", block_major_f16, {{64, 128}, {16, 48}}, Spans{{10240, 4096}}},
      // Rows 0 to 32 are two of the four 16-row strips of blocks (0, 1) and (0, 2).
      {"block-major half block row", block_major_f16, {{0, 32}, {16, 48}}, Spans{{2048, 1024}, {4096, 1024}}},
      // One span per leading index, 128 x 64 x 2 bytes apart.
      {"block-major panels of a batch",
       tensor_type({3, 128, 64}, F16{}, BlockMajor{Matrix{64, 16}}, {column_tiling(1, 64)}),
       {{0, 3}, {0, 64}, {0, 64}},
       Spans{{0, 8192}, {16384, 8192}, {32768, 8192}}},
      // The transposed order keeps its storage rows on the last axis and tiles the columns from end 2.
      {"transposed block-major panel",
       tensor_type({32, 128}, F16{}, BlockMajor{TransposedMatrix{64, 16}}, {column_tiling(2, 16)}),
       {{16, 32}, {64, 128}},
       Spans{{6144, 2048}}},
  };
  for (const Case& c : cases) {
    const low::LowShard shard = whole_shard(c.type);
    EXPECT_EQ(render(view_byte_spans(shard, view_of(shard, c.ranges))), render(c.expected)) << c.name;
  }

  // A window of whole matrices that is not the whole shard (its logical end differs) takes the
  // panel path, whose runs merge across the batch.
  const low::LowShard batch =
      whole_shard(tensor_type({2, 64, 32}, F16{}, BlockMajor{Matrix{64, 16}}, {column_tiling(1, 32)}));
  low::ShardView padded = view_of(batch, {{0, 2}, {0, 64}, {0, 32}});
  padded.extents[2].logical_end = 20;
  EXPECT_EQ(render(view_byte_spans(batch, padded)), render(Result{Spans{{0, 8192}}}));
}

TEST(ViewByteSpansTest, PanelPathNeedsWholeColumnBlocksAndStrips) {
  // Column blocks of 32 are wider than the tiling's 16-column panels: a 16-column window is half of
  // every 32-byte strip row, not one run of blocks.
  const low::LowShard wide_blocks =
      whole_shard(tensor_type({64, 64}, F16{}, BlockMajor{Matrix{64, 32}}, {column_tiling(1, 16)}));
  EXPECT_EQ(render(view_byte_spans(wide_blocks, view_of(wide_blocks, {{0, 64}, {16, 32}}))),
            render(Result{Spans{{512, 512}, {1536, 512}, {2560, 512}, {3584, 512}}}));

  // A row block that is not whole 32-byte strips is a shape the mapping refuses.
  const low::LowShard short_rows =
      whole_shard(tensor_type({16, 32}, F16{}, BlockMajor{Matrix{8, 16}}, {column_tiling(1, 16)}));
  EXPECT_EQ(render(view_byte_spans(short_rows, view_of(short_rows, {{8, 16}, {0, 16}}))),
            render(Result{error(storage_error::BlockMajorBlock{Matrix{8, 16}})}));

  // A row block of 0 with an otherwise matching window is an overflow.
  low::LowShard no_rows = whole_shard(tensor_type({0, 32}, F16{}, BlockMajor{Matrix{0, 16}}, {column_tiling(1, 16)}));
  EXPECT_EQ(render(view_byte_spans(no_rows, view_of(no_rows, {{0, 0}, {0, 16}}))),
            render(Result{error(storage_error::Overflow{})}));
}

TEST(LogicalViewByteSpansTest, FollowsTheViewsElementOrder) {
  const low::LowShard output = whole_shard(tensor_type({16, 16}, F16{}, Amp{AmpMatrixRole::Output}));
  const low::ShardView whole = view_of(output, {{0, 16}, {0, 16}});
  EXPECT_EQ(render(view_byte_spans(output, whole)), render(Result{Spans{{0, 512}}}));

  const Result logical = logical_view_byte_spans(output, whole);
  ASSERT_TRUE(logical.has_value()) << render(logical);
  ASSERT_EQ(logical->size(), 113u);
  const Spans head(logical->begin(), logical->begin() + 8);
  EXPECT_EQ(head, (Spans{{0, 4}, {8, 4}, {16, 4}, {24, 4}, {4, 4}, {12, 4}, {20, 4}, {28, 8}}));
  EXPECT_EQ(total_bytes(*logical), 512u);

  // Rank 0: one element, numbered only by the row-major order.
  const low::LowShard scalar = whole_shard(tensor_type({}, F32{}, RowMajor{}));
  EXPECT_EQ(render(logical_view_byte_spans(scalar, view_of(scalar, {}))), render(Result{Spans{{0, 4}}}));
  const low::LowShard matrix_scalar = whole_shard(tensor_type({}, F32{}, BlockMajor{Matrix{16, 16}}));
  EXPECT_EQ(render(logical_view_byte_spans(matrix_scalar, view_of(matrix_scalar, {}))),
            render(Result{error(storage_error::MatrixRank{})}));
  EXPECT_EQ(render(view_byte_spans(matrix_scalar, view_of(matrix_scalar, {}))), render(Result{Spans{{0, 4}}}));

  // An empty view has no element to map, so even a refused block shape gives no error.
  const low::LowShard refused = whole_shard(tensor_type({16, 32}, F16{}, BlockMajor{Matrix{8, 16}}));
  EXPECT_EQ(render(logical_view_byte_spans(refused, view_of(refused, {{0, 16}, {4, 4}}))), render(Result{Spans{}}));
  EXPECT_EQ(render(view_byte_spans(refused, view_of(refused, {{0, 16}, {4, 4}}))), render(Result{Spans{}}));
  EXPECT_EQ(render(view_byte_spans(refused, view_of(refused, {{0, 16}, {4, 8}}))),
            render(Result{error(storage_error::BlockMajorBlock{Matrix{8, 16}})}));
}

TEST(ViewByteSpansTest, ThirtyTwoBitOverflowPoints) {
  struct Case {
    const char* name;
    mid::TensorType type;
    Ranges ranges;
    // The view's logical end on axis 0, to keep a whole-looking view off the whole-shard path.
    std::uint32_t logical_end_0;
    Result expected;
  };
  const Result overflow = error(storage_error::Overflow{});
  const std::uint32_t whole = 0xFFFFFFFF;
  const Case cases[] = {
      {"whole shard of 2^32 bytes",
       tensor_type({65536, 65536}, F8F143{}, RowMajor{}),
       {{0, 65536}, {0, 65536}},
       whole,
       overflow},
      {"whole shard just below 2^32 bytes",
       tensor_type({65536, 65535}, F8F143{}, RowMajor{}),
       {{0, 65536}, {0, 65535}},
       whole,
       Spans{{0, 0xFFFF0000}}},
      // Every offset of this 4 GiB window fits, but its one run would be 2^32 bytes long.
      {"window of 2^32 bytes",
       tensor_type({65536, 65536}, F8F143{}, RowMajor{}),
       {{0, 65536}, {0, 65536}},
       1,
       overflow},
      {"last element ends at 2^32",
       tensor_type({0x20000000, 2}, F32{}, RowMajor{}),
       {{0x1FFFFFFF, 0x20000000}, {0, 2}},
       whole,
       Spans{{0xFFFFFFF8, 8}}},
      {"element offset past 32 bits",
       tensor_type({0x40000000, 2}, F32{}, RowMajor{}),
       {{0x3FFFFFFF, 0x40000000}, {0, 1}},
       whole,
       overflow},
      // The panel path computes the whole matrix's bytes in 32 bits, even for its first panel.
      {"panel of a matrix of 2^32 bytes",
       tensor_type({64, 0x2000000}, F16{}, BlockMajor{Matrix{64, 16}}, {column_tiling(1, 16)}),
       {{0, 64}, {0, 16}},
       whole,
       overflow},
      {"same window on the general path",
       tensor_type({64, 0x2000000}, F16{}, BlockMajor{Matrix{64, 16}}),
       {{0, 64}, {0, 16}},
       whole,
       Spans{{0, 2048}}},
  };
  for (const Case& c : cases) {
    const low::LowShard shard = whole_shard(c.type);
    low::ShardView view = view_of(shard, c.ranges);
    if (c.logical_end_0 != whole) view.extents[0].logical_end = c.logical_end_0;
    EXPECT_EQ(render(view_byte_spans(shard, view)), render(c.expected)) << c.name;
  }
}

TEST(LogicalViewByteSpansTest, OffsetsPastThirtyTwoBitsOverflow) {
  const low::LowShard shard = whole_shard(tensor_type({0x40000000, 2}, F32{}, RowMajor{}));
  EXPECT_EQ(render(logical_view_byte_spans(shard, view_of(shard, {{0x3FFFFFFF, 0x40000000}, {0, 1}}))),
            render(Result{error(storage_error::Overflow{})}));
  EXPECT_EQ(render(logical_view_byte_spans(shard, view_of(shard, {{0x1FFFFFFF, 0x20000000}, {1, 2}}))),
            render(Result{Spans{{0xFFFFFFFC, 4}}}));
}

}  // namespace
}  // namespace quelm::storage
