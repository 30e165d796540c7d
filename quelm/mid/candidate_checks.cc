// Scenario checks of the active tile counts and the GEMM candidate generators.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "quelm/mid/amp_grid.h"
#include "quelm/mid/config.h"
#include "quelm/mid/parameter_storage.h"
#include "quelm/testing/check.h"

namespace quelm::mid {
namespace {

using quelm::testing::WyRand;

// The configuration the planning checks share, on `tiles` tiles.
PipelineConfig standard_check_config(std::uint16_t tiles) {
  PipelineConfig config;
  config.operator_candidates = default_operator_candidates(tiles);
  config.search_width = 64;
  config.standard_reservation_bytes = 49152;
  config.tile_memory_limit_bytes = 588064;
  config.tile_count = tiles;
  config.shape_aware_candidates = true;
  config.profiling = false;
  config.checkpoints = false;
  config.dispatch_slice_mode = 1;
  return config;
}

// The candidate counts start at the capacity and fall through powers of two to a single tile, so
// at most half of the tiles of any count below the capacity stay idle.
void randomized_active_tile_candidates_bound_idle_capacity() {
  quelm::testing::for_each_case(quelm::testing::seed_word("tile"), 128, [](WyRand& rng, std::uint64_t) {
    const auto capacity = static_cast<std::uint16_t>(rng.range(1, 1472));
    const std::vector<std::uint16_t> counts = candidate_active_tile_counts(capacity);
    QASSERT(!counts.empty());
    QASSERT_EQ(counts.front(), capacity);
    QASSERT(std::ranges::adjacent_find(counts, std::less_equal<>()) == counts.end());
    QASSERT(std::ranges::all_of(counts, [&](std::uint16_t count) { return count <= capacity; }));
    QASSERT(
        std::all_of(counts.begin() + 1, counts.end(), [](std::uint16_t count) { return std::has_single_bit(count); }));
    QASSERT_EQ(counts.back(), 1);
  });
  for (std::size_t k = 1; k <= 10; ++k) {
    QASSERT_EQ(candidate_active_tile_counts(static_cast<std::uint16_t>(1u << k)).size(), k + 1);
  }
}

TEST(mid, randomized_active_tile_candidates_bound_idle_capacity) {
  randomized_active_tile_candidates_bound_idle_capacity();
}

// A graph extent that does not divide the capacity proposes its largest multiple when that uses at
// least half of the tiles; every proposal is such a multiple.
void randomized_shape_aware_tile_candidates_follow_graph_extents() {
  quelm::testing::for_each_case(quelm::testing::seed_word("shape_gr"), 128, [](WyRand& rng, std::uint64_t case_number) {
    const std::uint32_t capacity = rng.range(16, 1472);
    const std::uint32_t divisor = rng.range(2, capacity);
    const std::uint32_t other = rng.range(1, 4096);
    const graph::TensorShape shape = {divisor, other};
    const std::vector<std::uint16_t> counts =
        shape_aware_active_tile_counts(static_cast<std::uint16_t>(capacity), shape);
    const std::uint32_t half = capacity - capacity / 2;
    const std::uint32_t multiple = capacity - capacity % divisor;
    if (capacity % divisor != 0 && multiple >= half) {
      QASSERT_MSG(std::ranges::find(counts, multiple) != counts.end(), "case {}", case_number);
    }
    QASSERT(std::ranges::all_of(counts, [&](std::uint16_t count) {
      return count < capacity && count >= half &&
             std::ranges::any_of(shape, [&](std::uint32_t extent) { return count % extent == 0; });
    }));
  });
}

TEST(mid, randomized_shape_aware_tile_candidates_follow_graph_extents) {
  randomized_shape_aware_tile_candidates_follow_graph_extents();
}

// The weights of an AMP-grid GEMM replicated once per grid row are offered a variant that stores
// them once, over at most the available tiles, whatever the compute grid.
void randomized_parameter_storage_balances_one_copy_independently_of_compute_grids() {
  quelm::testing::for_each_case(quelm::testing::seed_word("owners"), 128, [](WyRand& rng, std::uint64_t case_number) {
    const std::uint32_t rows = 1u << rng.range(1, 4);
    const std::uint32_t columns = 1u << rng.range(0, 4);
    const std::uint32_t m = rng.range(1, 4);
    const auto tiles = static_cast<std::uint16_t>(rows * columns);
    const std::uint32_t k = 64 * m * rows;

    const OperatorCandidate base = amp_grid_gemm_operator_candidate(
        precision::F16{}, 64, 16, 64,
        AmpTileGrid{tiles, static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(columns), false}, 1, true);
    QASSERT(base.inputs.size() >= 2);
    const graph::TensorShape weight_shape = {k, 64 * columns};
    const std::vector<TensorType> inputs = {TensorType{{rows, k}, base.inputs[0].format},
                                            TensorType{weight_shape, base.inputs[1].format}};

    const std::vector<OperatorCandidate> variants =
        independent_parameter_storage(base, inputs, 1, standard_check_config(tiles));
    QASSERT_MSG(!variants.empty(), "case {}", case_number);
    for (const OperatorCandidate& variant : variants) {
      QASSERT(variant.inputs.size() >= 2);
      const Layout& layout = variant.inputs[1].format.layout;
      QASSERT_EQ(layout.tiling.replicas, 1, "case {}", case_number);
      QASSERT_MSG(layout.tiling.tile_count <= tiles, "case {}", case_number);
      std::uint16_t partitions = 1;
      for (const AxisTiling& tiling : layout.tiling.axes) {
        partitions = static_cast<std::uint16_t>(partitions * tiling.partitions);
      }
      QASSERT_EQ(layout.tiling.tile_count, partitions, "case {}", case_number);
      QASSERT_MSG(layout.padded_shape(weight_shape).has_value(), "case {}", case_number);
    }
  });
}

TEST(mid, randomized_parameter_storage_balances_one_copy_independently_of_compute_grids) {
  randomized_parameter_storage_balances_one_copy_independently_of_compute_grids();
}

}  // namespace
}  // namespace quelm::mid
