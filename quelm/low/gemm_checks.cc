// Scenario checks of GEMM tile lowering: blocked expansion into kernel phases, weight storage of
// sharded grids, active tile subsets, streamed rearrangements, parallel reductions, resident
// weights, in-place repeat results and parameter owner groups.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quelm/graph/graph.h"
#include "quelm/low/extents.h"
#include "quelm/low/lower.h"
#include "quelm/mid/testing/builders.h"
#include "quelm/mid/testing/candidate_test_support.h"
#include "quelm/mid/testing/check_support.h"
#include "quelm/mid_types/candidate.h"
#include "quelm/support/arith.h"
#include "quelm/support/debug.h"
#include "quelm/testing/check.h"

namespace quelm::low::tests {
namespace {

using graph::ValueId;
using mid::builders::f16_split_rows;
using mid::builders::from_end;
using quelm::testing::require;
using quelm::testing::seed_word;
using quelm::testing::WyRand;

// Builds a layout from an element order, a tile and replica count, the axis tilings and a memory
// class.
mid::Layout layout(mid::ElementOrder order, std::uint16_t tiles, std::uint16_t replicas,
                   std::vector<mid::AxisTiling> axes, mid::MemoryClass memory_class) {
  return mid::Layout{std::move(order), mid::TensorTiling{tiles, replicas, std::move(axes)}, memory_class};
}

const mid::ElementOrder kAmpLeft = mid::element_order::Amp{mid::AmpMatrixRole::Left};
// Block-major weight order, shared by the candidate layouts and by the resident-weights check,
// which compares against it.
const mid::ElementOrder kWeightBlocks = mid::element_order::BlockMajor{mid::block_major_order::Matrix{64, 16}};

// An F16 operand requirement with alignment 32 and complete materialization. The tail and the
// staging mode default to zero and Direct.
mid::OperandRequirement requirement(mid::Layout layout, std::uint32_t tail = 0,
                                    mid::LocalOperandStaging staging = mid::LocalOperandStaging::Direct) {
  return mid::OperandRequirement{.format = mid::TensorFormat{mid::precision::F16{}, std::move(layout)},
                                 .alignment = 32,
                                 .access_tail_bytes = tail,
                                 .local_staging = staging,
                                 .materialization = mid::OperandMaterialization::Complete};
}

// F16 multiply with F32 accumulation.
const mid::mid_operator::Gemm kF16Gemm{{false, false}, mid::precision::F16{}, mid::AccumulationPrecision::F32};

// left [rows, inner] times the parameter right [inner, columns], the product the only output.
struct GemmGraph {
  graph::ComputeGraph graph;
  ValueId left;
  ValueId right;
};

// The second input is entered as a parameter and the first is not. Any graph error fails the check
// through require.
GemmGraph gemm_graph(graph::TensorShape left_shape, graph::TensorShape right_shape) {
  GemmGraph g;
  g.left = require(g.graph.input("left", false, std::move(left_shape)));
  g.right = require(g.graph.input("right", true, std::move(right_shape)));
  const ValueId product =
      require(g.graph.inferred_result(graph::operation_kind::Gemm{{false, false}}, {g.left, g.right}));
  require(g.graph.set_outputs({product}));
  return g;
}

// Null for kernel runs whose spec is not a GEMM.
const mid::tile_kernel_spec::Gemm* gemm_spec(const KernelRun& run) {
  return std::visit([](const auto& kernel) { return std::get_if<mid::tile_kernel_spec::Gemm>(&kernel.spec); },
                    run.kernel());
}

// Visits only kernel items listed directly in the tile's work; items of every other kind are
// skipped.
template <class Visit>
void for_each_top_level_kernel(const LowProgram& program, const TileWorkList& list, Visit&& visit) {
  for (const TileWorkRef item : program.work(list)) {
    if (const auto* kernel = std::get_if<work_ref::Kernel>(&item)) visit(kernel->run);
  }
}

// Physical width of an extent: [64, 128) gives 64.
std::uint32_t span_of(const ShardExtent& extent) { return extent.physical_end - extent.start; }

}  // namespace

// A planned GEMM becomes per-tile kernel phases: shared metadata, bounded weight staging, complete
// provenance, one weight-load sequence on every tile, initialize-then-accumulate per output region
// and operand extents matching each kernel's blocks.
QUELM_CHECK(randomized_blocked_gemms_expand_to_tile_kernel_phases) {
  // 32 seeded cases, each drawing a tile count, row, inner and column sizes.
  testing::for_each_case(seed_word("gemm"), 32, [](WyRand& rng, std::uint64_t case_number) {
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range(0, 3));
    // tiles is a power of two and rows a multiple of eight times it, so the rows split evenly
    // across the tiles.
    const std::uint32_t rows = 8 * rng.range(1, 4) * tiles;
    const std::uint32_t inner = 64 * rng.range(1, 4);
    const std::uint32_t c = rng.range(1, 4);
    const GemmGraph g = gemm_graph({rows, inner}, {inner, 64 * c});
    mid::PipelineConfig config = mid::candidate_testing::standard_check_config(tiles).with_active_tile_counts(tiles);
    // Both operands are entered split by rows over all the tiles.
    mid::checks::enter_explicit(config, g.left, f16_split_rows(tiles));
    mid::checks::enter_explicit(config, g.right, f16_split_rows(tiles));
    const mid::MidGraph planned = require(mid::checks::lower_on_standard_road(g.graph, config));
    const LowProgram program = require(lower_to_tiles(planned, config));

    // Runs with equal metadata must share one metadata object. The assertion compares the
    // pointers, not the values.
    std::vector<std::shared_ptr<const KernelRunMetadata>> seen;
    for (const KernelRun& run : program.kernel_runs) {
      const auto equal = std::ranges::find_if(seen, [&](const auto& record) { return *record == *run.metadata; });
      if (equal == seen.end()) {
        seen.push_back(run.metadata);
      } else {
        QASSERT_MSG(*equal == run.metadata, "case {}", case_number);
      }
    }

    // Collects every destination shard of the exchange phases credited to the weight operand.
    std::set<LowShardId> staged;
    for (const ExchangePhase& phase : program.exchange_phases) {
      if (phase.provenance.reason != WorkReason{work_reason::OperatorInput{1}}) continue;
      for (const LogicalExchange& transfer : phase.transfers) {
        for (const ShardView& destination : transfer.destinations) staged.insert(destination.shard);
      }
    }
    // Receive buffers are keyed by tile and column start and reused across inner blocks. So with c
    // column groups of 64 on four tiles, at most c times four distinct destinations may appear,
    // however many inner blocks there are.
    QASSERT_MSG(staged.size() <= std::size_t{c} * tiles, "case {}", case_number);
    // Every exchange phase, of any reason, must name both an operation and a value.
    for (const ExchangePhase& phase : program.exchange_phases) {
      QASSERT(phase.provenance.operation.has_value() && phase.provenance.value.has_value());
    }

    // The sequence of weight-load modes of a tile's top-level GEMM kernels.
    const auto weight_loads = [&](const TileWorkList& list) {
      std::vector<mid::GemmWeightLoad> loads;
      for_each_top_level_kernel(program, list, [&](const KernelRun& run) {
        if (const auto* gemm = gemm_spec(run)) loads.push_back(gemm->weights);
      });
      return loads;
    };
    const std::vector<mid::GemmWeightLoad> reference = weight_loads(program.tiles.at(0));
    // Every tile must issue the same load sequence as tile 0.
    for (const TileWorkList& list : program.tiles) QASSERT_EQ(weight_loads(list), reference, "case {}", case_number);

    for (const TileWorkList& list : program.tiles) {
      // Output regions already written on this tile, each keyed by the start and physical end of
      // every extent.
      std::set<std::vector<std::pair<std::uint32_t, std::uint32_t>>> written;
      for_each_top_level_kernel(program, list, [&](const KernelRun& run) {
        const auto* gemm = gemm_spec(run);
        if (!gemm) return;
        QASSERT_EQ(run.provenance().reason, WorkReason{work_reason::OperatorKernel{}});
        QASSERT(run.provenance().operation.has_value());
        QASSERT(run.provenance().value.has_value());
        std::vector<std::pair<std::uint32_t, std::uint32_t>> region;
        for (const ShardExtent& extent : run.output.extents) region.emplace_back(extent.start, extent.physical_end);
        // The first kernel writing a region must initialize it and every later one must
        // accumulate. This matches lower() choosing initialize only for k0 = 0.
        const mid::GemmKernelMode expected =
            written.insert(region).second ? mid::GemmKernelMode::Initialize : mid::GemmKernelMode::Accumulate;
        QASSERT_EQ(gemm->mode, expected, "case {}", case_number);
        QASSERT_EQ(run.inputs.size(), std::size_t{2});
        QASSERT(
            std::ranges::all_of(run.inputs, [](const KernelOperand& operand) { return operand.views.size() == 1; }));
        const std::vector<ShardExtent>& left = run.inputs.at(0).views.at(0).extents;
        // The left operand must have an extent as wide as the inner block, and the output one as
        // wide as the kernel's column block.
        QASSERT(std::ranges::any_of(left, [&](const ShardExtent& e) { return span_of(e) == gemm->inner_block; }));
        QASSERT(std::ranges::any_of(run.output.extents,
                                    [&](const ShardExtent& e) { return span_of(e) == gemm->output_columns; }));
      });
    }
  });
}

// A replicated, partially sharded block-major weight grid keeps exactly one partition's storage in
// every weight shard.
QUELM_CHECK(randomized_partially_sharded_weight_grids_preserve_storage) {
  // The a row partitions, w inner partitions of the weight and g column groups are powers of two,
  // with the tile count a times g.
  testing::for_each_case(seed_word("strmgemm"), 32, [](WyRand& rng, std::uint64_t case_number) {
    const std::uint32_t e1 = rng.range(1, 2);
    const auto a = static_cast<std::uint16_t>(1u << e1);
    const auto w = static_cast<std::uint16_t>(1u << rng.range(1, e1));
    const auto g = static_cast<std::uint16_t>(1u << rng.range(0, 2));
    const std::uint32_t rows = rng.range(1, 4) * a;
    const std::uint32_t inner = 64 * rng.range(1, 2) * a;
    const mid::LocalOperandStaging staging =
        rng.coin() ? mid::LocalOperandStaging::Direct : mid::LocalOperandStaging::MatchRemote;
    const auto tiles = static_cast<std::uint16_t>(a * g);

    const GemmGraph graph = gemm_graph({rows, inner}, {inner, 64u * g});
    // The left rows get a stride only when there is more than one column group.
    const std::optional<std::uint16_t> stride = g > 1 ? std::optional<std::uint16_t>(g) : std::nullopt;
    const std::vector<mid::AxisTiling> left_axes{from_end(2, a, 1, mid::Padding::Reject, stride),
                                                 from_end(1, 1, 64, mid::Padding::Zero)};
    const mid::Layout left = layout(kAmpLeft, tiles, g, left_axes, mid::MemoryClass::Ipu21Standard);
    // The weight is replicated a / w times, its columns split g ways and its inner rows w ways, in
    // standard memory.
    const mid::Layout right =
        layout(kWeightBlocks, tiles, static_cast<std::uint16_t>(a / w),
               {from_end(1, g, 64, mid::Padding::Zero, 1), from_end(2, w, 64, mid::Padding::Zero)},
               mid::MemoryClass::Ipu21Standard);
    // The result layout orders its axis tilings differently when g is above one; it is always
    // interleaved.
    const mid::Layout result =
        g == 1 ? layout(kAmpLeft, tiles, 1,
                        {from_end(2, a, 1, mid::Padding::Reject), from_end(1, 1, 64, mid::Padding::Zero)},
                        mid::MemoryClass::Ipu21Interleaved)
               : layout(kAmpLeft, tiles, 1,
                        {from_end(1, g, 64, mid::Padding::Zero, 1), from_end(2, a, 1, mid::Padding::Reject, g)},
                        mid::MemoryClass::Ipu21Interleaved);
    mid::PipelineConfig config = mid::candidate_testing::standard_check_config(tiles);
    // A single candidate: left tail of 16 bytes, and weight staging drawn at random between Direct
    // and MatchRemote.
    config.operator_candidates = {mid::new_operator_candidate<2>(
        kF16Gemm, {requirement(left, 16), requirement(right, 0, staging)}, requirement(result))};
    mid::checks::enter_explicit(config, graph.left, {mid::precision::F16{}, left});
    mid::checks::enter_explicit(config, graph.right, {mid::precision::F16{}, right});
    const mid::MidGraph planned = require(mid::checks::lower_on_standard_road(graph.graph, config));
    const LowProgram program = require(lower_to_tiles(planned, config));

    // Each weight shard must hold ceil(inner / w) rows of 128 bytes, one 64-column F16 row each.
    // For inner = 256 and w = 2 that is 128 × 128 = 16384 bytes.
    const std::uint32_t expected = div_ceil<std::uint32_t>(inner, w) * 128;
    for (const LowShardId id : program.inputs.at(1).shards) {
      const auto bytes = shard_storage_bytes(program.shards.at(id.index()));
      QASSERT_MSG(bytes && *bytes == expected, "case {}", case_number);
    }
  });
}

// On a capacity that is not a power of two the planner picks a subset of the tiles; the program
// keeps the capacity, and every output shard holds data.
QUELM_CHECK(randomized_odd_capacities_use_nonempty_active_tile_subsets) {
  testing::for_each_case(seed_word("subset"), 16, [](WyRand& rng, std::uint64_t case_number) {
    // p is four times a power of two, and the capacity is drawn between p + 1 and 2p − 1, so it is
    // never a power of two.
    const std::uint32_t p = 4u << rng.range(0, 3);
    const auto capacity = static_cast<std::uint16_t>(rng.range(p + 1, 2 * p - 1));
    const GemmGraph g = gemm_graph({p, 64}, {64, 64});
    mid::PipelineConfig config = mid::candidate_testing::standard_check_config(capacity);
    // Automatic entry leaves the layouts, and so the number of tiles used, to the planner.
    mid::checks::enter_automatic(config, g.left, mid::precision::F16{});
    mid::checks::enter_automatic(config, g.right, mid::precision::F16{});
    const mid::MidGraph planned = require(mid::checks::lower_on_standard_road(g.graph, config));

    const mid::MidValueId last = planned.operations.back().results.at(0);
    // The tile count of the last operation's result is the size of the subset the planner
    // selected.
    const std::uint16_t selected = planned.values.at(last.value).tensor_type.format.layout.tiling.tile_count;
    QASSERT_MSG(selected <= capacity, "case {}", case_number);
    const LowProgram program = require(lower_to_tiles(planned, config));
    // The program keeps the full capacity, even when fewer tiles carry data.
    QASSERT_EQ(program.tile_count, capacity, "case {}", case_number);
    const LowValue& output = program.outputs.at(0);
    // One output shard per selected tile.
    QASSERT_EQ(output.shards.size(), std::size_t{selected});
    for (const LowShardId id : output.shards) {
      const LowShard& shard = program.shards.at(id.index());
      // Every extent of every output shard must start before its logical end, that is, hold at
      // least one element.
      QASSERT_MSG(std::ranges::all_of(shard.extents, [](const ShardExtent& e) { return e.start < e.logical_end; }),
                  "case {} capacity={} selected={} shard={} type={}", case_number, capacity, selected,
                  debug(shard.extents), debug(shard.tensor_type));
    }
    // No work list may name a tile at or beyond the capacity.
    for (const TileWorkList& list : program.tiles) QASSERT(list.tile < capacity);
  });
}

// One-use rearrangements the planner streams into their consumer never run as phases of their
// own: their values stay unmaterialized, and the consumer's kernels read materialized slices no
// wider than their inner block.
QUELM_CHECK(randomized_dispatch_streaming_defers_one_use_rearrangements) {
  testing::for_each_case(seed_word("stream"), 8, [](WyRand& rng, std::uint64_t case_number) {
    const std::uint32_t batch = rng.range(1, 4);
    graph::ComputeGraph graph;
    const ValueId input = require(graph.input("input", false, {batch, 16, 64}));
    // up and down each have a leading extent of one, and the two GEMMs sandwich a Gelu.
    const ValueId up = require(graph.input("up", true, {1, 64, 256}));
    const ValueId down = require(graph.input("down", true, {1, 256, 64}));
    const ValueId h = require(graph.inferred_result(graph::operation_kind::Gemm{{false, false}}, {input, up}));
    const ValueId gelu = require(graph.inferred_result(graph::operation_kind::Gelu{}, {h}));
    const ValueId o = require(graph.inferred_result(graph::operation_kind::Gemm{{false, false}}, {gelu, down}));
    require(graph.set_outputs({o}));
    mid::PipelineConfig config = mid::candidate_testing::standard_check_config(16).with_active_tile_counts(16);
    for (const ValueId value : {input, up, down}) mid::checks::enter_automatic(config, value, mid::precision::F16{});
    config.dispatch_slice_mode = 2;
    const mid::MidGraph planned = require(mid::checks::lower_on_standard_road(graph, config));

    // Values produced by a conversion whose output is materialized as dispatch slices are the
    // streamed ones; the check needs at least one.
    std::set<mid::MidValueId> streamed;
    for (const mid::MidOperation& operation : planned.operations) {
      if (operation.conversion_plan &&
          operation.conversion_plan->output.materialization == mid::OperandMaterialization::DispatchSlices) {
        streamed.insert(operation.results.at(0));
      }
    }
    QASSERT_MSG(!streamed.empty(), "case {}", case_number);
    // Source operations of every planned operation that reads a streamed value.
    std::set<graph::OperationId> consumers;
    for (const mid::MidOperation& operation : planned.operations) {
      if (operation.source &&
          std::ranges::any_of(operation.inputs, [&](mid::MidValueId v) { return streamed.contains(v); })) {
        consumers.insert(*operation.source);
      }
    }
    const LowProgram program = require(lower_to_tiles(planned, config));

    // No phase may be a layout rearrangement of its own, and at least one phase must be credited
    // to an operator's inputs as a whole.
    QASSERT_MSG(
        std::ranges::none_of(program.exchange_phases,
                             [](const ExchangePhase& phase) {
                               return std::holds_alternative<work_reason::LayoutRearrangement>(phase.provenance.reason);
                             }),
        "case {}", case_number);
    QASSERT_MSG(
        std::ranges::any_of(program.exchange_phases,
                            [](const ExchangePhase& phase) {
                              return std::holds_alternative<work_reason::OperatorInputs>(phase.provenance.reason);
                            }),
        "case {}", case_number);
    const auto unmaterialized = std::ranges::count_if(program.shards, [](const LowShard& shard) {
      return std::holds_alternative<shard_definition::Unmaterialized>(shard.definition);
    });
    // Sixteen tiles, so each streamed value must leave at least sixteen unmaterialized shards.
    QASSERT_MSG(static_cast<std::size_t>(unmaterialized) >= 16 * streamed.size(), "case {}", case_number);
    // For each kernel of a consuming operation, the first input must read a materialized shard.
    // For GEMM kernels its last extent must also be no wider than the inner block.
    for (const KernelRun& run : program.kernel_runs) {
      if (!run.provenance().operation || !consumers.contains(*run.provenance().operation)) continue;
      const ShardView& view = run.inputs.at(0).views.at(0);
      const bool materialized =
          !std::holds_alternative<shard_definition::Unmaterialized>(program.shards.at(view.shard.index()).definition);
      QASSERT_MSG(materialized, "case {}", case_number);
      const ShardExtent& last = view.extents.at(view.extents.size() - 1);
      if (const auto* gemm = gemm_spec(run)) QASSERT_MSG(span_of(last) <= gemm->inner_block, "case {}", case_number);
    }
  });
}

// A GEMM whose inner dimension is split over a three-axis grid reduces its partials with packed
// ReductionSum runs, reads its weights in place and fills every distributed result shard from a
// reduction.
QUELM_CHECK(randomized_parallel_reduction_gemms_lower_to_packed_reductions) {
  testing::for_each_case(seed_word("tree_ksp"), 32, [](WyRand& rng, std::uint64_t case_number) {
    // The column block is 64 or 128.
    const std::uint32_t output_column_block = std::array<std::uint32_t, 2>{64, 128}[rng.wide_range(0, 1)];
    const auto inner_partitions = static_cast<std::uint16_t>(rng.range(2, 4));
    const auto column_partitions = static_cast<std::uint16_t>(rng.range(1, 3));
    // There are at least as many row partitions as inner partitions, which keeps row_partitions /
    // inner_partitions at one or more for the inner size below.
    const auto row_partitions = static_cast<std::uint16_t>(rng.range(inner_partitions, 8));
    const std::uint32_t m = rng.range(1, 4);
    const std::uint32_t rows = m * row_partitions;
    // inner is a multiple of 64 times the inner partitions, so each inner partition holds whole
    // 64-wide blocks.
    const std::uint32_t inner = 64u * inner_partitions * rng.range(1, row_partitions / inner_partitions);
    std::uint16_t result_rows = 1;
    std::uint16_t result_columns = 1;
    // In about half the cases the result stays undistributed. Otherwise rows or columns are split
    // by the inner partition count, rows only when m is at least that count.
    if (!rng.coin()) {
      if (rng.coin() && m >= inner_partitions) {
        result_rows = inner_partitions;
      } else {
        result_columns = inner_partitions;
      }
    }
    const mid::ReductionStaging staging =
        rng.coin() ? mid::ReductionStaging::Complete : mid::ReductionStaging::Streamed;
    const std::uint32_t columns = output_column_block * column_partitions;
    // One tile per cell of the row × column × inner grid.
    const auto tiles = static_cast<std::uint16_t>(inner_partitions * column_partitions * row_partitions);

    const GemmGraph g = gemm_graph({1, rows, inner}, {1, inner, columns});
    const mid::Layout left = layout(
        kAmpLeft, tiles, column_partitions,
        {from_end(1, inner_partitions, 64, mid::Padding::Zero), from_end(2, row_partitions, 1, mid::Padding::Reject)},
        mid::MemoryClass::Ipu21Standard);
    // The weight is spread over the column × inner partitions, in interleaved memory.
    const mid::Layout right = layout(kWeightBlocks, static_cast<std::uint16_t>(column_partitions * inner_partitions), 1,
                                     {from_end(1, column_partitions, output_column_block, mid::Padding::Zero, 1),
                                      from_end(2, inner_partitions, 64, mid::Padding::Zero)},
                                     mid::MemoryClass::Ipu21Interleaved);
    mid::Layout result = mid::Layout::amp_output_grid(
        result_columns >= 2 ? 16 : output_column_block,
        static_cast<std::uint16_t>(result_rows * row_partitions * result_columns * column_partitions),
        static_cast<std::uint16_t>(result_rows * row_partitions),
        static_cast<std::uint16_t>(result_columns * column_partitions), false);
    result.order = kAmpLeft;
    // The initialize spec; the accumulate spec copies it and changes only the mode.
    mid::tile_kernel_spec::Gemm kernel{.multiply = mid::precision::F16{},
                                       .accumulate = mid::AccumulationPrecision::F32,
                                       .mode = mid::GemmKernelMode::Initialize,
                                       .weights = mid::GemmWeightLoad::Interleaved,
                                       .inner_block = 64,
                                       .output_columns = output_column_block};
    mid::tile_kernel_spec::Gemm accumulate = kernel;
    accumulate.mode = mid::GemmKernelMode::Accumulate;
    // A ParallelReduction distribution, which lower_blocked_gemm hands to the parallel-reduction
    // lowering rather than to the output-stationary one.
    const mid::operator_dispatch::BlockedGemm dispatch{
        .initialize = kernel,
        .accumulate = accumulate,
        .inner_block = 64,
        .output_column_block = output_column_block,
        .orientation = mid::GemmOrientation::Normal,
        .distribution = mid::gemm_distribution::ParallelReduction{row_partitions, column_partitions, inner_partitions,
                                                                  result_rows, result_columns, staging}};
    mid::PipelineConfig config = mid::candidate_testing::standard_check_config(tiles);
    config.operator_candidates = {mid::with_dispatch(
        mid::new_operator_candidate<2>(kF16Gemm, {requirement(left), requirement(right)}, requirement(result)),
        dispatch)};
    mid::checks::enter_explicit(config, g.left, {mid::precision::F16{}, left});
    mid::checks::enter_explicit(config, g.right, {mid::precision::F16{}, right});
    const auto planned = mid::checks::lower_on_standard_road(g.graph, config);
    // Planning and lowering failures name the case and the error; lowering failures also give the
    // grid.
    if (!planned) testing::fail_check(fmt::format("case {}: {}", case_number, display(planned.error())));
    const auto lowered = lower_to_tiles(*planned, config);
    if (!lowered) {
      testing::fail_check(fmt::format("case {}: {}; rows={} inner={} columns={} grid={}x{}x{}", case_number,
                                      display(lowered.error()), rows, inner, columns, row_partitions, column_partitions,
                                      inner_partitions));
    }
    const LowProgram& program = *lowered;

    std::vector<const KernelRun*> reductions;
    for (const KernelRun& run : program.kernel_runs) {
      const auto& spec = std::get<tile_kernel::Planned>(run.kernel()).spec;
      if (std::holds_alternative<mid::tile_kernel_spec::ReductionSum>(spec)) reductions.push_back(&run);
    }
    QASSERT_MSG(!reductions.empty(), "case {}", case_number);
    // Streamed staging expects each ReductionSum run to sum two partials, and complete staging
    // expects one per inner partition. Either way each run has two inputs.
    const std::uint16_t partials = staging == mid::ReductionStaging::Streamed ? 2 : inner_partitions;
    QASSERT_MSG(std::ranges::all_of(reductions,
                                    [&](const KernelRun* run) {
                                      const auto& spec = std::get<tile_kernel::Planned>(run->kernel()).spec;
                                      return std::get<mid::tile_kernel_spec::ReductionSum>(spec).partials == partials &&
                                             run->inputs.size() == 2;
                                    }),
                "case {}", case_number);
    // At most one exchange phase per inner partition, plus two.
    QASSERT_MSG(program.exchange_phases.size() <= std::size_t{inner_partitions} + 2, "case {}", case_number);

    const auto parameter = std::ranges::find_if(program.inputs, &LowInput::parameter);
    QASSERT(parameter != program.inputs.end());
    const std::set<LowShardId> weights(parameter->shards.begin(), parameter->shards.end());
    // At least one GEMM kernel must read a parameter shard directly as its weight operand.
    QASSERT_MSG(std::ranges::any_of(program.kernel_runs,
                                    [&](const KernelRun& run) {
                                      if (!gemm_spec(run)) return false;
                                      return std::ranges::any_of(run.inputs.at(1).views, [&](const ShardView& view) {
                                        return weights.contains(view.shard);
                                      });
                                    }),
                "case {}", case_number);
    // With a distributed result, every output shard must be the destination of a local copy from
    // some reduction run's output.
    if (result_rows != 1 || result_columns != 1) {
      std::set<LowShardId> sums;
      for (const KernelRun* run : reductions) sums.insert(run->output.shard);
      std::set<LowShardId> filled;
      for (const LocalCopy& copy : program.local_copies) {
        if (sums.contains(copy.source)) filled.insert(copy.destination);
      }
      for (const LowShardId id : program.outputs.at(0).shards) {
        QASSERT_MSG(filled.contains(id), "case {}: every distributed result shard must receive a packed result",
                    case_number);
      }
    }
  });
}

// Output-stationary GEMMs whose weights live as interleaved block-major panels on every tile copy
// and exchange nothing: every kernel reads its weights in place.
QUELM_CHECK(randomized_resident_blocked_weights_lower_without_panel_copies) {
  // 48 cases, each drawing the tile count and the row, inner and column sizes.
  testing::for_each_case(seed_word("resi"), 48, [](WyRand& rng, std::uint64_t) {
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range(0, 3));
    const std::uint32_t rows = rng.range(1, 4) * tiles;
    const std::uint32_t inner = 64 * rng.range(2, 4);
    const std::uint32_t columns = 64 * rng.range(1, 4);
    const GemmGraph g = gemm_graph({rows, inner}, {inner, columns});
    mid::PipelineConfig config = mid::candidate_testing::standard_check_config(tiles);
    mid::checks::enter_automatic(config, g.left, mid::precision::F16{});
    mid::checks::enter_automatic(config, g.right, mid::precision::F16{});
    // Keeps only output-stationary blocked GEMM candidates whose weights are block-major, on all
    // tiles and in interleaved memory.
    std::erase_if(config.operator_candidates, [&](const mid::OperatorCandidate& candidate) {
      const auto* gemm = std::get_if<mid::operator_dispatch::BlockedGemm>(&candidate.dispatch);
      if (!gemm || !std::holds_alternative<mid::gemm_distribution::OutputStationary>(gemm->distribution) ||
          candidate.inputs.size() < 2) {
        return true;
      }
      const mid::Layout& weights = candidate.inputs[1].format.layout;
      return weights.order != kWeightBlocks || weights.tiling.tile_count != tiles ||
             weights.memory_class != mid::MemoryClass::Ipu21Interleaved;
    });
    const mid::MidGraph planned = require(mid::checks::lower_on_standard_road(g.graph, config));

    const auto operation = std::ranges::find_if(planned.operations, [](const mid::MidOperation& o) {
      return std::holds_alternative<mid::mid_operation_kind::Operator>(o.kind);
    });
    QASSERT(operation != planned.operations.end());
    // The planner must have kept the weight operand block-major.
    QASSERT_EQ(planned.values.at(operation->inputs.at(1).value).tensor_type.format.layout.order, kWeightBlocks);
    const LowProgram program = require(lower_to_tiles(planned, config));
    bool interleaved = false;
    for (const TileWorkList& list : program.tiles) {
      for (const TileWorkRef item : program.work(list)) {
        // No tile may do any local copy or exchange. At least one kernel, on some tile, must load
        // its weights interleaved.
        QASSERT(!std::holds_alternative<work_ref::LocalCopy>(item) &&
                !std::holds_alternative<work_item::Exchange>(item));
        if (const auto* kernel = std::get_if<work_ref::Kernel>(&item)) {
          const auto* gemm = gemm_spec(kernel->run);
          interleaved = interleaved || (gemm && gemm->weights == mid::GemmWeightLoad::Interleaved);
        }
      }
    }
    QASSERT(interleaved);
  });
}

// A repeat that multiplies its carried value by one weight per iteration writes the product in
// place: the yielded shard is a writable alias of the shard the body reads.
QUELM_CHECK(randomized_repeats_alias_fresh_results_after_the_last_carried_use) {
  testing::for_each_case(seed_word("inpl"), 32, [](WyRand& rng, std::uint64_t case_number) {
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range(0, 3));
    // Each iteration consumes one weight of the sequence.
    const std::uint32_t iterations = rng.range(1, 4);
    const std::uint32_t rows = 8 * rng.range(1, 4) * tiles;
    graph::ComputeGraph graph;
    const ValueId carried = require(graph.input("carried", false, {rows, 64}));
    std::vector<ValueId> weights;
    for (std::uint32_t i = 0; i < iterations; ++i) {
      // One 64 × 64 parameter per iteration.
      weights.push_back(require(graph.parameter(fmt::format("weight.{}", i), 64, 64)));
    }
    const graph::ValueSequenceId sequence = require(graph.value_sequence("weights", weights));
    // The body multiplies the carried value by that iteration's weight and yields the product as
    // the new carried value.
    const auto results = require(graph.repeat(
        iterations, {carried}, {sequence}, [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments) {
          const auto product = body.inferred_result(graph::operation_kind::Gemm{{false, false}},
                                                    {arguments.carried.at(0), arguments.iterated.at(0)});
          if (!product) return graph::RepeatBodyResult(std::unexpected(product.error()));
          return graph::RepeatBodyResult(std::vector<ValueId>{*product});
        }));
    require(graph.set_outputs({results.at(0)}));
    mid::PipelineConfig config = mid::candidate_testing::standard_check_config(tiles);
    mid::checks::enter_explicit(config, carried, f16_split_rows(tiles));
    for (const ValueId weight : weights) mid::checks::enter_explicit(config, weight, f16_split_rows(tiles));
    const mid::MidGraph planned = require(mid::checks::lower_on_standard_road(graph, config));
    const LowProgram program = require(lower_to_tiles(planned, config));

    for (const TileWorkList& list : program.tiles) {
      // Only the first repeat in each tile's work list is examined.
      const RepeatRun* repeat = nullptr;
      for (const TileWorkRef item : program.work(list)) {
        if (const auto* found = std::get_if<work_ref::Repeat>(&item); found && !repeat) repeat = &found->repeat;
      }
      if (!repeat) testing::fail_check(fmt::format("case {}: tile {} has no repeat", case_number, list.tile));
      const RepeatCarried& entry = repeat->carried.at(0);
      // The yielded shard must be a writable alias of the argument shard, so the product is
      // written over the carried value.
      QASSERT_EQ(program.shards.at(entry.yielded.index()).definition,
                 ShardDefinition{shard_definition::WritableAlias{entry.argument}}, "case {}", case_number);
    }
  });
}

// Two GEMMs sharing their left operand keep their weights on owner tiles fewer than the compute
// tiles, each weight on a group of its own.
QUELM_CHECK(randomized_parameter_owner_groups_pack_independently_of_compute_tiles) {
  testing::for_each_case(seed_word("params"), 32, [](WyRand& rng, std::uint64_t case_number) {
    const std::uint32_t s = rng.range(0, 2);
    // owners is 2, 4 or 8 and compute is always twice owners.
    const auto owners = static_cast<std::uint16_t>(2u << s);
    const auto compute = static_cast<std::uint16_t>(4u << s);
    const std::uint32_t rows = rng.range(1, 4) * compute;
    graph::ComputeGraph graph;
    // The inner extent gives each owner tile one 64-row block of each weight.
    const ValueId left = require(graph.input("left", false, {rows, 64u * owners}));
    const ValueId right0 = require(graph.input("right.0", true, {64u * owners, 64}));
    const ValueId right1 = require(graph.input("right.1", true, {64u * owners, 64}));
    const ValueId o0 = require(graph.inferred_result(graph::operation_kind::Gemm{{false, false}}, {left, right0}));
    const ValueId o1 = require(graph.inferred_result(graph::operation_kind::Gemm{{false, false}}, {left, right1}));
    require(graph.set_outputs({o0, o1}));

    const std::vector<mid::AxisTiling> left_axes{from_end(2, compute, 1, mid::Padding::Reject),
                                                 from_end(1, 1, 64, mid::Padding::Zero)};
    const mid::Layout a = layout(kAmpLeft, compute, 1, left_axes, mid::MemoryClass::Ipu21Standard);
    const mid::Layout b =
        layout(kWeightBlocks, owners, 1,
               {from_end(1, 1, 64, mid::Padding::Zero, 1), from_end(2, owners, 64, mid::Padding::Zero)},
               mid::MemoryClass::Ipu21Standard);
    // The output reuses the left's row tiling but sits in interleaved memory.
    const mid::Layout output = layout(kAmpLeft, compute, 1, left_axes, mid::MemoryClass::Ipu21Interleaved);
    mid::mid_operator::Gemm op = kF16Gemm;
    // A variant of the F16 GEMM that accumulates in F16.
    op.accumulate = mid::AccumulationPrecision::F16;
    mid::PipelineConfig config = mid::candidate_testing::standard_check_config(compute);
    config.operator_candidates = {
        mid::new_operator_candidate<2>(op, {requirement(a, 16), requirement(b)}, requirement(output))};
    mid::checks::enter_explicit(config, left, {mid::precision::F16{}, a});
    mid::checks::enter_explicit(config, right0, {mid::precision::F16{}, b});
    mid::checks::enter_explicit(config, right1, {mid::precision::F16{}, b});
    const mid::MidGraph planned = require(mid::checks::lower_on_standard_road(graph, config));
    // Every operator plan keeps its weights on owners tiles and its output on compute tiles.
    for (const mid::MidOperation& operation : planned.operations) {
      if (!operation.operator_plan) continue;
      QASSERT_EQ(operation.operator_plan->requirements.inputs.at(1).format.layout.tiling.tile_count, owners);
      QASSERT_EQ(operation.operator_plan->requirements.output.format.layout.tiling.tile_count, compute);
    }
    const LowProgram program = require(lower_to_tiles(planned, config));

    // The set of tiles holding the shards of the named input; an unknown name fails the check.
    const auto tiles_of = [&](std::string_view name) {
      const auto input = std::ranges::find(program.inputs, name, &LowInput::name);
      if (input == program.inputs.end()) testing::fail_check(fmt::format("no input {}", name));
      std::set<std::uint16_t> tiles;
      for (const LowShardId id : input->shards) tiles.insert(program.shards.at(id.index()).tile);
      return tiles;
    };
    const std::set<std::uint16_t> first = tiles_of("right.0");
    const std::set<std::uint16_t> second = tiles_of("right.1");
    // Each weight must occupy exactly owners tiles, and the two weights must share no tile.
    QASSERT_EQ(first.size(), std::size_t{owners}, "case {}", case_number);
    QASSERT_EQ(second.size(), std::size_t{owners}, "case {}", case_number);
    QASSERT_MSG(std::ranges::none_of(first, [&](std::uint16_t tile) { return second.contains(tile); }), "case {}",
                case_number);
  });
}

}  // namespace quelm::low::tests
