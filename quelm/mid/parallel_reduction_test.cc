#include "quelm/mid/parallel_reduction.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quelm/cost/testing/stand_in_cost_model.h"
#include "quelm/mid_types/amp_grid.h"
#include "quelm/mid/testing/candidate_test_support.h"
#include "quelm/support/log.h"

namespace quelm::mid {
namespace {

// Gives every candidate cycles and exchange that rise and fall against each other, so that no
// candidate dominates another and retention keeps all of them (up to the width).
std::uint64_t scatter(const OperatorDispatch& dispatch, std::span<const TensorType> inputs, const TensorType& output) {
  // The hash covers the dispatch, every input type and the output type, so any two variants that
  // differ in layout, staging or distribution get different answers.
  std::size_t hash = hash_of(dispatch);
  for (const TensorType& input : inputs) boost::hash_combine(hash, hash_of(input));
  boost::hash_combine(hash, hash_of(output));
  return hash & 0xFFFFFFFF;
}

cost::testing::StandInAnswers scatter_answers() {
  return {
      .operator_cycles_of = [](const MidOperator&, const OperatorDispatch& dispatch, std::span<const TensorType> inputs,
                               const TensorType& output) { return scatter(dispatch, inputs, output); },
      .footprint_of =
          [](const OperatorDispatch& dispatch, std::span<const TensorType> inputs, const TensorType& output) {
            // Exchange is 2^32 minus the cycle count, so the two costs always sum to 2^32. For
            // example, cycles of 10 give an exchange of 2^32 - 10. A candidate cheaper in cycles
            // is therefore dearer in exchange, and neither can dominate the other.
            return cost::ExchangeFootprint{0, 0x100000000 - scatter(dispatch, inputs, output)};
          }};
}

// The output-stationary GEMM whose output columns span all `tiles` tiles.
OperatorCandidate column_grid_base(std::uint16_t tiles) {
  // The tile grid has one row part and `tiles` column parts, so the column partitions equal the
  // tile count as applicability requires. Together with the 64-column block and the final false,
  // which keeps the weights in standard memory, this makes the base pass every check.
  return amp_grid_gemm_operator_candidate(precision::F16{}, 64, 16, 64, AmpTileGrid{tiles, 1, tiles, false}, 1, false);
}

std::vector<TensorType> gemm_inputs(std::uint32_t m, std::uint32_t k, std::uint32_t n) {
  // Both operands start as one unsplit row-major block in standard memory. Only their shapes and
  // F16 precision reach the function's applicability check and the grid arithmetic.
  const Layout whole{element_order::RowMajor{}, TensorTiling{1, 1, {}}, MemoryClass::Ipu21Standard};
  return {TensorType{{m, k}, TensorFormat{precision::F16{}, whole}},
          TensorType{{k, n}, TensorFormat{precision::F16{}, whole}}};
}

// The default width of 1000 is larger than any variant count produced here, so the width never
// trims retention unless a test passes a smaller one.
PipelineConfig config_for(std::uint16_t tiles, std::uint64_t width = 1000) {
  PipelineConfig config;
  config.tile_count = tiles;
  config.search_width = width;
  return config;
}

class ParallelReductionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger takes the mid channel's name and writes bare messages at debug level into
    // events_, so the "retained parallel GEMM candidates" event and its name=value fields can be
    // parsed back.
    auto logger = std::make_shared<spdlog::logger>(std::string(log::kMid),
                                                   std::make_shared<spdlog::sinks::ostream_sink_st>(events_));
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
  }
  // The logger is dropped after each test so that the next test's SetUp can register the same name
  // again.
  void TearDown() override { spdlog::drop(std::string(log::kMid)); }

  std::vector<OperatorCandidate> generate(const OperatorCandidate& base, std::uint32_t m, std::uint32_t k,
                                          std::uint32_t n, GemmOrientation orientation = GemmOrientation::Normal,
                                          bool result_partitions = true, std::uint64_t width = 1000) {
    events_.str("");
    // The configuration's tile count is taken from the base output layout, so the config and the
    // base always agree.
    const std::uint16_t tiles = base.output.format.layout.tiling.tile_count;
    return parallel_reduction_candidates_for_orientation(base, gemm_inputs(m, k, n), {m, n}, config_for(tiles, width),
                                                         cost_model_, orientation, result_partitions);
  }

  // The value of one field of the last event, or -1 without an event.
  long long field(const std::string& name) const {
    const std::string text = events_.str();
    // rfind finds the last occurrence, which belongs to the latest event. stoll then reads the
    // digits after "name=" and stops at the first non-digit; for example, "generated_grids=5 ..."
    // reads back as 5.
    const auto at = text.rfind(name + "=");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + name.size() + 1));
  }

  std::ostringstream events_;
  cost::testing::StandInCostModel cost_model_{scatter_answers()};
};

TEST_F(ParallelReductionTest, OnlyWideHalfPrecisionOutputStationaryBasesApply) {
  const OperatorCandidate base = column_grid_base(8);
  const struct {
    std::string name;
    std::function<OperatorCandidate()> base;
  } cases[] = {
      {"128-column blocks",
       [] {
         return amp_grid_gemm_operator_candidate(precision::F16{}, 64, 16, 128, AmpTileGrid{8, 1, 8, false}, 1, false);
       }},
      {"F32",
       [] {
         return amp_grid_gemm_operator_candidate(precision::F32{}, 64, 32, 64, AmpTileGrid{8, 1, 8, false}, 1, false);
       }},
      {"already parallel",
       [&] {
         OperatorCandidate c = base;
         std::get<operator_dispatch::BlockedGemm>(c.dispatch).distribution =
             gemm_distribution::ParallelReduction{1, 1, 2, 1, 1, ReductionStaging::Complete};
         return c;
       }},
      {"output rows over the tiles",
       [] {
         return amp_grid_gemm_operator_candidate(precision::F16{}, 64, 16, 64, AmpTileGrid{8, 8, 1, false}, 1, false);
       }},
      {"interleaved weights",
       [] {
         return amp_grid_gemm_operator_candidate(precision::F16{}, 64, 16, 64, AmpTileGrid{8, 1, 8, false}, 1, true);
       }},
      {"staged weights",
       [&] {
         OperatorCandidate c = base;
         c.inputs[1].local_staging = LocalOperandStaging::MatchRemote;
         return c;
       }},
  };
  for (const auto& c : cases) {
    // Each case breaks exactly one applicability condition: a 128-column block, an F32 multiply, a
    // distribution that is no longer output-stationary, output columns in one part instead of
    // eight, interleaved weights, or MatchRemote weight staging. A rejected base returns before
    // logging, so field reads -1.
    EXPECT_TRUE(generate(c.base(), 64, 4096, 64).empty()) << c.name;
    EXPECT_EQ(field("generated_grids"), -1) << c.name;
  }
  EXPECT_FALSE(generate(base, 64, 4096, 64).empty());
  // The logged retained count must equal the number of candidates actually returned.
  EXPECT_EQ(field("retained_variants"), static_cast<long long>(generate(base, 64, 4096, 64).size()));

  events_.str("");
  // A rank-one left input has fewer than two dimensions, so it is rejected before any grid is
  // enumerated.
  const std::vector<TensorType> rank_one = {TensorType{{4096}, gemm_inputs(1, 1, 1)[0].format},
                                            gemm_inputs(64, 4096, 64)[1]};
  EXPECT_TRUE(parallel_reduction_candidates_for_orientation(base, rank_one, {64}, config_for(8), cost_model_,
                                                            GemmOrientation::Normal, true)
                  .empty());
  EXPECT_EQ(field("generated_grids"), -1);
}

TEST_F(ParallelReductionTest, GridEnumerationBounds) {
  const struct {
    std::string name;
    std::uint16_t tiles;
    std::uint32_t m, k, n;
    long long grids, frontier;
    std::vector<std::uint16_t> inner;
  } cases[] = {
      {"one tile", 1, 64, 4096, 64, 0, 0, {}},
      {"one K block", 8, 64, 16, 64, 0, 0, {}},
      // p = 2, 3 use fewer than half of the tiles; every inner count keeps its own frontier.
      {"one row and column", 8, 1, 1600, 16, 5, 5, {4, 5, 6, 7, 8}},
      // p = 4 would leave the last of 5 K blocks empty.
      {"five K blocks", 5, 1, 80, 16, 2, 2, {3, 5}},
      // B + C is exactly the interleaved bound, then one row more.
      {"interleaved bound", 2, 16, 96, 3328, 1, 1, {2}},
      {"past the interleaved bound", 2, 17, 96, 3328, 0, 0, {}},
      // A + B + C is exactly the tile memory, then one row more.
      {"tile memory", 2, 651, 800, 32, 1, 1, {2}},
      {"past the tile memory", 2, 652, 800, 32, 0, 0, {}},
  };
  for (const auto& c : cases) {
    const std::vector<OperatorCandidate> candidates = generate(column_grid_base(c.tiles), c.m, c.k, c.n);
    EXPECT_EQ(field("generated_grids"), c.grids) << c.name;
    EXPECT_EQ(field("proxy_frontier_grids"), c.frontier) << c.name;
    std::vector<std::uint16_t> inner;
    for (const OperatorCandidate& candidate : candidates) {
      const auto& gemm = std::get<operator_dispatch::BlockedGemm>(candidate.dispatch);
      inner.push_back(std::get<gemm_distribution::ParallelReduction>(gemm.distribution).inner_partitions);
    }
    std::ranges::sort(inner);
    inner.erase(std::ranges::unique(inner).begin(), inner.end());
    EXPECT_EQ(inner, c.inner) << c.name;
    // With the scattered costs and a width of 1000, every generated variant must survive
    // retention.
    EXPECT_EQ(field("retained_variants"), field("generated_variants")) << c.name;
  }
}

// In the swapped orientation the loaded operand is tried with both Direct and MatchRemote staging,
// while the normal orientation uses Direct only. Since 256 rows is even, no even-row copies are
// made, so the count is exactly doubled.
TEST_F(ParallelReductionTest, SwappedOrientationStagesTheLoadedOperandBothWays) {
  // A square problem has the same grids in both orientations; without result partitions and with
  // an even row count only the stagings differ.
  generate(column_grid_base(16), 256, 2048, 256, GemmOrientation::Normal, false);
  const long long normal = field("generated_variants");
  generate(column_grid_base(16), 256, 2048, 256, GemmOrientation::Swapped, false);
  EXPECT_GT(normal, 0);
  EXPECT_EQ(field("generated_variants"), 2 * normal);
}

// The candidate of the grid (r, c, p) with weights in `weights` among `candidates`.
const OperatorCandidate* find_grid(const std::vector<OperatorCandidate>& candidates, std::uint16_t r, std::uint16_t c,
                                   std::uint16_t p, GemmWeightLoad weights) {
  // Returns the first matching candidate, matched by the partitions of its parallel reduction and
  // by the weight load of its initialize kernel, or nullptr if none matches.
  for (const OperatorCandidate& candidate : candidates) {
    const auto& gemm = std::get<operator_dispatch::BlockedGemm>(candidate.dispatch);
    const auto& reduction = std::get<gemm_distribution::ParallelReduction>(gemm.distribution);
    if (reduction.row_partitions == r && reduction.column_partitions == c && reduction.inner_partitions == p &&
        std::get<tile_kernel_spec::Gemm>(gemm.initialize).weights == weights) {
      return &candidate;
    }
  }
  return nullptr;
}

TEST_F(ParallelReductionTest, CandidatesLayOperandsOnTheReductionGrid) {
  const OperatorCandidate base = column_grid_base(4);
  // K = 256 (16 blocks), 64 rows, 64 columns (4 blocks) on 4 tiles.
  const std::vector<OperatorCandidate> normal = generate(base, 64, 256, 64, GemmOrientation::Normal, false);
  // p = 4 splits the 16 K blocks into 4 per part, giving an inner block of 64. c = 1 keeps all 4
  // column blocks together as 64 columns, and 1 * 1 * 4 uses all 4 tiles.
  const OperatorCandidate* grid = find_grid(normal, 1, 1, 4, GemmWeightLoad::Interleaved);
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->inputs[0].format.layout, Layout::amp_left_parallel_grid(64, 4, 1, 1, 4));
  // The expected weights layout carries the 16-element block and padding multiple that the
  // generator adds to its first tiling axis.
  Layout weights = Layout::block_major_matrix_storage(64, 64, 1, 4, 1, MemoryClass::Ipu21Interleaved);
  weights.tiling.axes[0].block_size = 16;
  weights.tiling.axes[0].padding_multiple = 16;
  EXPECT_EQ(grid->inputs[1].format.layout, weights);
  // In normal orientation the left operand's materialization and the memory relations come
  // unchanged from the base.
  EXPECT_EQ(grid->inputs[0].materialization, OperandMaterialization::DispatchSlices);
  EXPECT_EQ(grid->memory_relations, base.memory_relations);
  const auto& dispatch = std::get<operator_dispatch::BlockedGemm>(grid->dispatch);
  EXPECT_EQ(dispatch.initialize,
            TileKernelSpec(tile_kernel_spec::Gemm{precision::F16{}, AccumulationPrecision::F16,
                                                  GemmKernelMode::Initialize, GemmWeightLoad::Interleaved, 64, 64}));
  EXPECT_EQ(dispatch.inner_block, 64u);
  EXPECT_EQ(dispatch.output_column_block, 64u);
  // Without result partitions the output grid has 1 * 1 tiles, one row part and one column part,
  // uses Amp left-role element order, and has its column axis blocked and padded to 16.
  Layout output = Layout::amp_output_grid(64, 1, 1, 1, false);
  output.order = element_order::Amp{AmpMatrixRole::Left};
  output.tiling.axes[1].block_size = 16;
  output.tiling.axes[1].padding_multiple = 16;
  EXPECT_EQ(grid->output.format.layout, output);

  const std::vector<OperatorCandidate> swapped = generate(base, 64, 256, 64, GemmOrientation::Swapped, false);
  const OperatorCandidate* transposed = find_grid(swapped, 1, 1, 4, GemmWeightLoad::Standard);
  ASSERT_NE(transposed, nullptr);
  Layout left = Layout::transposed_block_major_matrix_storage(64, 64, 1, 4, 1, MemoryClass::Ipu21Standard);
  left.tiling.axes[0].block_size = 16;
  left.tiling.axes[0].padding_multiple = 16;
  // The swapped orientation rebuilds both operands. Input 0 becomes transposed weight storage with
  // Complete materialization and the base's alignment 32 and tail 16. The test reads the staging
  // back from the candidate, since find_grid may return either staging form.
  EXPECT_EQ(transposed->inputs[0],
            (OperandRequirement{TensorFormat{precision::F16{}, left}, 32, 16, transposed->inputs[0].local_staging,
                                OperandMaterialization::Complete}));
  // Input 1 gets the transposed parallel grid, keeping the base's alignment 32, tail 0 and Direct
  // staging, and it is sliced per dispatch.
  EXPECT_EQ(
      transposed->inputs[1],
      (OperandRequirement{TensorFormat{precision::F16{}, Layout::amp_transposed_left_parallel_grid(64, 4, 1, 1, 4)}, 32,
                          0, LocalOperandStaging::Direct, OperandMaterialization::DispatchSlices}));
  // In swapped orientation the candidate's memory relations are replaced by a single
  // DistinctElements relation between the output and input 1.
  EXPECT_EQ(transposed->memory_relations, (std::vector<MemoryRelation>{memory_relation::DistinctElements{
                                              {memory_endpoint::Output{}, memory_endpoint::Input{1}}}}));
  EXPECT_EQ(std::get<operator_dispatch::BlockedGemm>(transposed->dispatch).orientation, GemmOrientation::Swapped);
}

TEST_F(ParallelReductionTest, ResultGridsAndEvenRowCopies) {
  const OperatorCandidate base = column_grid_base(16);
  for (bool allow : {false, true}) {
    for (GemmOrientation orientation : {GemmOrientation::Normal, GemmOrientation::Swapped}) {
      // M = 7 rows is odd: result grids of at most 4 row parts also come with rows padded to pairs.
      bool even_rows = false;
      bool many_row_parts = false;
      bool spread = false;
      // Even-row copies are made only in normal orientation, and only when the output has at most
      // 7 / 2 + 1 = 4 row parts.
      for (const OperatorCandidate& candidate : generate(base, 7, 1024, 64, orientation, allow)) {
        const auto& gemm = std::get<operator_dispatch::BlockedGemm>(candidate.dispatch);
        const auto& reduction = std::get<gemm_distribution::ParallelReduction>(gemm.distribution);
        spread = spread || reduction.result_row_partitions != 1 || reduction.result_column_partitions != 1;
        if (orientation == GemmOrientation::Swapped) continue;
        const auto& rows = *std::ranges::find(candidate.output.format.layout.tiling.axes,
                                              TensorAxis(tensor_axis::FromEnd{2}), &AxisTiling::axis);
        many_row_parts = many_row_parts || rows.partitions > 4;
        // The test takes an output row block of 2 as the mark of an even-row copy, whose
        // left-operand rows must be padded to pairs as well.
        if (rows.block_size == 2) {
          even_rows = true;
          EXPECT_LE(rows.partitions, 4);
          EXPECT_EQ(rows.padding, Padding::Zero);
          const auto& left_rows = *std::ranges::find(candidate.inputs[0].format.layout.tiling.axes,
                                                     TensorAxis(tensor_axis::FromEnd{2}), &AxisTiling::axis);
          EXPECT_EQ(left_rows.block_size, 2u);
          EXPECT_EQ(left_rows.padding_multiple, 2u);
        }
      }
      // Both even-row copies and more than four row parts appear only in normal orientation,
      // because swapped candidates are skipped before either is checked.
      EXPECT_EQ(even_rows, orientation == GemmOrientation::Normal);
      EXPECT_EQ(many_row_parts, orientation == GemmOrientation::Normal);
      // A result grid other than 1 x 1 must appear exactly when result partitions are allowed.
      EXPECT_EQ(spread, allow);
    }
  }
}

}  // namespace
}  // namespace quelm::mid
