/*
 * Exercises the extents functions on hand-worked tables. shard_extents is checked for flat
 * cutting, multi-axis parts, replicas, strides, clamping and its refusals. shard_storage_bytes is
 * checked down to its 32-bit limit, and logical_intersection for its overlap rules. Each row
 * carries a name that is printed on failure.
 */
#include "quelm/low/extents.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelm/mid/testing/builders.h"

namespace quelm::low {
namespace {

using mid::builders::flat;
using mid::builders::from_end;
using mid::builders::row_major;
using mid::builders::tensor;
namespace e = low_lowering_error;

// An extent without padding, whose logical and physical ends are equal.
ShardExtent range(std::uint16_t axis, std::uint32_t start, std::uint32_t end) {
  return ShardExtent{axis, start, end, end};
}

// Builds a tiling of axis k counted from the start, with the padding multiple equal to the block.
mid::AxisTiling from_start(std::uint16_t k, std::uint16_t partitions, std::uint32_t block, mid::Padding padding,
                           std::optional<std::uint16_t> stride = std::nullopt) {
  return mid::AxisTiling{mid::tensor_axis::FromStart{k}, partitions, block, block, padding, stride};
}

// Example for the third row: 10 grains over 3 tiles gives [0,4), [4,7) and [7,10). Tile 1's run
// crosses from row 0 into row 1, so it gets two entries.
TEST(ShardExtentsTest, CutsLayoutsAsDocumented) {
  const struct {
    std::string name;
    mid::TensorType type;
    std::vector<TileExtents> expected;
  } cases[] = {
      {"flat 10 over 4 tiles: the first two take one grain more",
       tensor({10}, flat(4, 1)),
       {{0, {range(0, 0, 3)}}, {1, {range(0, 3, 6)}}, {2, {range(0, 6, 8)}}, {3, {range(0, 8, 10)}}}},
      {"flat [2, 5] over 2 tiles: one whole row each",
       tensor({2, 5}, flat(2, 1)),
       {{0, {range(0, 0, 1), range(1, 0, 5)}}, {1, {range(0, 1, 2), range(1, 0, 5)}}}},
      {"flat [2, 5] over 3 tiles: the middle tile's run crosses a row",
       tensor({2, 5}, flat(3, 1)),
       {{0, {range(0, 0, 1), range(1, 0, 4)}},
        {1, {range(0, 0, 1), range(1, 4, 5)}},
        {1, {range(0, 1, 2), range(1, 0, 2)}},
        {2, {range(0, 1, 2), range(1, 2, 5)}}}},
      {"flat grains of 4 over [3, 4]: rows follow the leading axes",
       tensor({3, 4}, flat(3, 4)),
       {{0, {range(0, 0, 1), range(1, 0, 4)}},
        {1, {range(0, 1, 2), range(1, 0, 4)}},
        {2, {range(0, 2, 3), range(1, 0, 4)}}}},
      {"padded 10, block 2, 3 parts, real 9: the last part's logical end is clamped",
       tensor({9}, row_major(3, 1, {from_start(0, 3, 2, mid::Padding::Zero)})),
       {{0, {ShardExtent{0, 0, 4, 4}}}, {1, {ShardExtent{0, 4, 8, 8}}}, {2, {ShardExtent{0, 8, 9, 10}}}}},
      {"two replicas with default strides: neighbouring tiles hold one part",
       tensor({4, 3}, row_major(4, 2, {from_end(2, 2)})),
       {{0, {range(0, 0, 2), range(1, 0, 3)}},
        {1, {range(0, 0, 2), range(1, 0, 3)}},
        {2, {range(0, 2, 4), range(1, 0, 3)}},
        {3, {range(0, 2, 4), range(1, 0, 3)}}}},
      {"a tile stride of 1 with replicas: parts alternate",
       tensor({4}, row_major(4, 2, {from_start(0, 2, 1, mid::Padding::Reject, 1)})),
       {{0, {range(0, 0, 2)}}, {1, {range(0, 2, 4)}}, {2, {range(0, 0, 2)}}, {3, {range(0, 2, 4)}}}},
      {"two tiled axes: the first tiling's parts vary fastest",
       tensor({2, 4}, row_major(4, 1, {from_end(1, 2, 2), from_end(2, 2)})),
       {{0, {range(0, 0, 1), range(1, 0, 2)}},
        {1, {range(0, 0, 1), range(1, 2, 4)}},
        {2, {range(0, 1, 2), range(1, 0, 2)}},
        {3, {range(0, 1, 2), range(1, 2, 4)}}}},
      {"more partitions than blocks: trailing parts are empty",
       tensor({2}, row_major(3, 1, {from_start(0, 3, 1, mid::Padding::Reject)})),
       {{0, {range(0, 0, 1)}}, {1, {range(0, 1, 2)}}, {2, {ShardExtent{0, 2, 2, 2}}}}},
  };
  // Entries are compared whole, so both the tile order and the entry order within a tile matter.
  for (const auto& c : cases) {
    const auto entries = shard_extents(c.type);
    ASSERT_TRUE(entries) << c.name << ": " << debug(entries.error());
    EXPECT_EQ(*entries, c.expected) << c.name;
  }
}

// Each refusal comes from padded_shape's check and arrives wrapped in a Layout error, including
// the errors for flat layouts.
TEST(ShardExtentsTest, RefusesWhatThePaddedShapeRefuses) {
  const struct {
    std::string name;
    mid::TensorType type;
    LowLoweringError error;
  } cases[] = {
      {"tile count 0", tensor({4}, row_major(0, 1, {from_end(1, 1)})), e::Layout{mid::layout_error::EmptyTileGroup{}}},
      {"flat with fewer grains than tiles", tensor({2, 5}, flat(11, 1)),
       e::Layout{mid::layout_error::EmptyAxisTiling{}}},
      {"flat on a scalar", tensor({}, flat(1, 1)), e::Layout{mid::layout_error::EmptyAxisTiling{}}},
      {"axis outside the rank", tensor({4}, row_major(2, 1, {from_end(2, 2)})),
       e::Layout{mid::layout_error::AxisOutOfRange{mid::tensor_axis::FromEnd{2}, 1}}},
      {"indivisible extent under Reject", tensor({5}, row_major(2, 1, {from_start(0, 2, 2, mid::Padding::Reject)})),
       e::Layout{mid::layout_error::IndivisibleAxis{0, 5, 2}}},
  };
  for (const auto& c : cases) {
    const auto entries = shard_extents(c.type);
    ASSERT_FALSE(entries) << c.name;
    EXPECT_EQ(entries.error(), c.error) << c.name;
  }
}

// Only the extents and the precision affect the size; the definition, id and tile are fixed
// values.
LowShard shard_of(graph::TensorShape shape, mid::Precision precision, std::vector<ShardExtent> extents) {
  return LowShard{.tensor_type = tensor(std::move(shape), row_major(1, 1, {}), precision),
                  .extents = std::move(extents),
                  .definition = shard_definition::Staging{},
                  .id = LowShardId{0},
                  .tile = 0};
}

// Example: the padding row has physical lengths 3 and 4, giving 12 elements of 2 bytes, or 24. The
// 2^32 row is 65536 × 32768 × 2 bytes, one past the limit.
TEST(ShardStorageBytesTest, MultipliesPhysicalLengthsByTheElementSize) {
  using storage::StorageError;
  namespace se = storage::storage_error;
  const mid::Precision f8 = mid::precision::F8F143{};
  const mid::Precision f16 = mid::precision::F16{};
  const mid::Precision f32 = mid::precision::F32{};
  const struct {
    std::string name;
    LowShard shard;
    std::expected<std::uint32_t, StorageError> bytes;
  } cases[] = {
      {"padding counts", shard_of({3, 4}, f16, {ShardExtent{0, 1, 3, 4}, ShardExtent{1, 0, 4, 4}}), 24},
      {"four-byte elements", shard_of({8}, f32, {range(0, 2, 7)}), 20},
      {"an empty extent holds nothing", shard_of({2, 4}, f32, {range(0, 1, 1), range(1, 0, 4)}), 0},
      {"a scalar is one element", shard_of({}, f32, {}), 4},
      {"just below 2^32", shard_of({65535, 65536}, f8, {range(0, 0, 65535), range(1, 0, 65536)}), 0xFFFF0000u},
      {"2^32 bytes", shard_of({65536, 32768}, f16, {range(0, 0, 65536), range(1, 0, 32768)}),
       std::unexpected(StorageError(se::Overflow{}))},
      {"an intermediate product beyond 64 bits",
       shard_of({}, f8, {range(0, 0, 1u << 31), range(1, 0, 1u << 31), range(2, 0, 1u << 31), range(3, 0, 0)}),
       std::unexpected(StorageError(se::Overflow{}))},
      {"an extent that ends before it starts", shard_of({8}, f8, {ShardExtent{0, 4, 4, 2}}),
       std::unexpected(StorageError(se::InvalidView{}))},
  };
  // A success and an error are both compared as one expected value, so a wrong error alternative
  // also fails the row.
  for (const auto& c : cases) EXPECT_EQ(shard_storage_bytes(c.shard), c.bytes) << c.name;
}

// Covers overlap on every axis, padding being dropped, the held list's axis numbers, touching
// ranges, a later axis that misses, an empty held range, differing ranks and rank 0.
TEST(LogicalIntersectionTest, OverlapsLogicalRangesAxisByAxis) {
  using Extents = std::vector<ShardExtent>;
  const struct {
    std::string name;
    Extents held;
    Extents requested;
    std::optional<Extents> expected;
  } cases[] = {
      {"overlap on every axis",
       {range(0, 0, 8), range(1, 4, 12)},
       {range(0, 2, 6), range(1, 0, 8)},
       Extents{range(0, 2, 6), range(1, 4, 8)}},
      {"padding of either side is left out",
       {ShardExtent{0, 0, 5, 8}},
       {ShardExtent{0, 2, 7, 7}},
       Extents{range(0, 2, 5)}},
      {"the axis numbers are the held list's", {range(3, 0, 4)}, {range(0, 1, 2)}, Extents{range(3, 1, 2)}},
      {"ranges that only touch do not meet",
       {range(0, 0, 4), range(1, 0, 4)},
       {range(0, 0, 4), range(1, 4, 8)},
       std::nullopt},
      {"a later axis that does not meet",
       {range(0, 0, 4), range(1, 0, 2)},
       {range(0, 0, 4), range(1, 2, 4)},
       std::nullopt},
      {"an empty held range", {range(0, 3, 3)}, {range(0, 0, 8)}, std::nullopt},
      {"ranks that differ", {range(0, 0, 4)}, {range(0, 0, 4), range(1, 0, 4)}, std::nullopt},
      {"rank 0 meets rank 0 whole", {}, {}, Extents{}},
  };
  // Passing the vectors where spans are expected views them without copying.
  for (const auto& c : cases) EXPECT_EQ(logical_intersection(c.held, c.requested), c.expected) << c.name;
}

}  // namespace
}  // namespace quelm::low
