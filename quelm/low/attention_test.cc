// Attention lowering: buffers, deferred panels, their distribution and broadcast, and the blocked
// attention runs, followed through lowered programs by the test executor.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quelm/low/lower.h"
#include "quelm/low/state.h"
#include "quelm/low/testing/attention_graph.h"
#include "quelm/low/testing/program_executor.h"
#include "quelm/low/testing/mid_graph_builder.h"
#include "quelm/low/testing/program_invariants.h"
#include "quelm/low/testing/state_builder.h"

namespace quelm::low {
namespace {

using mid::MidValueId;
using testing::AttentionShape;
using testing::extent;
using testing::StateBuilder;
namespace e = low_lowering_error;

// Checks attention lowering in two parts. First, it builds buffers, gathers deferred panels, and
// distributes and broadcasts panels by hand on a LoweringState. Second, it lowers whole attention
// graphs and checks their kernel runs, refusals and exchange phases. DeferredSplit sets up a
// two-part deferred split with staging on two tiles for the panel tests. HandLowered lowers only
// the attention operator, so the state can be inspected after a refusal. Tags numbers every input
// element; the executor then runs a lowered program, and OperandWatch checks before each attention
// run that its operands hold the right rows of the right (batch, head).
const mid::ElementOrder kKeyOrder = mid::element_order::Amp{mid::AmpMatrixRole::TransposedRight};

// An untiled, row-major F16 tensor type in standard memory, for shards and values built by hand.
mid::TensorType row_major_f16(graph::TensorShape shape) {
  return mid::TensorType{
      std::move(shape),
      mid::TensorFormat{mid::precision::F16{}, mid::Layout{mid::element_order::RowMajor{}, mid::TensorTiling{1, 1, {}},
                                                           mid::MemoryClass::Ipu21Standard}}};
}

// A deferred split of a [1, 64, 80] projection into [2, 64, 40], whose staging copies hold the
// projection's columns [0, 40) on tile 0 and [40, 80) on tile 1. Value 1 is the split, value 2 a
// deferred rearrangement of it.
struct DeferredSplit {
  // Both the split and its rearrangement get one [2,64,40] shard on tile 0. The rearrangement is
  // mapped to the split, so a gather through it resolves in one step to the same staging.
  DeferredSplit() : built(4, 4) {
    for (const MidValueId value : {kSplit, kRearranged}) {
      built.add(value, 0, row_major_f16({2, 64, 40}), {extent(0, 0, 2), extent(1, 0, 64), extent(2, 0, 40)});
    }
    // Tile 0 stages projection columns [0,40), which is batch 0 of the split; tile 1 stages
    // [40,80), which is batch 1.
    staging = {stage(0, 0, 40), stage(1, 40, 80)};
    state().deferred_outputs[kSplit] = DeferredOutputStaging{staging, 2};
    state().deferred_conversions[kRearranged] = kSplit;
  }
  // A shard of the [1,64,80] projection on the tile, holding rows [0,rows) and the given columns.
  // A smaller row count leaves part of the projection unstaged.
  LowShardId stage(std::uint16_t tile, std::uint32_t first_column, std::uint32_t end_column, std::uint32_t rows = 64) {
    return built.shard(tile, row_major_f16({1, 64, 80}),
                       {extent(0, 0, 1), extent(1, 0, rows), extent(2, first_column, end_column)});
  }
  // An unpadded 64-row buffer in key order, as a batch buffer that panels are broadcast into.
  LowShardId buffer(std::uint16_t tile, std::uint32_t columns = 40) {
    return state().push_attention_buffer(tile, 64, 64, columns, columns, kKeyOrder).value();
  }
  // An unpadded row-major buffer, in the form prepare_distributed_attention_panels gathers into.
  LowShardId gathered(std::uint16_t tile, std::uint32_t rows, std::uint32_t columns) {
    return state().push_attention_buffer(tile, rows, rows, columns, columns, mid::element_order::RowMajor{}).value();
  }
  LoweringState& state() { return built.state; }

  static constexpr MidValueId kSplit{1};
  static constexpr MidValueId kRearranged{2};
  StateBuilder built;
  std::vector<LowShardId> staging;
  TransferMap transfers;
  CopyList copies;
};

TEST(AttentionBufferTest, BuffersArePaddedF16StagingShardsOfOneTile) {
  // The 3 passed to push_attention_buffer is a tile number, so the builder needs at least four
  // tiles.
  StateBuilder built(4);
  LoweringState& state = built.state;
  const LowShardId buffer = state.push_attention_buffer(3, 10, 64, 40, 48, kKeyOrder).value();
  const LowShard& shard = state.shard(buffer);
  EXPECT_EQ(shard.tile, 3);
  EXPECT_EQ(shard.definition, ShardDefinition(shard_definition::Staging{}));
  // Logical sizes 10 by 40 are padded to 64 by 48, and only the extents carry the padding; the
  // tensor shape stays 10 by 40.
  EXPECT_EQ(shard.extents, (std::vector<ShardExtent>{{0, 0, 10, 64}, {1, 0, 40, 48}}));
  EXPECT_EQ(shard.tensor_type,
            (mid::TensorType{{10, 40},
                             mid::TensorFormat{mid::precision::F16{},
                                               mid::Layout{kKeyOrder, {1, 1, {}}, mid::MemoryClass::Ipu21Standard}}}));

  const LowShardId scratch = state
                                 .push_attention_scratch(2, 8, 80, mid::element_order::Amp{mid::AmpMatrixRole::Output},
                                                         mid::MemoryClass::Ipu21Interleaved)
                                 .value();
  // Scratch has no padding, and keeps the memory class it was given instead of standard memory.
  EXPECT_EQ(state.shard(scratch).extents, (std::vector<ShardExtent>{{0, 0, 8, 8}, {1, 0, 80, 80}}));
  EXPECT_EQ(state.shard(scratch).tensor_type.format.layout.memory_class, mid::MemoryClass::Ipu21Interleaved);

  // Data past the physical extents would land outside the storage placement gives the buffer.
  const std::size_t before = state.shards.size();
  EXPECT_EQ(state.push_attention_buffer(0, 8, 8, 40, 32, kKeyOrder).error(),
            LowLoweringError(e::InvalidOperatorPlan{}));
  EXPECT_EQ(state.push_attention_buffer(0, 65, 64, 16, 16, kKeyOrder).error(),
            LowLoweringError(e::InvalidOperatorPlan{}));
  // Neither refusal adds a shard.
  EXPECT_EQ(state.shards.size(), before);
}

TEST(AttentionBufferTest, ARearrangementConvertsWholeShardsWithTwoByteAlignment) {
  StateBuilder built(2);
  LoweringState& state = built.state;
  const LowShardId source = state.push_attention_buffer(1, 4, 4, 16, 16, mid::element_order::RowMajor{}).value();
  const LowShardId destination = state.push_attention_buffer(1, 4, 64, 16, 16, kKeyOrder).value();
  std::vector<TileWorkList> lists = state.empty_work_lists();
  const WorkProvenance provenance{graph::OperationId{3}, MidValueId{0}, work_reason::OperatorKernel{}};
  // The rearrangement runs on tile 1, where both buffers lie. Only that tile's list gets the
  // kernel item.
  ASSERT_TRUE(state.append_attention_rearrange(lists, 1, source, destination, provenance));
  ASSERT_EQ(state.kernel_runs.size(), 1u);
  const KernelRun& run = state.kernel_runs[0];
  const mid::TensorFormat& from = state.shard(source).tensor_type.format;
  const mid::TensorFormat& to = state.shard(destination).tensor_type.format;
  EXPECT_EQ(run.kernel(), TileKernel(tile_kernel::Planned{mid::tile_kernel_spec::Rearrange{from.layout, to.layout}}));
  EXPECT_EQ(run.provenance(), provenance);
  const auto requirement = [](const mid::TensorFormat& format) {
    return mid::OperandRequirement{format, 2, 0, mid::LocalOperandStaging::Direct,
                                   mid::OperandMaterialization::Complete};
  };
  EXPECT_EQ(run.requirements(),
            KernelRequirements(kernel_requirements::Conversion{requirement(from), requirement(to)}));
  EXPECT_EQ(run.inputs, (std::vector<KernelOperand>{{{state.full_view(source)}}}));
  EXPECT_EQ(run.output, state.full_view(destination));
  EXPECT_EQ(lists[1].items.size(), 1u);
  EXPECT_TRUE(lists[0].items.empty());
}

// Batch 1, rows [8,16), columns [16,32) are projection columns [56,72) on tile 1. Gathering into a
// tile 1 buffer gives only copies, 8*16*2 = 256 bytes. Gathering into a tile 2 buffer gives only
// one transfer.
TEST(DeferredPanelTest, APanelIsCopiedFromItsTilesStagingAndSentFromOthers) {
  // Batch 1 of the split is the projection's columns [40, 80): all on tile 1.
  for (const MidValueId value : {DeferredSplit::kSplit, DeferredSplit::kRearranged}) {
    SCOPED_TRACE(value.value);
    DeferredSplit split;
    const LowShardId local = split.gathered(1, 8, 16);
    // The rearranged value must resolve to the split's staging and give the same result.
    ASSERT_TRUE(split.state().gather_deferred_panel(value, 1, 8, 8, 16, 16, local, split.transfers, split.copies));
    EXPECT_TRUE(split.transfers.empty());
    ASSERT_FALSE(split.copies.empty());
    std::uint32_t bytes = 0;
    for (const TileCopy& copy : split.copies) {
      EXPECT_EQ(copy.tile, 1);
      EXPECT_EQ(copy.copy.source, split.staging[1]);
      EXPECT_EQ(copy.copy.destination, local);
      bytes += copy.copy.bytes;
    }
    EXPECT_EQ(bytes, 8u * 16 * 2);

    const LowShardId remote = split.gathered(2, 8, 16);
    split.copies.clear();
    ASSERT_TRUE(split.state().gather_deferred_panel(value, 1, 8, 8, 16, 16, remote, split.transfers, split.copies));
    EXPECT_TRUE(split.copies.empty());
    EXPECT_EQ(split.transfers,
              (TransferMap{{ShardView{split.staging[1], {extent(0, 0, 1), extent(1, 8, 16), extent(2, 56, 72)}},
                            {ShardView{remote, {extent(0, 0, 8), extent(1, 0, 16)}}}}}));
  }
}

// With one part, batch 0 of the split spans all 80 projection columns, so the value's shard is
// retyped to [1,64,80] to match. Columns [32,48) then straddle the staging boundary at 40: [32,40)
// from tile 0 land at destination columns [0,8), and [40,48) from tile 1 land at [8,16).
TEST(DeferredPanelTest, APanelAcrossTwoStagingShardsTakesAPieceOfEach) {
  DeferredSplit split;
  split.state().deferred_outputs[DeferredSplit::kSplit].parts = 1;
  split.state().shards[split.built.state.value_shards[1][0].index()].tensor_type = row_major_f16({1, 64, 80});
  // The destination is on tile 3, where no staging lies, so both pieces become transfers.
  const LowShardId destination = split.gathered(3, 2, 16);
  ASSERT_TRUE(split.state().gather_deferred_panel(DeferredSplit::kSplit, 0, 0, 2, 32, 16, destination, split.transfers,
                                                  split.copies));
  EXPECT_EQ(split.transfers,
            (TransferMap{{ShardView{split.staging[0], {extent(0, 0, 1), extent(1, 0, 2), extent(2, 32, 40)}},
                          {ShardView{destination, {extent(0, 0, 2), extent(1, 0, 8)}}}},
                         {ShardView{split.staging[1], {extent(0, 0, 1), extent(1, 0, 2), extent(2, 40, 48)}},
                          {ShardView{destination, {extent(0, 0, 2), extent(1, 8, 16)}}}}}));
}

TEST(DeferredPanelTest, CoverageOtherThanExactlyOnceIsRefusedAfterRecording) {
  struct Case {
    const char* name;
    // Staging of the projection's columns [40, 80) besides tile 1's.
    std::optional<std::uint32_t> extra_rows;
    std::uint32_t tile1_rows;
  };
  // In "twice", tile 1 and tile 3 both hold all of columns [40,80), giving 2*64*16 elements
  // against 64*16. In "half", tile 1 holds only 32 rows, giving 32*16. In both cases the tile 1
  // copies, and in "twice" the tile 3 transfer, stay recorded.
  for (const Case& c : {Case{"twice", 64, 64}, Case{"half", std::nullopt, 32}}) {
    SCOPED_TRACE(c.name);
    DeferredSplit split;
    DeferredOutputStaging& staging = split.state().deferred_outputs[DeferredSplit::kSplit];
    staging.staging_shards[1] = split.stage(1, 40, 80, c.tile1_rows);
    if (c.extra_rows) staging.staging_shards.push_back(split.stage(3, 40, 80, *c.extra_rows));
    // On tile 1, so tile 1's piece becomes copies and any other piece a transfer.
    const LowShardId destination = split.gathered(1, 64, 16);
    EXPECT_EQ(split.state().gather_deferred_panel(DeferredSplit::kSplit, 1, 0, 64, 0, 16, destination, split.transfers,
                                                  split.copies),
              std::unexpected(LowLoweringError(e::InvalidOperatorPlan{})));
    EXPECT_FALSE(split.copies.empty());
    EXPECT_EQ(split.transfers.size(), c.extra_rows ? 1u : 0u);
  }
}

TEST(DeferredPanelTest, UnresolvedOrUnmappableValuesAreRefused) {
  DeferredSplit split;
  const LowShardId destination = split.gathered(1, 8, 16);
  const auto gather = [&](MidValueId value, std::uint32_t batch, std::uint32_t rows) {
    return split.state().gather_deferred_panel(value, batch, 0, rows, 0, 16, destination, split.transfers,
                                               split.copies);
  };
  const auto invalid = std::unexpected(LowLoweringError(e::InvalidOperatorPlan{}));
  // Value 3 is no deferred value; batch 2 and rows past 64 lie outside the split.
  EXPECT_EQ(gather(MidValueId{3}, 0, 8), invalid);
  EXPECT_EQ(gather(DeferredSplit::kSplit, 2, 8), invalid);
  EXPECT_EQ(gather(DeferredSplit::kSplit, 0, 65), invalid);
  // A cycle of deferred rearrangements ends.
  split.state().deferred_conversions[MidValueId{3}] = MidValueId{0};
  split.state().deferred_conversions[MidValueId{0}] = MidValueId{3};
  EXPECT_EQ(gather(MidValueId{3}, 0, 8), invalid);
  // A deferred value without shards of its own.
  split.state().deferred_outputs[MidValueId{3}] = split.state().deferred_outputs[DeferredSplit::kSplit];
  EXPECT_EQ(gather(MidValueId{3}, 0, 8), std::unexpected(LowLoweringError(e::UnknownValue{MidValueId{3}})));
  // None of the refusals above records a copy or a transfer.
  EXPECT_TRUE(split.copies.empty());
  EXPECT_TRUE(split.transfers.empty());
}

TEST(DistributedPanelTest, PanelsStartInsideTheRealWidth) {
  struct Case {
    std::uint32_t columns;
    std::vector<std::uint32_t> widths;
  };
  // With 40 or 32 real columns and a padded width of 40, the panels are those starting below the
  // real width: three panels for 40 columns, two for 32.
  for (const Case& c : {Case{40, {16, 16, 8}}, Case{32, {16, 16}}}) {
    SCOPED_TRACE(c.columns);
    DeferredSplit split;
    // The only buffer is on tile 2, so every panel is prepared there. Batch 1's staging is on tile
    // 1, so every gather is a transfer.
    const LowShardId buffer = split.buffer(2);
    std::vector<TileWorkList> lists = split.state().empty_work_lists();
    const auto panels = split.state().prepare_distributed_attention_panels(
        DeferredSplit::kSplit, {{1, {buffer}}}, 0, 64, c.columns, 40, kKeyOrder, 0, split.transfers, lists);
    ASSERT_TRUE(panels);
    ASSERT_EQ(panels->size(), c.widths.size());
    for (std::uint32_t i = 0; i < c.widths.size(); ++i) {
      const PreparedDistributedPanel& panel = (*panels)[i];
      EXPECT_EQ(panel.panel, i);
      EXPECT_EQ(panel.tile, 2);
      EXPECT_EQ(panel.buffers, std::vector<LowShardId>{buffer});
      const std::uint32_t width = c.widths[i];
      EXPECT_EQ(split.state().shard(panel.source).extents,
                (std::vector<ShardExtent>{{0, 0, 64, 64}, {1, 0, width, width}}));
      EXPECT_EQ(split.state().shard(panel.destination).extents,
                (std::vector<ShardExtent>{{0, 0, 64, 64}, {1, 0, width, 16}}));
      EXPECT_EQ(split.state().shard(panel.destination).tensor_type.format.layout.order, kKeyOrder);
      // Its columns of batch 1 come from tile 1's staging copy.
      const ShardView gathered{panel.source, {extent(0, 0, 64), extent(1, 0, width)}};
      // Panel i of batch 1 reads projection columns starting at 40 + 16*i, e.g. [72,80) for the
      // 8-wide third panel.
      const ShardView piece{split.staging[1],
                            {extent(0, 0, 1), extent(1, 0, 64), extent(2, 40 + 16 * i, 40 + 16 * i + width)}};
      EXPECT_EQ(split.transfers.at(piece), std::vector<ShardView>{gathered});
    }
    // One transfer per panel: each panel's piece is a distinct source view.
    EXPECT_EQ(split.transfers.size(), c.widths.size());
  }
}

TEST(DistributedPanelTest, PanelsGoRoundRobinFromThePanelBase) {
  DeferredSplit split;
  const std::vector<LowShardId> buffers{split.buffer(2), split.buffer(3)};
  std::vector<TileWorkList> lists = split.state().empty_work_lists();
  // With panel_base 5 and two buffers, turns 5 and 6 pick buffers 1 and 0, so panel 0 lands on
  // tile 3 and panel 1 on tile 2.
  const auto panels = split.state().prepare_distributed_attention_panels(DeferredSplit::kSplit, {{0, buffers}}, 0, 64,
                                                                         32, 40, kKeyOrder, 5, split.transfers, lists);
  ASSERT_TRUE(panels);
  ASSERT_EQ(panels->size(), 2u);
  EXPECT_EQ((*panels)[0].tile, 3);
  EXPECT_EQ((*panels)[1].tile, 2);
  // Batch 0's columns lie on tile 0, so the gathers are all transfers.
  EXPECT_TRUE(std::ranges::all_of(lists, [](const TileWorkList& list) { return list.items.empty(); }));

  // A panel prepared where its staging lies is gathered by copies, appended on that tile.
  const std::vector<LowShardId> on_tile_zero{split.buffer(0)};
  ASSERT_TRUE(split.state().prepare_distributed_attention_panels(DeferredSplit::kSplit, {{0, on_tile_zero}}, 0, 64, 16,
                                                                 16, kKeyOrder, 0, split.transfers, lists));
  EXPECT_FALSE(lists[0].items.empty());
  EXPECT_TRUE(std::ranges::all_of(
      lists[0].items, [](const TileWorkItem& item) { return std::holds_alternative<work_item::LocalCopy>(item); }));
}

TEST(DistributedPanelTest, NoRowsOrNoPaddedColumnsAreRefused) {
  DeferredSplit split;
  std::vector<TileWorkList> lists = split.state().empty_work_lists();
  const BatchBuffers batches{{0, {split.buffer(2)}}};
  // Each pair zeroes one of rows and padded columns; either is refused.
  for (const auto& [rows, padded] : {std::pair{0u, 40u}, std::pair{64u, 0u}}) {
    EXPECT_EQ(split.state()
                  .prepare_distributed_attention_panels(DeferredSplit::kSplit, batches, 0, rows, 40, padded, kKeyOrder,
                                                        0, split.transfers, lists)
                  .error(),
              LowLoweringError(e::InvalidOperatorPlan{}));
  }
}

TEST(DistributedPanelDeathTest, ABatchWithoutBuffersIsAnInternalFault) {
  DeferredSplit split;
  std::vector<TileWorkList> lists = split.state().empty_work_lists();
  // The batch has no buffers. The assertion aborts the process with a message containing "without
  // buffers".
  EXPECT_DEATH((void)split.state().prepare_distributed_attention_panels(DeferredSplit::kSplit, {{0, {}}}, 0, 64, 40, 40,
                                                                        kKeyOrder, 0, split.transfers, lists),
               "without buffers");
}

TEST(PanelBroadcastTest, ThePreparingTileCopiesAndOtherTilesReceive) {
  DeferredSplit split;
  // Two 40-column batch buffers padded to 48, one on the preparing tile 2 and one on tile 3.
  const LowShardId local = split.state().push_attention_buffer(2, 64, 64, 40, 48, kKeyOrder).value();
  const LowShardId remote = split.state().push_attention_buffer(3, 64, 64, 40, 48, kKeyOrder).value();
  const LowShardId source = split.gathered(2, 64, 8);
  const LowShardId prepared = split.state().push_attention_buffer(2, 64, 64, 8, 16, kKeyOrder).value();
  std::vector<TileWorkList> lists = split.state().empty_work_lists();
  // Panel 2 covers columns [32,48) of each buffer.
  const PreparedDistributedPanel panel{{local, remote}, 2, source, prepared, 2};
  ASSERT_TRUE(split.state().append_prepared_panel_broadcasts(std::span(&panel, 1), split.transfers, lists));

  ASSERT_FALSE(lists[2].items.empty());
  std::uint32_t bytes = 0;
  for (const LocalCopy& copy : split.state().local_copies) {
    EXPECT_EQ(copy.source, prepared);
    EXPECT_EQ(copy.destination, local);
    bytes += copy.bytes;
  }
  // The local copy spans the whole padded panel, 64*16*2 = 2048 bytes, though the prepared
  // buffer's logical width is 8.
  EXPECT_EQ(bytes, 64u * 16 * 2);
  // The remote target keeps the buffer's logical end of 40 within the physical window [32,48).
  EXPECT_EQ(split.transfers,
            (TransferMap{{split.state().full_view(prepared), {ShardView{remote, {{0, 0, 64, 64}, {1, 32, 40, 48}}}}}}));
  // Panel 3 would start at the buffers' physical end.
  const PreparedDistributedPanel outside{{remote}, 3, source, prepared, 2};
  EXPECT_EQ(split.state().append_prepared_panel_broadcasts(std::span(&outside, 1), split.transfers, lists),
            std::unexpected(LowLoweringError(e::InvalidOperatorPlan{})));
}

// --- Blocked attention ---

// The runs of a lowered attention, with the block each belongs to: per tile, four per record and
// key block.
struct AttentionRuns {
  // Walks each tile's list in order and keeps the kernel runs other than rearrangements. What
  // remains are the attention's own runs, grouped by tile.
  explicit AttentionRuns(const LowProgram& program) {
    for (const TileWorkList& list : program.tiles) {
      for (const TileWorkItem& item : list.items) {
        if (const auto* kernel = std::get_if<work_item::Kernel>(&item)) {
          const KernelRun& run = program.kernel_runs[kernel->index];
          if (!std::holds_alternative<mid::tile_kernel_spec::Rearrange>(spec(run))) runs.push_back(&run);
        }
      }
    }
  }
  // std::get throws std::bad_variant_access if a run's kernel is not a planned one.
  static const mid::TileKernelSpec& spec(const KernelRun& run) {
    return std::get<tile_kernel::Planned>(run.kernel()).spec;
  }
  template <class Kernel>
  std::vector<Kernel> kernels() const {
    std::vector<Kernel> found;
    for (const KernelRun* run : runs) {
      if (const auto* kernel = std::get_if<Kernel>(&spec(*run))) found.push_back(*kernel);
    }
    return found;
  }
  std::vector<const KernelRun*> runs;
};

mid::PipelineConfig config_for(const testing::AttentionGraph& graph) { return testing::low_config(graph.tiles); }

TEST(BlockedAttentionTest, A65RowKeyTakesTwoBlocksTheSecondWithOneValidColumn) {
  const testing::AttentionGraph attention =
      testing::attention_graph(AttentionShape{.rows = 16, .key_rows = 65, .value_width = 24});
  // 16 query rows against 65 key rows give one record and two key blocks: rows [0,64) and [64,65).
  const auto program = lower_to_tiles(attention.graph, config_for(attention));
  ASSERT_TRUE(program) << debug(program.error());
  EXPECT_EQ(testing::program_invariant_violations(*program), std::vector<std::string>{});
  const AttentionRuns runs(*program);
  // Four runs per record and key block: 1 record times 2 blocks times 4 gives 8.
  ASSERT_EQ(runs.runs.size(), 8u);
  EXPECT_EQ(runs.kernels<mid::tile_kernel_spec::AttentionSoftmax>(),
            (std::vector<mid::tile_kernel_spec::AttentionSoftmax>{{16, 64}, {16, 1}}));
  EXPECT_EQ(runs.kernels<mid::tile_kernel_spec::AttentionMerge>(),
            (std::vector<mid::tile_kernel_spec::AttentionMerge>{{24, 32, 64, true, false}, {24, 32, 64, false, true}}));
  // The query and the first block are on the record's tile; only the second block is received.
  EXPECT_EQ(program->exchange_phases.size(), 1u);
  for (const KernelRun* run : runs.runs) {
    // Every attention run carries the attention operator's requirements as planned.
    EXPECT_EQ(run->requirements(), KernelRequirements(kernel_requirements::Operator{
                                       attention.graph.operations.back().operator_plan->requirements}));
  }
}

// An attention lowered by hand, to look at the state after a refusal.
struct HandLowered {
  // Builds the attention graph, then a StateBuilder over it. The initialiser order relies on
  // attention being declared before built.
  explicit HandLowered(const AttentionShape& shape)
      : attention(testing::attention_graph(shape)), built(attention.graph, attention.tiles) {}
  // Fresh work lists on each call. Only the graph's last operation, the attention, is lowered;
  // earlier operations are not.
  std::expected<void, LowLoweringError> lower() {
    lists = built.state.empty_work_lists();
    return built.state.lower_operator(attention.graph.operations.back(), lists);
  }
  // std::get throws if the last operation's dispatch is not a blocked attention.
  mid::operator_dispatch::BlockedAttention& dispatch() {
    return std::get<mid::operator_dispatch::BlockedAttention>(
        attention.graph.operations.back().operator_plan->dispatch);
  }
  testing::AttentionGraph attention;
  StateBuilder built;
  std::vector<TileWorkList> lists;
};

TEST(BlockedAttentionTest, MalformedPlansAndOperandsAreRefusedBeforeAnyBuffer) {
  struct Case {
    const char* name;
    std::function<void(HandLowered&)> spoil;
    LowLoweringError error;
  };
  const std::vector<Case> cases{
      {"key blocks of 32 rows", [](HandLowered& h) { h.dispatch().key_block_rows = 32; }, e::InvalidOperatorPlan{}},
      {"no query block rows", [](HandLowered& h) { h.dispatch().query_block_rows = 0; }, e::InvalidOperatorPlan{}},
      {"two inputs", [](HandLowered& h) { h.attention.graph.operations.back().inputs.pop_back(); },
       e::InvalidOperatorPlan{}},
      {"two results", [](HandLowered& h) { h.attention.graph.operations.back().results.push_back(h.attention.result); },
       e::ResultArity{}},
      {"a value without shards", [](HandLowered& h) { h.built.state.value_shards[h.attention.value.value].clear(); },
       e::UnknownValue{MidValueId{2}}},
      {"fewer value shards than key shards",
       [](HandLowered& h) { h.built.state.value_shards[h.attention.value.value].pop_back(); },
       e::InvalidOperatorPlan{}},
      // Mended: the key length and block starts would be read past these lists.
      {"a key of one axis",
       [](HandLowered& h) {
         for (const LowShardId id : h.built.state.value_shards[h.attention.key.value]) {
           h.built.state.shards[id.index()].tensor_type.shape = {65};
         }
       },
       e::InvalidOperatorPlan{}},
      {"a value shard of one extent",
       [](HandLowered& h) {
         h.built.state.shards[h.built.state.value_shards[h.attention.value.value][1].index()].extents.resize(1);
       },
       e::InvalidOperatorPlan{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two batches with 65 key rows, so the key and the value each have several shards to spoil.
    HandLowered hand(AttentionShape{.batch = 2, .rows = 16, .key_rows = 65});
    c.spoil(hand);
    // The refusal must come before any buffer is pushed, so the shard count stays as before.
    const std::size_t shards = hand.built.state.shards.size();
    EXPECT_EQ(hand.lower(), std::unexpected(c.error));
    EXPECT_EQ(hand.built.state.shards.size(), shards);
  }
}

TEST(BlockedAttentionTest, RecordsOfTheWrongFormAreRefused) {
  struct Case {
    const char* name;
    std::function<void(HandLowered&)> spoil;
  };
  const std::vector<Case> cases{
      // Mended: a buffer would hold more columns than its storage.
      {"a query wider than its padding", [](HandLowered& h) { h.dispatch().padded_query_dimension = 16; }},
      {"a value wider than its padding", [](HandLowered& h) { h.dispatch().padded_value_dimension = 16; }},
      {"more rows than a query block", [](HandLowered& h) { h.dispatch().query_block_rows = 4; }},
      {"no key shard for a block",
       [](HandLowered& h) {
         // Moves the second key shard's rows to start at 0, which leaves no key shard starting at
         // the second block.
         h.built.state.shards[h.built.state.value_shards[h.attention.key.value][1].index()].extents[1].start = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 8 query rows and 24-wide heads. The spoils shrink paddings to 16 or query blocks to 4 rows,
    // below those sizes.
    HandLowered hand(AttentionShape{.head_width = 24, .rows = 8, .key_rows = 65, .value_width = 24});
    c.spoil(hand);
    EXPECT_EQ(hand.lower(), std::unexpected(LowLoweringError(e::InvalidOperatorPlan{})));
  }
}

TEST(BlockedAttentionTest, KeyAndValueMustBeDeferredAlike) {
  AttentionShape shape{.heads = 2, .rows = 64, .deferred = true, .projection_tiles = 2};
  testing::AttentionGraph attention = testing::attention_graph(shape);
  // The value's split is materialised; the attention still claims the key's.
  attention.graph.operations[2].operator_plan->deferred_output.reset();
  attention.graph.operations.back().operator_plan->deferred_inputs[2].reset();
  EXPECT_EQ(lower_to_tiles(attention.graph, config_for(attention)).error(), LowLoweringError(e::InvalidOperatorPlan{}));
}

// --- Lowered attention graphs run by the executor ---

// The element tags the executor starts from: every element of every graph input its own number.
class Tags {
 public:
  // Inputs get consecutive blocks of tags starting at 1, each as long as the product of its three
  // extents. A block for shape [2,64,40] spans 5120 tags.
  Tags(const testing::AttentionGraph& attention, const AttentionShape& shape) : attention_(attention), shape_(shape) {
    std::uint32_t next = 1;
    for (const mid::MidInput& input : attention.graph.inputs) {
      const graph::TensorShape& extents = attention.graph.values[input.value.value].tensor_type.shape;
      base_[input.value] = next;
      next += extents[0] * extents[1] * extents[2];
    }
    // The executor stores elements as 16-bit words, so every tag must fit 16 bits.
    EXPECT_LT(next, 0xFFFFu) << "the tags must fit 16 bits";
  }

  // The tag of element (index, row, column) of an input.
  std::uint16_t of_input(MidValueId input, const std::vector<std::uint32_t>& at) const {
    const graph::TensorShape& extents = attention_.graph.values[input.value].tensor_type.shape;
    // Row-major offset within the input's block: with base 1 and extents [2,64,40], element
    // (1,2,3) is 1 + (1*64 + 2)*40 + 3 = 2644.
    return static_cast<std::uint16_t>(base_.at(input) + (at[0] * extents[1] + at[1]) * extents[2] + at[2]);
  }

  // The tag of element (index, row, column) of the attention's operand `which` (0 query, 1 key,
  // 2 value): with deferred splits, the projection element it reads.
  std::uint16_t of_operand(std::size_t which, const std::vector<std::uint32_t>& at) const {
    if (!shape_.deferred) {
      const MidValueId operands[] = {attention_.query, attention_.key, attention_.value};
      return of_input(operands[which], at);
    }
    // Axis 0 of a split operand is batch*heads + head. With 2 heads of width 16, element (3, r, 5)
    // reads projection element (1, r, 21).
    return of_input(attention_.projections[which],
                    {at[0] / shape_.heads, at[1], at[0] % shape_.heads * shape_.head_width + at[2]});
  }

  // Writes each input shard's tags at its logical coordinates, and stops at the first failed
  // write.
  std::expected<void, std::string> fill(testing::ProgramExecutor& executor, const LowProgram& program) const {
    for (const LowInput& input : program.inputs) {
      for (const LowShardId id : input.shards) {
        const ShardView view{id, program.shards[id.index()].extents};
        std::vector<std::uint16_t> elements;
        for (const auto& at : testing::logical_coordinates(view)) elements.push_back(of_input(input.value, at));
        if (auto written = executor.write_u16(view, elements); !written) return written;
      }
    }
    return {};
  }

 private:
  const testing::AttentionGraph& attention_;
  AttentionShape shape_;
  std::map<MidValueId, std::uint32_t> base_;
};

// Follows the attention's runs through the executor: before a record's runs of a key block, its
// query operand must hold its result rows and its key and value operands the block's rows of its
// (batch, head).
class OperandWatch {
 public:
  OperandWatch(const LowProgram& program, const Tags& tags, const AttentionShape& shape)
      : program_(program), tags_(tags), key_rows_(shape.deferred ? shape.rows : shape.key_rows) {
    for (const KernelRun& run : program.kernel_runs) {
      if (std::holds_alternative<mid::tile_kernel_spec::AttentionMerge>(AttentionRuns::spec(run))) {
        // Each merge run's first input is a score scratch, and its output is the record's result
        // shard; every other run of the record is found through that scratch.
        result_of_scores_[run.inputs.at(0).views.at(0).shard] = run.output.shard;
      }
    }
  }

  std::string operator()(testing::ProgramExecutor& executor, const KernelRun& run, std::uint16_t) {
    const mid::TileKernelSpec& spec = AttentionRuns::spec(run);
    // Every run of a record reads or writes its score scratch.
    const LowShardId scores = std::holds_alternative<mid::tile_kernel_spec::AttentionSoftmax>(spec) ||
                                      std::holds_alternative<mid::tile_kernel_spec::AttentionMerge>(spec)
                                  ? run.inputs.at(0).views.at(0).shard
                                  : run.output.shard;
    // Runs of one scratch are counted in execution order: runs 4b to 4b+3 belong to key block b.
    const std::uint32_t step = steps_[scores]++;
    const LowShard& result = program_.shards.at(result_of_scores_.at(scores).index());
    const std::uint32_t block = step / 4;
    std::string fault;
    // The first run of a block reads the query as input 0 and the key as input 1. The third run
    // reads the value as input 1. With 65 key rows, block 1 expects rows [64,65).
    if (step % 4 == 0) {
      fault = check(executor, run.inputs.at(0).views.at(0), 0, result, result.extents[1].start,
                    result.extents[1].logical_end);
      if (fault.empty()) {
        fault =
            check(executor, run.inputs.at(1).views.at(0), 1, result, 64 * block, std::min(key_rows_, 64 * block + 64));
      }
    } else if (step % 4 == 2) {
      fault =
          check(executor, run.inputs.at(1).views.at(0), 2, result, 64 * block, std::min(key_rows_, 64 * block + 64));
    }
    // A non-empty string stops the run with this message; a run that passes counts towards
    // checked().
    if (!fault.empty()) return fmt::format("block {} of result shard {}: {}", block, result.id.value, fault);
    ++checked_;
    return {};
  }

  std::uint32_t checked() const { return checked_; }

 private:
  // The operand must hold rows [first_row, end_row) of the record's (batch, head): a value shard
  // by its own coordinates, a buffer from its row 0 on.
  std::string check(const testing::ProgramExecutor& executor, const ShardView& view, std::size_t which,
                    const LowShard& result, std::uint32_t first_row, std::uint32_t end_row) const {
    const auto held = executor.read_u16(view);
    if (!held) return held.error();
    // Buffers have two extents and start at row 0. Shards of a value keep three extents in the
    // value's own coordinates.
    const bool buffer = program_.shards.at(view.shard.index()).extents.size() == 2;
    const std::vector<std::vector<std::uint32_t>> at = testing::logical_coordinates(view);
    std::uint32_t compared = 0;
    for (std::size_t k = 0; k < at.size(); ++k) {
      std::vector<std::uint32_t> element = at[k];
      // A buffer element is placed at the record's (batch, head) index, shifted down to the first
      // expected row.
      if (buffer) element = {result.extents[0].start, first_row + element[0], element[1]};
      if (element[0] != result.extents[0].start) return fmt::format("operand {} reads index {}", which, element[0]);
      // Rows outside the expected window are padding or other blocks and are skipped, not
      // compared.
      if (element[1] < first_row || element[1] >= end_row) continue;
      ++compared;
      const std::uint16_t expected = tags_.of_operand(which, element);
      if ((*held)[k] != expected) {
        return fmt::format("operand {} holds {} at row {} column {}, not {}", which, (*held)[k], element[1], element[2],
                           expected);
      }
    }
    // At least one element must be compared, and the count must be a whole multiple of the row
    // count. For the window [64,65) any non-zero count passes; for [0,64), 64 times the width
    // does.
    if (compared == 0 || compared % (end_row - first_row) != 0) {
      return fmt::format("operand {} covers {} elements of rows [{}, {})", which, compared, first_row, end_row);
    }
    return {};
  }

  const LowProgram& program_;
  const Tags& tags_;
  std::uint32_t key_rows_;
  // Maps each score scratch to its result shard, filled in the constructor.
  std::map<LowShardId, LowShardId> result_of_scores_;
  // Runs seen so far for each score scratch.
  std::map<LowShardId, std::uint32_t> steps_;
  std::uint32_t checked_ = 0;
};

TEST(BlockedAttentionExecutionTest, EveryBlockRunReadsItsRowsOfItsBatchAndHead) {
  const std::vector<AttentionShape> shapes{
      {.rows = 16, .key_rows = 65, .value_width = 24},
      {.batch = 2, .heads = 1, .head_width = 24, .rows = 40, .key_rows = 130, .value_width = 40, .query_partitions = 3},
      {.batch = 3, .head_width = 16, .rows = 5, .key_rows = 64, .value_width = 8, .query_partitions = 2},
      {.heads = 2, .head_width = 16, .rows = 64, .deferred = true, .projection_tiles = 4},
      {.heads = 3, .head_width = 32, .rows = 128, .query_partitions = 2, .deferred = true, .projection_tiles = 8},
      {.batch = 2,
       .heads = 2,
       .head_width = 16,
       .rows = 192,
       .query_partitions = 3,
       .deferred = true,
       .projection_tiles = 6},
  };
  for (const AttentionShape& shape : shapes) {
    SCOPED_TRACE(debug(shape));
    const testing::AttentionGraph attention = testing::attention_graph(shape);
    const auto program = lower_to_tiles(attention.graph, config_for(attention));
    ASSERT_TRUE(program) << debug(program.error());
    EXPECT_EQ(testing::program_invariant_violations(*program), std::vector<std::string>{});

    // Key blocks of 64 rows, rounded up: 130 key rows give 3 blocks, and a deferred 192-row shape
    // gives 3.
    const std::uint32_t blocks = ((shape.deferred ? shape.rows : shape.key_rows) + 63) / 64;
    const auto phases = std::ranges::count_if(program->exchange_phases, [&](const ExchangePhase& phase) {
      return phase.provenance.operation == graph::OperationId{attention.attention_source};
    });
    // Exchange phases of the attention operation are bounded by one per key block plus two.
    EXPECT_LE(phases, blocks + 2);

    testing::ProgramExecutor executor(*program);
    const Tags tags(attention, shape);
    ASSERT_TRUE(tags.fill(executor, *program));
    OperandWatch watch(*program, tags, shape);
    const auto ran = executor.run(std::ref(watch));
    ASSERT_TRUE(ran) << ran.error();
    const auto result = std::ranges::find(program->values, attention.result, &LowValue::value);
    ASSERT_NE(result, program->values.end());
    const auto records = static_cast<std::uint32_t>(result->shards.size());
    // Each record passes four checked runs per key block, and every other run of any attention
    // fails the check.
    EXPECT_EQ(watch.checked(), records * blocks * 4);
  }
}

}  // namespace
}  // namespace quelm::low
