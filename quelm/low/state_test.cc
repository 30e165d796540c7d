/*
 * Unit tests for LoweringState and for value_can_alias, which decides whether one mid value may
 * share storage with another. Each test builds its own state with a tile count, pushes shards
 * first so work items can name the ids push_shard hands out, and then appends kernel runs, local
 * copies, repeats or exchange phases to per-tile work lists made by empty_work_lists. The helpers
 * give every shard the same row-major layout and every kernel run the same provenance, so each
 * case varies only what it checks. Expected values and errors are compared as std::expected
 * results.
 */
#include "quelm/low/state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quelm/low/testing/log_capture.h"

namespace quelm::low {
namespace {

namespace e = low_lowering_error;

// Only shape and precision vary; F16 takes two bytes per element, so the stride test's {3, 5}
// shard takes 15 × 2 = 30 bytes.
mid::TensorType whole_type(graph::TensorShape shape, mid::Precision precision = mid::precision::F16{}) {
  return mid::TensorType{std::move(shape), mid::TensorFormat{precision, mid::Layout{mid::element_order::RowMajor{},
                                                                                    mid::TensorTiling{1, 1, {}},
                                                                                    mid::MemoryClass::Ipu21Standard}}};
}

// Appends a shard holding the whole tensor (or `extents`) on `tile`.
LowShardId add_shard(LoweringState& state, std::uint16_t tile, ShardDefinition definition = shard_definition::Staging{},
                     graph::TensorShape shape = {4}, std::optional<std::vector<ShardExtent>> extents = std::nullopt,
                     mid::Precision precision = mid::precision::F16{}) {
  // One extent per axis from 0 to the axis size, with logical and physical ends equal, so a shard
  // built from it has no padding.
  std::vector<ShardExtent> whole;
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    whole.push_back(ShardExtent{static_cast<std::uint16_t>(axis), 0, shape[axis], shape[axis]});
  }
  // The id 99 is not kept: the first test expects push_shard to hand out the next index instead,
  // and value() stops the test if the push fails.
  return state
      .push_shard(LowShard{.tensor_type = whole_type(std::move(shape), precision),
                           .extents = extents.value_or(whole),
                           .definition = std::move(definition),
                           .id = LowShardId{99},
                           .tile = tile})
      .value();
}

// Ids count up from 0 in push order, and looking up an id that was never pushed is fatal with a
// message that names the id.
TEST(LoweringStateTest, PushShardHandsOutTheNextId) {
  LoweringState state(2, 0);
  EXPECT_EQ(add_shard(state, 0), LowShardId{0});
  EXPECT_EQ(add_shard(state, 1), LowShardId{1});
  EXPECT_EQ(state.shard(LowShardId{1}).id, LowShardId{1});
  EXPECT_EQ(state.shard(LowShardId{1}).tile, 1);
  EXPECT_DEATH((void)state.shard(LowShardId{2}), "shard 2 does not exist");
}

// The stride is storage bytes plus `extra`, rounded up to the alignment, and any result past the
// range of std::uint32_t is IdOverflow.
TEST(LoweringStateTest, ShardStrideRoundsStoragePlusExtraUpToTheAlignment) {
  LoweringState state(1, 0);
  // For this shard with alignment 8: extra 2 gives 32, which is already aligned; extra 3 gives 33,
  // which rounds up to 40.
  const LowShardId shard = add_shard(state, 0, shard_definition::Staging{}, {3, 5});  // 30 bytes
  // F8F143 takes one byte per element, so the storage is 0xFFFFFFF0 bytes; rounding it to 32, or
  // adding 16, reaches 2^32 and overflows.
  const LowShardId huge =
      add_shard(state, 0, shard_definition::Staging{}, {0xFFFFFFF0u}, std::nullopt, mid::precision::F8F143{});
  // 65536 × 32768 elements × 2 bytes is exactly 2^32 bytes, which overflows before any rounding.
  const LowShardId too_big = add_shard(state, 0, shard_definition::Staging{}, {65536, 32768});
  const struct {
    LowShardId shard;
    std::uint32_t alignment;
    std::uint32_t extra;
    std::expected<std::uint32_t, LowLoweringError> stride;
  } cases[] = {
      {shard, 0, 0, 30},  // alignment 0 counts as 1
      {shard, 1, 0, 30},
      {shard, 8, 0, 32},
      {shard, 8, 2, 32},
      {shard, 8, 3, 40},
      {shard, 16, 0, 32},
      {huge, 16, 0, 0xFFFFFFF0u},
      {huge, 32, 0, std::unexpected(LowLoweringError(e::IdOverflow{}))},
      {huge, 1, 16, std::unexpected(LowLoweringError(e::IdOverflow{}))},
      {too_big, 1, 0, std::unexpected(LowLoweringError(e::IdOverflow{}))},
  };
  // On failure the message names the shard id, the alignment and the extra bytes of the case.
  for (const auto& c : cases) {
    EXPECT_EQ(state.shard_stride(c.shard, c.alignment, c.extra), c.stride)
        << c.shard.value << " " << c.alignment << " " << c.extra;
  }
}

// Narrowing on axis 0 sees logical end 3 and physical end 4, one row of padding; axis 1 starts at
// 2 and has no padding.
TEST(LoweringStateTest, NarrowViewStaysInsideTheShard) {
  LoweringState state(1, 0);
  const LowShardId shard =
      add_shard(state, 0, shard_definition::Staging{}, {3, 8}, std::vector<ShardExtent>{{0, 0, 3, 4}, {1, 2, 8, 8}});
  // full_view takes the shard's extents unchanged, padding included.
  EXPECT_EQ(state.full_view(shard), (ShardView{shard, {{0, 0, 3, 4}, {1, 2, 8, 8}}}));

  // A narrowing names an extent position and a new start and end; per the cases, a physical end at
  // or below the logical end also becomes the new logical end, as {0, 0, 2} gives {0, 0, 2, 2},
  // while an end of 4 keeps the logical end 3.
  const struct {
    std::string name;
    std::vector<ExtentNarrowing> narrowings;
    std::optional<std::vector<ShardExtent>> extents;  // none: InvalidOperatorPlan
  } cases[] = {
      {"nothing narrowed", {}, std::vector<ShardExtent>{{0, 0, 3, 4}, {1, 2, 8, 8}}},
      {"padding kept", {{0, 1, 4}}, std::vector<ShardExtent>{{0, 1, 3, 4}, {1, 2, 8, 8}}},
      {"logical end clamped", {{0, 0, 2}}, std::vector<ShardExtent>{{0, 0, 2, 2}, {1, 2, 8, 8}}},
      {"all padding", {{0, 3, 4}}, std::vector<ShardExtent>{{0, 3, 3, 4}, {1, 2, 8, 8}}},
      {"two positions", {{1, 4, 6}, {0, 1, 2}}, std::vector<ShardExtent>{{0, 1, 2, 2}, {1, 4, 6, 6}}},
      {"empty range", {{0, 2, 2}}, std::nullopt},
      {"end past the physical end", {{1, 2, 9}}, std::nullopt},
      {"start before the shard's start", {{1, 1, 4}}, std::nullopt},
      {"position outside the extents", {{2, 0, 1}}, std::nullopt},
      {"a good narrowing then a bad one", {{0, 0, 1}, {1, 8, 9}}, std::nullopt},
  };
  // Any one bad narrowing rejects the whole call, so no partly narrowed view comes back.
  for (const auto& c : cases) {
    const auto view = state.narrow_view(shard, c.narrowings);
    if (c.extents) {
      EXPECT_EQ(view, (ShardView{shard, *c.extents})) << c.name;
    } else {
      EXPECT_EQ(view, std::unexpected(LowLoweringError(e::InvalidOperatorPlan{}))) << c.name;
    }
  }
}

// alias_root follows Alias and WritableAlias definitions to the first shard that is neither; a
// LocalCopy is not followed, so a copy is its own root.
TEST(LoweringStateTest, AliasRootsFollowAliasesAndEndOnCycles) {
  LoweringState state(1, 0);
  const LowShardId base = add_shard(state, 0);
  const LowShardId alias = add_shard(state, 0, shard_definition::Alias{base});
  const LowShardId writable = add_shard(state, 0, shard_definition::WritableAlias{alias});
  const LowShardId copy = add_shard(state, 0, shard_definition::LocalCopy{writable});
  // A malformed pair naming each other.
  const LowShardId first = add_shard(state, 0, shard_definition::Alias{LowShardId{5}});
  add_shard(state, 0, shard_definition::Alias{first});

  EXPECT_EQ(state.alias_root(base), base);
  EXPECT_EQ(state.alias_root(writable), base);
  EXPECT_EQ(state.alias_root(copy), copy);
  const LowShardId cyclic = state.alias_root(first);
  // Either member of the cycle is accepted; the test only needs the walk to end.
  EXPECT_TRUE(cyclic == first || cyclic == LowShardId{5});
}

// Both views have empty extents and the provenance is fixed at operation 3 and value 4, so only
// the reason, the kernel and the shards differ between runs.
KernelRun run_of(LowShardId input, LowShardId output, WorkReason reason = work_reason::OperatorKernel{},
                 mid::TileKernelSpec kernel = mid::tile_kernel_spec::Gelu{}) {
  return KernelRun::create(WorkProvenance{graph::OperationId{3}, mid::MidValueId{4}, reason},
                           tile_kernel::Planned{std::move(kernel)}, {KernelOperand{{ShardView{input, {}}}}},
                           ShardView{output, {}}, kernel_requirements::Operator{});
}

// append_kernel keeps one metadata record per distinct provenance and kernel spec; the output
// shard is not part of it, so runs differing only in output share the record.
TEST(LoweringStateTest, EqualKernelMetadataIsOneSharedRecord) {
  LoweringState state(2, 0);
  std::vector<TileWorkList> lists = state.empty_work_lists();
  const LowShardId in = add_shard(state, 0);
  const LowShardId out = add_shard(state, 0);
  const LowShardId other_out = add_shard(state, 0);
  // Two Gemm specs differing only in output_columns must not share a record.
  const mid::tile_kernel_spec::Gemm gemm{.multiply = mid::precision::F16{}, .inner_block = 64, .output_columns = 16};
  mid::tile_kernel_spec::Gemm wider = gemm;
  wider.output_columns = 32;

  const KernelRun runs[] = {
      run_of(in, out),
      run_of(in, other_out),  // only the output differs: shares run 0's record
      run_of(in, out, work_reason::OperatorInput{0}),
      run_of(in, out, work_reason::OperatorInput{1}),  // another operand index: its own record
      run_of(in, out, work_reason::OperatorInput{0}),  // shares run 2's record
      run_of(in, out, work_reason::OperatorKernel{}, gemm),
      run_of(in, out, work_reason::OperatorKernel{}, wider),  // other kernel parameters: its own record
  };
  // Every run goes to tile 0, so the items below follow append order.
  for (const KernelRun& run : runs) ASSERT_TRUE(state.append_kernel(lists, 0, run));

  // The pointer stored in the state, compared by address to see which runs share a record.
  const auto record = [&](std::size_t run) { return state.kernel_runs[run].metadata.get(); };
  EXPECT_EQ(record(1), record(0));
  EXPECT_EQ(record(4), record(2));
  EXPECT_NE(record(3), record(2));
  EXPECT_NE(record(6), record(5));
  EXPECT_NE(record(5), record(0));
  // The first equal record wins: later runs point at the record of the first.
  EXPECT_EQ(record(0), runs[0].metadata.get());
  EXPECT_EQ(record(4), runs[2].metadata.get());

  // Items hold the index of the run in kernel_runs, so the seventh run is Kernel{6}; tile 1 gets
  // nothing.
  ASSERT_EQ(lists[0].items.size(), 7u);
  EXPECT_EQ(lists[0].items[6], TileWorkItem(work_item::Kernel{6}));
  EXPECT_TRUE(lists[1].items.empty());
}

// Each appender stores its record in its own vector and enters one item on the given tile whose
// index counts within that kind, so two copies with a repeat between them become LocalCopy{0},
// Repeat{0}, LocalCopy{1}.
TEST(LoweringStateTest, AppendersEnterOneItemOnTheirTile) {
  LoweringState state(2, 0);
  std::vector<TileWorkList> lists = state.empty_work_lists();
  const LowShardId a = add_shard(state, 1);
  const LowShardId b = add_shard(state, 1);
  ASSERT_TRUE(state.append_local_copy(lists, 1, LocalCopy{copy_pattern::Contiguous{}, a, 0, b, 0, 8}));
  ASSERT_TRUE(state.append_repeat(lists, 1, RepeatRun{{}, {}, {}, TileWorkList{{}, 1}, WorkProvenance{}, 2}));
  ASSERT_TRUE(state.append_local_copy(lists, 1, LocalCopy{copy_pattern::Contiguous{}, b, 0, a, 0, 8}));
  EXPECT_EQ(lists[1].items,
            (std::vector<TileWorkItem>{work_item::LocalCopy{0}, work_item::Repeat{0}, work_item::LocalCopy{1}}));
  EXPECT_TRUE(lists[0].items.empty());
  EXPECT_EQ(state.local_copies.size(), 2u);
  EXPECT_EQ(state.repeats.size(), 1u);
  // Tile 2 is past the last of the two lists, which is fatal and not an error value.
  EXPECT_DEATH((void)state.append_local_copy(lists, 2, LocalCopy{}), "tile 2 outside the 2 work lists");
}

// Reading an Unmaterialized shard in a kernel, a local copy or an exchange is InvalidOperatorPlan,
// and a refused call records nothing: no run, copy, phase or work item.
TEST(LoweringStateTest, AppendersRefuseToReadUnmaterializedShards) {
  LoweringState state(1, 0);
  std::vector<TileWorkList> lists = state.empty_work_lists();
  const LowShardId deferred = add_shard(state, 0, shard_definition::Unmaterialized{});
  const LowShardId plain = add_shard(state, 0);
  const LowLoweringError refused = e::InvalidOperatorPlan{};

  EXPECT_EQ(state.append_kernel(lists, 0, run_of(deferred, plain)), std::unexpected(refused));
  EXPECT_EQ(state.append_local_copy(lists, 0, LocalCopy{copy_pattern::Contiguous{}, deferred, 0, plain, 0, 8}),
            std::unexpected(refused));
  // A phase whose only transfer has the deferred shard as its source.
  TransferMap transfers{{state.full_view(deferred), {state.full_view(plain)}}};
  EXPECT_EQ(state.append_ordered_phase(transfers, WorkProvenance{}, false, lists), std::unexpected(refused));
  EXPECT_TRUE(state.kernel_runs.empty());
  EXPECT_TRUE(state.local_copies.empty());
  EXPECT_TRUE(state.exchange_phases.empty());
  EXPECT_TRUE(lists[0].items.empty());

  // Writing one is fine: its consumer reads its source instead.
  EXPECT_TRUE(state.append_kernel(lists, 0, run_of(plain, deferred)));
}

// An empty transfer map makes no phase and no item; otherwise the phase lists its sources in s0,
// s1 order even though s1 was inserted first, and each source's destinations are sorted with
// duplicates dropped.
TEST(LoweringStateTest, PhasesSortAndDeduplicateDestinations) {
  LoweringState state(2, 0);
  std::vector<TileWorkList> lists = state.empty_work_lists();
  const LowShardId s0 = add_shard(state, 0);
  const LowShardId s1 = add_shard(state, 0);
  const LowShardId d0 = add_shard(state, 1);
  const LowShardId d1 = add_shard(state, 1);

  ASSERT_TRUE(state.append_ordered_phase({}, WorkProvenance{}, false, lists));
  EXPECT_TRUE(state.exchange_phases.empty());
  EXPECT_TRUE(lists[0].items.empty());

  // A view of d0 cut to its first two elements; it sorts before the full view of d0 in the
  // expected list.
  const ShardView narrow = state.narrow_view(d0, std::vector<ExtentNarrowing>{{0, 0, 2}}).value();
  TransferMap transfers;
  // d1 appears twice here but only once in the phase.
  transfers[state.full_view(s1)] = {state.full_view(d1), state.full_view(d0), state.full_view(d1), narrow};
  transfers[state.full_view(s0)] = {state.full_view(d0)};
  // The true flag passed here is the flag the expected LogicalExchange entries carry.
  ASSERT_TRUE(state.append_ordered_phase(transfers, WorkProvenance{}, true, lists));
  ASSERT_EQ(state.exchange_phases.size(), 1u);
  const ExchangePhase& phase = state.exchange_phases[0];
  // The first phase gets id 0, and every tile receives its Exchange item, not only the tiles
  // holding its shards.
  EXPECT_EQ(phase.id, ExchangePhaseId{0});
  EXPECT_EQ(phase.transfers, (std::vector<LogicalExchange>{
                                 {state.full_view(s0), {state.full_view(d0)}, true},
                                 {state.full_view(s1), {narrow, state.full_view(d0), state.full_view(d1)}, true},
                             }));
  for (const TileWorkList& list : lists) {
    EXPECT_EQ(list.items, std::vector<TileWorkItem>{work_item::Exchange{ExchangePhaseId{0}}});
  }
}

// Two calls for one operation; between them, what `between` appends. The first call moves a0 to
// b0.
TEST(LoweringStateTest, IndependentTransfersOfOneOperationJoinTheLastPhase) {
  // Member pointers into this struct let each case pick which shards its second call moves.
  struct Shards {
    LowShardId a0, a1, a2, a3;   // tile 0
    LowShardId b0, b1, b_alias;  // tile 1; b_alias is an Alias of b0
  };
  // The first call always carries operation 1, value 10 and operand 0.
  const WorkProvenance first{graph::OperationId{1}, mid::MidValueId{10}, work_reason::OperatorInput{0}};
  const WorkReason input0 = work_reason::OperatorInput{0};
  const struct {
    std::string name;
    WorkProvenance second;
    // The second call moves this shard to that one.
    LowShardId Shards::*source;
    LowShardId Shards::*destination;
    // Runs between the two calls; null in most cases.
    std::function<void(LoweringState&, std::vector<TileWorkList>&, const Shards&)> between;
    // When true, the first phase goes into a separate set of work lists, as the phase of a repeat
    // body.
    bool first_in_body;
    std::optional<WorkProvenance> merged;  // none: a new phase
  } cases[] = {
      {"disjoint storage, only copies of other storage between", first, &Shards::a1, &Shards::b1,
       [](LoweringState& s, std::vector<TileWorkList>& lists, const Shards& x) {
         ASSERT_TRUE(s.append_local_copy(lists, 0, LocalCopy{copy_pattern::Contiguous{}, x.a2, 0, x.a3, 0, 8}));
       },
       false, first},
      {"another value", WorkProvenance{graph::OperationId{1}, mid::MidValueId{11}, input0}, &Shards::a1, &Shards::b1,
       nullptr, false, WorkProvenance{graph::OperationId{1}, std::nullopt, work_reason::OperatorInputs{}}},
      {"another reason", WorkProvenance{graph::OperationId{1}, mid::MidValueId{10}, work_reason::OperatorInput{1}},
       &Shards::a1, &Shards::b1, nullptr, false,
       WorkProvenance{graph::OperationId{1}, std::nullopt, work_reason::OperatorInputs{}}},
      {"another operation", WorkProvenance{graph::OperationId{2}, mid::MidValueId{10}, input0}, &Shards::a1,
       &Shards::b1, nullptr, false, std::nullopt},
      {"no operation", WorkProvenance{std::nullopt, mid::MidValueId{10}, input0}, &Shards::a1, &Shards::b1, nullptr,
       false, std::nullopt},
      {"a shard of the last phase", first, &Shards::a0, &Shards::b1, nullptr, false, std::nullopt},
      {"a shard of the last phase through an alias", first, &Shards::a1, &Shards::b_alias, nullptr, false,
       std::nullopt},
      {"a kernel run after the last phase on one tile", first, &Shards::a1, &Shards::b1,
       [](LoweringState& s, std::vector<TileWorkList>& lists, const Shards& x) {
         ASSERT_TRUE(s.append_kernel(lists, 1, run_of(x.b0, x.b1)));
       },
       false, std::nullopt},
      {"a copy of the new transfers' storage after the last phase", first, &Shards::a1, &Shards::b1,
       [](LoweringState& s, std::vector<TileWorkList>& lists, const Shards& x) {
         ASSERT_TRUE(s.append_local_copy(lists, 0, LocalCopy{copy_pattern::Contiguous{}, x.a2, 0, x.a1, 0, 8}));
       },
       false, std::nullopt},
      {"the last phase is a repeat body's", first, &Shards::a1, &Shards::b1, nullptr, true, std::nullopt},
  };
  // A fresh state per case, so the shard ids are the same each time: a0 to a3 are 0 to 3 on tile
  // 0, b0 and b1 are 4 and 5 on tile 1, b_alias is 6.
  for (const auto& c : cases) {
    LoweringState state(2, 0);
    Shards x;
    x.a0 = add_shard(state, 0);
    x.a1 = add_shard(state, 0);
    x.a2 = add_shard(state, 0);
    x.a3 = add_shard(state, 0);
    x.b0 = add_shard(state, 1);
    x.b1 = add_shard(state, 1);
    x.b_alias = add_shard(state, 1, shard_definition::Alias{x.b0});
    std::vector<TileWorkList> lists = state.empty_work_lists();
    // Lists for the body case; the second call always appends to `lists`.
    std::vector<TileWorkList> body = state.empty_work_lists();

    ASSERT_TRUE(state.append_ordered_phase(TransferMap{{state.full_view(x.a0), {state.full_view(x.b0)}}}, first, false,
                                           c.first_in_body ? body : lists))
        << c.name;
    if (c.between) c.between(state, lists, x);
    // Taken after `between` so a merge can be checked to add no item.
    const std::vector<TileWorkList> before = lists;
    // Capture starts after the first call, so only the second call's debug line is searched.
    const testing::LogCapture log;
    const TransferMap second{{state.full_view(x.*c.source), {state.full_view(x.*c.destination)}}};
    ASSERT_TRUE(state.append_ordered_phase(second, c.second, false, lists)) << c.name;

    // A merge needs the same operation, transfers that touch none of the last phase's storage or
    // any storage written since, and a last phase from the same lists; a differing value or reason
    // only clears the value and turns the reason into OperatorInputs.
    if (c.merged) {
      ASSERT_EQ(state.exchange_phases.size(), 1u) << c.name;
      EXPECT_EQ(state.exchange_phases[0].transfers.size(), 2u) << c.name;
      EXPECT_EQ(state.exchange_phases[0].provenance, *c.merged) << c.name;
      EXPECT_EQ(lists, before) << c.name << ": a merge enters no item";
      EXPECT_NE(log.text().find("[debug] consolidated independent exchange transfers phase=0 operation=Some(1)"),
                std::string::npos)
          << c.name << ": " << log.text();
    } else {
      // Otherwise a new phase 1 with the second call's own provenance, and an Exchange{1} item at
      // the end of every tile's list.
      ASSERT_EQ(state.exchange_phases.size(), 2u) << c.name;
      EXPECT_EQ(state.exchange_phases[1].provenance, c.second) << c.name;
      for (const TileWorkList& list : lists) {
        EXPECT_EQ(list.items.back(), TileWorkItem(work_item::Exchange{ExchangePhaseId{1}})) << c.name;
      }
      EXPECT_NE(log.text().find("[debug] scheduled exchange phase phase=1"), std::string::npos)
          << c.name << ": " << log.text();
    }
  }
}

// With aliasing, the operation carries an operator plan whose only set requirement is that output
// aliasing; without it, the operation is a CastPrecision conversion with an empty conversion plan.
mid::MidOperation producing(mid::MidValueId result, std::vector<mid::MidValueId> inputs,
                            std::optional<mid::OutputAliasing> aliasing) {
  mid::MidOperation operation;
  operation.inputs = std::move(inputs);
  operation.results = {result};
  if (aliasing) {
    operation.operator_plan.emplace();
    operation.operator_plan->requirements.output_aliasing = *aliasing;
  } else {
    operation.kind = mid::mid_operation_kind::CastPrecision{};
    operation.conversion_plan.emplace();
  }
  return operation;
}

// A value can alias a target if it is the target, or if its first producer lets the result share
// storage with an input that can itself alias the target; conversions, Fresh producers and values
// with no producer give false.
TEST(ValueCanAliasTest, FollowsTheFirstProducersAliasingInputs) {
  using mid::MidValueId;
  namespace oa = mid::output_aliasing;
  const MidValueId v[12] = {MidValueId{0}, MidValueId{1}, MidValueId{2}, MidValueId{3}, MidValueId{4},  MidValueId{5},
                            MidValueId{6}, MidValueId{7}, MidValueId{8}, MidValueId{9}, MidValueId{10}, MidValueId{11}};
  // Traces: v4 must alias input 1, which is v1, which may alias v0, so v4 reaches v0 but not v5;
  // v6 still reaches v0 through index 0 despite index 3; v7 offers only an out-of-range index and
  // gets false.
  const std::vector<mid::MidOperation> operations = {
      producing(v[1], {v[0]}, oa::MayAliasInputs{{0}}),
      producing(v[2], {v[0]}, std::nullopt),  // a conversion
      producing(v[3], {v[0]}, oa::Fresh{}),
      producing(v[4], {v[5], v[1]}, oa::MustAliasInput{1}),
      producing(v[6], {v[0]}, oa::MayAliasInputs{{3, 0}}),  // index 3 is out of range
      producing(v[7], {v[0]}, oa::MayAliasInputs{{5}}),
      producing(v[8], {v[0]}, oa::Fresh{}),
      producing(v[8], {v[0]}, oa::MayAliasInputs{{0}}),  // not the first producer
      producing(v[9], {v[10]}, oa::MayAliasInputs{{0}}),
      producing(v[10], {v[9]}, oa::MayAliasInputs{{0}}),  // a malformed cycle
  };
  const struct {
    MidValueId value;
    MidValueId target;
    bool can_alias;
  } cases[] = {
      {v[0], v[0], true},  {v[1], v[0], true},  {v[2], v[0], false}, {v[3], v[0], false},
      {v[4], v[0], true},  {v[4], v[5], false}, {v[6], v[0], true},  {v[7], v[0], false},
      {v[8], v[0], false}, {v[9], v[0], false}, {v[9], v[10], true}, {v[11], v[0], false},
  };
  // v8's first producer is Fresh, so its second producer is never asked; the v9 and v10 cycle ends
  // with false for v0 but true for the direct step from v9 to v10.
  for (const auto& c : cases) {
    EXPECT_EQ(value_can_alias(c.value, c.target, operations), c.can_alias) << c.value.value << " " << c.target.value;
  }
}

}  // namespace
}  // namespace quelm::low
