#include "quelm/mid/entry_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quelm/cost/ipu21_cost_model.h"
#include "quelm/graph/testing/hand_made.h"
#include "quelm/mid/lower.h"
#include "quelm/mid/testing/builders.h"
#include "quelm/mid/testing/candidate_test_support.h"
#include "quelm/mid/testing/check_support.h"
#include "quelm/testing/check.h"

namespace quelm::mid {
namespace {

using builders::from_end;
using builders::row_major;
using builders::split_rows;
using candidate_testing::standard_check_config;
using graph::ValueId;
using quelm::testing::require;

const cost::Ipu21CostModel kDevice;

// The flat layout of `tiles` tiles dealing blocks of `block` elements.
Layout flat(std::uint16_t tiles, std::uint32_t block) {
  return row_major(tiles, 1, {AxisTiling{tensor_axis::Linear{}, 1, block, 1, Padding::Reject, std::nullopt}});
}

Layout whole(ElementOrder order) {
  return Layout{std::move(order), TensorTiling{1, 1, {}}, MemoryClass::Ipu21Standard};
}

// Rows split into `partitions` parts of whole blocks of `block` rows.
Layout amp_rows(AmpMatrixRole role, std::uint16_t partitions, std::uint32_t block) {
  return Layout{element_order::Amp{role}, TensorTiling{partitions, 1, {from_end(2, partitions, block)}},
                MemoryClass::Ipu21Standard};
}

TEST(InputFormatCheckTest, TheLayoutMustHoldTheShapeAndItsOrderNumberEveryShard) {
  const ElementOrder transposed_right = element_order::Amp{AmpMatrixRole::TransposedRight};
  const ElementOrder empty_blocks = element_order::BlockMajor{block_major_order::Matrix{0, 0}};
  struct Case {
    std::string name;
    graph::TensorShape shape;
    Layout layout;
    std::optional<InputFormatFault> fault;
  };
  const std::vector<Case> cases = {
      {"rows over two tiles", {4, 8}, split_rows(2), std::nullopt},
      {"flat", {4, 8}, flat(8, 4), std::nullopt},
      {"flat on no tiles", {4, 8}, flat(0, 4), input_format_fault::Layout{layout_error::EmptyTileGroup{}}},
      {"flat of empty blocks", {4, 8}, flat(8, 0), input_format_fault::Layout{layout_error::EmptyAxisTiling{}}},
      {"rows on no tiles",
       {4, 8},
       row_major(0, 1, {from_end(2, 0)}),
       input_format_fault::Layout{layout_error::EmptyTileGroup{}}},
      {"no partitions",
       {4, 8},
       row_major(8, 1, {from_end(2, 0)}),
       input_format_fault::Layout{layout_error::EmptyAxisTiling{}}},
      {"empty blocks",
       {4, 8},
       row_major(8, 1, {from_end(1, 8, 0)}),
       input_format_fault::Layout{layout_error::EmptyAxisTiling{}}},
      {"an axis past the rank",
       {4, 8},
       row_major(8, 1, {from_end(9, 8)}),
       input_format_fault::Layout{layout_error::AxisOutOfRange{tensor_axis::FromEnd{9}, 2}}},
      {"a tile stride beyond the group",
       {4, 8},
       row_major(8, 1, {from_end(1, 8, 1, Padding::Reject, 65535)}),
       input_format_fault::Layout{layout_error::InvalidTileMapping{}}},
      {"block-major of empty blocks", {4, 8}, whole(empty_blocks), input_format_fault::OrderBlocks{empty_blocks, 4, 8}},
      {"transposed right on 3 x 5",
       {3, 5},
       whole(transposed_right),
       input_format_fault::OrderBlocks{transposed_right, 3, 5}},
      {"transposed right on 16 x 16", {16, 16}, whole(transposed_right), std::nullopt},
      {"block-major of 16 x 16 blocks",
       {32, 32},
       whole(element_order::BlockMajor{block_major_order::Matrix{16, 16}}),
       std::nullopt},
      {"a matrix order on a vector",
       {16},
       whole(transposed_right),
       input_format_fault::MatrixRank{transposed_right, 1}},
      // 48 rows in blocks of 16 over two tiles: shards of 32 and 16 rows, both whole AMP blocks.
      {"uneven shards of whole blocks", {48, 16}, amp_rows(AmpMatrixRole::TransposedRight, 2, 16), std::nullopt},
      // In blocks of 8 each tile holds 24 rows: not a whole number of 16-row AMP blocks.
      {"shards of partial blocks",
       {48, 16},
       amp_rows(AmpMatrixRole::TransposedRight, 2, 8),
       input_format_fault::OrderBlocks{transposed_right, 24, 16}},
      // Left numbers by columns only: the rows of a shard do not matter.
      {"left on odd rows", {3, 16}, whole(element_order::Amp{AmpMatrixRole::Left}), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto checked = check_input_format(c.shape, TensorFormat{precision::F16{}, c.layout});
    if (c.fault) {
      EXPECT_EQ(checked, std::unexpected(*c.fault)) << c.name;
    } else {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << debug(checked.error());
    }
  }
}

// x[4, 8] -> GELU -> y on eight tiles, x with the explicit format given.
std::expected<MidGraph, LoweringError> lower_gelu(graph::TensorShape shape, const Layout& layout) {
  graph::ComputeGraph graph;
  const ValueId x = require(graph.input("x", false, std::move(shape)));
  const ValueId y = require(graph.inferred_result(graph::operation_kind::Gelu{}, {x}));
  require(graph.set_outputs({y}));
  PipelineConfig config = standard_check_config(8);
  checks::enter_explicit(config, x, TensorFormat{precision::F16{}, layout});
  return lower(graph, config, kDevice);
}

// Formats that used to stop the process, fail with a misleading memory error, or be planned.
TEST(InputFormatCheckTest, LoweringRefusesAnInputFormatThatCannotHoldItsInput) {
  const auto no_tiles = lower_gelu({4, 8}, flat(0, 4));
  EXPECT_EQ(no_tiles, std::unexpected(LoweringError(lowering_error::InvalidInputFormat{
                          ValueId{0}, input_format_fault::Layout{layout_error::EmptyTileGroup{}}})));
  EXPECT_EQ(display(no_tiles.error()),
            "the format given for graph input ValueId(0) cannot hold it: layout has an empty tile group");
  EXPECT_EQ(lower_gelu({4, 8}, flat(8, 0)),
            std::unexpected(LoweringError(lowering_error::InvalidInputFormat{
                ValueId{0}, input_format_fault::Layout{layout_error::EmptyAxisTiling{}}})));
  const ElementOrder transposed_right = element_order::Amp{AmpMatrixRole::TransposedRight};
  const auto amp = lower_gelu({3, 5}, whole(transposed_right));
  EXPECT_EQ(amp, std::unexpected(LoweringError(lowering_error::InvalidInputFormat{
                     ValueId{0}, input_format_fault::OrderBlocks{transposed_right, 3, 5}})));
  EXPECT_EQ(display(amp.error()),
            "the format given for graph input ValueId(0) cannot hold it: element order Amp(TransposedRight) cannot "
            "number a shard of 3 rows and 5 columns");
  // A format that fits is planned as before.
  EXPECT_TRUE(lower_gelu({4, 8}, split_rows(2)).has_value());
}

// Candidates made for 1472 tiles under a configuration of 64 used to be planned onto tiles that
// do not exist; an input format laid out on 1472 tiles was accepted too.
TEST(PipelineConfigTileCountTest, CandidatesAndInputFormatsBeyondTheTilesAreRefused) {
  graph::ComputeGraph graph;
  const ValueId x = require(graph.input("x", false, {64, 64}));
  const ValueId y = require(graph.inferred_result(graph::operation_kind::Gelu{}, {x}));
  require(graph.set_outputs({y}));

  PipelineConfig config = standard_check_config(64);
  checks::enter_automatic(config, x, precision::F16{});
  ASSERT_TRUE(config.validate().has_value());
  config.operator_candidates = default_operator_candidates(1472);
  const auto refused = config.validate();
  ASSERT_FALSE(refused.has_value());
  const auto* beyond = std::get_if<pipeline_config_error::CandidateBeyondTiles>(&refused.error());
  ASSERT_NE(beyond, nullptr) << debug(refused.error());
  EXPECT_GT(beyond->tiles, 64u);
  EXPECT_EQ(beyond->tile_count, 64u);
  EXPECT_EQ(lower(graph, config, kDevice),
            std::unexpected(LoweringError(lowering_error::InvalidConfiguration{refused.error()})));

  config = standard_check_config(64);
  checks::enter_explicit(config, x, TensorFormat{precision::F16{}, split_rows(1472)});
  const PipelineConfigError wide_input = pipeline_config_error::InputFormatBeyondTiles{x, 1472, 64};
  EXPECT_EQ(config.validate(), std::unexpected(wide_input));
  EXPECT_EQ(display(wide_input),
            "the format of input 0 is laid out on 1472 tiles, more than the 64 of the configuration");
  EXPECT_EQ(lower(graph, config, kDevice),
            std::unexpected(LoweringError(lowering_error::InvalidConfiguration{wide_input})));
  // Exactly the configuration's tiles is fine.
  checks::enter_explicit(config, x, TensorFormat{precision::F16{}, split_rows(64)});
  EXPECT_TRUE(config.validate().has_value());
}

// Graphs filled by hand that the builders could not have made: refused before planning, without
// recursion into bodies whose depth the caller controls.
TEST(GraphStructureCheckTest, LoweringRefusesGraphsTheBuildersCannotMake) {
  PipelineConfig config = standard_check_config(4);
  checks::enter_automatic(config, ValueId{0}, precision::F16{});
  for (const std::uint32_t depth : {2u, 512u, 1024u}) {
    EXPECT_EQ(lower(graph::hand_made::nested_repeat_graph(depth), config, kDevice),
              std::unexpected(LoweringError(
                  lowering_error::MalformedGraph{graph::graph_fault::NestedRepeat{graph::OperationId{depth - 1}}})))
        << depth;
  }
  // One level is what the builders make, and is planned.
  EXPECT_TRUE(lower(graph::hand_made::nested_repeat_graph(1), config, kDevice).has_value());

  // Surplus inputs recorded by hand: refused as malformed, where the search used to give NoCandidate.
  graph::ComputeGraph graph;
  const ValueId a = require(graph.input("a", false, {4, 8}));
  const ValueId b = require(graph.inferred_result(graph::operation_kind::Gelu{}, {a}));
  require(graph.set_outputs({b}));
  graph.operations[0].inputs.push_back(a);
  EXPECT_EQ(
      lower(graph, config, kDevice),
      std::unexpected(LoweringError(lowering_error::MalformedGraph{graph::graph_fault::Arity{graph::OperationId{0}}})));
  // A value read before it exists is the UnknownValue the search has always given.
  graph.operations[0].inputs = {ValueId{7}};
  EXPECT_EQ(lower(graph, config, kDevice), std::unexpected(LoweringError(lowering_error::UnknownValue{ValueId{7}})));
}

}  // namespace
}  // namespace quelm::mid
