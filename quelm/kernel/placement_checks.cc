// The placement check that needs the kernel build plan: a planned, lowered and placed GEMM puts
// every shard in its class's address range, materialises every kernel run, and keeps the operands a
// kernel needs in distinct memory elements apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <variant>
#include <vector>

#include "quelm/graph/graph.h"
#include "quelm/kernel/build_plan.h"
#include "quelm/kernel/materialize.h"
#include "quelm/kernel/testing/gemm_case.h"
#include "quelm/low/extents.h"
#include "quelm/low/lower.h"
#include "quelm/mid/testing/candidate_test_support.h"
#include "quelm/mid/testing/check_support.h"
#include "quelm/place/place.h"
#include "quelm/support/tile_memory.h"
#include "quelm/testing/check.h"

namespace quelm::kernel {
namespace {

using quelm::testing::fail_check;
using quelm::testing::require;
using quelm::testing::seed_word;
using quelm::testing::WyRand;

// The memory elements one endpoint shard of a DistinctElements relation takes.
struct ElementRange {
  // Ranges of different classes are measured in different element sizes, so the overlap check
  // compares only ranges whose class matches.
  mid::MemoryClass memory_class = mid::MemoryClass::Ipu21Standard;
  // Index of the element that holds the shard's first byte: its address divided by the class's
  // element size.
  std::uint64_t first = 0;
  // Exclusive.
  std::uint64_t end = 0;
};

// Uses the id's index as a position in program.shards, so the lookup is right only while shards
// sit in id order; an index past the end fails the check instead of reading out of bounds.
const low::LowShard& shard_at(const low::LowProgram& program, low::LowShardId id) {
  if (id.index() >= program.shards.size()) fail_check("index out of range: a view names no shard of the program");
  return program.shards[id.index()];
}

// Every shard asked about here must have been given an address by placement; a missing entry fails
// the check rather than yielding a default address.
std::uint32_t address_of(const place::Placement& placement, low::LowShardId id) {
  const auto address = placement.addresses.find(id);
  if (address == placement.addresses.end()) fail_check("a shard without an address");
  return address->second;
}

// The shards of one endpoint, in view order.
std::vector<low::LowShardId> endpoint_shards(const low::KernelRun& run, const mid::MemoryEndpoint& endpoint) {
  // The output endpoint is a single view, so it contributes one shard; an input endpoint
  // contributes the shard of each of its views.
  if (std::holds_alternative<mid::memory_endpoint::Output>(endpoint)) return {run.output.shard};
  const std::uint16_t index = std::get<mid::memory_endpoint::Input>(endpoint).index;
  // A relation naming an input the run does not have fails the check before the input list is
  // indexed.
  if (index >= run.inputs.size()) fail_check("index out of range: a memory relation names no input of its run");
  std::vector<low::LowShardId> shards;
  for (const low::ShardView& view : run.inputs[index].views) shards.push_back(view.shard);
  return shards;
}

// Gathers the element range of every shard named by the relation's endpoints, then requires that
// any two ranges in the same memory class do not overlap; shards of one endpoint are compared with
// each other as well as with other endpoints.
void assert_relation_apart(const low::LowProgram& program, const place::Placement& placement, const low::KernelRun& run,
                           const mid::memory_relation::DistinctElements& relation) {
  std::vector<ElementRange> records;
  for (const mid::MemoryEndpoint& endpoint : relation.endpoints) {
    for (const low::LowShardId id : endpoint_shards(run, endpoint)) {
      const low::LowShard& shard = shard_at(program, id);
      const std::uint64_t address = address_of(placement, id);
      const mid::MemoryClass memory_class = shard.tensor_type.format.layout.memory_class;
      // The element size depends on the shard's class, and both the alignment test and the element
      // range below use it.
      const std::uint64_t element = memory_class == mid::MemoryClass::Ipu21Interleaved ? IPU21_INTERLEAVED_ELEMENT_BYTES
                                                                                       : IPU21_STANDARD_ELEMENT_BYTES;
      // A shard that does not start on an element boundary fails here, before its range is
      // recorded.
      QASSERT_EQ(address % element, 0u);
      const std::uint64_t bytes = require(low::shard_storage_bytes(shard));
      // Caps the end at the largest 32-bit value, so a shard that would run past the 32-bit
      // address space still gives a bounded range.
      const std::uint64_t last = std::min<std::uint64_t>(address + bytes, std::numeric_limits<std::uint32_t>::max());
      // Half-open range in elements, with the end rounded up; if the element were 8 bytes, address
      // 64 with 20 bytes would give elements 8 up to 11, since (84 + 7) / 8 is 11.
      records.push_back(ElementRange{memory_class, address / element, (last + element - 1) / element});
    }
  }
  // Each unordered pair of ranges is tested once, because `earlier` always stays below `later`.
  for (std::size_t later = 0; later < records.size(); ++later) {
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      const ElementRange& a = records[earlier];
      const ElementRange& b = records[later];
      if (a.memory_class != b.memory_class) continue;
      // Two half-open ranges are apart exactly when one ends at or before the other begins;
      // sharing an end point is allowed.
      QASSERT(b.end <= a.first || a.end <= b.first);
    }
  }
}

// Shards land in their class's range; the operands of every kernel run that must not share memory
// elements do not.
[[maybe_unused]] void randomized_gemm_placement_respects_classes_and_kernel_views() {
  // 48 cases from a fixed seed, so a failing case can be reproduced.
  quelm::testing::for_each_case(seed_word("plac"), 48, [](WyRand& rng, std::uint64_t) {
    // One, two, four or eight tiles.
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range(0, 3));
    const std::uint32_t row_multiple = rng.range(1, 8);
    const std::uint32_t columns = 64 * (1 + rng.range(0, 1));

    graph::ComputeGraph graph;
    // The row count is a multiple of the tile count because amp_left_rows splits rows one per part
    // with Padding::Reject, so an uneven count would not lower.
    const graph::ValueId left = require(graph.input("left", false, {row_multiple * tiles, 64}));
    const graph::ValueId right = require(graph.input("right", true, {64, columns}));
    const graph::ValueId product =
        require(graph.inferred_result(graph::operation_kind::Gemm{{false, false}}, {left, right}));
    require(graph.set_outputs({product}));
    // The left and right inputs get explicit formats, so lowering starts from the AMP left order
    // and the block-major weights.
    mid::PipelineConfig config = mid::candidate_testing::standard_check_config(tiles);
    mid::checks::enter_explicit(config, left, testing::amp_left_rows(tiles));
    mid::checks::enter_explicit(config, right, testing::block_major_columns(tiles));

    // Each stage takes the previous stage's result, and `require` fails the case on the first
    // error: mid lowering, tile lowering, placement, then the build plan.
    const mid::MidGraph mid_graph = require(mid::checks::lower_on_standard_road(graph, config));
    const low::LowProgram program = require(low::lower_to_tiles(mid_graph, config));
    const place::Placement placement = require(place::place(program));
    const KernelBuildPlan plan = require(KernelBuildPlan::from_program(program));

    // Together with the per-shard lookup below, equal sizes mean each shard has exactly one
    // address and no address belongs to an unknown shard.
    QASSERT_EQ(placement.addresses.size(), program.shards.size());
    for (const low::LowShard& shard : program.shards) {
      const std::uint32_t address = address_of(placement, shard.id);
      // Interleaved shards must fall in the interleaved region, whose limit is exclusive; every
      // other shard only needs to lie at or above the data base.
      if (shard.tensor_type.format.layout.memory_class == mid::MemoryClass::Ipu21Interleaved) {
        QASSERT(IPU21_INTERLEAVED_MEMORY_BASE <= address && address < IPU21_INTERLEAVED_REGION_LIMIT);
      } else {
        QASSERT(address >= IPU21_DATA_BASE);
      }
    }

    // The items of each tile's own list; the checks' graphs have no repeats whose bodies to enter.
    for (const low::TileWorkList& tile : program.tiles) {
      for (const low::TileWorkItem& item : tile.items) {
        // Copies and repeats are only checked to name an existing record; kernel items are
        // materialised as well.
        if (const auto* copy = std::get_if<low::work_item::LocalCopy>(&item)) {
          QASSERT(copy->index < program.local_copies.size());
        } else if (const auto* repeat = std::get_if<low::work_item::Repeat>(&item)) {
          QASSERT(repeat->index < program.repeats.size());
        } else if (const auto* kernel = std::get_if<low::work_item::Kernel>(&item)) {
          // Fails the check instead of indexing past the kernel runs.
          if (kernel->index >= program.kernel_runs.size()) fail_check("index out of range: no such kernel run");
          const low::KernelRun& run = program.kernel_runs[kernel->index];
          // Every kernel run must materialise against the real placement; only success is checked,
          // not the result. The repeat pointers are empty because the checks' graphs have no
          // repeats.
          require(materialize_kernel_run(run, program.shards, placement.addresses, plan, RepeatPointers{}));
          // Only operator requirements carry memory relations, so runs with other requirements,
          // such as conversions, have nothing to keep apart.
          const auto* requirements = std::get_if<low::kernel_requirements::Operator>(&run.requirements());
          if (requirements == nullptr) continue;
          for (const mid::MemoryRelation& relation : requirements->requirements.memory_relations) {
            // Each relation's alternative is passed to assert_relation_apart, which takes a
            // DistinctElements relation.
            std::visit([&](const auto& distinct) { assert_relation_apart(program, placement, run, distinct); },
                       relation);
          }
        }
      }
    }
  });
}

}  // namespace
}  // namespace quelm::kernel
