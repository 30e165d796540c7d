// Scenario checks of placement: one arena driven through short-lived phases, and small graphs run
// through planning, tile lowering and placement.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "quelm/graph/graph.h"
#include "quelm/low/lower.h"
#include "quelm/mid/candidate_test_support.h"
#include "quelm/mid/check_support.h"
#include "quelm/place/arena.h"
#include "quelm/place/error.h"
#include "quelm/place/place.h"
#include "quelm/support/arith.h"
#include "quelm/testing/check.h"

namespace quelm::place {
namespace {

using graph::ValueId;
using quelm::testing::require;
using quelm::testing::seed_word;
using quelm::testing::WyRand;

// The end of `size` bytes packed at the next multiple of `alignment` from `span`.
std::expected<std::uint32_t, PlacementError> packed_end(std::uint32_t span, std::uint32_t alignment,
                                                        std::uint32_t size) {
  const auto start = memory::align_up(span, alignment);
  const auto end = start ? checked_add(*start, size) : std::nullopt;
  if (!end) return std::unexpected(placement_error::Overflow{});
  return *end;
}

std::uint32_t allocated(std::optional<std::uint32_t> address) {
  if (!address) testing::fail_check("the arena returned no address");
  return *address;
}

// After a permanent allocation, phases of allocations that live one step each: the arena reuses
// every finished phase's bytes, so its high-water mark stays within the largest phase packed
// behind the permanent allocation.
void randomized_compact_arenas_keep_sequential_phases_below_their_peak_span() {
  testing::for_each_case(seed_word("compact!"), 128, [](WyRand& rng, std::uint64_t) {
    Arena arena({{0, 0x100000}}, true);
    const std::uint32_t permanent = rng.range(1, 4096);
    allocated(arena.allocate(permanent, 4, 0, 0xFFFFFFFF));
    const std::uint32_t phases = rng.range(2, 16);
    std::uint32_t bound = permanent;
    for (std::uint32_t phase = 1; phase <= phases; ++phase) {
      const std::uint32_t count = rng.range(1, 8);
      std::uint32_t span = permanent;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t alignment = 4u << rng.range(0, 8);
        const std::uint32_t size = rng.range(1, 16384);
        span = require(packed_end(span, alignment, size));
        allocated(arena.allocate(size, alignment, phase, phase));
      }
      bound = std::max(bound, span);
    }
    QASSERT(arena.maximum_cursor() <= bound);
  });
}

// The row-split format over `tiles` tiles.
mid::TensorFormat row_split(std::uint16_t tiles) {
  return mid::TensorFormat{mid::precision::F16{}, mid::checks::row_major(tiles)};
}

// The address of the first shard on `tile` that holds part of `value`.
std::uint32_t value_address(const low::LowProgram& program, const Placement& placement, mid::MidValueId value,
                            std::uint16_t tile) {
  for (const low::LowShard& shard : program.shards) {
    const auto* held = std::get_if<low::shard_definition::Value>(&shard.definition);
    if (shard.tile != tile || held == nullptr || held->value != value) continue;
    const auto address = placement.addresses.find(shard.id);
    if (address == placement.addresses.end()) testing::fail_check("a shard without an address");
    return address->second;
  }
  testing::fail_check("a mid value without a shard on a tile");
}

// gelu(left + right) on row-split operands: the sum cannot take its operands' bytes, but the GELU,
// run once both operands are dead, takes the lower of their addresses.
void randomized_sequential_pointwise_values_reuse_dead_input_storage() {
  testing::for_each_case(seed_word("live"), 48, [](WyRand& rng, std::uint64_t) {
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range(0, 3));
    const std::uint32_t rows = rng.range(1, 8) * tiles;
    graph::ComputeGraph graph;
    const ValueId left = require(graph.input("left", false, {rows, 64}));
    const ValueId right = require(graph.input("right", false, {rows, 64}));
    const ValueId sum = require(graph.inferred_result(graph::operation_kind::Add{{}}, {left, right}));
    const ValueId gelu = require(graph.inferred_result(graph::operation_kind::Gelu{}, {sum}));
    require(graph.set_outputs({gelu}));
    mid::PipelineConfig config = mid::candidate_testing::standard_check_config(tiles);
    mid::checks::enter_explicit(config, left, row_split(tiles));
    mid::checks::enter_explicit(config, right, row_split(tiles));
    const mid::MidGraph planned = require(mid::checks::lower_on_standard_road(graph, config));

    QASSERT(planned.inputs.size() >= 2 && planned.operations.size() >= 2);
    QASSERT(!planned.operations[0].results.empty() && !planned.operations[1].results.empty());
    const std::array<mid::MidValueId, 4> values = {planned.inputs[0].value, planned.inputs[1].value,
                                                   planned.operations[0].results[0], planned.operations[1].results[0]};
    const low::LowProgram program = require(low::lower_to_tiles(planned, config));
    const Placement placement = require(place(program));
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      std::array<std::uint32_t, 4> addresses{};
      for (std::size_t i = 0; i < values.size(); ++i) addresses[i] = value_address(program, placement, values[i], tile);
      QASSERT_NE(addresses[2], addresses[0]);
      QASSERT_NE(addresses[2], addresses[1]);
      QASSERT_EQ(addresses[3], std::min(addresses[0], addresses[1]));
    }
  });
}

TEST(place, randomized_compact_arenas_keep_sequential_phases_below_their_peak_span) {
  randomized_compact_arenas_keep_sequential_phases_below_their_peak_span();
}

// Needs the tile lowering of pointwise operators, which is not built yet.
TEST(place, DISABLED_randomized_sequential_pointwise_values_reuse_dead_input_storage) {
  randomized_sequential_pointwise_values_reuse_dead_input_storage();
}

}  // namespace
}  // namespace quelm::place
