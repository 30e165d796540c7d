// Scenario checks of the mid module's tiling rules.
#include <cstdint>
#include <variant>

#include "quelm/mid_types/layout.h"
#include "quelm/testing/check.h"

namespace quelm::mid::tests {
namespace {

using quelm::testing::WyRand;

}  // namespace

// One axis tiling pads its extent up to the block size under Zero and refuses a non-multiple under
// Reject; every other axis keeps its extent.
QUELM_CHECK(randomized_axis_tiling_applies_or_rejects_padding) {
  // Runs 128 randomized cases from a fixed seed word; each assertion reports its case_number so a
  // failing case can be told apart from the others.
  quelm::testing::for_each_case(quelm::testing::seed_word("tile"), 128, [](WyRand& rng, std::uint64_t case_number) {
    const std::uint64_t rank = rng.wide_range(1, 6);
    // The tiled axis is drawn from the shape's own axes, so shape[tiled_axis] below always indexes
    // a valid extent.
    const std::uint64_t tiled_axis = rng.wide_range(0, rank - 1);
    const std::uint32_t tiled_extent = rng.range(1, 128);
    const std::uint32_t block_size = rng.range(1, 32);
    const auto partitions = static_cast<std::uint16_t>(rng.range(1, 16));
    const auto replicas = static_cast<std::uint16_t>(rng.range(1, 4));
    const Padding padding = rng.coin() ? Padding::Reject : Padding::Zero;
    graph::TensorShape shape(rank);
    for (auto& extent : shape) extent = rng.range(1, 128);
    // Every extent is random, but the tiled axis is then overwritten with tiled_extent so the
    // expected padding can be computed from a known value.
    shape[tiled_axis] = tiled_extent;

    // The tile count is partitions times replicas, at most 16 x 4 = 64, so the uint16 cast cannot
    // wrap; the block size fills both block fields of the axis tiling.
    const Layout layout{element_order::RowMajor{},
                        TensorTiling{static_cast<std::uint16_t>(partitions * replicas),
                                     replicas,
                                     {AxisTiling{tensor_axis::FromStart{static_cast<std::uint16_t>(tiled_axis)},
                                                 partitions, block_size, block_size, padding, std::nullopt}}},
                        MemoryClass::Ipu21Standard};
    const auto padded = layout.padded_shape(shape);

    // Reject fails only for a non-multiple: an extent of 10 with block 4 must come back as
    // IndivisibleAxis, while 12 with block 4 passes unchanged.
    if (padding == Padding::Reject && tiled_extent % block_size != 0) {
      QASSERT_MSG(!padded && std::holds_alternative<layout_error::IndivisibleAxis>(padded.error()), "random case {}",
                  case_number);
      return;
    }
    const graph::TensorShape extents = quelm::testing::require(padded);
    for (std::size_t axis = 0; axis < rank; ++axis) {
      // The tiled extent rounds up to the next block multiple: 10 with block 4 gives (10 + 3) / 4
      // * 4 = 12; extents that are already multiples keep their value.
      const std::uint32_t expected =
          axis == tiled_axis ? (tiled_extent + block_size - 1) / block_size * block_size : shape[axis];
      QASSERT_EQ(extents[axis], expected, "random case {}", case_number);
    }
  });
}

}  // namespace quelm::mid::tests
