// Region lowering: deferrals, conversions, checkpoints and events.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelm/low/lower.h"
#include "quelm/low/state.h"
#include "quelm/low/testing/log_capture.h"
#include "quelm/low/testing/mid_graph_builder.h"
#include "quelm/low/testing/program_invariants.h"
#include "quelm/low/testing/state_builder.h"
#include "quelm/mid/testing/builders.h"

namespace quelm::low {
namespace {

using mid::MidValueId;
using mid::builders::from_end;
using mid::builders::row_major;
using mid::builders::tensor;
using testing::extent;
using testing::GraphBuilder;
using testing::StateBuilder;
namespace e = low_lowering_error;

mid::TensorType rows_over(std::uint16_t tiles, graph::TensorShape shape = {8, 8}) {
  return tensor(std::move(shape), row_major(tiles, 1, {from_end(2, tiles)}));
}
mid::TensorType columns_over(std::uint16_t tiles, graph::TensorShape shape = {8, 8}) {
  return tensor(std::move(shape), row_major(tiles, 1, {from_end(1, tiles)}));
}

// Collects the definition of every shard the state lists for value, in the order of its shard
// list, by looking the list up under the raw id. Tests compare the result against a whole vector,
// so both the count and the order of shards matter.
std::vector<ShardDefinition> definitions(const LoweringState& state, MidValueId value) {
  std::vector<ShardDefinition> out;
  for (const LowShardId id : state.value_shards[value.value]) out.push_back(state.shard(id).definition);
  return out;
}

// Sums the work items across all tile lists. Tests use it only as a coarse check that a conversion
// which was not deferred produced at least some work.
std::size_t items_of(const std::vector<TileWorkList>& lists) {
  std::size_t count = 0;
  for (const TileWorkList& list : lists) count += list.items.size();
  return count;
}

// Even with no operations and no outputs, lower_region returns one list per tile: here three
// lists, each with no items and tagged with its own index 0, 1 and 2. It also logs nothing.
TEST(RegionTest, AnEmptyRegionHasOneEmptyListPerTileAndNoEvent) {
  GraphBuilder builder;
  builder.input("x", rows_over(3));
  const testing::LogCapture log;
  StateBuilder built(builder.graph(), 3);
  // The third argument is true here, yet no item of any kind appears, because no operation runs.
  const auto lists = built.state.lower_region({}, {}, true);
  ASSERT_TRUE(lists) << debug(lists.error());
  ASSERT_EQ(lists->size(), 3u);
  for (std::uint16_t tile = 0; tile < 3; ++tile) EXPECT_EQ((*lists)[tile], (TileWorkList{{}, tile}));
  EXPECT_EQ(log.text(), "");
}

// A rearrangement is left to its consumer only when it streams into the very next operation,
// which reads it in dispatch slices, and nothing else uses it.
TEST(RegionTest, RearrangementsReadInSlicesByTheNextOperationAreDeferred) {
  // The defaults describe the one baseline that defers: a direct retile, output and consumer both
  // read in dispatch slices, no cast, a consumer present, and y used by nothing else. Each other
  // row changes one field. Only the staged-then-transform strategy still defers.
  const struct {
    std::string name;
    mid::ConversionStrategy strategy = mid::ConversionStrategy::DirectRetile;
    mid::OperandMaterialization output = mid::OperandMaterialization::DispatchSlices;
    mid::OperandMaterialization consumer = mid::OperandMaterialization::DispatchSlices;
    bool cast = false;
    bool last = false;
    bool also_output = false;
    bool deferred = false;
  } cases[] = {
      {.name = "streamed", .deferred = true},
      {.name = "staged then transformed",
       .strategy = mid::ConversionStrategy::StageLogicalThenTransform,
       .deferred = true},
      {.name = "a local kernel", .strategy = mid::ConversionStrategy::LocalKernel},
      {.name = "a complete output", .output = mid::OperandMaterialization::Complete},
      {.name = "a complete consumer", .consumer = mid::OperandMaterialization::Complete},
      {.name = "a cast", .cast = true},
      {.name = "the last operation", .last = true},
      {.name = "also a region output", .also_output = true},
  };
  for (const auto& c : cases) {
    GraphBuilder builder;
    const MidValueId x = builder.input("x", rows_over(2));
    // With a cast, y keeps x's layout; otherwise rows_over and columns_over differ only in the
    // first argument to from_end, so y's layout differs from x's.
    const MidValueId y = builder.derived(x, c.cast ? rows_over(2) : columns_over(2));
    // z shares y's type, so the gelu reads and writes the same format.
    const MidValueId z = builder.value(builder.type(y));
    builder.append(builder.conversion(x, y, c.strategy, c.output, c.cast));
    std::vector<MidValueId> outputs = {y};
    // In the last-operation row no consumer is appended, so y itself stays the region output.
    if (!c.last) {
      mid::MidOperation gelu = builder.gelu(0, y, z);
      // Sets how the gelu materialises its first input; this is the consumer half of the deferral
      // condition.
      gelu.operator_plan->requirements.inputs[0].materialization = c.consumer;
      builder.append(std::move(gelu));
      outputs = {z};
      // Making y a region output gives it a second use besides the gelu.
      if (c.also_output) outputs.push_back(y);
    }
    builder.outputs(outputs);

    const testing::LogCapture log;
    StateBuilder built(builder.graph(), 2);
    LoweringState& state = built.state;
    const auto lists = state.lower_region(builder.graph().operations, builder.graph().outputs, false);
    // Deferral is detected only through the log line for operation index 0. The conversion was
    // built without a graph id, so its source prints as None.
    const bool reported = log.text().find("deferred low-level conversion operation=0 source=None") != std::string::npos;
    EXPECT_EQ(reported, c.deferred) << c.name << "\n" << log.text();
    // A deferred conversion is recorded as a map from result to source, y's two shards stay
    // unmaterialised, and no exchange or local copy is emitted.
    if (c.deferred) {
      EXPECT_EQ(state.deferred_conversions, (std::map<MidValueId, MidValueId>{{y, x}})) << c.name;
      EXPECT_EQ(definitions(state, y), std::vector<ShardDefinition>(2, shard_definition::Unmaterialized{})) << c.name;
      EXPECT_TRUE(state.exchange_phases.empty() && state.local_copies.empty()) << c.name;
      // A pointwise consumer cannot stream it: the kernel would read storage that was never written.
      EXPECT_EQ(lists, std::unexpected(LowLoweringError(e::InvalidOperatorPlan{}))) << c.name;
    } else {
      // On the ordinary path lowering succeeds, each of y's two shards is defined by y itself, and
      // some work is scheduled.
      ASSERT_TRUE(lists) << c.name << ": " << debug(lists.error());
      EXPECT_TRUE(state.deferred_conversions.empty()) << c.name;
      EXPECT_EQ(definitions(state, y), std::vector<ShardDefinition>(2, shard_definition::Value{y})) << c.name;
      EXPECT_GT(items_of(*lists), 0u) << c.name;
    }
    // has_deferred_value follows deferred_conversions to a deferred output staging. x is a plain
    // input with none, so y reports false even when its conversion is deferred.
    EXPECT_FALSE(state.has_deferred_value(y)) << c.name;
  }
}

// The conversion plan is removed after building, so the operation is otherwise valid.
TEST(RegionTest, ARearrangementWithoutItsPlanIsRefused) {
  GraphBuilder builder;
  const MidValueId x = builder.input("x", rows_over(2));
  const MidValueId y = builder.derived(x, columns_over(2));
  mid::MidOperation rearrange = builder.conversion(x, y, mid::ConversionStrategy::DirectRetile);
  rearrange.conversion_plan.reset();
  // Both with and without a following consumer, the missing plan is reported as the same error,
  // before any deferral decision could hide it.
  for (const bool last : {false, true}) {
    std::vector<mid::MidOperation> operations = {rearrange};
    if (!last) operations.push_back(builder.gelu(0, y, builder.value(builder.type(y))));
    StateBuilder built(builder.graph(), 2);
    EXPECT_EQ(built.state.lower_region(operations, {}, false),
              std::unexpected(LowLoweringError(e::MissingConversionPlan{})))
        << last;
  }
}

// The lookup follows result-to-source links until it reaches a staged deferred output. 2 leads to
// 1, then to 0, which is staged, so all three are true. 3 leads to 4, which is unstaged, so 3 is
// false. 5 and 6 point at each other and must still finish with false. 7 has no entry and is
// false.
TEST(RegionTest, DeferredValuesAreFoundThroughDeferredRearrangements) {
  LoweringState state(1, 0);
  const auto id = [](std::uint32_t value) { return MidValueId{value}; };
  state.deferred_outputs.emplace(id(0), DeferredOutputStaging{});
  state.deferred_conversions = {{id(1), id(0)}, {id(2), id(1)}, {id(3), id(4)}, {id(5), id(6)}, {id(6), id(5)}};
  const struct {
    std::uint32_t value;
    bool deferred;
  } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {4, false}, {5, false}, {7, false}};
  for (const auto& c : cases) EXPECT_EQ(state.has_deferred_value(id(c.value)), c.deferred) << c.value;
}

// An operator whose one consumer reads its result as a split of its source's last axis.
struct FusedCase {
  // Names the case in failure messages.
  std::string name;
  // Number of leading parts the last axis is split into, used identically by the producer's plan
  // and the consumer's claim.
  std::uint32_t parts;
  // Element order written into the source layout; only the default order is expected to defer.
  mid::ElementOrder order = mid::element_order::Amp{mid::AmpMatrixRole::Output};
  // Block width given to from_end for the source's last axis.
  std::uint32_t column_block = 64;
  // Whether the consumer declares a deferred input naming the producer's result.
  bool claimed = true;
  // Expected outcome: staged and reported, or left untouched.
  bool deferred = false;
};

TEST(RegionTest, OperatorsWhoseSplitOutputIsClaimedAreStagedRowMajor) {
  // Only the first row defers. Each other row changes one thing from it: five parts, zero parts,
  // row-major order, a block of 40, or no claim by the consumer.
  const FusedCase cases[] = {
      {.name = "three parts of 96 columns in widths of 64", .parts = 3, .deferred = true},
      {.name = "five parts do not divide 96", .parts = 5},
      {.name = "no parts", .parts = 0},
      {.name = "row-major source", .parts = 3, .order = mid::element_order::RowMajor{}},
      {.name = "widths of 80 and 40", .parts = 3, .column_block = 40},
      {.name = "unclaimed", .parts = 3, .claimed = false},
  };
  for (const FusedCase& c : cases) {
    GraphBuilder builder;
    // Source layout over two tiles, with the last axis blocked at column_block and zero padding,
    // in the interleaved memory class; the staged copy differs in all three.
    mid::Layout layout =
        row_major(2, 1, {from_end(1, 2, c.column_block, mid::Padding::Zero)}, mid::MemoryClass::Ipu21Interleaved);
    layout.order = c.order;
    const MidValueId source = builder.input("s", tensor({2, 4, 96}, layout));
    const MidValueId result = builder.value(builder.type(source));
    const MidValueId w = builder.input("w", rows_over(2));
    const MidValueId w_out = builder.value(builder.type(w));
    mid::MidOperation producer = builder.gelu(7, source, result);
    // The producer offers its result for deferral with the split transform.
    producer.operator_plan->deferred_output =
        mid::DeferredOutputPlan{0, mid::deferred_transform::SplitLastAxisIntoLeading{c.parts}, 0};
    mid::MidOperation consumer = builder.gelu(8, w, w_out);
    if (c.claimed) {
      // The consumer's own input is w, not the result: the claim exists only through
      // deferred_inputs, naming the result, its source and the same transform.
      consumer.operator_plan->deferred_inputs[0] =
          mid::DeferredInputPlan{result, source, mid::deferred_transform::SplitLastAxisIntoLeading{c.parts}};
    }
    builder.append(std::move(producer)).append(std::move(consumer)).outputs({result, w_out});

    const testing::LogCapture log;
    StateBuilder built(builder.graph(), 2);
    LoweringState& state = built.state;
    // Recorded so the staging shards can be found as the ids appended after it.
    const std::size_t shards_before = state.shards.size();
    const auto lists = state.lower_region(builder.graph().operations, builder.graph().outputs, true);
    ASSERT_TRUE(lists) << c.name << ": " << debug(lists.error());
    const bool reported =
        log.text().find("deferred fused-operator materialization operation=0 source=Some(7)") != std::string::npos;
    EXPECT_EQ(reported, c.deferred) << c.name;
    EXPECT_EQ(state.has_deferred_value(result), c.deferred) << c.name;
    if (!c.deferred) {
      // A refused deferral must leave the shard table and the staging map exactly as they were.
      EXPECT_EQ(state.shards.size(), shards_before) << c.name;
      EXPECT_TRUE(state.deferred_outputs.empty()) << c.name;
      continue;
    }
    // One staging shard and one rearrangement per source shard, on its tile; the producer's own
    // result is never materialised and it gets no checkpoint.
    ASSERT_EQ(state.shards.size(), shards_before + 2) << c.name;
    // The two staging shards take the next two consecutive ids.
    const std::vector<LowShardId> staging = {LowShardId{static_cast<std::uint32_t>(shards_before)},
                                             LowShardId{static_cast<std::uint32_t>(shards_before + 1)}};
    // The staging entry keeps both shard ids and the part count 3 from the plan.
    EXPECT_EQ(state.deferred_outputs.at(result), (DeferredOutputStaging{staging, 3}));
    EXPECT_EQ(definitions(state, result), std::vector<ShardDefinition>(2, shard_definition::Unmaterialized{}));
    // The staged form is row-major, on a single tiling, in the standard memory class.
    const mid::Layout staged_layout{mid::element_order::RowMajor{}, mid::TensorTiling{1, 1, {}},
                                    mid::MemoryClass::Ipu21Standard};
    const mid::OperandRequirement staged_requirement{mid::TensorFormat{mid::precision::F16{}, staged_layout}, 4, 0,
                                                     mid::LocalOperandStaging::Direct,
                                                     mid::OperandMaterialization::Complete};
    // For each source shard k, the check expects the matching staging shard, kernel run k, and its
    // place at the head of that tile's list.
    for (std::size_t k = 0; k < 2; ++k) {
      const LowShardId source_shard = state.value_shards[source.value][k];
      const LowShard& staged = state.shard(staging[k]);
      EXPECT_EQ(staged.tile, state.shard(source_shard).tile);
      EXPECT_EQ(staged.extents, state.shard(source_shard).extents);
      EXPECT_EQ(staged.definition, ShardDefinition(shard_definition::Staging{}));
      EXPECT_EQ(staged.tensor_type, (mid::TensorType{{2, 4, 96}, staged_requirement.format}));
      const KernelRun& run = state.kernel_runs[k];
      EXPECT_EQ(run.provenance(), (WorkProvenance{graph::OperationId{7}, result, work_reason::OperatorKernel{}}));
      EXPECT_EQ(run.kernel(),
                TileKernel(tile_kernel::Planned{mid::tile_kernel_spec::Rearrange{layout, staged_layout}}));
      EXPECT_EQ(run.inputs, std::vector<KernelOperand>{KernelOperand{{state.full_view(source_shard)}}});
      EXPECT_EQ(run.output, state.full_view(staging[k]));
      // The conversion requirement differs from the staged one only in layout, so the kernel reads
      // the interleaved source and writes the row-major copy.
      mid::OperandRequirement source_requirement = staged_requirement;
      source_requirement.format.layout = layout;
      EXPECT_EQ(run.requirements(),
                KernelRequirements(kernel_requirements::Conversion{source_requirement, staged_requirement}));
      // The rearrangement runs before any other item on its tile, so the consumer can later read
      // the staged copy.
      EXPECT_EQ((*lists)[staged.tile].items.front(), TileWorkItem(work_item::Kernel{static_cast<std::uint32_t>(k)}));
    }
    // Only the consumer's checkpoint.
    EXPECT_EQ((*lists)[0].items.back(), TileWorkItem(work_item::Checkpoint{graph::OperationId{8}, 0}));
  }
}

// Keeps only the checkpoint items of one tile's list, in schedule order.
std::vector<work_item::Checkpoint> checkpoints_of(const TileWorkList& list) {
  std::vector<work_item::Checkpoint> out;
  for (const TileWorkItem& item : list.items) {
    if (const auto* checkpoint = std::get_if<work_item::Checkpoint>(&item)) out.push_back(*checkpoint);
  }
  return out;
}

// Region operations are: gelu id 0, conversion id 1, gelu id 2, gelu without id, and gelu id 3.
// Only gelus with an id get checkpoints, and their second field alternates 0, 1, 0 across them;
// the conversion and the unnamed gelu get none.
TEST(RegionTest, CheckpointsFollowOperatorsWithASourceWithAlternatingBreakpoints) {
  GraphBuilder builder;
  const MidValueId x = builder.input("x", rows_over(2));
  const MidValueId a = builder.value(rows_over(2));
  const MidValueId b = builder.derived(a, columns_over(2));
  const MidValueId c = builder.value(columns_over(2));
  const MidValueId d = builder.value(columns_over(2));
  const MidValueId f = builder.value(columns_over(2));
  builder.append(builder.gelu(0, x, a))
      .append(builder.conversion(a, b, mid::ConversionStrategy::DirectRetile, mid::OperandMaterialization::Complete,
                                 false, 1))
      .append(builder.gelu(2, b, c))
      .append(builder.gelu(std::nullopt, c, d))
      .append(builder.gelu(3, d, f))
      .outputs({f});

  const testing::LogCapture log;
  const auto program = lower_to_tiles(builder.graph(), testing::low_config(2, true));
  ASSERT_TRUE(program) << debug(program.error());
  EXPECT_EQ(testing::program_invariant_violations(*program), std::vector<std::string>{});
  const std::vector<work_item::Checkpoint> expected = {
      {graph::OperationId{0}, 0}, {graph::OperationId{2}, 1}, {graph::OperationId{3}, 0}};
  for (const TileWorkList& list : program->tiles) {
    EXPECT_EQ(checkpoints_of(list), expected) << list.tile;
    // Operation 3 is last in the region, so its checkpoint closes every tile's list.
    EXPECT_EQ(list.items.back(), TileWorkItem(work_item::Checkpoint{graph::OperationId{3}, 0}));
  }
  const auto without = lower_to_tiles(builder.graph(), testing::low_config(2, false));
  ASSERT_TRUE(without) << debug(without.error());
  for (const TileWorkList& list : without->tiles) EXPECT_TRUE(checkpoints_of(list).empty()) << list.tile;

  // One event per operation, after its checkpoint.
  for (const std::string event : {"lowered mid operation to tile work operation=0 source=Some(0) elapsed_ms=",
                                  "lowered mid operation to tile work operation=1 source=Some(1) elapsed_ms=",
                                  "lowered mid operation to tile work operation=3 source=None elapsed_ms="}) {
    // operation= is the position in the region and source= is the graph id, so position 3, the
    // gelu without an id, prints None, while the conversion at position 1 carries Some(1).
    EXPECT_NE(log.text().find(event), std::string::npos) << event << "\n" << log.text();
  }
}

// Source shard k covers row k only and sits on source_tiles[k]; the destination is one whole shard
// on destination_tile.
TEST(RegionTest, LocalKernelConversionsReadTheSourceShardAtTheTilesPosition) {
  const mid::TensorType type = rows_over(1, {4, 8});
  // Extent on axis 0 from start to end, with axis 1 covering all 8 columns.
  const auto rows = [](std::uint32_t start, std::uint32_t end) {
    return std::vector<ShardExtent>{extent(0, start, end), extent(1, 0, 8)};
  };
  const struct {
    std::string name;
    std::vector<std::uint16_t> source_tiles;
    std::uint16_t destination_tile;
    std::optional<std::size_t> expected;  // position in the source's shard list
  } cases[] = {
      {"the shard at the tile's position", {1, 1, 0}, 1, 1},
      {"the first on the tile", {1, 0, 1}, 1, 0},
      {"the first on tile 0", {1, 1, 0}, 0, 2},
      {"none on the tile", {1, 1, 0}, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    GraphBuilder builder;
    const MidValueId s = builder.input("s", type);
    // r is a single-tile F32 copy of s, so the conversion is a precision cast and its provenance
    // says so.
    const MidValueId r = builder.derived(s, tensor({4, 8}, row_major(1, 1, {}), mid::precision::F32{}));
    const mid::MidOperation cast =
        builder.conversion(s, r, mid::ConversionStrategy::LocalKernel, mid::OperandMaterialization::Complete, true, 4);
    StateBuilder built(3, 2);
    std::vector<LowShardId> sources;
    for (std::uint32_t k = 0; k < c.source_tiles.size(); ++k) {
      sources.push_back(built.add(s, c.source_tiles[k], type, rows(k, k + 1)));
    }
    // The destination covers all 4 rows, though each chosen source covers only one.
    const LowShardId destination = built.add(r, c.destination_tile, builder.type(r), rows(0, 4));
    const auto lists = built.state.lower_region(std::vector{cast}, {}, false);
    if (!c.expected) {
      EXPECT_EQ(lists, std::unexpected(LowLoweringError(e::UnknownValue{s}))) << c.name;
      continue;
    }
    ASSERT_TRUE(lists) << c.name << ": " << debug(lists.error());
    ASSERT_EQ(built.state.kernel_runs.size(), 1u) << c.name;
    const KernelRun& run = built.state.kernel_runs[0];
    EXPECT_EQ(run.inputs, std::vector<KernelOperand>{KernelOperand{{built.state.full_view(sources[*c.expected])}}})
        << c.name;
    EXPECT_EQ(run.output, built.state.full_view(destination));
    EXPECT_EQ(run.provenance(), (WorkProvenance{graph::OperationId{4}, r, work_reason::PrecisionCast{}}));
    EXPECT_EQ(run.kernel(), TileKernel(tile_kernel::Planned{cast.conversion_plan->kernel}));
    EXPECT_EQ(run.requirements(), KernelRequirements(kernel_requirements::Conversion{cast.conversion_plan->input,
                                                                                     cast.conversion_plan->output}));
    // The cast's kernel is the only item, and it is scheduled on the destination's tile.
    EXPECT_EQ((*lists)[c.destination_tile].items, std::vector<TileWorkItem>{work_item::Kernel{0}}) << c.name;
  }
}

// Of several source shards holding one piece, the last on the destination's tile is read, else
// the first.
TEST(RegionTest, RetilesReadTheirPiecesFromTheDestinationsTileWhenTheyCan) {
  // Every source shard and every destination shard covers the whole tensor, so each destination
  // needs one piece.
  const mid::TensorType type = rows_over(1, {4, 8});
  const std::vector<ShardExtent> all = {extent(0, 0, 4), extent(1, 0, 8)};
  GraphBuilder builder;
  const MidValueId s = builder.input("s", type);
  const MidValueId r = builder.derived(s, type);
  const mid::MidOperation retile =
      builder.conversion(s, r, mid::ConversionStrategy::DirectRetile, mid::OperandMaterialization::Complete, false, 2);
  StateBuilder built(3, 2);
  const LowShardId on_0 = built.add(s, 0, type, all);
  // This replica exists only so that tile 1 holds two candidates; the copy must come from the
  // later one.
  const LowShardId first_on_1 = built.add(s, 1, type, all);
  const LowShardId last_on_1 = built.add(s, 1, type, all);
  const LowShardId to_1 = built.add(r, 1, type, all);
  const LowShardId to_2 = built.add(r, 2, type, all);
  const auto lists = built.state.lower_region(std::vector{retile}, {}, false);
  ASSERT_TRUE(lists) << debug(lists.error());

  // Tile 1 copies from its last replica; tile 2 receives the first.
  ASSERT_EQ(built.state.local_copies.size(), 1u);
  // A same-tile piece becomes a contiguous local copy rather than an exchange.
  EXPECT_EQ(built.state.local_copies[0], (LocalCopy{copy_pattern::Contiguous{}, last_on_1, 0, to_1, 0, 64}));
  ASSERT_EQ(built.state.exchange_phases.size(), 1u);
  EXPECT_EQ(built.state.exchange_phases[0].transfers,
            (std::vector<LogicalExchange>{LogicalExchange{ShardView{on_0, all}, {ShardView{to_2, all}}, false}}));
  EXPECT_EQ(built.state.exchange_phases[0].provenance,
            (WorkProvenance{graph::OperationId{2}, r, work_reason::LayoutRearrangement{}}));
  (void)first_on_1;
}

// Each case breaks one requirement of an otherwise valid direct retile and expects a specific
// error.
TEST(RegionTest, ConversionsNeedOneInputOneResultAndShards) {
  GraphBuilder builder;
  const MidValueId s = builder.input("s", rows_over(2));
  const MidValueId r = builder.derived(s, columns_over(2));
  // Id 99 is never created in the builder's graph, so it has no shards.
  const MidValueId empty{99};
  // Builds a fresh valid conversion for each case and applies one edit, so every case starts from
  // the same operation.
  const auto with = [&](auto change) {
    mid::MidOperation operation = builder.conversion(s, r, mid::ConversionStrategy::DirectRetile);
    change(operation);
    return operation;
  };
  const struct {
    std::string name;
    mid::MidOperation operation;
    LowLoweringError error;
  } cases[] = {
      {"no plan", with([](mid::MidOperation& o) { o.conversion_plan.reset(); }), e::MissingConversionPlan{}},
      {"two inputs", with([&](mid::MidOperation& o) { o.inputs.push_back(s); }), e::InvalidConversionPlan{}},
      {"two results", with([&](mid::MidOperation& o) { o.results.push_back(r); }), e::ResultArity{}},
      {"an input without shards", with([&](mid::MidOperation& o) { o.inputs = {empty}; }), e::UnknownValue{empty}},
      {"a result without shards", with([&](mid::MidOperation& o) { o.results = {empty}; }), e::UnknownValue{empty}},
      {"a local kernel without result shards", with([&](mid::MidOperation& o) {
         // Switching to the local-kernel strategy must still report the result's missing shards.
         o.results = {empty};
         o.conversion_plan->strategy = mid::ConversionStrategy::LocalKernel;
       }),
       e::UnknownValue{empty}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh state, so no shard or deferral from one case reaches the next.
    StateBuilder built(builder.graph(), 2);
    EXPECT_EQ(built.state.lower_region(std::vector{c.operation}, {}, false), std::unexpected(c.error)) << c.name;
  }
}

}  // namespace
}  // namespace quelm::low
