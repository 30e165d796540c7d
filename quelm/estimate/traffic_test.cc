#include "quelm/estimate/traffic.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelm/estimate/testing/traffic_reference.h"
#include "quelm/mid/testing/builders.h"
#include "quelm/testing/wyrand.h"

namespace quelm::estimate {
namespace {

using namespace mid::builders;
using mid::MemoryClass;

mid::Layout amp_output(mid::Layout layout) {
  layout.order = mid::element_order::Amp{mid::AmpMatrixRole::Output};
  return layout;
}

TEST(ConversionTrafficTest, CountsFragmentsPerTileAndBus) {
  struct Case {
    std::string name;
    graph::TensorShape shape;
    mid::Precision precision;
    mid::Layout from;
    mid::Layout to;
    ConversionTraffic expected;
  };
  // Counters in declaration order: payload, max source payload, remote fragments, max source
  // fragments, max bus payload, max bus fragments, routed, max destination, max remote destination,
  // max local, max intersections, max local intersections.
  const std::vector<Case> cases = {
      {"equal layouts stay local",
       {4, 8},
       mid::precision::F16{},
       row_major(2, 1, {from_end(2, 2)}),
       row_major(2, 1, {from_end(2, 2)}),
       {0, 0, 0, 0, 0, 0, 1, 32, 0, 32, 1, 1}},
      // A source held by tiles 0 and 1 feeds row bands on 6 tiles: tiles 0 and 1 have it, tiles 2
      // to 5 receive it from tile 0 alone.
      {"a replicated source routes from its lowest tile",
       {6, 2},
       mid::precision::F16{},
       row_major(2, 2, {}),
       row_major(6, 1, {from_end(2, 6)}),
       {16, 16, 4, 4, 16, 4, 1, 4, 4, 4, 1, 1}},
      // Column bands to row bands over 3 tiles: each row meets three column bands, one of them on
      // its own tile.
      {"a target box meeting three source boxes",
       {3, 6},
       mid::precision::F16{},
       row_major(3, 1, {from_end(1, 3)}),
       row_major(3, 1, {from_end(2, 3)}),
       {24, 8, 6, 2, 16, 4, 3, 12, 8, 4, 3, 1}},
      // Rows of 100 bytes, one per tile, gathered in pairs onto tiles 2k and 2k + 1: each tile
      // pair sends 200 bytes.
      {"tile pairs share a bus",
       {8, 25},
       mid::precision::F32{},
       row_major(8, 1, {from_end(2, 8)}),
       row_major(8, 2, {from_end(2, 4)}),
       {800, 100, 8, 1, 200, 2, 2, 200, 100, 100, 2, 1}},
      // Different element orders count the remote destination bytes in words.
      {"a flat source onto column bands",
       {2, 4},
       mid::precision::F16{},
       flat(2, 4),
       amp_output(row_major(2, 1, {from_end(1, 2)})),
       {8, 4, 2, 1, 8, 2, 1, 8, 4, 4, 2, 1}},
      {"layouts that differ only in memory class",
       {4, 8},
       mid::precision::F16{},
       row_major(2, 1, {from_end(2, 2)}),
       row_major(2, 1, {from_end(2, 2)}, MemoryClass::Ipu21Interleaved),
       {0, 0, 0, 0, 0, 0, 1, 32, 0, 32, 1, 1}},
      {"rank-0 tensors meet in one element",
       {},
       mid::precision::F32{},
       row_major(1, 1, {}),
       row_major(2, 2, {}),
       {4, 4, 1, 1, 4, 1, 1, 4, 0, 4, 1, 1}},
      // Every box is empty: there is no source to look up and nothing moves.
      {"an empty tensor moves nothing",
       {0, 8},
       mid::precision::F16{},
       row_major(2, 1, {from_end(2, 2)}),
       row_major(2, 1, {from_end(1, 2)}),
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conversion_traffic(c.shape, c.precision, c.from, c.to), c.expected) << c.name;
  }
}

TEST(ConversionTrafficTest, NoneWhenALayoutDoesNotFit) {
  const auto fits = row_major(2, 1, {from_end(2, 2)});
  const auto misfit = row_major(3, 1, {from_end(2, 2)});
  EXPECT_EQ(conversion_traffic({4, 8}, mid::precision::F16{}, fits, misfit), std::nullopt);
  EXPECT_EQ(conversion_traffic({4, 8}, mid::precision::F16{}, misfit, fits), std::nullopt);
}

// Grids of two tiled axes (some replicated) to whole rows, one row per tile, and back: the estimate
// equals the reference model whichever source axis it looks sources up by, including rows that
// meet many grid cells along their length.
TEST(ConversionTrafficTest, GridsToRowsAndBackMatchTheReference) {
  quelm::testing::WyRand rng(quelm::testing::seed_word("gridrows"));
  auto tiling = [](std::uint16_t k, std::uint32_t parts) {
    return mid::AxisTiling{
        mid::tensor_axis::FromEnd{k}, static_cast<std::uint16_t>(parts), 1, 1, mid::Padding::Reject, std::nullopt};
  };
  for (int run = 0; run < 48; ++run) {
    const auto rows = static_cast<std::uint16_t>(rng.range(1, 4));
    const auto columns = static_cast<std::uint16_t>(rng.range(1, 6));
    const auto replicas = static_cast<std::uint16_t>(rng.range(1, 2));
    const graph::TensorShape shape = {rng.range(1, 3), rows * rng.range(1, 3), columns * rng.range(1, 4)};
    const mid::Layout grid{
        mid::element_order::RowMajor{},
        mid::TensorTiling{
            static_cast<std::uint16_t>(rows * columns * replicas), replicas, {tiling(2, rows), tiling(1, columns)}},
        MemoryClass::Ipu21Standard};
    const mid::Layout whole_rows{
        mid::element_order::RowMajor{},
        mid::TensorTiling{
            static_cast<std::uint16_t>(shape[0] * shape[1]), 1, {tiling(3, shape[0]), tiling(2, shape[1])}},
        MemoryClass::Ipu21Standard};
    for (const auto& [from, to] : {std::pair{grid, whole_rows}, std::pair{whole_rows, grid}}) {
      SCOPED_TRACE(run);
      const auto traffic = conversion_traffic(shape, mid::precision::F16{}, from, to);
      ASSERT_TRUE(traffic.has_value());
      EXPECT_EQ(*traffic, testing::conversion_traffic_reference(shape, from, to));
    }
  }
}

}  // namespace
}  // namespace quelm::estimate
