// GEMM tile lowering: output-stationary blocks and weight staging, parallel-reduction partials, the
// packed reduction, and small lowered GEMMs run by the test executor against a plain product.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quelm/low/lower.h"
#include "quelm/low/state.h"
#include "quelm/low/testing/mid_graph_builder.h"
#include "quelm/low/testing/program_executor.h"
#include "quelm/low/testing/state_builder.h"
#include "quelm/mid/testing/builders.h"

namespace quelm::low {
namespace {

using mid::MidValueId;
using testing::GraphBuilder;
using testing::StateBuilder;
namespace b = mid::builders;
namespace e = low_lowering_error;

// Element order for the left operand of the parallel grids; `parallel` also assigns it to the
// result layout, overriding what `amp_output_grid` chose.
const mid::ElementOrder kAmpLeft = mid::element_order::Amp{mid::AmpMatrixRole::Left};
// Block-major order in 64 by 16 blocks, used for the right operand's panels in the parallel grids.
const mid::ElementOrder kWeightBlocks = mid::element_order::BlockMajor{mid::block_major_order::Matrix{64, 16}};
// The kinds of a work list's items: X exchange, C copy, K kernel.
std::string work_kinds(const TileWorkList& list) {
  std::string out;
  for (const TileWorkItem& item : list.items) {
    // Only Exchange and LocalCopy get their own letters; every other alternative of TileWorkItem
    // prints as 'K'.
    out += std::holds_alternative<work_item::Exchange>(item)    ? 'X'
           : std::holds_alternative<work_item::LocalCopy>(item) ? 'C'
                                                                : 'K';
  }
  return out;
}

// The one operator every fixture uses, with F16 operands and F32 accumulation; the tests vary only
// the dispatch, the requirements and the layouts, never this.
const mid::mid_operator::Gemm kGemm{{false, false}, mid::precision::F16{}, mid::AccumulationPrecision::F32};

// A GEMM graph: values 0 (left), 1 (right), 2 (result) and the operation, lowered on demand into a
// state that holds every value cut by its layout.
struct GemmFixture {
  // Values are registered in the order left, right, result, which is what gives them ids 0, 1 and
  // 2 below. Requirements are derived from the types as they are now, so a test that later changes
  // a value's type must recompute them.
  GemmFixture(mid::TensorType left, mid::TensorType right, mid::TensorType result, mid::OperatorDispatch dispatch) {
    graph.input("left", std::move(left));
    graph.input("right", std::move(right), true);
    graph.value(std::move(result));
    requirements = graph.requirements({kLeft, kRight}, kResult);
    this->dispatch = std::move(dispatch);
  }

  // Built anew on every call from the current dispatch and requirements, so edits a test makes to
  // those fields after construction take effect at the next lower(). Operation id 7 is the id the
  // provenance checks expect.
  mid::MidOperation operation() const {
    return graph.operator_operation(7, kGemm, dispatch, {kLeft, kRight}, {kResult}, requirements);
  }
  // The state with every value cut, before lowering.
  StateBuilder& state() {
    // The builder is made once, on first use, with the tile count and graph of that moment.
    // `parallel` therefore sets `tiles` and the tests edit the graph before anything calls state()
    // or lower().
    if (!built) built = std::make_unique<StateBuilder>(graph.graph(), tiles);
    return *built;
  }
  // Each call starts from fresh per-tile work lists and lowers this one operation into the shared
  // state. That state keeps its shards and kernel runs between calls.
  std::expected<void, LowLoweringError> lower() {
    LoweringState& s = state().state;
    lists = s.empty_work_lists();
    return s.lower_operator(operation(), lists);
  }
  // The low program of the whole graph.
  LowProgram program() {
    // Lowers a copy, so the fixture's own graph never gains the operation and lower() and
    // program() can both be used on one fixture. value() throws if whole-graph lowering fails.
    GraphBuilder copy = graph;
    copy.append(operation()).outputs({kResult});
    return lower_to_tiles(copy.graph(), testing::low_config(tiles)).value();
  }

  // lists.at throws until lower() has filled the lists.
  std::string kinds(std::uint16_t tile) const { return work_kinds(lists.at(tile)); }
  // Reads `built` directly, so state() or lower() must have run first.
  const KernelRun& run(std::size_t index) const { return built->state.kernel_runs.at(index); }
  static const mid::tile_kernel_spec::Gemm& gemm(const KernelRun& run) {
    // Both std::get calls throw if the run's kernel is not a planned Gemm.
    return std::get<mid::tile_kernel_spec::Gemm>(std::get<tile_kernel::Planned>(run.kernel()).spec);
  }

  static constexpr MidValueId kLeft{0};
  static constexpr MidValueId kRight{1};
  static constexpr MidValueId kResult{2};
  GraphBuilder graph;
  mid::OperatorRequirements requirements;
  mid::OperatorDispatch dispatch;
  // Two tiles matches the split_rows(2) layouts of `stationary`; `parallel` and `swapped_parallel`
  // overwrite it.
  std::uint16_t tiles = 2;
  std::unique_ptr<StateBuilder> built;
  std::vector<TileWorkList> lists;
};

// left [16, k] split over 2 tiles by rows, times right [k, n], into [16, n] split the same way.
GemmFixture stationary(std::uint32_t k, std::uint32_t n, mid::Layout right_layout, std::uint32_t column_block = 64,
                       mid::Precision right_precision = mid::precision::F16{}) {
  // The plan's inner block is 64, so k = 192 gives three inner blocks. Each tile holds 8 of the 16
  // rows of the left operand and of the result.
  return GemmFixture(b::tensor({16, k}, b::split_rows(2)), b::tensor({k, n}, std::move(right_layout), right_precision),
                     b::tensor({16, n}, b::split_rows(2)), b::blocked_gemm(64, column_block));
}

// One tile and no split axes, so the whole tensor is held on tile 0 and tile 1 has to receive it.
mid::Layout on_tile_zero() { return b::row_major(1, 1, {}); }

// k = 192 with n = 64 is three inner blocks by one column block on each of the two tiles, so 6
// runs. The replicated 64-column weight block is contiguous on both tiles, which is why no new
// shard is made.
TEST(OutputStationaryGemmTest, ResidentSingleSpanWeightsGiveOnlyRunsInitializingThenAccumulating) {
  GemmFixture fixture = stationary(192, 64, b::replicated(2));
  const std::size_t before = fixture.state().state.shards.size();
  ASSERT_TRUE(fixture.lower());
  EXPECT_EQ(fixture.state().state.shards.size(), before);
  EXPECT_EQ(fixture.kinds(0), "KKK");
  EXPECT_EQ(fixture.kinds(1), "KKK");
  const LoweringState& state = fixture.state().state;
  // Runs are ordered by inner block, then by tile. Both tiles initialise their output on block 0,
  // and blocks 1 and 2 accumulate into it.
  const mid::GemmKernelMode expected[] = {mid::GemmKernelMode::Initialize, mid::GemmKernelMode::Initialize,
                                          mid::GemmKernelMode::Accumulate, mid::GemmKernelMode::Accumulate,
                                          mid::GemmKernelMode::Accumulate, mid::GemmKernelMode::Accumulate};
  ASSERT_EQ(state.kernel_runs.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const KernelRun& run = fixture.run(i);
    EXPECT_EQ(GemmFixture::gemm(run).mode, expected[i]);
    ASSERT_EQ(run.inputs.size(), 2u);
    const ShardView& left = run.inputs[0].views.at(0);
    // The left view covers exactly one inner block of 64 columns.
    EXPECT_EQ(left.extents[1].physical_end - left.extents[1].start, 64u);
    const LowShard& weight = state.shard(run.inputs[1].views.at(0).shard);
    EXPECT_EQ(weight.definition, ShardDefinition(shard_definition::Value{GemmFixture::kRight}));
    // The weight read is the tile's own copy of value 1, not a staged one.
    EXPECT_EQ(weight.tile, state.shard(run.output.shard).tile);
    EXPECT_EQ(run.provenance(),
              (WorkProvenance{graph::OperationId{7}, GemmFixture::kResult, work_reason::OperatorKernel{}}));
  }
}

TEST(OutputStationaryGemmTest, ARemoteWeightIsReceivedIntoOneStagingShardEveryInnerBlock) {
  GemmFixture fixture = stationary(192, 64, on_tile_zero());
  ASSERT_TRUE(fixture.lower());
  const LoweringState& state = fixture.state().state;
  // Tile 0 holds the weight and tile 1 receives it, so an exchange item appears on both tiles for
  // each of the three inner blocks.
  EXPECT_EQ(fixture.kinds(0), "XKXKXK");
  EXPECT_EQ(fixture.kinds(1), "XKXKXK");
  ASSERT_EQ(state.exchange_phases.size(), 3u);
  std::vector<LowShardId> received;
  for (const ExchangePhase& phase : state.exchange_phases) {
    EXPECT_EQ(phase.provenance,
              (WorkProvenance{graph::OperationId{7}, GemmFixture::kRight, work_reason::OperatorInput{1}}));
    ASSERT_EQ(phase.transfers.size(), 1u);
    ASSERT_EQ(phase.transfers[0].destinations.size(), 1u);
    received.push_back(phase.transfers[0].destinations[0].shard);
  }
  // All three phases write the same shard, so one staging buffer on tile 1 is reused for every
  // inner block.
  EXPECT_EQ(received, std::vector<LowShardId>(3, received[0]));
  EXPECT_EQ(state.shard(received[0]).definition, ShardDefinition(shard_definition::ExchangeStaging{}));
  EXPECT_EQ(state.shard(received[0]).tile, 1);
}

TEST(OutputStationaryGemmTest, ScatteredLocalWeightsAreCopiedFirstIntoACopyThenIntoItsAliases) {
  // A 64-column block of a 128-column row-major weight is 64 spans.
  GemmFixture fixture = stationary(128, 128, b::replicated(2));
  ASSERT_TRUE(fixture.lower());
  const LoweringState& state = fixture.state().state;
  EXPECT_TRUE(state.exchange_phases.empty());
  std::vector<ShardDefinition> staged;
  for (const KernelRun& run : state.kernel_runs) {
    if (state.shard(run.output.shard).tile != 0) continue;
    // Only tile 0's runs are collected, in run order. The entry recorded is the definition of the
    // weight shard each run reads.
    staged.push_back(state.shard(run.inputs[1].views.at(0).shard).definition);
  }
  // Per inner block and column block on tile 0: the first inner block makes copies of the weight,
  // the second aliases them.
  ASSERT_EQ(staged.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<shard_definition::LocalCopy>(staged[0]));
  EXPECT_TRUE(std::holds_alternative<shard_definition::LocalCopy>(staged[1]));
  EXPECT_TRUE(std::holds_alternative<shard_definition::Alias>(staged[2]));
  EXPECT_TRUE(std::holds_alternative<shard_definition::Alias>(staged[3]));
  // The gathering copy has to come before the first kernel that reads it.
  EXPECT_EQ(fixture.kinds(0).front(), 'C');
}

// Split-inner weights on tile 0 for results on tiles 0 and 1; each tile already holds `filler`
// bytes of interleaved storage and the kernels read `tail` bytes past their operands.
GemmFixture split_inner(std::uint32_t filler, mid::Precision precision, mid::LocalOperandStaging staging,
                        mid::Layout weights = on_tile_zero()) {
  // k = 128 gives two inner blocks of 64. The right operand is F16 or the precision given, laid
  // out as `weights`.
  GemmFixture fixture = stationary(128, 64, std::move(weights), 64, precision);
  mid::OperandRequirement& requirement = fixture.requirements.inputs[1];
  // The kernel wants the right operand split on its second-to-last (inner) axis into two blocks of
  // 64, reading one byte past each operand.
  requirement.format = {precision, b::row_major(2, 1, {b::from_end(2, 2, 64)})};
  requirement.access_tail_bytes = 1;
  requirement.local_staging = staging;
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    // Each tile gets a filler value of `filler` F8F143 elements in interleaved memory. This
    // occupies space that the staging decision has to account for.
    fixture.state().shard(
        tile, b::tensor({filler}, b::row_major(1, 1, {}, mid::MemoryClass::Ipu21Interleaved), mid::precision::F8F143{}),
        {testing::extent(0, 0, filler)});
  }
  return fixture;
}

TEST(OutputStationaryGemmTest, SplitInnerStagingGoesInterleavedUpToTheFitLimit) {
  // 8192 panel bytes, the filler and two tails of one byte.
  struct Case {
    std::uint32_t filler;
    mid::MemoryClass staged;
  };
  // A 64 by 64 F16 panel is 4096 elements, or 8192 bytes. With filler 425984 - 8192 - 2 = 417790,
  // the total is 417790 + 8192 + 2 = 425984, which still stays interleaved. One more filler byte
  // makes 425985 and pushes the staging to standard memory.
  for (const Case c : {Case{425984 - 8192 - 2, mid::MemoryClass::Ipu21Interleaved},
                       Case{425985 - 8192 - 2, mid::MemoryClass::Ipu21Standard}}) {
    GemmFixture fixture = split_inner(c.filler, mid::precision::F16{}, mid::LocalOperandStaging::Direct);
    ASSERT_TRUE(fixture.lower());
    const LoweringState& state = fixture.state().state;
    // One exchange phase per inner block, since the weight lives only on tile 0.
    ASSERT_EQ(state.exchange_phases.size(), 2u);
    const LowShardId received = state.exchange_phases[0].transfers.at(0).destinations.at(0).shard;
    // Both inner blocks use the same receive buffer.
    EXPECT_EQ(state.exchange_phases[1].transfers.at(0).destinations.at(0).shard, received);
    EXPECT_EQ(state.shard(received).tensor_type.format.layout.memory_class, c.staged) << c.filler;
    // The kernel's weight-load mode has to follow the memory class the staging buffer ended up in.
    const mid::GemmWeightLoad load = c.staged == mid::MemoryClass::Ipu21Interleaved ? mid::GemmWeightLoad::Interleaved
                                                                                    : mid::GemmWeightLoad::Standard;
    EXPECT_EQ(GemmFixture::gemm(fixture.run(1)).weights, load);
  }
}

TEST(OutputStationaryGemmTest, MatchRemoteStagesResidentWeightsOnlyWhenInterleavedStagingIsOn) {
  struct Case {
    mid::Precision precision;
    std::string kinds;
  };
  // F16 fits: the resident single-span block is copied into interleaved staging. F32 never stages
  // interleaved, so the block is read in place.
  for (const Case& c : {Case{mid::precision::F16{}, "CKCK"}, Case{mid::precision::F32{}, "KK"}}) {
    // A filler of 16 leaves interleaved room. The weights are replicated here, so any staging
    // comes from MatchRemote and not from an exchange.
    GemmFixture fixture = split_inner(16, c.precision, mid::LocalOperandStaging::MatchRemote, b::replicated(2));
    ASSERT_TRUE(fixture.lower());
    // With F16 each of the two inner blocks is copied and then run ("CKCK"). With F32 both runs
    // read in place ("KK").
    EXPECT_EQ(fixture.kinds(0), c.kinds);
  }
}

TEST(OutputStationaryGemmTest, RefusesPlansItCannotLower) {
  struct Case {
    std::string name;
    GemmFixture fixture;
    LowLoweringError error;
  };
  std::vector<Case> cases;
  // The output-stationary lowering is given a swapped orientation, which it rejects.
  cases.push_back({"swapped", stationary(128, 64, b::replicated(2)), e::InvalidOperatorPlan{}});
  std::get<mid::operator_dispatch::BlockedGemm>(cases.back().fixture.dispatch).orientation =
      mid::GemmOrientation::Swapped;
  cases.push_back({"one requirement", stationary(128, 64, b::replicated(2)), e::InvalidOperatorPlan{}});
  // Dropping the right operand's requirement leaves only one input requirement.
  cases.back().fixture.requirements.inputs.pop_back();
  cases.push_back({"no columns", stationary(128, 0, b::replicated(2)), e::InvalidOperatorPlan{}});
  // 96 columns is one and a half blocks of 64.
  cases.push_back({"columns not whole blocks", stationary(128, 96, b::replicated(2)), e::InvalidOperatorPlan{}});
  // A one-axis right operand cannot supply both an inner and a column axis.
  cases.push_back({"one-axis weights",
                   GemmFixture(b::tensor({16, 128}, b::split_rows(2)), b::tensor({128}, b::replicated(2)),
                               b::tensor({16, 64}, b::split_rows(2)), b::blocked_gemm(64, 64)),
                   e::InvalidOperatorPlan{}});
  // Each case lowers its own fixture, so one refusal cannot leave state behind for the next.
  for (Case& c : cases) EXPECT_EQ(c.fixture.lower(), std::unexpected(c.error)) << c.name;
}

TEST(OutputStationaryGemmTest, AnEmptyInnerDimensionSucceedsWithoutWork) {
  // k = 0 gives zero inner blocks. Lowering succeeds and emits nothing on either tile.
  GemmFixture fixture = stationary(0, 64, b::replicated(2));
  ASSERT_TRUE(fixture.lower());
  EXPECT_EQ(fixture.kinds(0), "");
  EXPECT_EQ(fixture.kinds(1), "");
}

testing::Tensor pattern(graph::TensorShape shape, int seed) {
  // The element count is the product of the extents; an empty shape gives 1.
  std::size_t count = 1;
  for (const std::uint32_t extent : shape) count *= extent;
  testing::Tensor tensor{std::move(shape), {}};
  for (std::size_t i = 0; i < count; ++i)
    tensor.values.push_back(static_cast<int>((i * 7 + i / 5 + static_cast<std::size_t>(seed)) % 3));
  return tensor;
}

// Runs the fixture's program on patterned operands and compares the result with the product.
void expect_product(GemmFixture& fixture, mid::GemmOrientation orientation = mid::GemmOrientation::Normal) {
  // The product is checked on the fully lowered program, not on the partial state that lower()
  // builds.
  const LowProgram program = fixture.program();
  const graph::TensorShape& left_shape = fixture.graph.type(GemmFixture::kLeft).shape;
  const graph::TensorShape& right_shape = fixture.graph.type(GemmFixture::kRight).shape;
  const testing::Tensor left = pattern(left_shape, 1);
  const testing::Tensor right = pattern(right_shape, 2);
  testing::ProgramExecutor executor(program);
  // Program inputs 0 and 1 are taken as left and right, in the order the fixture registered them.
  const auto filled_left = testing::fill_tensor(executor, program.inputs.at(0).shards, left);
  ASSERT_TRUE(filled_left) << filled_left.error();
  const auto filled_right = testing::fill_tensor(executor, program.inputs.at(1).shards, right);
  ASSERT_TRUE(filled_right) << filled_right.error();
  // Integer kernels run in the orientation the plan was lowered for; a mismatch would give a wrong
  // product, not an error.
  const auto ran = executor.run(testing::IntegerGemmKernels(orientation));
  ASSERT_TRUE(ran) << ran.error();
  // The reference product is computed from the unsharded operands, independent of any lowering.
  const testing::Tensor expected = testing::matrix_product(left, right);
  const auto result = testing::read_tensor(executor, program.outputs.at(0).shards, expected.shape);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->values, expected.values);
}

TEST(GemmExecutionTest, OutputStationaryGemmsComputeTheProduct) {
  // These are the resident, remote, scattered-copy and split-inner MatchRemote configurations from
  // the tests above, now checked numerically.
  GemmFixture resident = stationary(192, 64, b::replicated(2));
  expect_product(resident);
  GemmFixture remote = stationary(192, 128, on_tile_zero());
  expect_product(remote);
  GemmFixture scattered = stationary(128, 128, b::replicated(2));
  expect_product(scattered);
  GemmFixture split = split_inner(16, mid::precision::F16{}, mid::LocalOperandStaging::MatchRemote, b::replicated(2));
  expect_product(split);
}

// The parallel-reduction grid of the scenario check: left [1, rows, inner] over inner x row
// partitions with column-partition replicas, right [1, inner, columns] in block-major panels,
// the result on a finer grid.
struct Grid {
  // The defaults, 2 inner by 1 column by 2 row partitions, give 4 tiles and a 4 by 128 by 64
  // product.
  std::uint16_t inner = 2;
  std::uint16_t columns = 1;
  std::uint16_t rows = 2;
  std::uint16_t result_rows = 1;
  std::uint16_t result_columns = 1;
  // Complete sums all partials in one pass; Streamed adds them one pass at a time.
  mid::ReductionStaging staging = mid::ReductionStaging::Complete;
  std::uint32_t row_count = 4;
  std::uint32_t output_column_block = 64;
  std::uint32_t inner_blocks = 1;
};

GemmFixture parallel(const Grid& g) {
  // One tile per (inner, column, row) partition.
  const auto tiles = static_cast<std::uint16_t>(g.inner * g.columns * g.rows);
  // Each inner partition holds `inner_blocks` blocks of 64; the defaults give 128.
  const std::uint32_t inner = 64 * g.inner * g.inner_blocks;
  const std::uint32_t columns = g.output_column_block * g.columns;
  // The left operand's inner axis, last from the end, is cut into `inner` parts of 64 and
  // zero-padded. Its row axis is cut into `rows` parts of 1 with padding rejected.
  const mid::Layout left{kAmpLeft,
                         mid::TensorTiling{tiles,
                                           g.columns,
                                           {b::from_end(1, g.inner, 64, mid::Padding::Zero),
                                            b::from_end(2, g.rows, 1, mid::Padding::Reject)}},
                         mid::MemoryClass::Ipu21Standard};
  // The right operand is spread over columns times inner tiles, with the column axis in blocks of
  // `output_column_block` and the inner axis in blocks of 64.
  const mid::Layout right{kWeightBlocks,
                          mid::TensorTiling{static_cast<std::uint16_t>(g.columns * g.inner),
                                            1,
                                            {b::from_end(1, g.columns, g.output_column_block, mid::Padding::Zero, 1),
                                             b::from_end(2, g.inner, 64, mid::Padding::Zero)}},
                          mid::MemoryClass::Ipu21Interleaved};
  // When the result is split into two or more column partitions, each gets 16 columns. For
  // example, result_columns = 2 with rows = 2 and columns = 1 gives 4 result tiles, 2 row parts
  // and 2 column parts of 16.
  mid::Layout result =
      mid::Layout::amp_output_grid(g.result_columns >= 2 ? 16 : g.output_column_block,
                                   static_cast<std::uint16_t>(g.result_rows * g.rows * g.result_columns * g.columns),
                                   static_cast<std::uint16_t>(g.result_rows * g.rows),
                                   static_cast<std::uint16_t>(g.result_columns * g.columns), false);
  result.order = kAmpLeft;
  GemmFixture fixture(b::tensor({1, g.row_count, inner}, left), b::tensor({1, inner, columns}, right),
                      b::tensor({1, g.row_count, columns}, result),
                      b::blocked_gemm(64, g.output_column_block, mid::GemmOrientation::Normal,
                                      mid::gemm_distribution::ParallelReduction{
                                          g.rows, g.columns, g.inner, g.result_rows, g.result_columns, g.staging}));
  // Set before state() so the StateBuilder is made with this tile count.
  fixture.tiles = tiles;
  return fixture;
}

TEST(GemmExecutionTest, ParallelReductionsComputeTheProductInBothStagings) {
  // For example, {.inner = 4, .columns = 2, .rows = 4} gives 32 tiles, an inner length of 256 and
  // 128 columns.
  const Grid grids[] = {
      {},
      {.staging = mid::ReductionStaging::Streamed},
      {.inner = 3, .rows = 3, .row_count = 6},
      {.inner = 3, .rows = 3, .staging = mid::ReductionStaging::Streamed, .row_count = 6},
      {.inner = 4, .columns = 2, .rows = 4, .staging = mid::ReductionStaging::Streamed, .row_count = 8},
      {.inner = 2, .rows = 2, .result_columns = 2, .row_count = 4, .inner_blocks = 2},
      {.inner = 2, .rows = 2, .result_rows = 2, .staging = mid::ReductionStaging::Streamed, .row_count = 4},
      {.inner = 2, .columns = 3, .rows = 2, .output_column_block = 128},
  };
  for (const Grid& g : grids) {
    // The label leaves out staging and the result grid, so some labels repeat.
    SCOPED_TRACE(debug(g.inner) + "x" + debug(g.columns) + "x" + debug(g.rows));
    GemmFixture fixture = parallel(g);
    expect_product(fixture);
  }
}

// A swapped parallel reduction: the right operand [1, 128, 64] is the row operand (rows on the
// last axis, split in 2; inner on the second-to-last, split in 2), the left [1, 32, 128] is read
// whole on every tile, and the result's columns are its second-to-last axis.
GemmFixture swapped_parallel(mid::ElementOrder result_order) {
  // The inner axis (second-to-last, 128) is cut into two parts of 64 with zero padding, and the
  // last axis (64) into two. That gives four tiles.
  const mid::Layout right = b::row_major(4, 1, {b::from_end(2, 2, 64, mid::Padding::Zero), b::from_end(1, 2)});
  // The whole 32 by 64 result is on one tile, with 32 on the second-to-last axis.
  const mid::Layout result{std::move(result_order), mid::TensorTiling{1, 1, {b::from_end(2, 1, 32)}},
                           mid::MemoryClass::Ipu21Interleaved};
  GemmFixture fixture(
      b::tensor({1, 32, 128}, b::replicated(4)), b::tensor({1, 128, 64}, right), b::tensor({1, 32, 64}, result),
      b::blocked_gemm(64, 64, mid::GemmOrientation::Swapped,
                      mid::gemm_distribution::ParallelReduction{2, 1, 2, 1, 1, mid::ReductionStaging::Complete}));
  fixture.tiles = 4;
  return fixture;
}

TEST(ParallelReductionGemmTest, SwappedGemmsReadTheResultColumnsOnTheSecondToLastAxis) {
  GemmFixture fixture = swapped_parallel(mid::element_order::RowMajor{});
  ASSERT_TRUE(fixture.lower());
  const LoweringState& state = fixture.built->state;
  ASSERT_FALSE(state.kernel_runs.empty());
  const KernelRun& first = state.kernel_runs.front();
  // The row operand is the right input, whose requirement the kernel reads first.
  const auto& requirements = std::get<kernel_requirements::Operator>(first.requirements()).requirements;
  // Input requirements are swapped relative to the fixture, since the right operand plays the row
  // role.
  EXPECT_EQ(requirements.inputs.at(0), fixture.requirements.inputs.at(1));
  EXPECT_EQ(requirements.inputs.at(1), fixture.requirements.inputs.at(0));
  // The row operand the kernel reads first is the one already on the output's tile.
  EXPECT_EQ(state.shard(first.inputs[0].views.at(0).shard).tile, state.shard(first.output.shard).tile);
  // The partial covers the partition's 32 result columns on axis 1 and half of the rows on axis 2.
  EXPECT_EQ(first.output.extents.at(1), testing::extent(1, 0, 32));
  EXPECT_EQ(first.output.extents.at(2).physical_end - first.output.extents.at(2).start, 32u);
  EXPECT_EQ(std::get<mid::element_order::Amp>(state.shard(first.output.shard).tensor_type.format.layout.order).role,
            mid::AmpMatrixRole::TransposedOutput);
}

TEST(GemmExecutionTest, SwappedParallelReductionsComputeTheProduct) {
  // The result is given the transposed-output order, and the executor runs swapped kernels to
  // match.
  GemmFixture fixture = swapped_parallel(mid::element_order::Amp{mid::AmpMatrixRole::TransposedOutput});
  expect_product(fixture, mid::GemmOrientation::Swapped);
}

// Partials of [rows, 16] regions of a [16, 16] result, summed by the packed reduction.
struct PackedFixture {
  PackedFixture() {
    // Operation id 7 and value 2 are what the reduction stamps on the work it emits.
    operation.source = graph::OperationId{7};
    operation.results = {kResult};
  }
  void result(std::uint16_t tile, std::uint32_t r0, std::uint32_t r1, std::uint32_t columns = 16) {
    // Registers a shard of value 2 covering rows r0 to r1 and columns 0 to `columns`; this shard
    // is where the sum must end up.
    results.push_back(built.add(kResult, tile, type, {testing::extent(0, r0, r1), testing::extent(1, 0, columns)}));
  }
  void partial(std::uint16_t tile, std::uint32_t r0, std::uint32_t r1, std::uint32_t columns = 16) {
    const std::vector<ShardExtent> extents{testing::extent(0, r0, r1), testing::extent(1, 0, columns)};
    const LowShardId id = built.shard(tile, type, extents);
    // Partials are grouped by the region they cover, so several calls with equal bounds form one
    // group, in call order.
    groups[{{r0, r1}, {0, columns}}].push_back(PartialMember{tile, built.state.full_view(id)});
  }
  std::expected<void, LowLoweringError> run(std::uint16_t inner_partitions, mid::ReductionStaging staging) {
    lists = built.state.empty_work_lists();
    // The reduction always goes to fresh work lists; the `{}` argument is passed as it stands.
    return built.state.materialize_packed_reduction(groups, results, inner_partitions, staging, operation, {}, lists);
  }
  std::string kinds(std::uint16_t tile) const { return work_kinds(lists.at(tile)); }
  // Of each ReductionSum run: partials, accumulator read, sum written.
  std::vector<std::tuple<std::uint16_t, LowShardId, LowShardId>> sums() const {
    std::vector<std::tuple<std::uint16_t, LowShardId, LowShardId>> out;
    for (const KernelRun& run : built.state.kernel_runs) {
      // std::get throws if any kernel run is not a ReductionSum, so this is only meaningful when
      // the reduction made every run.
      const auto& spec =
          std::get<mid::tile_kernel_spec::ReductionSum>(std::get<tile_kernel::Planned>(run.kernel()).spec);
      out.emplace_back(spec.partials, run.inputs.at(0).views.at(0).shard, run.output.shard);
    }
    return out;
  }

  static constexpr MidValueId kResult{2};
  // A 16 by 16 row-major tensor whose rows are cut into 4 parts of 4 over 4 tiles.
  mid::TensorType type = b::tensor({16, 16}, b::row_major(4, 1, {b::from_end(2, 4)}));
  StateBuilder built{4};
  mid::MidOperation operation;
  std::vector<LowShardId> results;
  PartialGroups groups;
  std::vector<TileWorkList> lists;
};

TEST(PackedReductionTest, CompleteStagingSumsAllPartialsInOnePass) {
  PackedFixture fixture;
  fixture.result(0, 0, 4);
  // Four partials of rows 0 to 4 by 16 columns, 64 elements each, one per tile, all for the one
  // root on tile 0.
  for (std::uint16_t tile = 0; tile < 4; ++tile) fixture.partial(tile, 0, 4);
  const std::size_t before = fixture.built.state.shards.size();
  ASSERT_TRUE(fixture.run(4, mid::ReductionStaging::Complete));
  const LoweringState& state = fixture.built.state;
  // The reduction creates its shards in this order: P, then the incoming staging buffer, then Q.
  const LowShardId p{static_cast<std::uint32_t>(before)};
  const LowShardId incoming{p.value + 1};
  const LowShardId q{p.value + 2};
  // 192 elements is the three remote partials of 64 packed side by side.
  EXPECT_EQ(state.shard(incoming).extents, (std::vector<ShardExtent>{testing::extent(0, 0, 192)}));
  EXPECT_EQ(state.shard(incoming).definition, ShardDefinition(shard_definition::ExchangeStaging{}));
  ASSERT_EQ(state.exchange_phases.size(), 1u);
  EXPECT_TRUE(state.exchange_phases[0].transfers.at(0).byte_copy);
  EXPECT_EQ(state.exchange_phases[0].transfers.size(), 3u);
  // One sum over all 4 partials, reading P and writing Q.
  EXPECT_EQ(fixture.sums(), (std::vector<std::tuple<std::uint16_t, LowShardId, LowShardId>>{{4, p, q}}));
  // The phase, the packing copy of the root's own partial, the sum, the copy back from Q.
  EXPECT_EQ(fixture.kinds(0), "XCKC");
  EXPECT_EQ(state.local_copies.back().source, q);
  EXPECT_EQ(state.local_copies.back().destination, fixture.results[0]);
}

TEST(PackedReductionTest, StreamedStagingAlternatesAccumulatorsOnePartialPerPass) {
  struct Case {
    std::uint16_t inner_partitions;
    // Offset 1 is the incoming staging shard, between P and Q.
    std::vector<std::pair<int, int>> runs;  // (read, written): 0 for P, 2 for Q
    int unpacked;
  };
  // With 4 partitions there are 3 passes, alternating P to Q, Q to P, P to Q, so the sum ends in
  // Q. With 3 partitions the two passes end back in P.
  for (const Case& c : {Case{4, {{0, 2}, {2, 0}, {0, 2}}, 2}, Case{3, {{0, 2}, {2, 0}}, 0}}) {
    PackedFixture fixture;
    fixture.result(0, 0, 4);
    for (std::uint16_t tile = 0; tile < c.inner_partitions; ++tile) fixture.partial(tile, 0, 4);
    const auto p = static_cast<std::uint32_t>(fixture.built.state.shards.size());
    ASSERT_TRUE(fixture.run(c.inner_partitions, mid::ReductionStaging::Streamed));
    const LoweringState& state = fixture.built.state;
    // Each streamed pass receives one more remote partial.
    EXPECT_EQ(state.exchange_phases.size(), std::size_t{c.inner_partitions} - 1u);
    std::vector<std::tuple<std::uint16_t, LowShardId, LowShardId>> expected;
    for (const auto& [read, written] : c.runs) {
      // Each streamed pass adds two partials: the accumulator so far and the one just received.
      expected.emplace_back(2, LowShardId{p + static_cast<std::uint32_t>(read)},
                            LowShardId{p + static_cast<std::uint32_t>(written)});
    }
    EXPECT_EQ(fixture.sums(), expected);
    EXPECT_EQ(state.local_copies.back().source, (LowShardId{p + static_cast<std::uint32_t>(c.unpacked)}));
  }
}

TEST(PackedReductionTest, AGroupOverTwoResultShardsMakesTwoRoots) {
  PackedFixture fixture;
  // The two result shards split the partials' rows 0 to 4 between tiles 0 and 1, so the one group
  // has two roots.
  fixture.result(0, 0, 2);
  fixture.result(1, 2, 4);
  fixture.partial(0, 0, 4);
  fixture.partial(1, 0, 4);
  const std::size_t before = fixture.built.state.shards.size();
  ASSERT_TRUE(fixture.run(2, mid::ReductionStaging::Complete));
  // Each root makes its own P, staging and Q shard: 2 times 3 is 6.
  EXPECT_EQ(fixture.built.state.shards.size(), before + 6);
  EXPECT_EQ(fixture.sums().size(), 2u);
  EXPECT_EQ(fixture.kinds(0), "XCKC");
  EXPECT_EQ(fixture.kinds(1), "XCKC");
}

TEST(PackedReductionTest, ARootWithoutAPartialOnItsTileReceivesTheFirstInPassZero) {
  PackedFixture fixture;
  // The root is on tile 3, which holds no partial of this group.
  fixture.result(3, 0, 4);
  fixture.partial(0, 0, 4);
  fixture.partial(1, 0, 4);
  const auto p = static_cast<std::uint32_t>(fixture.built.state.shards.size());
  ASSERT_TRUE(fixture.run(2, mid::ReductionStaging::Complete));
  const ExchangePhase& phase = fixture.built.state.exchange_phases.at(0);
  ASSERT_EQ(phase.transfers.size(), 2u);
  EXPECT_EQ(phase.transfers[0].source.shard, fixture.groups.begin()->second[0].view.shard);
  // Tile 0's partial goes directly into P, the first shard the reduction makes. Tile 3 therefore
  // has no packing copy, only exchange, sum and copy back ("XKC").
  EXPECT_EQ(phase.transfers[0].destinations, (std::vector<ShardView>{fixture.built.state.full_view(LowShardId{p})}));
  EXPECT_EQ(fixture.kinds(3), "XKC");
}

TEST(PackedReductionTest, RefusesGroupsItCannotReduceExactlyOnce) {
  struct Case {
    std::string name;
    std::uint32_t columns;
    std::vector<std::uint16_t> result_tiles;
    std::uint16_t partials;
    bool accepted;
  };
  const Case cases[] = {
      {"12 elements", 12, {0}, 2, false},
      {"16 elements", 16, {0}, 2, true},
      {"covered twice", 16, {0, 1}, 2, false},
      {"fewer partials than inner partitions", 16, {0}, 1, false},
  };
  for (const Case& c : cases) {
    PackedFixture fixture;
    for (const std::uint16_t tile : c.result_tiles) fixture.result(tile, 0, 1, c.columns);
    for (std::uint16_t tile = 0; tile < c.partials; ++tile) fixture.partial(tile, 0, 1, c.columns);
    const auto result = fixture.run(2, mid::ReductionStaging::Complete);
    if (c.accepted) {
      EXPECT_TRUE(result) << c.name;
    } else {
      EXPECT_EQ(result, std::unexpected(LowLoweringError(e::InvalidOperatorPlan{}))) << c.name;
    }
  }
}

TEST(ParallelReductionGemmTest, RefusesPlanParametersBeforeMakingAnyShard) {
  GemmFixture fixture = parallel({});
  auto& grid = std::get<mid::gemm_distribution::ParallelReduction>(
      std::get<mid::operator_dispatch::BlockedGemm>(fixture.dispatch).distribution);
  // A parallel reduction over a single inner partition is refused.
  grid.inner_partitions = 1;
  const std::size_t before = fixture.state().state.shards.size();
  EXPECT_EQ(fixture.lower(), std::unexpected(LowLoweringError(e::InvalidOperatorPlan{})));
  // An unchanged shard count shows the parameters are checked before lowering makes any shard.
  EXPECT_EQ(fixture.state().state.shards.size(), before);
}

TEST(ParallelReductionGemmTest, TheResultGridProductSaturatesBeforeItIsCompared) {
  // 256 x 256 counts as 65535: within 65535 inner partitions the plan passes the parameter checks
  // and fails only at the missing result value; within 65534 it does not.
  for (const std::uint16_t inner : {std::uint16_t{65535}, std::uint16_t{65534}}) {
    GemmFixture fixture = parallel({});
    auto& grid = std::get<mid::gemm_distribution::ParallelReduction>(
        std::get<mid::operator_dispatch::BlockedGemm>(fixture.dispatch).distribution);
    grid.inner_partitions = inner;
    grid.result_row_partitions = 256;
    grid.result_column_partitions = 256;
    mid::MidOperation operation = fixture.operation();
    // Value 9 is not in the graph. A plan that passes the parameter checks therefore fails with
    // UnknownValue, which shows the stage where each plan stopped.
    operation.results = {MidValueId{9}};
    std::vector<TileWorkList> lists = fixture.state().state.empty_work_lists();
    const LowLoweringError expected =
        inner == 65535 ? LowLoweringError(e::UnknownValue{MidValueId{9}}) : LowLoweringError(e::InvalidOperatorPlan{});
    EXPECT_EQ(fixture.state().state.lower_operator(operation, lists), std::unexpected(expected));
  }
}

TEST(ParallelReductionGemmTest, ColumnPartitionWidthsAreWholeGroupsOfSixteenWithinTheColumnBlock) {
  struct Case {
    std::uint32_t columns;
    std::uint32_t block;
    bool accepted;
  };
  // Accepted are 16 and 64: 24 is not a whole number of 16s, and 128 is wider than the plan's
  // column block of 64.
  for (const Case c : {Case{16, 16, true}, Case{24, 24, false}, Case{64, 64, true}, Case{128, 128, false}}) {
    GemmFixture fixture = parallel({});
    const mid::Layout result = b::row_major(2, 1, {b::from_end(2, 2), b::from_end(1, 1, c.block, mid::Padding::Zero)},
                                            mid::MemoryClass::Ipu21Interleaved);
    // The graph is edited before lower() first builds the state, so the builder sees the new
    // types.
    fixture.graph.graph().values[2].tensor_type = b::tensor({1, 4, c.columns}, result);
    fixture.graph.graph().values[1].tensor_type.shape[2] = c.columns;
    // Recomputed because the constructor derived the requirements from the old types.
    fixture.requirements = fixture.graph.requirements({GemmFixture::kLeft, GemmFixture::kRight}, GemmFixture::kResult);
    const auto lowered = fixture.lower();
    EXPECT_EQ(lowered.has_value(), c.accepted) << c.columns << (lowered ? "" : debug(lowered.error()));
  }
}

TEST(ParallelReductionGemmTest, ChunksOfARowBlockOf16MakeFourRunsWhenOneIsLocalElseOne) {
  for (const auto staging : {mid::LocalOperandStaging::Direct, mid::LocalOperandStaging::MatchRemote}) {
    GemmFixture fixture = parallel({});
    mid::OperandRequirement& column = fixture.requirements.inputs[1];
    // 16-row blocks cut each 64-row inner block into four chunks.
    column.format.layout.order = mid::element_order::BlockMajor{mid::block_major_order::Matrix{16, 16}};
    column.local_staging = staging;
    ASSERT_TRUE(fixture.lower());
    std::vector<std::uint32_t> inner_blocks;
    for (const KernelRun& run : fixture.built->state.kernel_runs) {
      const auto* gemm = std::get_if<mid::tile_kernel_spec::Gemm>(&std::get<tile_kernel::Planned>(run.kernel()).spec);
      if (gemm && fixture.built->state.shard(run.output.shard).tile == 0) inner_blocks.push_back(gemm->inner_block);
    }
    // With Direct, each local chunk gets its own run: 64 / 16 = 4 runs of 16. With MatchRemote the
    // chunks are staged together into one run over the whole 64.
    EXPECT_EQ(inner_blocks, staging == mid::LocalOperandStaging::Direct ? std::vector<std::uint32_t>(4, 16)
                                                                        : std::vector<std::uint32_t>{64});
  }
}

TEST(ParallelReductionGemmTest, ResultShardsTakeTheirTilesPartialsAndSharedPanelsTravelOnce) {
  // rows = 3 with the default 2 inner and 1 column partition gives 6 tiles and 6 rows.
  GemmFixture fixture = parallel({.rows = 3, .row_count = 6});
  // The count before lowering includes every value shard, so any shard with a lower index already
  // existed.
  const std::size_t values = fixture.state().state.shards.size();
  ASSERT_TRUE(fixture.lower());
  const LoweringState& state = fixture.built->state;
  // The partial on tile 0 lands in the result shard there.
  const KernelRun& first = state.kernel_runs.at(0);
  // The first run writes into an existing value shard, not a new one.
  EXPECT_LT(first.output.shard.index(), values);
  EXPECT_EQ(state.shard(first.output.shard).definition, ShardDefinition(shard_definition::Value{GemmFixture::kResult}));
  // Tiles 2 and 4 need the panel of inner partition 0 held on tile 0: one transfer, two
  // destinations.
  const ExchangePhase& panels = state.exchange_phases.at(0);
  EXPECT_EQ(panels.provenance,
            (WorkProvenance{graph::OperationId{7}, GemmFixture::kRight, work_reason::OperatorInput{1}}));
  EXPECT_TRUE(
      std::ranges::any_of(panels.transfers, [](const LogicalExchange& t) { return t.destinations.size() == 2; }));
}

TEST(ParallelReductionGemmTest, RefusesOperandsItCannotPairByAxis) {
  GemmFixture one_requirement = parallel({});
  // Only the row operand's requirement remains.
  one_requirement.requirements.inputs.pop_back();
  EXPECT_EQ(one_requirement.lower(), std::unexpected(LowLoweringError(e::InvalidOperatorPlan{})));
  // Batch extents are copied by position: a row operand without the result's batch axis.
  GemmFixture lower_rank = parallel({});
  mid::TensorType& left = lower_rank.graph.graph().values[0].tensor_type;
  // Dropping the batch axis leaves the left operand one rank below the result, so the
  // position-wise copy cannot match.
  left.shape.erase(left.shape.begin());
  EXPECT_EQ(lower_rank.lower(), std::unexpected(LowLoweringError(e::InvalidOperatorPlan{})));
}

TEST(ParallelReductionGemmTest, RefusesChunkStepsThatDoNotTileTheInnerBlock) {
  // 0 is empty, 48 does not divide 64, and 128 is larger than the inner block of 64. All three are
  // refused.
  for (const std::uint16_t row_block : {std::uint16_t{0}, std::uint16_t{48}, std::uint16_t{128}}) {
    GemmFixture fixture = parallel({});
    fixture.requirements.inputs[1].format.layout.order =
        mid::element_order::BlockMajor{mid::block_major_order::Matrix{row_block, 16}};
    EXPECT_EQ(fixture.lower(), std::unexpected(LowLoweringError(e::InvalidOperatorPlan{}))) << row_block;
  }
}

}  // namespace
}  // namespace quelm::low
