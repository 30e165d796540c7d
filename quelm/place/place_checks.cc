// Scenario checks of placement: one arena driven through short-lived phases, and small graphs run
// through planning, tile lowering and placement.
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "quelm/graph/graph.h"
#include "quelm/kernel/build_plan.h"
#include "quelm/kernel/materialize.h"
#include "quelm/low/extents.h"
#include "quelm/low/lower.h"
#include "quelm/mid/testing/builders.h"
#include "quelm/mid/testing/candidate_test_support.h"
#include "quelm/mid/testing/check_support.h"
#include "quelm/mid/testing/gemm_case.h"
#include "quelm/place/arena.h"
#include "quelm/place/error.h"
#include "quelm/place/place.h"
#include "quelm/support/arith.h"
#include "quelm/testing/check.h"

namespace quelm::place::tests {
namespace {

using graph::ValueId;
using mid::builders::f16_split_rows;
using mid::checks::gemm_case;
using mid::checks::GemmCase;
using quelm::testing::require;
using quelm::testing::seed_word;
using quelm::testing::WyRand;

// The end of `size` bytes packed at the next multiple of `alignment` from `span`.
std::expected<std::uint32_t, PlacementError> packed_end(std::uint32_t span, std::uint32_t alignment,
                                                        std::uint32_t size) {
  // Computes the same aligned end as the arena's candidate scan, with an Overflow error where the
  // arena would drop the range.
  const auto start = memory::align_up(span, alignment);
  const auto end = start ? checked_add(*start, size) : std::nullopt;
  if (!end) return std::unexpected(placement_error::Overflow{});
  return *end;
}

// Turns an arena failure into a failed check; the callers here do not use the address itself.
std::uint32_t allocated(std::optional<std::uint32_t> address) {
  if (!address) testing::fail_check("the arena returned no address");
  return *address;
}

}  // namespace

// After a permanent allocation, phases of allocations that live one step each: the arena reuses
// every finished phase's bytes, so its high-water mark stays within the largest phase packed
// behind the permanent allocation.
QUELM_CHECK(randomized_compact_arenas_keep_sequential_phases_below_their_peak_span) {
  testing::for_each_case(seed_word("compact!"), 128, [](WyRand& rng, std::uint64_t) {
    // One MiB region, lowest address first. The largest possible sequence is 4096 permanent bytes
    // plus eight requests of 16384 bytes, each behind up to 1023 bytes of padding. It ends below
    // 0x23000, so no call runs out of space.
    Arena arena({{0, 0x100000}}, true);
    const std::uint32_t permanent = rng.range(1, 4096);
    // With until at the largest step, the permanent allocation is never released, since no now
    // lies after it.
    allocated(arena.allocate(permanent, 4, 0, 0xFFFFFFFF));
    const std::uint32_t phases = rng.range(2, 16);
    std::uint32_t bound = permanent;
    for (std::uint32_t phase = 1; phase <= phases; ++phase) {
      // Each phase's allocations live only at step phase, so the first call of the next phase
      // releases them all before choosing.
      const std::uint32_t count = rng.range(1, 8);
      // span models packing this phase's requests one behind another, right after the permanent
      // bytes; bound keeps the largest such end over all phases.
      std::uint32_t span = permanent;
      for (std::uint32_t i = 0; i < count; ++i) {
        // Alignments are powers of two from 4 to 1024.
        const std::uint32_t alignment = 4u << rng.range(0, 8);
        const std::uint32_t size = rng.range(1, 16384);
        span = require(packed_end(span, alignment, size));
        allocated(arena.allocate(size, alignment, phase, phase));
      }
      bound = std::max(bound, span);
    }
    // The arena's high-water mark may not exceed the largest packed phase end, or the permanent
    // end when that is larger.
    QASSERT(arena.maximum_cursor() <= bound);
  });
}

namespace {

// The address of the first shard on `tile` that holds part of `value`.
std::uint32_t value_address(const low::LowProgram& program, const Placement& placement, mid::MidValueId value,
                            std::uint16_t tile) {
  // Returns on the first shard of the tile that holds the value, in shard order; shards with any
  // definition other than Value are skipped.
  for (const low::LowShard& shard : program.shards) {
    const auto* held = std::get_if<low::shard_definition::Value>(&shard.definition);
    if (shard.tile != tile || held == nullptr || held->value != value) continue;
    const auto address = placement.addresses.find(shard.id);
    // Every shard holding a value here is expected to have received storage.
    if (address == placement.addresses.end()) testing::fail_check("a shard without an address");
    return address->second;
  }
  testing::fail_check("a mid value without a shard on a tile");
}

}  // namespace

// gelu(left + right) on row-split operands: the sum cannot take its operands' bytes, but the GELU,
// run once both operands are dead, takes the lower of their addresses.
QUELM_CHECK(randomized_sequential_pointwise_values_reuse_dead_input_storage) {
  testing::for_each_case(seed_word("live"), 48, [](WyRand& rng, std::uint64_t) {
    // One, two, four or eight tiles, with a row count that is a multiple of the tile count.
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range(0, 3));
    const std::uint32_t rows = rng.range(1, 8) * tiles;
    graph::ComputeGraph graph;
    const ValueId left = require(graph.input("left", false, {rows, 64}));
    const ValueId right = require(graph.input("right", false, {rows, 64}));
    const ValueId sum = require(graph.inferred_result(graph::operation_kind::Add{{}}, {left, right}));
    const ValueId gelu = require(graph.inferred_result(graph::operation_kind::Gelu{}, {sum}));
    require(graph.set_outputs({gelu}));
    mid::PipelineConfig config = mid::candidate_testing::standard_check_config(tiles);
    mid::checks::enter_explicit(config, left, f16_split_rows(tiles));
    mid::checks::enter_explicit(config, right, f16_split_rows(tiles));
    const mid::MidGraph planned = require(mid::checks::lower_on_standard_road(graph, config));

    QASSERT(planned.inputs.size() >= 2 && planned.operations.size() >= 2);
    QASSERT(!planned.operations[0].results.empty() && !planned.operations[1].results.empty());
    // The check takes the first two inputs as left and right, operation 0's first result as the
    // sum and operation 1's as the GELU.
    const std::array<mid::MidValueId, 4> values = {planned.inputs[0].value, planned.inputs[1].value,
                                                   planned.operations[0].results[0], planned.operations[1].results[0]};
    const low::LowProgram program = require(low::lower_to_tiles(planned, config));
    const Placement placement = require(place(program));
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      std::array<std::uint32_t, 4> addresses{};
      for (std::size_t i = 0; i < values.size(); ++i) addresses[i] = value_address(program, placement, values[i], tile);
      // The sum is computed while both operands are read, so its bytes differ from each of theirs.
      QASSERT_NE(addresses[2], addresses[0]);
      QASSERT_NE(addresses[2], addresses[1]);
      QASSERT_EQ(addresses[3], std::min(addresses[0], addresses[1]));
    }
  });
}

namespace {

// One operand of a DistinctElements relation: its class and the memory elements it spans.
struct ElementSpan {
  // The shard's class; spans of different classes are not compared.
  mid::MemoryClass memory_class;
  // First element index and the index one past the last element touched, a half-open range.
  std::uint64_t first;
  std::uint64_t end;
};

// Element indices come from byte offsets: with element size e, a shard at 3e holding 2.5e bytes
// spans elements [3, 6), its partial last element rounded up.
ElementSpan element_span(const low::LowProgram& program, const Placement& placement, low::LowShardId id) {
  const low::LowShard& shard = program.shards.at(id.index());
  const mid::MemoryClass memory_class = shard.tensor_type.format.layout.memory_class;
  const std::uint64_t element =
      memory_class == mid::MemoryClass::Ipu21Standard ? IPU21_STANDARD_ELEMENT_BYTES : IPU21_INTERLEAVED_ELEMENT_BYTES;
  const auto address = placement.addresses.find(id);
  if (address == placement.addresses.end()) testing::fail_check("a shard without an address");
  const std::uint64_t start = address->second;
  // Every placed shard must start on an element boundary of its class.
  QASSERT_EQ(start % element, 0u);
  const std::uint64_t bytes = require(low::shard_storage_bytes(shard));
  // The end is clamped to 32 bits before rounding, so a shard that would run past the address
  // space counts only up to the last address.
  const std::uint64_t end = std::min<std::uint64_t>(start + bytes, 0xFFFFFFFF);
  return {memory_class, start / element, (end + element - 1) / element};
}

}  // namespace

// Every shard of a planned and lowered GEMM lies in its class's address range, every kernel run
// materializes against the placement, and operands that must lie in memory elements of their own do.
QUELM_CHECK(randomized_gemm_placement_respects_classes_and_kernel_views) {
  testing::for_each_case(seed_word("plac"), 48, [](WyRand& rng, std::uint64_t) {
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range(0, 3));
    // Tiles as above, a row multiple of 1 to 8, and 64 or 128 columns.
    const std::uint32_t row_multiple = rng.range(1, 8);
    const std::uint32_t columns = 64 * (1 + rng.range(0, 1));
    const GemmCase c = gemm_case(tiles, row_multiple, columns);
    const mid::MidGraph planned = require(mid::checks::lower_on_standard_road(c.graph, c.config));
    const low::LowProgram program = require(low::lower_to_tiles(planned, c.config));
    const Placement placement = require(place(program));
    const kernel::KernelBuildPlan plan = require(kernel::KernelBuildPlan::from_program(program));

    // In a GEMM every shard is expected to be placed, so the map holds one entry per shard.
    QASSERT_EQ(placement.addresses.size(), program.shards.size());
    for (const low::LowShard& shard : program.shards) {
      const auto address = placement.addresses.find(shard.id);
      if (address == placement.addresses.end()) testing::fail_check("a shard without an address");
      // Interleaved shards must start within the interleaved region; standard ones only above the
      // data base.
      if (shard.tensor_type.format.layout.memory_class == mid::MemoryClass::Ipu21Interleaved) {
        QASSERT(IPU21_INTERLEAVED_MEMORY_BASE <= address->second && address->second < IPU21_INTERLEAVED_REGION_LIMIT);
      } else {
        QASSERT(address->second >= IPU21_DATA_BASE);
      }
    }

    // Each work item's index must point into its program table before it is followed.
    for (const low::TileWorkList& list : program.tiles) {
      for (const low::TileWorkItem& item : list.items) {
        if (const auto* copy = std::get_if<low::work_item::LocalCopy>(&item)) {
          QASSERT(copy->index < program.local_copies.size());
        } else if (const auto* repeat = std::get_if<low::work_item::Repeat>(&item)) {
          QASSERT(repeat->index < program.repeats.size());
        }
        const auto* kernel_item = std::get_if<low::work_item::Kernel>(&item);
        if (kernel_item == nullptr) continue;
        QASSERT(kernel_item->index < program.kernel_runs.size());
        const low::KernelRun& run = program.kernel_runs[kernel_item->index];
        // Building the kernel's views from the shard addresses must succeed for each kernel run.
        require(kernel::materialize_kernel_run(run, program.shards, placement.addresses, plan, {}));
        // Only operator requirements carry memory relations; other runs are skipped.
        const auto* requirements = std::get_if<low::kernel_requirements::Operator>(&run.requirements());
        if (requirements == nullptr) continue;
        for (const mid::MemoryRelation& relation : requirements->requirements.memory_relations) {
          // The check takes every relation to be DistinctElements; std::get throws
          // bad_variant_access for any other kind.
          const auto& distinct = std::get<mid::memory_relation::DistinctElements>(relation);
          std::vector<ElementSpan> spans;
          for (const mid::MemoryEndpoint& endpoint : distinct.endpoints) {
            // An input endpoint adds one span per view of that input; any other endpoint is taken
            // as the run's output shard.
            if (const auto* input = std::get_if<mid::memory_endpoint::Input>(&endpoint)) {
              QASSERT(input->index < run.inputs.size());
              for (const low::ShardView& view : run.inputs[input->index].views) {
                spans.push_back(element_span(program, placement, view.shard));
              }
            } else {
              spans.push_back(element_span(program, placement, run.output.shard));
            }
          }
          // Each pair of spans in one class must be disjoint as half-open element ranges; touching
          // spans pass.
          for (std::size_t later = 0; later < spans.size(); ++later) {
            for (std::size_t earlier = 0; earlier < later; ++earlier) {
              const ElementSpan& a = spans[later];
              const ElementSpan& b = spans[earlier];
              if (a.memory_class != b.memory_class) continue;
              QASSERT(a.end <= b.first || b.end <= a.first);
            }
          }
        }
      }
    }
  });
}

namespace {

// Needs the tile lowering of pointwise operators, which is not built yet.

// Needs the tile lowering of GEMMs, which is not built yet.

}  // namespace
}  // namespace quelm::place::tests
