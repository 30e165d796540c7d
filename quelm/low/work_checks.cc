// Scenario checks of tile work: repeats kept structured per tile, kernel operands resident on their
// tile, tile-local pointwise kernels, retiles and broadcast exchanges, and split-head extents.
#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "quelm/graph/graph.h"
#include "quelm/kernel/abi.h"
#include "quelm/low/lower.h"
#include "quelm/low/split_heads.h"
#include "quelm/mid/testing/builders.h"
#include "quelm/mid/testing/candidate_test_support.h"
#include "quelm/mid/testing/check_support.h"
#include "quelm/mid_types/candidate.h"
#include "quelm/testing/check.h"

namespace quelm::low::tests {
namespace {

using graph::ValueId;
using mid::builders::f16_split_rows;
using mid::candidate_testing::standard_check_config;
using quelm::testing::require;
using quelm::testing::seed_word;
using quelm::testing::WyRand;

// Bounds-checked lookup: an index out of range fails the check with both the index and the size,
// instead of reading outside the vector.
template <class T>
const T& at(const std::vector<T>& list, std::size_t index) {
  QASSERT_MSG(index < list.size(), "index {} is out of range for a list of {}", index, list.size());
  return list[index];
}

// Looks up a shard by its id's index, with the same range check.
const LowShard& shard_of(const LowProgram& program, LowShardId id) { return at(program.shards, id.index()); }

// Whether the list reaches the phase, directly or inside a repeat body.
bool contains_phase(const LowProgram& program, const TileWorkList& list, ExchangePhaseId phase) {
  // Exchange items are matched on their phase id. Repeat items are searched by recursion into
  // their body, so a phase nested in repeats at any depth is found.
  for (const TileWorkRef item : program.work(list)) {
    if (const auto* exchange = std::get_if<work_item::Exchange>(&item)) {
      if (exchange->phase == phase) return true;
    } else if (const auto* repeat = std::get_if<work_ref::Repeat>(&item)) {
      if (contains_phase(program, repeat->repeat.body, phase)) return true;
    }
  }
  return false;
}

// The runs of the list's own Kernel items (not those inside repeat bodies).
std::vector<const KernelRun*> top_level_runs(const LowProgram& program, const TileWorkList& list) {
  std::vector<const KernelRun*> runs;
  // Only Kernel items of this list are collected, and the returned pointers refer to runs inside
  // `program`.
  for (const TileWorkRef item : program.work(list)) {
    if (const auto* kernel = std::get_if<work_ref::Kernel>(&item)) runs.push_back(&kernel->run);
  }
  return runs;
}

// A configuration whose only candidate is a GELU reading `input` and writing `output`.
mid::PipelineConfig single_gelu_config(std::uint16_t tiles, const mid::TensorFormat& input,
                                       const mid::TensorFormat& output) {
  // The standard configuration for `tiles` is kept except for its operator candidates, which are
  // replaced wholesale.
  mid::PipelineConfig config = standard_check_config(tiles);
  // With a single candidate, the planner has only this GELU's plain input and output requirements
  // to choose from.
  config.operator_candidates = {mid::new_operator_candidate(
      mid::mid_operator::Gelu{}, std::array{mid::plain_requirement(input)}, mid::plain_requirement(output))};
  return config;
}

mid::AxisTiling axis_tiling(std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block, mid::Padding padding,
                            std::optional<std::uint16_t> tile_stride = std::nullopt) {
  // The one `block` argument fills both block fields of the tiling.
  return mid::AxisTiling{mid::tensor_axis::FromEnd{from_end}, partitions, block, block, padding, tile_stride};
}

// A GELU of one graph input, planned and lowered.
LowProgram lowered_gelu(std::uint32_t rows, std::uint32_t columns, const mid::TensorFormat& input_format,
                        const mid::PipelineConfig& base) {
  // Builds the graph input → GELU → output, lowers it to the mid graph and then to tiles, and
  // `require` stops the check on any error along the way.
  graph::ComputeGraph graph;
  const ValueId input = require(graph.input("input", false, {rows, columns}));
  const ValueId result = require(graph.inferred_result(graph::operation_kind::Gelu{}, {input}));
  require(graph.set_outputs({result}));
  mid::PipelineConfig config = base;
  // The input's format is fixed before planning, so the plan must start from `input_format`.
  mid::checks::enter_explicit(config, input, input_format);
  const mid::MidGraph mid = require(mid::checks::lower_on_standard_road(graph, config));
  return require(lower_to_tiles(mid, config));
}

}  // namespace

// A repeat adding the elements of a parameter sequence to a carried value stays one repeat run per
// tile: one iterated shard per iteration with a usable stride, carried storage shared in place, a
// kernel in the body.
QUELM_CHECK(randomized_repeats_remain_structured_per_tile) {
  // 32 cases are drawn from a generator seeded by the "repl" word.
  quelm::testing::for_each_case(seed_word("repl"), 32, [](WyRand& rng, std::uint64_t case_number) {
    // `tiles` is 1, 2, 4 or 8, and `rows` is 1 to 8 times that, so a row split gives every tile
    // the same number of rows.
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range(0, 3));
    const std::uint32_t iterations = rng.range(1, 8);
    const std::uint32_t rows = rng.range(1, 8) * tiles;

    graph::ComputeGraph graph;
    const ValueId carried = require(graph.input("carried", false, {rows, 16}));
    std::vector<ValueId> parameters;
    // Each iteration gets its own rows × 16 parameter, and the sequence keeps them in iteration
    // order.
    for (std::uint32_t i = 0; i < iterations; ++i) {
      parameters.push_back(require(graph.parameter(fmt::format("parameter.{}", i), rows, 16)));
    }
    const graph::ValueSequenceId sequence = require(graph.value_sequence("parameters", parameters));
    // The body adds the carried value to the current element. An error from the addition is
    // returned as the body's error, which `require` then turns into a check failure.
    const auto results = require(graph.repeat(
        iterations, {carried}, {sequence}, [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments) {
          const auto sum =
              body.inferred_result(graph::operation_kind::Add{}, {arguments.carried.at(0), arguments.iterated.at(0)});
          if (!sum) return graph::RepeatBodyResult(std::unexpected(sum.error()));
          return graph::RepeatBodyResult(std::vector<ValueId>{*sum});
        }));
    require(graph.set_outputs({at(results, 0)}));
    mid::PipelineConfig config = standard_check_config(tiles);
    // The carried input and every parameter are pinned to the same row split.
    mid::checks::enter_explicit(config, carried, f16_split_rows(tiles));
    for (const ValueId parameter : parameters) mid::checks::enter_explicit(config, parameter, f16_split_rows(tiles));
    const mid::MidGraph mid = require(mid::checks::lower_on_standard_road(graph, config));
    const LowProgram low = require(lower_to_tiles(mid, config));

    for (const TileWorkList& list : low.tiles) {
      std::vector<const RepeatRun*> repeats;
      for (const TileWorkRef item : low.work(list)) {
        if (const auto* repeat = std::get_if<work_ref::Repeat>(&item)) repeats.push_back(&repeat->repeat);
      }
      // Each tile must hold exactly one repeat run among its own items, which means the repeat was
      // neither unrolled nor duplicated.
      QASSERT_EQ(repeats.size(), std::size_t{1}, "case {}", case_number);
      const RepeatRun& run = *repeats[0];
      QASSERT_EQ(run.count, iterations);
      const RepeatIterated& iterated = at(run.iterated, 0);
      // Each iteration has one element shard, matching the run's count.
      QASSERT_EQ(iterated.shards.size(), std::size_t{iterations});
      QASSERT(iterated.stride_bytes > 0);
      // The alignment is tested against zero first, so the modulo never divides by zero.
      QASSERT(iterated.alignment != 0 && iterated.stride_bytes % iterated.alignment == 0);
      const RepeatCarried& carried_entry = at(run.carried, 0);
      // The argument and the result alias the input, and the yield is a writable alias of the
      // argument. All four shards therefore share the input's storage, and the carried value is
      // updated in place without copies.
      QASSERT_EQ(shard_of(low, carried_entry.argument).definition,
                 ShardDefinition(shard_definition::Alias{carried_entry.input}));
      QASSERT_EQ(shard_of(low, carried_entry.yielded).definition,
                 ShardDefinition(shard_definition::WritableAlias{carried_entry.argument}));
      QASSERT_EQ(shard_of(low, carried_entry.result).definition,
                 ShardDefinition(shard_definition::Alias{carried_entry.input}));
      // The body must launch at least one kernel of its own.
      QASSERT(!top_level_runs(low, run.body).empty());
    }
  });
}

// An addition's kernels read and write only shards of their own tile, their calling conventions
// validate, every phase is listed in every tile's work and transfers land only in shards that may
// receive data.
QUELM_CHECK(randomized_schedules_make_kernel_operands_resident) {
  quelm::testing::for_each_case(seed_word("low!"), 32, [](WyRand& rng, std::uint64_t case_number) {
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range(0, 3));
    // `rows` is a multiple of 16 × tiles, and `columns` is a multiple of 16, up to 8 × 16.
    const std::uint32_t rows = 16 * rng.range(1, 8) * tiles;
    const std::uint32_t columns = 16 * rng.range(1, 8);

    graph::ComputeGraph graph;
    const ValueId left = require(graph.input("left", false, {rows, columns}));
    const ValueId right = require(graph.input("right", false, {rows, columns}));
    const ValueId sum = require(graph.inferred_result(graph::operation_kind::Add{}, {left, right}));
    require(graph.set_outputs({sum}));
    // The tile-list count asserted below relies on this configuration's active tile counts.
    mid::PipelineConfig config = standard_check_config(tiles).with_active_tile_counts(tiles);
    mid::checks::enter_explicit(config, left, f16_split_rows(tiles));
    mid::checks::enter_explicit(config, right, f16_split_rows(tiles));
    const mid::MidGraph mid = require(mid::checks::lower_on_standard_road(graph, config));
    const LowProgram low = require(lower_to_tiles(mid, config));

    // The program must have one work list per tile.
    QASSERT_EQ(low.tiles.size(), std::size_t{tiles}, "case {}", case_number);
    for (const TileWorkList& list : low.tiles) {
      for (const KernelRun* run : top_level_runs(low, list)) {
        // Each run's calling convention must validate, and `require` fails the check if it does
        // not.
        require(kernel::validate_kernel_run(*run));
        // The output and every input view must lie on the tile whose list runs the kernel.
        QASSERT_EQ(shard_of(low, run->output.shard).tile, list.tile);
        for (const KernelOperand& operand : run->inputs) {
          for (const ShardView& view : operand.views) QASSERT(shard_of(low, view.shard).tile == list.tile);
        }
      }
    }
    for (const ExchangePhase& phase : low.exchange_phases) {
      // Every tile must list every phase, directly or inside a repeat body, even though a phase's
      // transfers need not involve that tile.
      for (const TileWorkList& list : low.tiles) QASSERT(contains_phase(low, list, phase.id));
      for (const LogicalExchange& transfer : phase.transfers) {
        for (const ShardView& destination : transfer.destinations) {
          const ShardDefinition& definition = shard_of(low, destination.shard).definition;
          // Transfers may only land in shards with storage of their own, never in an alias or an
          // unmaterialized shard.
          QASSERT(!std::holds_alternative<shard_definition::Alias>(definition) &&
                  !std::holds_alternative<shard_definition::WritableAlias>(definition) &&
                  !std::holds_alternative<shard_definition::Unmaterialized>(definition));
        }
      }
    }
  });
}

// A GELU whose output differs from its replicated, row-partitioned input in element order, memory
// class and tile stride reads and writes its own tile without any exchange.
QUELM_CHECK(randomized_tile_local_gelu_reorders_without_exchange) {
  quelm::testing::for_each_case(seed_word("gelu"), 32, [](WyRand& rng, std::uint64_t case_number) {
    // `a` sets the row partitions, and the tilings below span a × b tiles.
    const auto a = static_cast<std::uint16_t>(1u << rng.range(0, 3));
    const auto b = static_cast<std::uint16_t>(1u << rng.range(0, 3));
    // `rows` is a multiple of `a`, and `columns` is a multiple of 64 × b.
    const std::uint32_t rows = rng.range(1, 8) * a;
    const std::uint32_t columns = rng.range(1, 4) * 64 * b;
    const auto tiles = static_cast<std::uint16_t>(a * b);

    // Both formats share one tiling shape: rows split into `a` parts in blocks of 1 with Reject
    // padding, and the columns kept in one part of 64-wide blocks with Zero padding. Only the
    // role, the memory class and the row tile stride vary.
    const auto format = [&](mid::AmpMatrixRole role, mid::MemoryClass memory_class,
                            std::optional<std::uint16_t> stride) {
      return mid::TensorFormat{mid::precision::F16{},
                               mid::Layout{mid::element_order::Amp{role},
                                           mid::TensorTiling{tiles,
                                                             b,
                                                             {axis_tiling(2, a, 1, mid::Padding::Reject, stride),
                                                              axis_tiling(1, 1, 64, mid::Padding::Zero)}},
                                           memory_class}};
    };
    const mid::TensorFormat input =
        format(mid::AmpMatrixRole::Output, mid::MemoryClass::Ipu21Interleaved, std::nullopt);
    // The output's tile stride is `b` only when b > 1, and absent otherwise, as in the input.
    const mid::TensorFormat output = format(mid::AmpMatrixRole::Left, mid::MemoryClass::Ipu21Standard,
                                            b > 1 ? std::optional<std::uint16_t>(b) : std::nullopt);
    // The GELU's only candidate demands `output`, so the reordering must happen inside the kernel
    // runs.
    const LowProgram low = lowered_gelu(rows, columns, input, single_gelu_config(tiles, input, output));

    // The lowered program must contain no exchange phase at all.
    QASSERT_MSG(low.exchange_phases.empty(), "random case {}", case_number);
    for (const TileWorkList& list : low.tiles) {
      for (const KernelRun* run : top_level_runs(low, list)) {
        // The first view of the first input must lie on the running tile.
        QASSERT_EQ(shard_of(low, at(at(run->inputs, 0).views, 0).shard).tile, list.tile);
        QASSERT_EQ(shard_of(low, run->output.shard).tile, list.tile);
      }
    }
  });
}

// With fewer rows than tiles, a GELU launches one kernel per row and none on an empty shard.
QUELM_CHECK(randomized_pointwise_dispatch_skips_empty_output_shards) {
  quelm::testing::for_each_case(seed_word("empt"), 32, [](WyRand& rng, std::uint64_t case_number) {
    // Tile counts run from 2 to 32 and need not be powers of two. Rows are always fewer than
    // tiles, so at least one tile's row shard is empty.
    const auto tiles = static_cast<std::uint16_t>(rng.range(2, 32));
    const std::uint32_t rows = rng.range(1, tiles - 1u);
    // `columns` is even, from 2 to 64.
    const std::uint32_t columns = 2 * rng.range(1, 32);
    const mid::TensorFormat format = f16_split_rows(tiles);
    // The same format on both sides means no retile is needed.
    const LowProgram low = lowered_gelu(rows, columns, format, single_gelu_config(tiles, format, format));

    std::vector<const KernelRun*> runs;
    for (const TileWorkList& list : low.tiles) {
      for (const KernelRun* run : top_level_runs(low, list)) runs.push_back(run);
    }
    // There must be exactly one run per row. For example, 5 tiles and 3 rows must give 3 runs,
    // with no run on the 2 empty shards.
    QASSERT_MSG(runs.size() == rows, "random case {}", case_number);
    for (const KernelRun* run : runs) {
      // No output extent may be empty, that is, no extent may have start equal to physical_end.
      for (const ShardExtent& extent : run->output.extents) QASSERT(extent.start != extent.physical_end);
    }
  });
}

// A retile between two tilings of one element order delivers straight into the rearranged value:
// no receive buffers, and every copy stays on one tile.
QUELM_CHECK(randomized_same_order_retiles_exchange_into_final_values) {
  quelm::testing::for_each_case(seed_word("directre"), 32, [](WyRand& rng, std::uint64_t case_number) {
    const std::uint32_t d1 = rng.range(0, 3);
    const std::uint32_t d2 = rng.range(0, 3);
    const auto a = static_cast<std::uint16_t>(1u << d1);
    const auto b = static_cast<std::uint16_t>(1u << d2);
    // Scaling both extents by 2^m, where m = max(d1, d2), makes them divisible by `a` and by `b`.
    // Columns are also multiples of 4 · 2^m, so each column part holds whole 4-wide blocks. For
    // example, d1 = 1 and d2 = 3 give a = 2, b = 8 and m = 3, with rows in 8..32 and columns in
    // 32..128.
    const std::uint32_t m = std::max(d1, d2);
    const std::uint32_t rows = rng.range(1, 4) << m;
    const std::uint32_t columns = (4 * rng.range(1, 4)) << m;
    const auto tiles = static_cast<std::uint16_t>(a * b);

    // Rows are split in blocks of 1 and columns in blocks of 4, both with Reject padding, over one
    // element order and memory class.
    const auto format = [&](std::uint16_t row_parts, std::uint16_t column_parts) {
      return mid::TensorFormat{mid::precision::F16{},
                               mid::Layout{mid::element_order::RowMajor{},
                                           mid::TensorTiling{tiles,
                                                             1,
                                                             {axis_tiling(2, row_parts, 1, mid::Padding::Reject),
                                                              axis_tiling(1, column_parts, 4, mid::Padding::Reject)}},
                                           mid::MemoryClass::Ipu21Standard}};
    };
    // `y` swaps x's row and column part counts over the same a × b tiles. When d1 == d2 the two
    // formats are equal, and there may be no rearrangement phase to check.
    const mid::TensorFormat x = format(a, b);
    const mid::TensorFormat y = format(b, a);
    // The GELU's only candidate demands `y`, so the input given as `x` must be retiled.
    const LowProgram low = lowered_gelu(rows, columns, x, single_gelu_config(tiles, y, y));

    // Only phases made for layout rearrangement are checked, and destinations of any other phase
    // are skipped.
    for (const ExchangePhase& phase : low.exchange_phases) {
      if (!std::holds_alternative<work_reason::LayoutRearrangement>(phase.provenance.reason)) continue;
      for (const LogicalExchange& transfer : phase.transfers) {
        for (const ShardView& destination : transfer.destinations) {
          // Each destination must be a Value shard, meaning the data lands directly in the
          // rearranged value.
          QASSERT(std::holds_alternative<shard_definition::Value>(shard_of(low, destination.shard).definition));
        }
      }
    }
    // Not one shard in the program may be an ExchangeStaging shard.
    QASSERT_MSG(std::none_of(low.shards.begin(), low.shards.end(),
                             [](const LowShard& shard) {
                               return std::holds_alternative<shard_definition::ExchangeStaging>(shard.definition);
                             }),
                "case {}", case_number);
    for (const LocalCopy& copy : low.local_copies) {
      QASSERT(shard_of(low, copy.source).tile == shard_of(low, copy.destination).tile);
    }
  });
}

// A one-row bias added to a row-partitioned tensor reaches every tile by an exchange of operator
// inputs, and every tile's addition reads a one-row view of it on its own tile.
QUELM_CHECK(randomized_broadcast_adds_schedule_remote_singleton_views) {
  quelm::testing::for_each_case(seed_word("brdc"), 32, [](WyRand& rng, std::uint64_t case_number) {
    // `tiles` is 2, 4 or 8, never 1, so at least one tile is left without the single bias row and
    // must receive it.
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range(1, 3));
    // `rows` is a multiple of `tiles`, so the tensor splits evenly.
    const std::uint32_t rows = rng.range(1, 8) * tiles;
    const std::uint32_t columns = 16 * rng.range(1, 8);

    graph::ComputeGraph graph;
    const ValueId bias = require(graph.input("bias", false, {1, columns}));
    const ValueId tensor = require(graph.input("tensor", false, {rows, columns}));
    const ValueId sum = require(graph.inferred_result(graph::operation_kind::Add{}, {bias, tensor}));
    require(graph.set_outputs({sum}));
    mid::PipelineConfig config = standard_check_config(tiles);
    mid::checks::enter_explicit(config, bias, f16_split_rows(tiles));
    mid::checks::enter_explicit(config, tensor, f16_split_rows(tiles));
    const mid::MidGraph mid = require(mid::checks::lower_on_standard_road(graph, config));
    const LowProgram low = require(lower_to_tiles(mid, config));

    // At least one phase must be attributed to operator inputs.
    QASSERT_MSG(std::any_of(low.exchange_phases.begin(), low.exchange_phases.end(),
                            [](const ExchangePhase& phase) {
                              return std::holds_alternative<work_reason::OperatorInputs>(phase.provenance.reason);
                            }),
                "case {}", case_number);
    for (const TileWorkList& list : low.tiles) {
      const KernelRun* addition = nullptr;
      for (const KernelRun* run : top_level_runs(low, list)) {
        // TileKernel's only alternative is Planned, so this std::get always succeeds.
        const auto& planned = std::get<tile_kernel::Planned>(run->kernel());
        if (std::holds_alternative<mid::tile_kernel_spec::Add>(planned.spec)) {
          addition = run;
          break;
        }
      }
      // A tile that runs no addition fails the check with its tile number.
      if (addition == nullptr) quelm::testing::fail_check(fmt::format("tile {} runs no addition", list.tile));
      // The bias is the add's first graph operand. Its first view must end at logical 1 on its
      // first extent and lie on the running tile.
      const ShardView& bias_view = at(at(addition->inputs, 0).views, 0);
      QASSERT_EQ(at(bias_view.extents, 0).logical_end, 1u);
      QASSERT_EQ(shard_of(low, bias_view.shard).tile, list.tile);
    }
  });
}

// The projection rectangle of a split-heads result rectangle keeps its rows and its element count.
QUELM_CHECK(randomized_split_head_mappings_are_bijective_rectangles) {
  // 256 cases are run, and the case number is not used.
  quelm::testing::for_each_case(seed_word("mapped_h"), 256, [](WyRand& rng, std::uint64_t) {
    const std::uint32_t batches = rng.range(1, 8);
    const std::uint32_t heads = rng.range(1, 32);
    const std::uint32_t rows = rng.range(1, 256);
    const std::uint32_t width = rng.range(1, 128);
    // `t` is one batch-and-head index in [0, batches × heads − 1].
    const std::uint32_t t = rng.range(0, batches * heads - 1);
    const std::uint32_t row_start = rng.range(0, rows - 1);
    // Each range ends strictly after its start, so no target extent is empty. Logical and physical
    // ends are equal, so there is no padding.
    const std::uint32_t row_end = rng.range(row_start + 1, rows);
    const std::uint32_t column_start = rng.range(0, width - 1);
    const std::uint32_t column_end = rng.range(column_start + 1, width);

    const std::vector<ShardExtent> target = {ShardExtent{0, t, t + 1, t + 1},
                                             ShardExtent{1, row_start, row_end, row_end},
                                             ShardExtent{2, column_start, column_end, column_end}};
    // `require` fails the check if the mapping is rejected.
    const SplitHeadSource source = require(split_head_source_extents(target, heads, width));
    // The source's second extent must equal the target's second extent exactly.
    QASSERT_EQ(at(source.extents, 1), target[1]);
    const auto elements = [](const std::vector<ShardExtent>& extents) {
      std::uint64_t count = 1;
      // The element count is the product of logical_end − start. For example, a single t with rows
      // 3..7 and columns 10..20 gives 1 × 4 × 10 = 40, and the source must also cover 40 elements.
      for (const ShardExtent& extent : extents) count *= extent.logical_end - extent.start;
      return count;
    };
    QASSERT_EQ(elements(source.extents), elements(target));
  });
}

}  // namespace quelm::low::tests
