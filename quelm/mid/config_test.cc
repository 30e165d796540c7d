/*
 * Checks the tile-count lists proposed for planning, how PipelineConfig narrows to one active
 * count, how the default catalogue is assembled from the catalogue of every count, and the
 * validation of dispatch slice modes and the tile memory budget.
 */
#include "quelm/mid_types/config.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "quelm/mid_types/catalogue.h"
#include "quelm/mid/testing/candidate_test_support.h"

namespace quelm::mid {
namespace {

using Counts = std::vector<std::uint16_t>;

// The tile count comes first, then each power of two below it down to 1. A count that is itself a
// power of two, like 1024, is not listed twice, and 0 gives only {0}.
TEST(ActiveTileCountsTest, TileCountThenDescendingPowersOfTwo) {
  const struct {
    std::uint16_t tiles;
    Counts expected;
  } cases[] = {
      {1472, {1472, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1}},
      {8, {8, 4, 2, 1}},
      {6, {6, 4, 2, 1}},
      {1, {1}},
      {0, {0}},
      {1024, {1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1}},
      {65535, {65535, 32768, 16384, 8192, 4096, 2048, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(candidate_active_tile_counts(c.tiles), c.expected) << c.tiles;
}

// The expected lists match the largest multiple of each non-dividing dimension that fits in the
// tile count. With 16 tiles, 7 gives 14, while 4 divides 16 and gives nothing. Results carry no
// repeats and come larger first, as {1000, 768} for 1472.
TEST(ShapeAwareTileCountsTest, ProposesDividedCountsBetweenHalfAndAllTiles) {
  const struct {
    std::uint16_t tiles;
    std::vector<graph::TensorShape> shapes;
    Counts expected;
  } cases[] = {
      // 64 divides 1472 (nothing below it), 1 is too small.
      {1472, {{768, 1000, 64, 1}}, {1000, 768}},
      {16, {{4, 7}}, {14}},
      // 5 proposes 15 and 3 proposes 15 again: listed once.
      {16, {{5}, {3}}, {15}},
      // 17 is above the tile count, 0 and 1 are too small, 15 divides it.
      {15, {{17, 0, 1, 15}}, {}},
      {1, {{1, 2, 3}}, {}},
      {4, {{4, 2}}, {}},
      {65535, {{65535, 65536, 40000}}, {40000}},
  };
  for (const auto& c : cases) EXPECT_EQ(shape_aware_active_tile_counts(c.tiles, c.shapes), c.expected) << c.tiles;
  // A single shape gives the same answer as a one-shape list.
  EXPECT_EQ(shape_aware_active_tile_counts(16, graph::TensorShape{4, 7}), Counts{14});
}

// A count of 0, or one above the tile count (9 of 8), leaves no candidates. Otherwise the
// catalogue becomes exactly that count's. The tile count and search width stay, and shape-aware
// candidates are switched off.
TEST(PipelineConfigTest, NarrowingKeepsTileCountAndDropsShapeAwareCandidates) {
  const PipelineConfig config = candidate_testing::standard_check_config(8);
  const struct {
    std::uint16_t count;
    std::size_t candidates;
  } cases[] = {{0, 0}, {9, 0}, {8, operator_candidates_for_tile_count(8).size()}, {3, 32}};
  for (const auto& c : cases) {
    const PipelineConfig narrowed = config.with_active_tile_counts(c.count);
    EXPECT_EQ(narrowed.operator_candidates.size(), c.candidates) << c.count;
    if (c.candidates != 0) {
      EXPECT_EQ(narrowed.operator_candidates, operator_candidates_for_tile_count(c.count));
    }
    EXPECT_FALSE(narrowed.shape_aware_candidates);
    EXPECT_EQ(narrowed.tile_count, 8);
    EXPECT_EQ(narrowed.search_width, config.search_width);
  }
}

TEST(PipelineConfigTest, DefaultCatalogueConcatenatesTheCatalogueOfEveryCount) {
  const std::vector<OperatorCandidate> all = default_operator_candidates(1472);
  EXPECT_EQ(all.size(), 1336u);
  std::size_t position = 0;
  for (std::uint16_t count : candidate_active_tile_counts(1472)) {
    const std::vector<OperatorCandidate> part = operator_candidates_for_tile_count(count);
    // Keeps std::equal from reading past the end of `all`.
    ASSERT_LE(position + part.size(), all.size());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), all.begin() + static_cast<std::ptrdiff_t>(position))) << count;
    position += part.size();
  }
  EXPECT_EQ(position, all.size());
  // With 0 tiles the default is the 0-tile catalogue alone.
  EXPECT_EQ(default_operator_candidates(0), operator_candidates_for_tile_count(0));
}

TEST(PipelineConfigTest, RefusesDispatchSliceModesAboveTwo) {
  PipelineConfig config = candidate_testing::standard_check_config(4);
  for (std::uint8_t mode : std::array<std::uint8_t, 3>{0, 1, 2}) {
    config.dispatch_slice_mode = mode;
    EXPECT_TRUE(config.validate().has_value()) << int{mode};
  }
  config.dispatch_slice_mode = 3;
  const auto refused = config.validate();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), PipelineConfigError(pipeline_config_error::InvalidDispatchSliceMode{3}));
  EXPECT_EQ(display(refused.error()), "dispatch_slice_mode 3 is not one of 0, 1 and 2");
}

TEST(PipelineConfigTest, TileMemoryBudgetIsCapped) {
  PipelineConfig config = candidate_testing::standard_check_config(4);
  for (const auto& [limit, budget] :
       std::array<std::pair<std::uint64_t, std::uint64_t>, 3>{{{600000, 588064}, {588064, 588064}, {1000, 1000}}}) {
    config.tile_memory_limit_bytes = limit;
    // A limit above 588064 is cut down to it, and a limit at or below it is the budget itself.
    EXPECT_EQ(config.tile_memory_budget(), budget);
  }
}

}  // namespace
}  // namespace quelm::mid
