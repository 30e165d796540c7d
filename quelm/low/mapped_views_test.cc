// Mapped views: pairs of views become copies, one exchange phase and rearrangement runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quelm/low/state.h"
#include "quelm/low/testing/state_builder.h"
#include "quelm/mid/testing/builders.h"

namespace quelm::low {
namespace {

using mid::builders::row_major;
using mid::builders::tensor;
using mid::builders::whole;
using testing::extent;
using testing::StateBuilder;

// Every test expects this provenance on the phase and on the kernel runs it produces.
const WorkProvenance kProvenance{graph::OperationId{9}, mid::MidValueId{1}, work_reason::OperatorInputs{}};

// Builds a row-major tensor and then swaps its element order for AMP Left. Sources made from the
// same type but row-major therefore differ from it only in element order.
mid::TensorType amp_left(graph::TensorShape shape, mid::Precision precision = mid::precision::F16{}) {
  mid::TensorType type = tensor(std::move(shape), row_major(1, 1, {}), precision);
  type.format.layout.order = mid::element_order::Amp{mid::AmpMatrixRole::Left};
  return type;
}

// Returns a copy of one tile's work items so tests can compare it with whole expected vectors.
std::vector<TileWorkItem> items(const std::vector<TileWorkList>& lists, std::uint16_t tile) {
  return lists[tile].items;
}

// Fixture for one call. It holds a built state with the given number of tiles and one empty work
// list per tile.
struct Mapped {
  // The built member is declared before lists, so it is constructed first and empty_work_lists
  // reads a complete state.
  explicit Mapped(std::uint16_t tiles) : built(tiles), lists(built.state.empty_work_lists()) {}
  std::expected<void, LowLoweringError> run(ViewPairs pairs, bool logical) {
    return built.state.lower_mapped_views(std::move(pairs), logical, kProvenance, lists);
  }
  LoweringState& state() { return built.state; }

  StateBuilder built;
  std::vector<TileWorkList> lists;
};

// An empty pair list must add no phase, copy or kernel and must leave every tile's list empty.
TEST(MappedViewsTest, NoPairsNoWork) {
  Mapped mapped(2);
  ASSERT_TRUE(mapped.run({}, true));
  EXPECT_TRUE(mapped.state().exchange_phases.empty() && mapped.state().local_copies.empty() &&
              mapped.state().kernel_runs.empty());
  EXPECT_EQ(mapped.lists, mapped.state().empty_work_lists());
}

// Destination shards are created on tiles 3, 1 and 2 in that order. They are expected in creation
// order, that is ascending shard id, rather than tile order.
TEST(MappedViewsTest, OneSourceViewReachesAllItsDestinationsInOneTransfer) {
  Mapped mapped(4);
  const mid::TensorType type = whole({2, 8});
  const LowShardId source = mapped.built.whole_shard(0, type);
  std::vector<LowShardId> destinations;
  ViewPairs pairs;
  for (const std::uint16_t tile : {std::uint16_t{3}, std::uint16_t{1}, std::uint16_t{2}}) {
    destinations.push_back(mapped.built.whole_shard(tile, type));
    pairs.emplace_back(mapped.state().full_view(source), mapped.state().full_view(destinations.back()));
  }
  // Identical types and whole aligned views mean nothing is staged, so one transfer carries the
  // source to all three destinations.
  ASSERT_TRUE(mapped.run(pairs, true));
  ASSERT_EQ(mapped.state().exchange_phases.size(), 1u);
  const ExchangePhase& phase = mapped.state().exchange_phases[0];
  EXPECT_EQ(phase.provenance, kProvenance);
  // Destinations in ascending order.
  EXPECT_EQ(phase.transfers, (std::vector<LogicalExchange>{
                                 {mapped.state().full_view(source),
                                  {mapped.state().full_view(destinations[0]), mapped.state().full_view(destinations[1]),
                                   mapped.state().full_view(destinations[2])},
                                  false}}));
  // All four tiles get the phase item, the sending tile 0 included.
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    EXPECT_EQ(items(mapped.lists, tile), std::vector<TileWorkItem>{work_item::Exchange{ExchangePhaseId{0}}});
  }
  // The shard count stays at four, which shows that no staging shard was pushed.
  EXPECT_EQ(mapped.state().shards.size(), 4u);
}

// Both shards are on tile 1, so the move is a local copy and no exchange phase is created.
TEST(MappedViewsTest, SameTilePairsAreCopiedWithoutAPhase) {
  Mapped mapped(2);
  const LowShardId source = mapped.built.whole_shard(1, whole({2, 8}));
  const LowShardId destination = mapped.built.whole_shard(1, whole({4, 8}));
  ViewPairs pairs = {{ShardView{source, {extent(0, 0, 2), extent(1, 0, 8)}},
                      ShardView{destination, {extent(0, 2, 4), extent(1, 0, 8)}}}};
  ASSERT_TRUE(mapped.run(pairs, true));
  EXPECT_TRUE(mapped.state().exchange_phases.empty());
  // The 2x8 source is 32 bytes. It lands at rows 2 to 4 of the 4x8 destination, which is byte
  // offset 2 rows x 8 elements x 2 bytes = 32.
  EXPECT_EQ(mapped.state().local_copies,
            (std::vector<LocalCopy>{LocalCopy{copy_pattern::Contiguous{}, source, 0, destination, 32, 32}}));
  EXPECT_EQ(items(mapped.lists, 1), std::vector<TileWorkItem>{work_item::LocalCopy{0}});
  // Tile 0 takes no part in the move, so its list stays empty.
  EXPECT_TRUE(items(mapped.lists, 0).empty());
}

// Without logical order, element orders are not looked at: bytes move in storage order straight
// into the destination.
TEST(MappedViewsTest, OutsideLogicalOrderNothingIsStaged) {
  Mapped mapped(2);
  const LowShardId local_source = mapped.built.whole_shard(0, whole({16, 16}));
  const LowShardId remote_source = mapped.built.whole_shard(1, whole({16, 16}));
  const LowShardId destination = mapped.built.whole_shard(0, amp_left({32, 16}));
  const std::vector<ShardExtent> all = {extent(0, 0, 16), extent(1, 0, 16)};
  ViewPairs pairs = {{ShardView{local_source, all}, ShardView{destination, all}},
                     {ShardView{remote_source, all}, ShardView{destination, {extent(0, 16, 32), extent(1, 0, 16)}}}};
  // The destination's AMP order differs from both sources, yet the shard count stays at three and
  // no kernel runs.
  ASSERT_TRUE(mapped.run(pairs, false));
  EXPECT_EQ(mapped.state().shards.size(), 3u);
  EXPECT_TRUE(mapped.state().kernel_runs.empty());
  ASSERT_EQ(mapped.state().exchange_phases.size(), 1u);
  // Only the remote pair goes through the phase, and it lands straight in the destination's lower
  // half.
  EXPECT_EQ(mapped.state().exchange_phases[0].transfers[0].destinations, std::vector<ShardView>{pairs[1].second});
  EXPECT_FALSE(mapped.state().local_copies.empty());
  // Every local copy comes from the source on the destination's tile, so no copy reads from
  // staging.
  for (const LocalCopy& copy : mapped.state().local_copies) {
    EXPECT_EQ(copy.source, local_source);
    EXPECT_EQ(copy.destination, destination);
  }
}

// In logical order a destination is staged row-major when a source's element order differs from
// its own or its bytes do not fall on 4-byte boundaries; a kernel rearranges F16 block-major and
// AMP Left or TransposedRight destinations out of staging, copies do the rest.
TEST(MappedViewsTest, LogicalMovesStageWhatCopiesCannotWriteDirectly) {
  // Each case gives the destination type, its extents (padded where physical end exceeds logical
  // end) and the moved region. It also says whether the move should stage and whether a kernel
  // should finish it. In the 6-byte case, one row of three F16 columns fails the 4-byte rule.
  const struct {
    std::string name;
    mid::TensorType destination;
    std::vector<ShardExtent> destination_extents;
    std::vector<ShardExtent> region;
    bool staged;
    bool kernel;
  } cases[] = {
      {"row-major, 4-byte aligned",
       whole({2, 4}),
       {extent(0, 0, 2), extent(1, 0, 4)},
       {extent(0, 0, 2), extent(1, 0, 2)},
       false,
       false},
      {"row-major, a 6-byte span",
       whole({2, 4}),
       {extent(0, 0, 2), extent(1, 0, 4)},
       {extent(0, 0, 1), extent(1, 0, 3)},
       true,
       false},
      {"F16 AMP Left",
       amp_left({16, 16}),
       {extent(0, 0, 16), extent(1, 0, 16)},
       {extent(0, 0, 16), extent(1, 0, 16)},
       true,
       true},
      {"F32 AMP Left",
       amp_left({16, 16}, mid::precision::F32{}),
       {extent(0, 0, 16), extent(1, 0, 16)},
       {extent(0, 0, 16), extent(1, 0, 16)},
       true,
       false},
      {"F16 AMP Left, padded",
       amp_left({16, 12}),
       {extent(0, 0, 16), ShardExtent{1, 0, 12, 16}},
       {extent(0, 0, 16), extent(1, 0, 12)},
       true,
       true},
      {"F32 AMP Left, padded",
       amp_left({16, 12}, mid::precision::F32{}),
       {extent(0, 0, 16), ShardExtent{1, 0, 12, 16}},
       {extent(0, 0, 16), extent(1, 0, 12)},
       true,
       false},
  };
  // Each case uses a fresh two-tile state. The source is on tile 1 and the destination on tile 0,
  // so the move always goes through the phase.
  for (const auto& c : cases) {
    Mapped mapped(2);
    // The source shares the destination's shape and precision but is row-major. The AMP cases
    // therefore stage for order, and the row-major cases stage only for alignment.
    mid::TensorType source_type = c.destination;
    source_type.format.layout.order = mid::element_order::RowMajor{};
    const LowShardId source = mapped.built.whole_shard(1, source_type);
    // The shard is built with explicit extents so the padded cases can declare physical ends
    // beyond logical ends.
    const LowShardId destination = mapped.built.shard(0, c.destination, c.destination_extents);
    const auto result = mapped.run({{ShardView{source, c.region}, ShardView{destination, c.region}}}, true);
    ASSERT_TRUE(result) << c.name << ": " << debug(result.error());
    const LoweringState& state = mapped.state();
    ASSERT_EQ(state.exchange_phases.size(), 1u) << c.name;
    // The destinations of the phase's first transfer show where the remote data is written: the
    // destination or the staging shard.
    const std::vector<ShardView>& landed = state.exchange_phases[0].transfers.at(0).destinations;
    if (!c.staged) {
      EXPECT_EQ(landed, (std::vector<ShardView>{ShardView{destination, c.region}})) << c.name;
      EXPECT_EQ(state.shards.size(), 2u) << c.name;
      EXPECT_EQ(items(mapped.lists, 0), std::vector<TileWorkItem>{work_item::Exchange{ExchangePhaseId{0}}});
      continue;
    }
    // The staging shard: the destination's shape and precision, row-major on one tile, its
    // extents without padding.
    ASSERT_EQ(state.shards.size(), 3u) << c.name;
    // The source and destination are pushed first, so the staging shard is the third shard, id 2.
    const LowShardId staging{2};
    const LowShard& staged = state.shard(staging);
    EXPECT_EQ(staged.tile, 0);
    EXPECT_EQ(staged.definition, ShardDefinition(shard_definition::Staging{}));
    EXPECT_EQ(staged.tensor_type.shape, c.destination.shape);
    EXPECT_EQ(staged.tensor_type.format.precision, c.destination.format.precision);
    EXPECT_EQ(staged.tensor_type.format.layout, row_major(1, 1, {}));
    // This is the expected staging extents: for the padded case, {1, 0, 12, 16} becomes {1, 0, 12,
    // 12}.
    std::vector<ShardExtent> logical = c.destination_extents;
    for (ShardExtent& e : logical) e.physical_end = e.logical_end;
    EXPECT_EQ(staged.extents, logical) << c.name;
    EXPECT_EQ(landed, (std::vector<ShardView>{ShardView{staging, c.region}})) << c.name;

    const std::vector<TileWorkItem> work = items(mapped.lists, 0);
    ASSERT_GE(work.size(), 2u) << c.name;
    EXPECT_EQ(work[0], TileWorkItem(work_item::Exchange{ExchangePhaseId{0}})) << c.name;
    if (c.kernel) {
      // The kernel path adds no local copies on tile 0. Only the phase and the kernel appear.
      EXPECT_EQ(work, (std::vector<TileWorkItem>{work_item::Exchange{ExchangePhaseId{0}}, work_item::Kernel{0}}));
      const KernelRun& run = state.kernel_runs.at(0);
      EXPECT_EQ(run.kernel(), TileKernel(tile_kernel::Planned{mid::tile_kernel_spec::Rearrange{
                                  staged.tensor_type.format.layout, c.destination.format.layout}}));
      EXPECT_EQ(run.inputs, std::vector<KernelOperand>{KernelOperand{{state.full_view(staging)}}});
      // The kernel writes the destination's padding too.
      EXPECT_EQ(run.output, (ShardView{destination, c.destination_extents})) << c.name;
      EXPECT_EQ(run.provenance(), kProvenance);
      // The expected input mirrors the requirement the code builds: F16 in staging's row-major
      // layout, alignment 2, no tail bytes, direct and complete. The output differs only in
      // format.
      const mid::OperandRequirement input{mid::TensorFormat{mid::precision::F16{}, staged.tensor_type.format.layout}, 2,
                                          0, mid::LocalOperandStaging::Direct, mid::OperandMaterialization::Complete};
      mid::OperandRequirement output = input;
      output.format = c.destination.format;
      EXPECT_EQ(run.requirements(), KernelRequirements(kernel_requirements::Conversion{input, output}));
    } else {
      EXPECT_TRUE(state.kernel_runs.empty()) << c.name;
      // Copies out of staging cover the destination's logical extents only.
      std::uint64_t bytes = 0;
      for (const LocalCopy& copy : state.local_copies) {
        EXPECT_EQ(copy.source, staging);
        EXPECT_EQ(copy.destination, destination);
        bytes += copy.bytes;
      }
      std::uint64_t logical_bytes = mid::element_bytes(c.destination.format.precision);
      for (const ShardExtent& e : logical) logical_bytes *= e.logical_end - e.start;
      EXPECT_EQ(bytes, logical_bytes) << c.name;
      // After the one phase item, tile 0 has exactly one item per local copy.
      EXPECT_EQ(work.size(), 1 + state.local_copies.size()) << c.name;
    }
  }
}

// On every tile: copies into staging, the phase, the other copies, the rearrangement runs.
TEST(MappedViewsTest, WorkRunsStagingCopiesThePhaseOtherCopiesThenKernels) {
  // Tile 0 holds a local source, a plain destination and an AMP destination. Tile 1 holds a remote
  // source. The AMP destination stages because of its order, so every kind of work item appears.
  Mapped mapped(2);
  const mid::TensorType plain = whole({16, 16});
  const LowShardId here = mapped.built.whole_shard(0, plain);
  const LowShardId there = mapped.built.whole_shard(1, plain);
  const LowShardId copied = mapped.built.whole_shard(0, plain);
  const LowShardId rearranged = mapped.built.whole_shard(0, amp_left({32, 16}));
  const std::vector<ShardExtent> all = {extent(0, 0, 16), extent(1, 0, 16)};
  const std::vector<ShardExtent> lower = {extent(0, 16, 32), extent(1, 0, 16)};
  ViewPairs pairs = {{ShardView{here, all}, ShardView{copied, all}},
                     {ShardView{here, all}, ShardView{rearranged, all}},
                     {ShardView{there, all}, ShardView{rearranged, lower}}};
  ASSERT_TRUE(mapped.run(pairs, true));
  const LoweringState& state = mapped.state();
  ASSERT_EQ(state.shards.size(), 5u);
  // Four shards are built first, so the staging shard pushed during lowering has id 4.
  const LowShardId staging{4};
  std::vector<std::string> kinds;
  for (const TileWorkItem& item : items(mapped.lists, 0)) {
    std::visit(
        [&](const auto& work) {
          using Item = std::decay_t<decltype(work)>;
          if constexpr (std::is_same_v<Item, work_item::LocalCopy>) {
            // A copy into staging is told apart from a direct copy or a copy out of staging only
            // by its destination.
            kinds.push_back(state.local_copies[work.index].destination == staging ? "into staging" : "copy");
          } else if constexpr (std::is_same_v<Item, work_item::Exchange>) {
            kinds.push_back("phase");
          } else if constexpr (std::is_same_v<Item, work_item::Kernel>) {
            kinds.push_back("kernel");
          }
        },
        item);
  }
  // Consecutive duplicates are collapsed, so the check is on the sequence of work kinds, not on
  // how many of each there are.
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"into staging", "phase", "copy", "kernel"}));
  // Tile 1 only sends, so its list holds just the phase.
  EXPECT_EQ(items(mapped.lists, 1), std::vector<TileWorkItem>{work_item::Exchange{ExchangePhaseId{0}}});
}

TEST(MappedViewsTest, DestinationViewsTheStorageCannotMapAreRefused) {
  Mapped mapped(1);
  const LowShardId source = mapped.built.whole_shard(0, whole({2, 4}));
  const LowShardId destination = mapped.built.whole_shard(0, whole({2, 4}));
  // Axis 0 runs to 3 while the shard has only 2 rows, so the storage cannot map this view.
  const ShardView outside{destination, {extent(0, 0, 3), extent(1, 0, 4)}};
  EXPECT_EQ(mapped.run({{mapped.state().full_view(source), outside}}, true),
            std::unexpected(LowLoweringError(low_lowering_error::Storage{storage::storage_error::InvalidView{}})));
  // The error is returned before any copies are appended.
  EXPECT_TRUE(mapped.state().local_copies.empty());
}

}  // namespace
}  // namespace quelm::low
