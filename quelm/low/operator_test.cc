// Operator lowering: pointwise kernels and split heads.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quelm/low/split_heads.h"
#include "quelm/low/state.h"
#include "quelm/low/testing/mid_graph_builder.h"
#include "quelm/low/testing/state_builder.h"
#include "quelm/mid/testing/builders.h"

namespace quelm::low {
namespace {

using mid::MidValueId;
using mid::builders::row_major;
using mid::builders::tensor;
using mid::builders::whole;
using testing::extent;
using testing::GraphBuilder;
using testing::StateBuilder;
namespace e = low_lowering_error;

// Extents of a two-axis shard built with the testing `extent` helper. Axis 0 holds rows [start,
// end) and axis 1 holds columns [0, columns). So rows(2, 4) is rows 2 and 3 over all 8 columns,
// and rows(0, 1, 4) is one row of only 4 columns.
std::vector<ShardExtent> rows(std::uint32_t start, std::uint32_t end, std::uint32_t columns = 8) {
  return {extent(0, start, end), extent(1, 0, columns)};
}

// An addition of a one-row bias on tile 0 to a tensor whose rows lie on tiles 1, 2, 3 (or, with
// `shared_tile`, two of them on tile 1).
struct BroadcastAdd {
  explicit BroadcastAdd(bool shared_tile = false) : built(4) {
    // With `shared_tile`, rows 0..2 and 2..4 both sit on tile 1 and tile 2 holds nothing, so one
    // tile needs the bias twice.
    const std::uint16_t tiles[] = {1, std::uint16_t(shared_tile ? 1 : 2), 3};
    // The order of these adds fixes the shard ids the tests check: the bias gets id 0, then the
    // input and result of row pair k get 1 + 2k and 2 + 2k, so shards made by the lowering start
    // at id 7.
    bias = built.add(kBias, 0, graph.type(kBias), rows(0, 1));
    for (std::uint32_t k = 0; k < 3; ++k) {
      // Each pair of input rows lies on the same tile as its result rows, so only the bias, on
      // tile 0, has to move.
      inputs.push_back(built.add(kTensor, tiles[k], graph.type(kTensor), rows(2 * k, 2 * k + 2)));
      outputs.push_back(built.add(kResult, tiles[k], graph.type(kResult), rows(2 * k, 2 * k + 2)));
    }
  }
  std::expected<void, LowLoweringError> run() {
    // Fresh work lists on every call, one per tile, which the tests index by tile number.
    lists = built.state.empty_work_lists();
    // Operation 5 adds the bias to the tensor into the result; the 5 comes back as the operation
    // id in every expected provenance.
    return built.state.lower_operator(graph.add(5, kBias, kTensor, kResult), lists);
  }

  // These ids name the bias, the tensor and the result in the order the graph initializer below
  // declares them, and graph.type looks them up by them.
  static constexpr MidValueId kBias{0};
  static constexpr MidValueId kTensor{1};
  static constexpr MidValueId kResult{2};
  // A [1, 8] bias and a [6, 8] tensor as inputs, and a [6, 8] result value, which the constructor
  // splits into three two-row shards.
  GraphBuilder graph = [] {
    GraphBuilder builder;
    builder.input("bias", whole({1, 8}));
    builder.input("tensor", whole({6, 8}));
    builder.value(whole({6, 8}));
    return builder;
  }();
  StateBuilder built;
  LowShardId bias;
  std::vector<LowShardId> inputs;
  std::vector<LowShardId> outputs;
  std::vector<TileWorkList> lists;
};

TEST(PointwiseTest, ABroadcastOperandNeededOnThreeTilesIsOneTransfer) {
  BroadcastAdd add;
  ASSERT_TRUE(add.run());
  const LoweringState& state = add.built.state;
  // One receive buffer per result shard, on its tile, holding the bias's row.
  ASSERT_EQ(state.shards.size(), 10u);
  std::vector<ShardView> received;
  for (std::uint32_t k = 0; k < 3; ++k) {
    // The buffers follow the fixture's shards in result order, so buffer k is id 7 + k on tile k +
    // 1.
    const LowShard& buffer = state.shards[7 + k];
    EXPECT_EQ(buffer.definition, ShardDefinition(shard_definition::ExchangeStaging{}));
    EXPECT_EQ(buffer.tile, k + 1);
    EXPECT_EQ(buffer.extents, rows(0, 1));
    EXPECT_EQ(buffer.tensor_type, add.graph.type(BroadcastAdd::kBias));
    received.push_back(state.full_view(buffer.id));
  }
  ASSERT_EQ(state.exchange_phases.size(), 1u);
  // A single logical exchange carries the bias's one row to all three buffers. It is tagged with
  // operation 5, no value and the operator-inputs reason.
  EXPECT_EQ(state.exchange_phases[0],
            (ExchangePhase{{LogicalExchange{ShardView{add.bias, rows(0, 1)}, received, false}},
                           WorkProvenance{graph::OperationId{5}, std::nullopt, work_reason::OperatorInputs{}},
                           ExchangePhaseId{0}}));
  ASSERT_EQ(state.kernel_runs.size(), 3u);
  for (std::uint32_t k = 0; k < 3; ++k) {
    const KernelRun& run = state.kernel_runs[k];
    // Operands keep the order of add(bias, tensor): first the received bias row, then the tile's
    // own two rows of the tensor, read where they lie.
    EXPECT_EQ(run.inputs,
              (std::vector<KernelOperand>{{{received[k]}}, {{ShardView{add.inputs[k], rows(2 * k, 2 * k + 2)}}}}));
    EXPECT_EQ(run.output, state.full_view(add.outputs[k]));
    EXPECT_EQ(run.provenance(),
              (WorkProvenance{graph::OperationId{5}, BroadcastAdd::kResult, work_reason::OperatorKernel{}}));
    EXPECT_EQ(run.kernel(), TileKernel(tile_kernel::Planned{mid::tile_kernel_spec::Add{}}));
    // On each receiving tile the exchange comes before the kernel that reads its buffer; kernel
    // item k indexes kernel_runs.
    EXPECT_EQ(add.lists[k + 1].items,
              (std::vector<TileWorkItem>{work_item::Exchange{ExchangePhaseId{0}}, work_item::Kernel{k}}));
  }
  // Tile 0 only sends: it takes part in the phase but runs no kernel.
  EXPECT_EQ(add.lists[0].items, std::vector<TileWorkItem>{work_item::Exchange{ExchangePhaseId{0}}});
  // The runs of one operation share their metadata.
  EXPECT_EQ(state.kernel_runs[0].metadata, state.kernel_runs[2].metadata);
}

TEST(PointwiseTest, TwoResultShardsOfOneTileReceiveIntoBuffersOfTheirOwn) {
  BroadcastAdd add(true);
  ASSERT_TRUE(add.run());
  const LoweringState& state = add.built.state;
  ASSERT_EQ(state.exchange_phases.size(), 1u);
  ASSERT_EQ(state.exchange_phases[0].transfers.size(), 1u);
  // The bias still moves once, as one transfer with three destinations, not one per tile.
  EXPECT_EQ(state.exchange_phases[0].transfers[0].destinations,
            (std::vector<ShardView>{state.full_view(LowShardId{7}), state.full_view(LowShardId{8}),
                                    state.full_view(LowShardId{9})}));
  // Shards 7 and 8 share tile 1 and are still distinct buffers.
  EXPECT_EQ(state.shard(LowShardId{7}).tile, 1);
  EXPECT_EQ(state.shard(LowShardId{8}).tile, 1);
}

TEST(PointwiseTest, EmptyResultShardsGetNoWork) {
  GraphBuilder graph;
  const MidValueId x = graph.input("x", whole({2, 8}));
  const MidValueId y = graph.value(whole({2, 8}));
  StateBuilder built(3, 2);
  built.add(x, 0, graph.type(x), rows(0, 2));
  // rows(2, 2) is an empty row range, so tile 1 holds shards of x and y with nothing in them.
  built.add(x, 1, graph.type(x), rows(2, 2));
  const LowShardId full = built.add(y, 0, graph.type(y), rows(0, 2));
  built.add(y, 1, graph.type(y), rows(2, 2));
  // An extent empty only in its logical range still has padding to compute.
  built.add(y, 2, graph.type(y), {ShardExtent{0, 2, 2, 4}, extent(1, 0, 8)});
  // The input matching tile 2's padded result has the same two padding rows.
  built.add(x, 2, graph.type(x), {ShardExtent{0, 2, 2, 4}, extent(1, 0, 8)});
  std::vector<TileWorkList> lists = built.state.empty_work_lists();
  // Gelu, operation 1, maps x to y shard by shard; each input sits with its result, so nothing is
  // exchanged.
  ASSERT_TRUE(built.state.lower_operator(graph.gelu(1, x, y), lists));
  EXPECT_TRUE(built.state.exchange_phases.empty());
  // Only tiles 0 and 2 get runs: the empty shards on tile 1 are skipped.
  ASSERT_EQ(built.state.kernel_runs.size(), 2u);
  EXPECT_EQ(built.state.kernel_runs[0].output, built.state.full_view(full));
  EXPECT_TRUE(lists[1].items.empty());
  // Tile 2's run is the second one created, so its index is 1.
  EXPECT_EQ(lists[2].items, std::vector<TileWorkItem>{work_item::Kernel{1}});
}

TEST(PointwiseTest, InputsThatCannotServeTheOutputAreRefused) {
  GraphBuilder graph;
  const MidValueId x = graph.input("x", whole({4, 8}));
  const MidValueId y = graph.value(whole({4, 8}));
  const MidValueId bias = graph.input("bias", whole({1, 8}));
  // Each case builds inputs that cannot feed y's single shard of rows 0..4 on tile 0. The cases
  // are: x on another tile, x with only half the rows, x with padding rows 4..8 that the result
  // lacks, or a bias with 4 of the 8 columns.
  const struct {
    std::string name;
    std::uint16_t input_tile;
    std::vector<ShardExtent> input_extents;
    std::vector<ShardExtent> bias_extents;
    bool broadcast;
    LowLoweringError error;
  } cases[] = {
      {"tile-local input on another tile", 1, rows(0, 4), rows(0, 1), false, e::InvalidOperatorPlan{}},
      {"tile-local input of other rows", 0, rows(0, 2), rows(0, 1), false, e::InvalidOperatorPlan{}},
      {"tile-local input with padding",
       0,
       {ShardExtent{0, 0, 4, 8}, extent(1, 0, 8)},
       rows(0, 1),
       false,
       e::InvalidOperatorPlan{}},
      {"broadcast input of too few columns", 0, rows(0, 4), rows(0, 1, 4), true, e::InvalidOperatorPlan{}},
  };
  for (const auto& c : cases) {
    // A fresh state per case, so no shards or runs from an earlier case remain.
    StateBuilder built(2, 3);
    built.add(x, c.input_tile, graph.type(x), c.input_extents);
    built.add(y, 0, graph.type(y), rows(0, 4));
    built.add(bias, 0, graph.type(bias), c.bias_extents);
    std::vector<TileWorkList> lists = built.state.empty_work_lists();
    // Only the bias case is an add, broadcasting the one-row bias; the others are a gelu of x
    // alone.
    const mid::MidOperation operation = c.broadcast ? graph.add(1, bias, x, y) : graph.gelu(1, x, y);
    EXPECT_EQ(built.state.lower_operator(operation, lists), std::unexpected(c.error)) << c.name;
    // A refused operation must leave no kernel runs behind.
    EXPECT_TRUE(built.state.kernel_runs.empty()) << c.name;
  }
}

TEST(OperatorTest, TheEntryNeedsAPlanOneResultAndShards) {
  GraphBuilder graph;
  const MidValueId x = graph.input("x", whole({4, 8}));
  const MidValueId y = graph.value(whole({4, 8}));
  // Id 7 names no value the graph declares, so no shard holds it.
  const MidValueId unknown{7};
  // Builds a valid gelu of x into y, then lets each case break one part of it.
  const auto gelu = [&](auto change) {
    mid::MidOperation operation = graph.gelu(1, x, y);
    change(operation);
    return operation;
  };
  const struct {
    std::string name;
    mid::MidOperation operation;
    LowLoweringError error;
  } cases[] = {
      {"no plan", gelu([](mid::MidOperation& o) { o.operator_plan.reset(); }), e::MissingOperatorPlan{}},
      {"two results", gelu([&](mid::MidOperation& o) { o.results.push_back(y); }), e::ResultArity{}},
      {"a result without shards", gelu([&](mid::MidOperation& o) { o.results = {unknown}; }), e::UnknownValue{unknown}},
      {"an input without shards", gelu([&](mid::MidOperation& o) { o.inputs = {unknown}; }), e::UnknownValue{unknown}},
  };
  for (const auto& c : cases) {
    StateBuilder built(graph.graph(), 1);
    std::vector<TileWorkList> lists = built.state.empty_work_lists();
    // Each broken operation must be refused with its case's error; the last two cases expect value
    // 7 to be named in that error.
    EXPECT_EQ(built.state.lower_operator(c.operation, lists), std::unexpected(c.error)) << c.name;
  }
}

// Result extents [batch × heads + head, rows, columns within a head] map back to source extents
// [batch, rows, head × width + column], together with the head's column offset. In the first case,
// index 6 with 4 heads is batch 1, head 2, with offset 2 × 16 = 32. So columns 4..12 become
// 36..44, and each padding end (8, 8, 16) is dropped.
TEST(SplitHeadsTest, SourceExtentsOfAResultRectangle) {
  const struct {
    std::string name;
    std::vector<ShardExtent> extents;
    std::uint32_t heads;
    std::uint32_t width;
    std::expected<SplitHeadSource, LowLoweringError> expected;
  } cases[] = {
      {"head 2 of batch 1, padding dropped",
       {ShardExtent{0, 6, 7, 8}, ShardExtent{1, 3, 5, 8}, ShardExtent{2, 4, 12, 16}},
       4,
       16,
       SplitHeadSource{{extent(0, 1, 2), extent(1, 3, 5), extent(2, 36, 44)}, 32}},
      {"the first index",
       {extent(0, 0, 1), extent(1, 0, 2), extent(2, 0, 16)},
       4,
       16,
       SplitHeadSource{{extent(0, 0, 1), extent(1, 0, 2), extent(2, 0, 16)}, 0}},
      {"one head",
       {extent(0, 5, 6), extent(1, 0, 2), extent(2, 1, 3)},
       1,
       3,
       SplitHeadSource{{extent(0, 5, 6), extent(1, 0, 2), extent(2, 1, 3)}, 0}},
      {"two leading indices",
       {extent(0, 6, 8), extent(1, 0, 2), extent(2, 0, 16)},
       4,
       16,
       std::unexpected(e::InvalidOperatorPlan{})},
      {"columns beyond the head",
       {extent(0, 6, 7), extent(1, 0, 2), extent(2, 0, 17)},
       4,
       16,
       std::unexpected(e::InvalidOperatorPlan{})},
      {"no heads",
       {extent(0, 6, 7), extent(1, 0, 2), extent(2, 0, 16)},
       0,
       16,
       std::unexpected(e::InvalidOperatorPlan{})},
      {"two extents", {extent(0, 6, 7), extent(1, 0, 2)}, 4, 16, std::unexpected(e::InvalidOperatorPlan{})},
      {"a head offset beyond 32 bits",
       {extent(0, 3, 4), extent(1, 0, 2), extent(2, 0, 1)},
       4,
       0x80000000u,
       std::unexpected(e::IdOverflow{})},
      {"a column end beyond 32 bits",
       {extent(0, 1, 2), extent(1, 0, 2), extent(2, 0, 0x80000000u)},
       2,
       0x80000000u,
       std::unexpected(e::IdOverflow{})},
  };
  // The refused cases are a shard spanning two leading indices, columns past the width, zero
  // heads, and a rank other than three. In the overflow cases, head 3 × 0x80000000 passes 32 bits;
  // so does, with two heads, an offset of 0x80000000 plus a column end of 0x80000000.
  for (const auto& c : cases) {
    EXPECT_EQ(split_head_source_extents(c.extents, c.heads, c.width), c.expected) << c.name;
  }
}

// A projection [2, 4, 12], columns 0..4 on tile 0 and 4..12 on tile 1, split into heads of
// 12 / heads columns: result [2 heads, 4, 12 / heads].
struct SplitHeadsCase {
  // Operation 3 splits the projection. The two input shards take ids 0 and 1, so result shards
  // added later start at id 2.
  explicit SplitHeadsCase(std::uint32_t heads) : built(2, 2), operation(graph.split_heads(3, kInput, kResult, heads)) {
    // Tile 0 holds columns 0..4 and tile 1 holds columns 4..12, each over both batches and all
    // four rows.
    left = built.add(kInput, 0, graph.type(kInput), {extent(0, 0, 2), extent(1, 0, 4), extent(2, 0, 4)});
    right = built.add(kInput, 1, graph.type(kInput), {extent(0, 0, 2), extent(1, 0, 4), extent(2, 4, 12)});
  }
  std::expected<void, LowLoweringError> run() {
    lists = built.state.empty_work_lists();
    return built.state.lower_operator(operation, lists);
  }

  static constexpr MidValueId kInput{0};
  static constexpr MidValueId kResult{1};
  GraphBuilder graph = [] {
    GraphBuilder builder;
    builder.input("projection", whole({2, 4, 12}));
    // The result type is fixed at [8, 4, 3], the shape for four heads of 3 columns.
    builder.value(whole({8, 4, 3}));
    return builder;
  }();
  StateBuilder built;
  mid::MidOperation operation;
  LowShardId left;
  LowShardId right;
  std::vector<TileWorkList> lists;
};

TEST(SplitHeadsTest, ResultShardsReceiveTheirHeadsColumnsShiftedDown) {
  SplitHeadsCase split(4);
  const mid::TensorType& type = split.graph.type(SplitHeadsCase::kResult);
  // Head 1 of batch 0 (columns 3..6: one from each tile) on tile 0; head 2 of batch 1, rows 1..3
  // (columns 6..9, all on tile 1) on tile 1.
  const LowShardId straddling =
      split.built.add(SplitHeadsCase::kResult, 0, type, {extent(0, 1, 2), extent(1, 0, 4), extent(2, 0, 3)});
  const LowShardId within =
      split.built.add(SplitHeadsCase::kResult, 1, type, {extent(0, 6, 7), extent(1, 1, 3), extent(2, 0, 3)});
  ASSERT_TRUE(split.run());
  const LoweringState& state = split.built.state;

  // Column 0 of every row of the straddling shard is 2 bytes: it is filled through a staging shard.
  ASSERT_EQ(state.shards.size(), 5u);
  const LowShardId staging{4};
  EXPECT_EQ(state.shard(staging).tile, 0);
  // The staging shard covers the straddling shard's region on the same tile, so it can take both
  // the local column and the received ones.
  EXPECT_EQ(state.shard(staging).extents, state.shard(straddling).extents);
  ASSERT_EQ(state.exchange_phases.size(), 1u);
  EXPECT_EQ(state.exchange_phases[0].provenance,
            (WorkProvenance{graph::OperationId{3}, SplitHeadsCase::kResult, work_reason::OperatorInputs{}}));
  // Only columns 4..6 of batch 0 cross tiles, going from the right shard into staging columns
  // 1..3; column 3 and tile 1's own columns need no exchange.
  EXPECT_EQ(state.exchange_phases[0].transfers,
            (std::vector<LogicalExchange>{{ShardView{split.right, {extent(0, 0, 1), extent(1, 0, 4), extent(2, 4, 6)}},
                                           {ShardView{staging, {extent(0, 1, 2), extent(1, 0, 4), extent(2, 1, 3)}}},
                                           false}}));
  // Splitting heads only moves data, so no kernel runs.
  EXPECT_TRUE(state.kernel_runs.empty());

  // Tile 0: the local column into staging, the phase, staging into the result. Tile 1: the phase,
  // then its own rows.
  const auto copy_of = [&](const TileWorkItem& item) {
    return state.local_copies.at(std::get<work_item::LocalCopy>(item).index);
  };
  const std::vector<TileWorkItem>& first = split.lists[0].items;
  const auto phase = std::ranges::find(first, TileWorkItem(work_item::Exchange{ExchangePhaseId{0}}));
  ASSERT_NE(phase, first.end());
  // The phase needs copies on both sides: filling staging before it and unpacking staging after
  // it.
  ASSERT_NE(phase, first.begin());
  ASSERT_NE(phase + 1, first.end());
  for (auto item = first.begin(); item != first.end(); ++item) {
    if (item == phase) continue;
    // Items before the phase fill staging from the left shard; items after it copy staging into
    // the result.
    const bool before = item < phase;
    EXPECT_EQ(copy_of(*item).source, before ? split.left : staging);
    EXPECT_EQ(copy_of(*item).destination, before ? staging : straddling);
  }
  const std::vector<TileWorkItem>& second = split.lists[1].items;
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second[0], TileWorkItem(work_item::Exchange{ExchangePhaseId{0}}));
  std::uint32_t bytes = 0;
  // Tile 1's copies may be split into several items, so their sizes are summed.
  for (std::size_t k = 1; k < second.size(); ++k) {
    EXPECT_EQ(copy_of(second[k]).source, split.right);
    EXPECT_EQ(copy_of(second[k]).destination, within);
    bytes += copy_of(second[k]).bytes;
  }
  // Two rows of three columns at 2 bytes each make 12 bytes.
  EXPECT_EQ(bytes, 2u * 3 * 2);
}

TEST(SplitHeadsTest, HeadsMustDivideTheChannels) {
  const struct {
    std::uint32_t heads;
    bool accepted;
  } cases[] = {{4, true}, {5, false}, {13, false}, {0, false}, {12, true}};
  // The projection has 12 channels: 4 and 12 heads divide them, while 5, 13 and 0 do not.
  for (const auto& c : cases) {
    // A fresh case per head count, each with one result shard of one column on tile 0.
    SplitHeadsCase split(c.heads);
    split.built.add(SplitHeadsCase::kResult, 0, split.graph.type(SplitHeadsCase::kResult),
                    {extent(0, 0, 1), extent(1, 0, 4), extent(2, 0, 1)});
    const auto result = split.run();
    if (c.accepted) {
      // gtest streams the message only on failure, so error() is read only when the result holds
      // an error.
      EXPECT_TRUE(result) << c.heads << ": " << debug(result.error());
    } else {
      EXPECT_EQ(result, std::unexpected(LowLoweringError(e::InvalidOperatorPlan{}))) << c.heads;
    }
  }
}

TEST(SplitHeadsTest, ResultShardsMustHoldOneLeadingIndex) {
  SplitHeadsCase split(4);
  // Leading indices 0..2 put two heads in one shard, which is refused.
  split.built.add(SplitHeadsCase::kResult, 0, split.graph.type(SplitHeadsCase::kResult),
                  {extent(0, 0, 2), extent(1, 0, 4), extent(2, 0, 3)});
  EXPECT_EQ(split.run(), std::unexpected(LowLoweringError(e::InvalidOperatorPlan{})));
  SplitHeadsCase other(4);
  // The same operands under a gelu kind are refused as well.
  other.operation.kind = mid::mid_operation_kind::Operator{mid::mid_operator::Gelu{}};
  EXPECT_EQ(other.run(), std::unexpected(LowLoweringError(e::InvalidOperatorPlan{})));
  // With no result shard added, the lowering names the result as the unknown value.
  SplitHeadsCase missing(4);
  EXPECT_EQ(missing.run(), std::unexpected(LowLoweringError(e::UnknownValue{SplitHeadsCase::kResult})));
}

}  // namespace
}  // namespace quelm::low
