/*
 * Tests Layout::padded_shape, which checks a tiling against a shape and returns either the padded
 * shape or the first LayoutError it meets. It also covers axis resolution, error texts, debug
 * printing, precision sizes, and the ordering, equality and hashing of layouts. Worked cases fix
 * the order of padded_shape's checks, and fixed-seed random layouts check that <=>, == and hash_of
 * agree. A brute-force counter of tiles per part combination is the reference for which tile
 * strides padded_shape accepts.
 */
#include "quelm/mid_types/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "quelm/testing/wyrand.h"

namespace quelm::mid {
namespace {

using block_major_order::Matrix;
using block_major_order::TransposedMatrix;
using element_order::Amp;
using element_order::BlockMajor;
using element_order::RowMajor;
using tensor_axis::FromEnd;
using tensor_axis::FromStart;
using tensor_axis::Linear;
using Shape = graph::TensorShape;
using Result = std::expected<Shape, LayoutError>;
// none leaves a tile stride unset.
constexpr auto none = std::nullopt;
constexpr Padding Reject = Padding::Reject;
constexpr Padding Zero = Padding::Zero;

// Fixes the element order and memory class, so a case varies only the tiling: tile count, replicas
// and the axis list.
Layout row_major(std::uint16_t tile_count, std::uint16_t replicas, std::vector<AxisTiling> axes) {
  return Layout{RowMajor{}, TensorTiling{tile_count, replicas, std::move(axes)}, MemoryClass::Ipu21Standard};
}

// Results are compared as debug text, so a failing case prints both sides readably and errors
// compare by their printed fields.
std::string render(const Result& result) {
  return result ? "Ok(" + debug(*result) + ")" : "Err(" + debug(result.error()) + ")";
}

Result error(LayoutError error) { return std::unexpected(std::move(error)); }

TEST(PaddedShapeTest, WorkedExamples) {
  struct Case {
    const char* name;
    Layout layout;
    Shape shape;
    Result expected;
  };
  // Largest 32-bit extent. Two of them multiply to just under 2^64 and a third overflows, which is
  // reported at axis 2; rounding one up to an even multiple overflows 32 bits.
  const std::uint32_t max32 = 0xFFFFFFFF;
  // Two traces. With 4 tiles, 2 replicas and stride 3, tile t takes part (t / 3) % 2, so part 0
  // lands on tiles 0 to 2 and part 1 on tile 3 alone, which is refused. With 8 tiles, 4 replicas
  // and stride 2, parts alternate over pairs of tiles and each lands on 4, which is accepted. A
  // later zero extent is reported as EmptyAxisTiling even after the product has passed 64 bits.
  const Case cases[] = {
      // The empty tile group is refused before anything else, flat or not.
      {"zero tile count before broken tilings",
       row_major(0, 1, {{FromStart{0}, 0, 0, 0, Reject, 0}}),
       {4},
       error(layout_error::EmptyTileGroup{})},
      {"zero replicas of a flat layout",
       row_major(4, 0, {{Linear{}, 4, 25, 1, Reject, none}}),
       {10, 10},
       error(layout_error::EmptyTileGroup{})},

      // Flat layout: whole blocks of the flat element sequence, at least one per tile.
      {"flat four blocks on four tiles",
       row_major(4, 1, {{Linear{}, 4, 25, 1, Reject, none}}),
       {10, 10},
       Shape{10, 10}},
      {"flat four blocks on five tiles",
       row_major(5, 1, {{Linear{}, 5, 25, 1, Reject, none}}),
       {10, 10},
       error(layout_error::EmptyAxisTiling{})},
      {"flat block not dividing the elements",
       row_major(1, 1, {{Linear{}, 1, 30, 1, Reject, none}}),
       {10, 10},
       error(layout_error::EmptyAxisTiling{})},
      {"flat zero block",
       row_major(1, 1, {{Linear{}, 1, 0, 1, Reject, none}}),
       {10, 10},
       error(layout_error::EmptyAxisTiling{})},
      {"flat rank 0", row_major(1, 1, {{Linear{}, 1, 1, 1, Reject, none}}), {}, error(layout_error::EmptyAxisTiling{})},
      {"flat ignores partitions, multiple and stride",
       row_major(2, 3, {{Linear{}, 0, 25, 0, Zero, 0}}),
       {10, 10},
       Shape{10, 10}},
      {"flat element count beyond 64 bits",
       row_major(1, 1, {{Linear{}, 1, 1, 1, Reject, none}}),
       {max32, max32, max32},
       error(layout_error::ExtentOverflow{2})},
      {"flat zero extent after huge ones has no elements",
       row_major(1, 1, {{Linear{}, 1, 1, 1, Reject, none}}),
       {max32, max32, max32, 0},
       error(layout_error::EmptyAxisTiling{})},
      {"linear next to another tiling",
       row_major(2, 1, {{Linear{}, 1, 1, 1, Reject, none}, {FromStart{0}, 2, 1, 1, Reject, none}}),
       {4, 4},
       error(layout_error::AxisOutOfRange{Linear{}, 2})},

      // Per tiling: zero fields, then the tile product, then the axis, then duplicates, then padding.
      {"zero partitions",
       row_major(1, 1, {{FromStart{0}, 0, 1, 1, Reject, none}}),
       {4},
       error(layout_error::EmptyAxisTiling{})},
      {"zero block size",
       row_major(1, 1, {{FromStart{0}, 1, 0, 1, Reject, none}}),
       {4},
       error(layout_error::EmptyAxisTiling{})},
      {"zero padding multiple",
       row_major(1, 1, {{FromStart{0}, 1, 1, 0, Reject, none}}),
       {4},
       error(layout_error::EmptyAxisTiling{})},
      {"tile product beyond 32 bits before the axis check",
       row_major(1, 65535, {{FromStart{0}, 65535, 1, 1, Reject, none}, {FromStart{9}, 2, 1, 1, Reject, none}}),
       {4},
       error(layout_error::TileCountOverflow{})},
      {"FromEnd past the rank",
       row_major(2, 1, {{FromEnd{3}, 2, 1, 1, Reject, none}}),
       {4, 4},
       error(layout_error::AxisOutOfRange{FromEnd{3}, 2})},
      {"FromEnd(0) names no axis",
       row_major(2, 1, {{FromEnd{0}, 2, 1, 1, Reject, none}}),
       {4, 4},
       error(layout_error::AxisOutOfRange{FromEnd{0}, 2})},
      {"FromStart(rank) names no axis",
       row_major(2, 1, {{FromStart{2}, 2, 1, 1, Reject, none}}),
       {4, 4},
       error(layout_error::AxisOutOfRange{FromStart{2}, 2})},
      {"FromEnd(rank) names axis 0", row_major(2, 1, {{FromEnd{2}, 2, 4, 4, Zero, none}}), {5, 4}, Shape{8, 4}},
      {"one axis named from both ends",
       row_major(4, 1, {{FromStart{1}, 2, 1, 1, Reject, none}, {FromEnd{1}, 2, 1, 1, Reject, none}}),
       {4, 4},
       error(layout_error::DuplicateAxis{1})},
      {"zero padding rounds up", row_major(1, 1, {{FromEnd{1}, 1, 64, 64, Zero, none}}), {3, 100}, Shape{3, 128}},
      {"reject refuses before the tile count is compared",
       row_major(9, 1, {{FromEnd{1}, 1, 64, 64, Reject, none}}),
       {3, 100},
       error(layout_error::IndivisibleAxis{1, 100, 64})},
      {"indivisible carries the padding multiple",
       row_major(1, 1, {{FromStart{0}, 1, 8, 6, Reject, none}}),
       {9},
       error(layout_error::IndivisibleAxis{0, 9, 6})},
      {"a multiple pads to itself under reject",
       row_major(1, 1, {{FromStart{0}, 1, 8, 8, Reject, none}}),
       {16},
       Shape{16}},
      {"padded extent beyond 32 bits",
       row_major(1, 1, {{FromStart{1}, 1, 2, 2, Zero, none}}),
       {3, max32},
       error(layout_error::ExtentOverflow{1})},

      // The tile group must be exactly replicas x partitions.
      {"replicated row split", row_major(8, 2, {{FromStart{0}, 4, 1, 1, Reject, none}}), {8}, Shape{8}},
      {"declared tiles below the tiling's",
       row_major(4, 2, {{FromStart{0}, 4, 1, 1, Reject, none}}),
       {8},
       error(layout_error::TileCountMismatch{4, 8})},
      {"mismatch before a zero stride",
       row_major(3, 1, {{FromStart{0}, 2, 1, 1, Reject, 0}}),
       {8},
       error(layout_error::TileCountMismatch{3, 2})},

      // Tile strides.
      {"zero stride",
       row_major(2, 1, {{FromStart{0}, 2, 1, 1, Reject, 0}}),
       {8},
       error(layout_error::EmptyAxisTiling{})},
      {"zero stride on a single partition",
       row_major(2, 1, {{FromStart{0}, 2, 1, 1, Reject, none}, {FromStart{1}, 1, 1, 1, Reject, 0}}),
       {8, 8},
       error(layout_error::EmptyAxisTiling{})},
      {"single partitions never matter",
       row_major(2, 1, {{FromStart{0}, 1, 1, 1, Reject, 7}, {FromStart{1}, 2, 1, 1, Reject, none}}),
       {8, 8},
       Shape{8, 8}},
      {"chain from stride 1",
       row_major(6, 1, {{FromStart{0}, 3, 1, 1, Reject, 1}, {FromStart{1}, 2, 1, 1, Reject, 3}}),
       {3, 2},
       Shape{3, 2}},
      {"chain from a divisor of the replicas", row_major(8, 4, {{FromStart{0}, 2, 1, 1, Reject, 2}}), {2}, Shape{2}},
      {"counted: both parts at stride 1 collide",
       row_major(4, 1, {{FromStart{0}, 2, 1, 1, Reject, 1}, {FromStart{1}, 2, 1, 1, Reject, 1}}),
       {2, 2},
       error(layout_error::InvalidTileMapping{})},
      {"counted: coprime parts at stride 1 cover every cell once",
       row_major(6, 1, {{FromStart{0}, 2, 1, 1, Reject, 1}, {FromStart{1}, 3, 1, 1, Reject, 1}}),
       {2, 3},
       Shape{2, 3}},
      {"counted: stride not dividing the replicas",
       row_major(4, 2, {{FromStart{0}, 2, 1, 1, Reject, 3}}),
       {2},
       error(layout_error::InvalidTileMapping{})},
  };
  // Non-fatal expectations, so every failing row is reported.
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.layout.padded_shape(c.shape)), render(c.expected)) << c.name;
  }
}

// FromStart{k} is valid for k below the rank. FromEnd{k} names axis rank - k for k from 1 to the
// rank, so FromEnd{3} at rank 3 is axis 0. Linear names no single axis.
TEST(LayoutTest, ResolvesAxesAgainstTheRank) {
  EXPECT_EQ(resolve_axis(FromStart{1}, 3), 1u);
  EXPECT_EQ(resolve_axis(FromStart{3}, 3), std::nullopt);
  EXPECT_EQ(resolve_axis(FromEnd{1}, 3), 2u);
  EXPECT_EQ(resolve_axis(FromEnd{3}, 3), 0u);
  EXPECT_EQ(resolve_axis(FromEnd{0}, 3), std::nullopt);
  EXPECT_EQ(resolve_axis(FromEnd{4}, 3), std::nullopt);
  EXPECT_EQ(resolve_axis(Linear{}, 3), std::nullopt);
}

// One display text per LayoutError alternative; AxisOutOfRange prints its axis in debug form.
TEST(LayoutTest, ErrorsDisplayTheirTexts) {
  const std::pair<LayoutError, const char*> cases[] = {
      {layout_error::EmptyTileGroup{}, "layout has an empty tile group"},
      {layout_error::EmptyAxisTiling{}, "axis tiling must have nonzero partitions and block size"},
      {layout_error::TileCountOverflow{}, "tile count calculation overflowed"},
      {layout_error::AxisOutOfRange{FromEnd{3}, 2}, "axis FromEnd(3) is outside rank 2"},
      {layout_error::DuplicateAxis{1}, "axis 1 is tiled more than once"},
      {layout_error::IndivisibleAxis{1, 100, 64}, "axis 1 extent 100 is not divisible by block size 64"},
      {layout_error::ExtentOverflow{2}, "padded extent for axis 2 overflowed"},
      {layout_error::TileCountMismatch{8, 16}, "layout declares 8 tiles but its tiling implies 16"},
      {layout_error::InvalidTileMapping{}, "tile strides do not form the declared partition and replica mapping"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(display(error), text);
}

// Records print as Name { field: value }, single-field tuples as Name(value), unit values by name,
// and a set tile stride as Some(4).
TEST(LayoutTest, DebugForms) {
  EXPECT_EQ(debug(BlockMajorOrder(Matrix{64, 16})), "Matrix { row_block: 64, column_block: 16 }");
  EXPECT_EQ(debug(TensorAxis(FromEnd{3})), "FromEnd(3)");
  EXPECT_EQ(debug(ElementOrder(Amp{AmpMatrixRole::Left})), "Amp(Left)");
  EXPECT_EQ(debug(ElementOrder(BlockMajor{TransposedMatrix{64, 16}})),
            "BlockMajor(TransposedMatrix { row_block: 64, column_block: 16 })");
  EXPECT_EQ(debug(Precision(precision::F8F143{-1})), "F8F143 { scale_exponent: -1 }");
  const Layout layout{Amp{AmpMatrixRole::Output}, TensorTiling{8, 1, {{FromEnd{1}, 2, 64, 64, Zero, 4}}},
                      MemoryClass::Ipu21Interleaved};
  // A TensorType nests shape, format, precision, layout, tiling and axis records on one line.
  EXPECT_EQ(debug(TensorType{{4, 128}, TensorFormat{precision::F16{}, layout}}),
            "TensorType { shape: [4, 128], format: TensorFormat { precision: F16, layout: Layout { order: "
            "Amp(Output), tiling: TensorTiling { tile_count: 8, replicas: 1, axes: [AxisTiling { axis: FromEnd(1), "
            "partitions: 2, block_size: 64, padding_multiple: 64, padding: Zero, tile_stride: Some(4) }] }, "
            "memory_class: Ipu21Interleaved } } }");
  EXPECT_EQ(debug(layout_error::AxisOutOfRange{Linear{}, 2}), "AxisOutOfRange { axis: Linear, rank: 2 }");
  EXPECT_EQ(debug(LayoutError(layout_error::DuplicateAxis{1})), "DuplicateAxis(1)");
}

// Elements per 32 bytes is 32 divided by the element size; the F8 scale exponent changes neither.
TEST(PrecisionTest, SizesAndOrder) {
  EXPECT_EQ(element_bytes(precision::F8F143{-1}), 1u);
  EXPECT_EQ(element_bytes(precision::F16{}), 2u);
  EXPECT_EQ(element_bytes(precision::F32{}), 4u);
  EXPECT_EQ(elements_per_32_bytes(precision::F8F143{3}), 32u);
  EXPECT_EQ(elements_per_32_bytes(precision::F16{}), 16u);
  EXPECT_EQ(elements_per_32_bytes(precision::F32{}), 8u);
  // By kind, then by signed scale exponent.
  const std::vector<Precision> ascending = {precision::F8F143{-128}, precision::F8F143{-1}, precision::F8F143{0},
                                            precision::F8F143{127},  precision::F16{},      precision::F32{}};
  // is_sorted checks only non-descending order; the next line shows the scale exponent also takes
  // part in equality.
  EXPECT_TRUE(std::ranges::is_sorted(ascending));
  EXPECT_NE(Precision(precision::F8F143{0}), Precision(precision::F8F143{-1}));
}

// Layouts in strictly ascending order, each pair differing at one step of the order: element
// order, tile count, replicas, the axis list, memory class.
TEST(LayoutOrderTest, FollowsDeclarationOrder) {
  // Only the element order varies; the tiling {1, 1, {}} and the memory class are shared.
  const auto with_order = [](ElementOrder order) { return Layout{order, {1, 1, {}}, MemoryClass::Ipu21Standard}; };
  // Tile count 4 and one replica, shared by the axis-list cases below.
  const auto with_axes = [](std::vector<AxisTiling> axes) {
    return Layout{RowMajor{}, {4, 1, std::move(axes)}, MemoryClass::Ipu21Standard};
  };
  const AxisTiling base{FromStart{1}, 2, 8, 8, Reject, none};
  // Copies base and applies one field change, so each axis differs from base in a single field.
  auto with = [&](auto change) {
    AxisTiling axis = base;
    change(axis);
    return axis;
  };
  // Alternatives order by variant index, then by their fields. Matrix{16, 64} < Matrix{64, 8} <
  // Matrix{64, 16} shows the row block compares first, and every Matrix precedes every
  // TransposedMatrix. Amp roles follow their enum order.
  const std::vector<Layout> ascending = {
      with_order(RowMajor{}),
      with_order(BlockMajor{Matrix{16, 64}}),
      with_order(BlockMajor{Matrix{64, 8}}),
      with_order(BlockMajor{Matrix{64, 16}}),
      with_order(BlockMajor{TransposedMatrix{1, 1}}),
      with_order(Amp{AmpMatrixRole::Left}),
      with_order(Amp{AmpMatrixRole::TransposedLeft}),
      with_order(Amp{AmpMatrixRole::TransposedRight}),
      with_order(Amp{AmpMatrixRole::Output}),
      with_order(Amp{AmpMatrixRole::TransposedOutput}),
  };
  EXPECT_TRUE(std::ranges::is_sorted(ascending, std::less<>{}));
  // No equal neighbours, so together with is_sorted the order is strict.
  EXPECT_EQ(std::ranges::adjacent_find(ascending), ascending.end());

  // Tile count decides before replicas (1 tile with 9 replicas precedes 2 tiles with 1), replicas
  // before axes, and a shorter axis list precedes its extensions. The single-axis rows raise one
  // field at a time, least significant first. They show that AxisTiling compares axis, partitions,
  // block size, padding multiple, padding, then tile stride, with an unset stride lowest. The last
  // row differs from the one before only in memory class, which decides last.
  const std::vector<Layout> by_tiling = {
      Layout{RowMajor{}, {1, 9, {base}}, MemoryClass::Ipu21Interleaved},
      Layout{RowMajor{}, {2, 1, {base, base}}, MemoryClass::Ipu21Interleaved},
      Layout{RowMajor{}, {2, 2, {}}, MemoryClass::Ipu21Interleaved},
      with_axes({}),
      with_axes({base}),
      with_axes({base, base}),
      with_axes({base, with([](auto& a) { a.partitions = 3; })}),
      with_axes({with([](auto& a) { a.tile_stride = 0; })}),
      with_axes({with([](auto& a) { a.tile_stride = 1; })}),
      with_axes({with([](auto& a) { a.padding = Zero; })}),
      with_axes({with([](auto& a) { a.padding_multiple = 9; })}),
      with_axes({with([](auto& a) { a.block_size = 9; })}),
      with_axes({with([](auto& a) { a.partitions = 3; })}),
      with_axes({with([](auto& a) { a.axis = FromStart{2}; })}),
      with_axes({with([](auto& a) { a.axis = FromEnd{0}; })}),
      with_axes({with([](auto& a) { a.axis = Linear{}; })}),
      Layout{RowMajor{}, {4, 1, {with([](auto& a) { a.axis = Linear{}; })}}, MemoryClass::Ipu21Interleaved},
  };
  // Each neighbour must be strictly below the next and unequal to it, so < and == agree.
  for (std::size_t i = 0; i + 1 < by_tiling.size(); ++i) {
    EXPECT_LT(by_tiling[i], by_tiling[i + 1]) << i;
    EXPECT_NE(by_tiling[i], by_tiling[i + 1]) << i;
  }
  // Formats order by precision first.
  EXPECT_LT((TensorFormat{precision::F16{}, by_tiling.back()}), (TensorFormat{precision::F32{}, by_tiling.front()}));
}

// Random layouts from small domains, so that many pairs are equal or differ in one field only.
Layout random_layout(testing::WyRand& rng) {
  // Every field is drawn from a tiny range, so collisions are frequent. The values need not form a
  // valid layout, because only comparison and hashing are tested.
  auto draw = [&](std::uint32_t hi) { return rng.range(0, hi); };
  ElementOrder order = RowMajor{};
  switch (draw(3)) {
    case 1:
      order = BlockMajor{Matrix{static_cast<std::uint16_t>(draw(1)), 16}};
      break;
    case 2:
      order = BlockMajor{TransposedMatrix{16, static_cast<std::uint16_t>(draw(1))}};
      break;
    case 3:
      order = Amp{static_cast<AmpMatrixRole>(draw(4))};
      break;
    default:
      break;
  }
  std::vector<AxisTiling> axes(draw(2));
  for (auto& axis : axes) {
    const auto k = static_cast<std::uint16_t>(draw(1));
    // The same small index goes into FromStart, FromEnd or Linear, so equal indices arise under
    // different alternatives.
    axis.axis = draw(2) == 0 ? TensorAxis(FromStart{k}) : draw(1) == 0 ? TensorAxis(FromEnd{k}) : TensorAxis(Linear{});
    axis.partitions = static_cast<std::uint16_t>(draw(1));
    axis.block_size = draw(1);
    axis.padding_multiple = draw(1);
    axis.padding = draw(1) == 0 ? Reject : Zero;
    // The stride is set only on some draws, so unset and set strides both occur.
    if (draw(1) == 1) axis.tile_stride = static_cast<std::uint16_t>(draw(1));
  }
  return Layout{order,
                {static_cast<std::uint16_t>(draw(1)), static_cast<std::uint16_t>(draw(1)), axes},
                draw(1) == 0 ? MemoryClass::Ipu21Standard : MemoryClass::Ipu21Interleaved};
}

// For all 300 x 300 ordered pairs, == must match a zero <=>, a < b must match b > a, and equal
// layouts must hash alike.
TEST(LayoutOrderTest, EqualityOrderAndHashAgree) {
  // A seed taken from a fixed word draws the same layouts on every run.
  testing::WyRand rng(testing::seed_word("layouts"));
  std::vector<Layout> layouts;
  for (int i = 0; i < 300; ++i) layouts.push_back(random_layout(rng));
  std::size_t equal_pairs = 0;
  for (const auto& a : layouts) {
    for (const auto& b : layouts) {
      const auto ab = a <=> b;
      const auto ba = b <=> a;
      ASSERT_EQ(a == b, ab == 0) << debug(a) << " / " << debug(b);
      ASSERT_EQ(std::is_lt(ab), std::is_gt(ba)) << debug(a) << " / " << debug(b);
      if (a == b) {
        ++equal_pairs;
        ASSERT_EQ(hash_of(a), hash_of(b)) << debug(a);
      }
    }
  }
  // The diagonal alone gives exactly layouts.size() equal pairs. Exceeding it proves that distinct
  // draws compared equal, so the hash check ran on them.
  EXPECT_GT(equal_pairs, layouts.size());  // the domains are small enough to repeat layouts

  // Transitivity: sorting with the order leaves every adjacent pair ordered, and every element is
  // below all later ones.
  std::ranges::sort(layouts);
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    for (std::size_t j = i + 1; j < layouts.size(); ++j) ASSERT_LE(layouts[i], layouts[j]) << i << " " << j;
  }
}

}  // namespace
}  // namespace quelm::mid

namespace quelm::mid {
namespace {

// Whether every combination of parts lands on exactly `replicas` tiles, by counting.
bool mapping_is_exact(const TensorTiling& tiling) {
  // Counts, for each tuple of per-axis parts, how many tiles hold it.
  std::map<std::vector<std::uint32_t>, std::uint32_t> hits;
  // An unset stride defaults to the replicas times the partitions of all earlier axes: with 2
  // replicas and axes of 3 and 2 parts, the defaults are 2 and 6.
  std::uint32_t natural = tiling.replicas;
  std::vector<std::uint32_t> strides;
  for (const auto& axis : tiling.axes) {
    strides.push_back(axis.tile_stride.value_or(natural));
    natural *= axis.partitions;
  }
  // Tile t holds part (t / stride) % partitions on each axis.
  for (std::uint32_t tile = 0; tile < tiling.tile_count; ++tile) {
    std::vector<std::uint32_t> cell;
    for (std::size_t i = 0; i < tiling.axes.size(); ++i)
      cell.push_back((tile / strides[i]) % tiling.axes[i].partitions);
    ++hits[cell];
  }
  // Exact means every part combination appears, each on exactly replicas tiles; the product is
  // taken in 64 bits.
  std::uint64_t cells = 1;
  for (const auto& axis : tiling.axes) cells *= axis.partitions;
  return hits.size() == cells &&
         std::ranges::all_of(hits, [&](const auto& entry) { return entry.second == tiling.replicas; });
}

// Strided tilings over small groups: the layout accepts exactly the mappings that counting accepts,
// whether or not the strides chain.
TEST(PaddedShapeTest, TileMappingAgreesWithCounting) {
  testing::WyRand rng(testing::seed_word("strides"));
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::uint32_t replicas = rng.range(1, 3);
    const std::size_t axes = rng.range(1, 3);
    Layout layout;
    layout.tiling.replicas = static_cast<std::uint16_t>(replicas);
    // The tile count becomes replicas times all partitions, so padded_shape's count check always
    // passes and only the strides decide.
    std::uint32_t tiles = replicas;
    graph::TensorShape shape;
    for (std::size_t i = 0; i < axes; ++i) {
      AxisTiling axis;
      // Distinct FromStart axes, block and multiple 1, and extents of 8 keep every earlier check
      // from firing.
      axis.axis = tensor_axis::FromStart{static_cast<std::uint16_t>(i)};
      axis.partitions = static_cast<std::uint16_t>(rng.range(1, 4));
      axis.block_size = 1;
      axis.padding_multiple = 1;
      axis.padding = Padding::Reject;
      // Some axes get a drawn explicit stride that need not chain with the others; the rest use
      // the natural stride.
      if (rng.coin()) axis.tile_stride = static_cast<std::uint16_t>(rng.range(1, 24));
      tiles *= axis.partitions;
      layout.tiling.axes.push_back(axis);
      shape.push_back(8);
    }
    layout.tiling.tile_count = static_cast<std::uint16_t>(tiles);
    const bool exact = mapping_is_exact(layout.tiling);
    const auto padded = layout.padded_shape(shape);
    // padded_shape must accept exactly when counting finds the mapping exact, and any rejection
    // must be InvalidTileMapping.
    ASSERT_EQ(padded.has_value(), exact) << debug(layout);
    if (!exact) {
      ASSERT_EQ(padded.error(), LayoutError(layout_error::InvalidTileMapping{})) << debug(layout);
    }
    accepted += exact;
  }
  // Requires the accepted side to be exercised often, not only the rejections.
  EXPECT_GT(accepted, 300);
}

}  // namespace
}  // namespace quelm::mid
