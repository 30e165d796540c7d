/*
 * Runs map_slice with SplitLastAxisIntoLeading over a table of cases: three slices that map, then
 * cases that each break one check and expect none, including products and sums at the 32-bit
 * limit.
 */
#include "quelm/mid_types/slice.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quelm::mid {
namespace {

using deferred_transform::SplitLastAxisIntoLeading;

TEST(MapSliceTest, SplitLastAxisIntoLeading) {
  struct Case {
    const char* name;
    std::uint32_t parts;
    graph::TensorShape source;
    graph::TensorShape result;
    std::vector<SliceRange> slice;
    std::optional<DeferredSliceMapping> expected;
  };
  const std::uint32_t max32 = 0xFFFFFFFF;
  // Shapes that fit three parts: 2 × 3 leading entries, 4 rows each, and 12 = 3 × 4 columns.
  const graph::TensorShape source = {2, 4, 12}, result = {6, 4, 4};
  // In the third case, leading 5 is batch 1, part 2, so columns [1, 3) shift by 8 to [9, 11), and
  // the empty row range passes unchanged. The overflow cases pick sizes whose 32-bit products
  // would wrap to a matching 0. The last case's shift of 0x7FFFFFFF brings the column end to
  // 0xFFFFFFFE without passing the limit.
  const Case cases[] = {
      {"second part of the second batch",
       3,
       source,
       result,
       {{4, 5}, {1, 3}, {0, 4}},
       DeferredSliceMapping{{{1, 2}, {1, 3}, {4, 8}}, {1, 2}}},
      {"first part of the first batch",
       3,
       source,
       result,
       {{0, 1}, {0, 4}, {0, 4}},
       DeferredSliceMapping{{{0, 1}, {0, 4}, {0, 4}}, {1, 2}}},
      {"last part, inner columns",
       3,
       source,
       result,
       {{5, 6}, {0, 0}, {1, 3}},
       DeferredSliceMapping{{{1, 2}, {0, 0}, {9, 11}}, {1, 2}}},
      {"source of rank 2", 3, {2, 48}, result, {{0, 1}, {0, 4}, {0, 4}}, std::nullopt},
      {"result of rank 4", 3, source, {6, 4, 4, 1}, {{0, 1}, {0, 4}, {0, 4}}, std::nullopt},
      {"two slice ranges", 3, source, result, {{0, 1}, {0, 4}}, std::nullopt},
      {"zero parts", 0, source, result, {{0, 1}, {0, 4}, {0, 4}}, std::nullopt},
      {"zero parts of empty shapes", 0, {0, 0, 0}, {0, 0, 0}, {{0, 1}, {0, 0}, {0, 0}}, std::nullopt},
      {"two leading indices", 3, source, result, {{4, 6}, {0, 4}, {0, 4}}, std::nullopt},
      {"no leading index", 3, source, result, {{4, 4}, {0, 4}, {0, 4}}, std::nullopt},
      {"leading index at the 32-bit end", 3, source, result, {{max32, 0}, {0, 4}, {0, 4}}, std::nullopt},
      {"leading extent not parts times batch", 3, source, {5, 4, 4}, {{0, 1}, {0, 4}, {0, 4}}, std::nullopt},
      {"parts times batch past 32 bits", 2, {0x80000000u, 4, 8}, {0, 4, 4}, {{0, 1}, {0, 4}, {0, 4}}, std::nullopt},
      {"rows differ", 3, source, {6, 5, 4}, {{0, 1}, {0, 4}, {0, 4}}, std::nullopt},
      {"columns not split evenly", 3, source, {6, 4, 5}, {{0, 1}, {0, 4}, {0, 4}}, std::nullopt},
      {"leading index past the result", 3, source, result, {{6, 7}, {0, 4}, {0, 4}}, std::nullopt},
      {"rows past the result", 3, source, result, {{0, 1}, {0, 5}, {0, 4}}, std::nullopt},
      {"columns past the result", 3, source, result, {{0, 1}, {0, 4}, {0, 5}}, std::nullopt},
      {"columns times parts past 32 bits", 2, {1, 4, 0}, {2, 4, 0x80000000u}, {{0, 1}, {0, 4}, {0, 4}}, std::nullopt},
      {"column shift up to the 32-bit end",
       2,
       {1, 1, 0xFFFFFFFEu},
       {2, 1, 0x7FFFFFFFu},
       {{1, 2}, {0, 1}, {0, 0x7FFFFFFFu}},
       DeferredSliceMapping{{{0, 1}, {0, 1}, {0x7FFFFFFFu, 0xFFFFFFFEu}}, {1, 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_slice(SplitLastAxisIntoLeading{c.parts}, c.source, c.result, c.slice), c.expected) << c.name;
  }
}

// The variant prints as its one alternative, with its field name.
TEST(MapSliceTest, DebugForm) {
  EXPECT_EQ(debug(DeferredTransform(SplitLastAxisIntoLeading{3})), "SplitLastAxisIntoLeading { parts: 3 }");
}

}  // namespace
}  // namespace quelm::mid
