// Scenario checks of the active tile counts and the GEMM candidate generators.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "quelm/cost/ipu21_cost_model.h"
#include "quelm/mid/parallel_reduction.h"
#include "quelm/mid/parameter_storage.h"
#include "quelm/mid/testing/candidate_test_support.h"
#include "quelm/mid_types/amp_grid.h"
#include "quelm/mid_types/candidate.h"
#include "quelm/mid_types/config.h"
#include "quelm/testing/check.h"

namespace quelm::mid::tests {
namespace {

using quelm::testing::WyRand;

using candidate_testing::standard_check_config;

}  // namespace

// The candidate counts start at the capacity and fall through powers of two to a single tile, so
// at most half of the tiles of any count below the capacity stay idle.
QUELM_CHECK(randomized_active_tile_candidates_bound_idle_capacity) {
  // Each of the 128 cases draws a capacity from 1 to 1472 tiles.
  quelm::testing::for_each_case(quelm::testing::seed_word("tile"), 128, [](WyRand& rng, std::uint64_t) {
    const auto capacity = static_cast<std::uint16_t>(rng.range(1, 1472));
    const std::vector<std::uint16_t> counts = candidate_active_tile_counts(capacity);
    QASSERT(!counts.empty());
    // The first count is the capacity itself; capacity 1 gives the list {1}, whose front and back
    // are both 1.
    QASSERT_EQ(counts.front(), capacity);
    // adjacent_find with less_equal finds the first pair that fails to fall, so finding none means
    // the counts strictly decrease, with no repeats.
    QASSERT(std::ranges::adjacent_find(counts, std::less_equal<>()) == counts.end());
    QASSERT(std::ranges::all_of(counts, [&](std::uint16_t count) { return count <= capacity; }));
    // Only the counts after the first must be powers of two, since the capacity itself need not be
    // one, for example 1472.
    QASSERT(
        std::all_of(counts.begin() + 1, counts.end(), [](std::uint16_t count) { return std::has_single_bit(count); }));
    QASSERT_EQ(counts.back(), 1);
  });
  // A capacity of 2^k allows only the chain of halvings, such as {8, 4, 2, 1} for 8: exactly k+1
  // counts.
  for (std::size_t k = 1; k <= 10; ++k) {
    QASSERT_EQ(candidate_active_tile_counts(static_cast<std::uint16_t>(1u << k)).size(), k + 1);
  }
}

// A graph extent that does not divide the capacity proposes its largest multiple when that uses at
// least half of the tiles; every proposal is such a multiple.
QUELM_CHECK(randomized_shape_aware_tile_candidates_follow_graph_extents) {
  quelm::testing::for_each_case(quelm::testing::seed_word("shape_gr"), 128, [](WyRand& rng, std::uint64_t case_number) {
    const std::uint32_t capacity = rng.range(16, 1472);
    // The first extent ranges up to the capacity itself; when it divides the capacity, no multiple
    // has to be proposed.
    const std::uint32_t divisor = rng.range(2, capacity);
    const std::uint32_t other = rng.range(1, 4096);
    const graph::TensorShape shape = {divisor, other};
    const std::vector<std::uint16_t> counts =
        shape_aware_active_tile_counts(static_cast<std::uint16_t>(capacity), shape);
    // Half rounds up: capacity 17 gives 17 - 8 = 9, so a proposal of 8 tiles would fail below.
    const std::uint32_t half = capacity - capacity / 2;
    // The largest multiple of the extent not above the capacity: capacity 100 and extent 30 give
    // 90, which is at least 50, so 90 must be proposed.
    const std::uint32_t multiple = capacity - capacity % divisor;
    if (capacity % divisor != 0 && multiple >= half) {
      QASSERT_MSG(std::ranges::find(counts, multiple) != counts.end(), "case {}", case_number);
    }
    // Every proposal stays strictly below the capacity and at least half of it, and is a multiple
    // of one of the two extents; an `other` of 1 divides any count.
    QASSERT(std::ranges::all_of(counts, [&](std::uint16_t count) {
      return count < capacity && count >= half &&
             std::ranges::any_of(shape, [&](std::uint32_t extent) { return count % extent == 0; });
    }));
  });
}

// GEMMs with extents that are no multiples of the blocks, on tile counts of three factors, get
// split-reduction candidates that the support test accepts, that use between half and all of the
// tiles and whose grids cover the output and the reduction; some of them spread their result.
QUELM_CHECK(randomized_parallel_reduction_candidates_cover_uneven_three_axis_grids) {
  const cost::Ipu21CostModel cost_model;
  // Counted over all cases, so the final assertion needs only one case whose candidates spread
  // their result.
  std::uint64_t distributed_result_cases = 0;
  quelm::testing::for_each_case(quelm::testing::seed_word("partials"), 128, [&](WyRand& rng, std::uint64_t) {
    // c, a and b are the factors of the tile count; k and n exceed 64·c and 64·a by up to 63, and
    // m is at least b. For example c=2, a=3, b=4, e1=5, e2=0 give k=133, n=192 and 24 tiles.
    const std::uint32_t c = rng.range(2, 4);
    const std::uint32_t a = rng.range(1, 4);
    const std::uint32_t b = rng.range(1, 8);
    const std::uint32_t e1 = rng.range(0, 63);
    const std::uint32_t e2 = rng.range(0, 63);
    const std::uint32_t m = rng.range(b, b + 16);
    const std::uint32_t k = 64 * c + e1;
    const std::uint32_t n = 64 * a + e2;
    const auto tiles = static_cast<std::uint16_t>(a * b * c);

    const OperatorCandidate base =
        amp_grid_gemm_operator_candidate(precision::F16{}, 64, 16, 64, AmpTileGrid{tiles, 1, tiles, false}, 1, false);
    // Both inputs are row-major with their second-from-last axis split over every tile and padding
    // rejected.
    const Layout rows{
        element_order::RowMajor{},
        TensorTiling{tiles, 1, {AxisTiling{tensor_axis::FromEnd{2}, tiles, 1, 1, Padding::Reject, std::nullopt}}},
        MemoryClass::Ipu21Standard};
    const std::vector<TensorType> inputs = {TensorType{{m, k}, TensorFormat{precision::F16{}, rows}},
                                            TensorType{{k, n}, TensorFormat{precision::F16{}, rows}}};
    const graph::TensorShape output = {m, n};
    PipelineConfig config = standard_check_config(tiles);
    config.search_width = 16;

    std::vector<OperatorCandidate> candidates;
    // Candidates of both orientations are pooled; the bounds below swap m and n for the swapped
    // one.
    for (GemmOrientation orientation : {GemmOrientation::Normal, GemmOrientation::Swapped}) {
      for (OperatorCandidate& candidate :
           parallel_reduction_candidates_for_orientation(base, inputs, output, config, cost_model, orientation, true)) {
        candidates.push_back(std::move(candidate));
      }
    }
    QASSERT_MSG(!candidates.empty(), "shape={}x{}x{} tiles={} output_columns={}", m, k, n, tiles, 64);

    // Yields null for a candidate that is not a blocked GEMM with a parallel-reduction
    // distribution, which the loop below then rejects.
    const auto reduction_of = [](const OperatorCandidate& candidate) {
      const auto* gemm = std::get_if<operator_dispatch::BlockedGemm>(&candidate.dispatch);
      return gemm ? std::get_if<gemm_distribution::ParallelReduction>(&gemm->distribution) : nullptr;
    };
    // A case counts when any candidate spreads its result over more than one row or column
    // partition.
    if (std::ranges::any_of(candidates, [&](const OperatorCandidate& candidate) {
          const auto* reduction = reduction_of(candidate);
          return reduction && (reduction->result_row_partitions != 1 || reduction->result_column_partitions != 1);
        })) {
      ++distributed_result_cases;
    }

    for (const OperatorCandidate& candidate : candidates) {
      QASSERT_MSG(supports(candidate, inputs, output), "unsupported candidate: {}; shape={}x{}x{}", dbg(candidate), m,
                  k, n);
      const auto* reduction = reduction_of(candidate);
      QASSERT(reduction != nullptr);
      const auto& gemm = std::get<operator_dispatch::BlockedGemm>(candidate.dispatch);
      // The grid is the product of the three partition counts, with the first converted to 32 bits
      // before multiplying.
      const std::uint32_t grid =
          std::uint32_t{reduction->row_partitions} * reduction->column_partitions * reduction->inner_partitions;
      const bool normal = gemm.orientation == GemmOrientation::Normal;
      // The grid must use between half and all of the tiles, 12 to 24 for 24 tiles. Row partitions
      // may not exceed the output rows (m, or n when swapped), and column and inner partitions
      // times their blocks must reach the output columns and k.
      QASSERT(grid <= tiles && grid >= tiles - tiles / 2u && reduction->row_partitions <= (normal ? m : n) &&
              reduction->column_partitions * gemm.output_column_block >= (normal ? n : m) &&
              reduction->inner_partitions * gemm.inner_block >= k);
    }
  });
  QASSERT(distributed_result_cases > 0);
}

// The weights of an AMP-grid GEMM replicated once per grid row are offered a variant that stores
// them once, over at most the available tiles, whatever the compute grid.
QUELM_CHECK(randomized_parameter_storage_balances_one_copy_independently_of_compute_grids) {
  quelm::testing::for_each_case(quelm::testing::seed_word("owners"), 128, [](WyRand& rng, std::uint64_t case_number) {
    // rows is a power of two from 2 to 16 and columns one from 1 to 16; k = 64·m·rows. For example
    // rows 4, columns 2 and m 3 give 8 tiles and 768 by 128 weights.
    const std::uint32_t rows = 1u << rng.range(1, 4);
    const std::uint32_t columns = 1u << rng.range(0, 4);
    const std::uint32_t m = rng.range(1, 4);
    const auto tiles = static_cast<std::uint16_t>(rows * columns);
    const std::uint32_t k = 64 * m * rows;

    const OperatorCandidate base = amp_grid_gemm_operator_candidate(
        precision::F16{}, 64, 16, 64,
        AmpTileGrid{tiles, static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(columns), false}, 1, true);
    // The weights are read as inputs[1], so the candidate must have at least two inputs before
    // indexing.
    QASSERT(base.inputs.size() >= 2);
    const graph::TensorShape weight_shape = {k, 64 * columns};
    // Only the shapes are chosen here; both formats come from the base candidate.
    const std::vector<TensorType> inputs = {TensorType{{rows, k}, base.inputs[0].format},
                                            TensorType{weight_shape, base.inputs[1].format}};

    const std::vector<OperatorCandidate> variants =
        independent_parameter_storage(base, inputs, 1, standard_check_config(tiles));
    QASSERT_MSG(!variants.empty(), "case {}", case_number);
    for (const OperatorCandidate& variant : variants) {
      QASSERT(variant.inputs.size() >= 2);
      const Layout& layout = variant.inputs[1].format.layout;
      // One replica means the weights are stored once.
      QASSERT_EQ(layout.tiling.replicas, 1, "case {}", case_number);
      QASSERT_MSG(layout.tiling.tile_count <= tiles, "case {}", case_number);
      // The layout's tile count must equal the product of the partitions of all its axis tilings.
      std::uint16_t partitions = 1;
      for (const AxisTiling& tiling : layout.tiling.axes) {
        partitions = static_cast<std::uint16_t>(partitions * tiling.partitions);
      }
      QASSERT_EQ(layout.tiling.tile_count, partitions, "case {}", case_number);
      // The layout must give a padded shape for the weights, i.e. accept their extents.
      QASSERT_MSG(layout.padded_shape(weight_shape).has_value(), "case {}", case_number);
    }
  });
}

}  // namespace quelm::mid::tests
