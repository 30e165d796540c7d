/*
 * Tests for `lower`, which turns a `graph::ComputeGraph` and a `PipelineConfig` into a `MidGraph`
 * or a `LoweringError`, priced by the shared `kDevice` cost model. The tests cover the order of
 * the entry checks, graphs with no operations, GEMM batching rules, memory overflow reports,
 * plan-cache sharing, dispatch-slice modes, repeat regions and thread-count independence.
 * `GeluGraph`, `RepeatGraph` and `attention_block` build the graphs. Each test fills a config from
 * `standard_check_config` and enters its inputs as explicit formats or automatic precisions.
 * `StepEvents` captures the search's debug log, so it must exist before `lower` runs and be
 * destroyed before the next one registers the same logger name.
 */
#include "quelm/mid/lower.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <tbb/global_control.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quelm/cost/ipu21_cost_model.h"
#include "quelm/mid/beam_search.h"
#include "quelm/mid/testing/builders.h"
#include "quelm/mid/testing/candidate_test_support.h"
#include "quelm/mid/testing/check_support.h"
#include "quelm/mid_types/candidate.h"
#include "quelm/support/log.h"
#include "quelm/testing/check.h"

namespace quelm::mid {
namespace {

using builders::operand_requirement;
using builders::split_rows;
using candidate_testing::standard_check_config;
using checks::enter_automatic;
using checks::enter_explicit;
using graph::ValueId;
using quelm::testing::require;

// One cost model shared by every test; each call to `lower` prices plans against it.
const cost::Ipu21CostModel kDevice;

// F16 format whose rows are split over `tiles` tiles, in standard memory unless another class is
// given.
TensorFormat f16(std::uint16_t tiles, MemoryClass memory_class = MemoryClass::Ipu21Standard) {
  return TensorFormat{precision::F16{}, split_rows(tiles, memory_class)};
}

// Catalogue entry for a GELU with exactly one input requirement and one output requirement.
OperatorCandidate gelu_candidate(const TensorFormat& input, const TensorFormat& output) {
  return new_operator_candidate(mid_operator::Gelu{}, std::array{operand_requirement(input)},
                                operand_requirement(output));
}

// x -> GELU -> y, with x an input of the given shape.
struct GeluGraph {
  graph::ComputeGraph graph;
  ValueId x, y;
  // Shape defaults to {8, 64}; `require` aborts the test if any builder step fails.
  explicit GeluGraph(graph::TensorShape shape = {8, 64}) {
    x = require(graph.input("x", false, std::move(shape)));
    y = require(graph.inferred_result(graph::operation_kind::Gelu{}, {x}));
    require(graph.set_outputs({y}));
  }
};

TEST(LowerTest, EntryChecksComeInOrder) {
  GeluGraph g;
  // A tile group of zero fails first, even though no input has been entered yet.
  PipelineConfig config = standard_check_config(0);
  EXPECT_EQ(lower(g.graph, config, kDevice), std::unexpected(LoweringError(lowering_error::EmptyTileGroup{})));
  config = standard_check_config(4);
  // A dispatch_slice_mode the planner does not know is refused before the inputs are looked at.
  config.dispatch_slice_mode = 3;
  const auto refused = lower(g.graph, config, kDevice);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            LoweringError(lowering_error::InvalidConfiguration{pipeline_config_error::InvalidDispatchSliceMode{3}}));
  EXPECT_EQ(display(refused.error()), "invalid pipeline configuration: dispatch_slice_mode 3 is not one of 0, 1 and 2");
  config.dispatch_slice_mode = 2;
  // With a valid mode, the next check reached is that x has no entry in either input map.
  EXPECT_EQ(lower(g.graph, config, kDevice), std::unexpected(LoweringError(lowering_error::MissingInputType{g.x})));
  // An empty catalogue offers the GELU no plan at all.
  enter_explicit(config, g.x, f16(4));
  config.operator_candidates.clear();
  // The error names the GELU, the graph's only operation.
  EXPECT_EQ(lower(g.graph, config, kDevice),
            std::unexpected(LoweringError(lowering_error::NoCandidate{g.graph.operations[0].id})));
}

TEST(LowerTest, GraphWithoutOperationsReturnsItsInputs) {
  graph::ComputeGraph graph;
  const ValueId a = require(graph.input("a", true, {4, 8}));
  const ValueId b = require(graph.input("b", false, {4, 8}));
  require(graph.set_outputs({b, a}));
  PipelineConfig config = standard_check_config(4);
  enter_explicit(config, a, f16(4));
  enter_automatic(config, b, precision::F32{});
  // Both maps name a: the explicit format wins.
  config.automatic_inputs[a] = precision::F32{};
  const MidGraph mid = require(lower(graph, config, kDevice));
  // Mid values are numbered in input order (a is 0, b is 1), and the boolean given to
  // `graph.input` is carried through to `MidInput`.
  EXPECT_EQ(mid.inputs, (std::vector<MidInput>{{"a", MidValueId{0}, true}, {"b", MidValueId{1}, false}}));
  EXPECT_TRUE(mid.operations.empty());
  EXPECT_EQ(mid.estimated_cycles, 0u);
  // Outputs keep the graph's order b, a rather than input order.
  EXPECT_EQ(mid.outputs, (std::vector<MidValueId>{MidValueId{1}, MidValueId{0}}));
  EXPECT_EQ(mid.values[0], (MidValue{builders::tensor({4, 8}, split_rows(4), precision::F16{}), 0, a, 0}));
  // An automatic input nobody consumes keeps its default layout.
  EXPECT_EQ(mid.values[1], (MidValue{builders::tensor({4, 8}, split_rows(4), precision::F32{}), 1, b, 1}));
}

TEST(LowerTest, GemmRightOperandsMustBroadcastOverBatches) {
  // Right operand {3, 64, 32} carries its own batch of three and is refused. {1, 1, 64, 32} has
  // unit leading dimensions and lowers.
  for (const bool per_batch : {true, false}) {
    graph::ComputeGraph graph;
    const ValueId left = require(graph.input("left", false, {3, 64, 64}));
    const ValueId right = require(
        graph.input("right", true, per_batch ? graph::TensorShape{3, 64, 32} : graph::TensorShape{1, 1, 64, 32}));
    const ValueId product = require(graph.inferred_result(graph::operation_kind::Gemm{{false, false}}, {left, right}));
    require(graph.set_outputs({product}));
    PipelineConfig config = standard_check_config(4);
    enter_automatic(config, left, precision::F16{});
    enter_automatic(config, right, precision::F16{});
    const auto lowered = lower(graph, config, kDevice);
    if (per_batch) {
      EXPECT_EQ(lowered,
                std::unexpected(LoweringError(lowering_error::UnsupportedGemmBatching{graph.operations[0].id})));
    } else {
      // `debug` is only evaluated when the expectation fails, so `error()` is read only on
      // failure.
      EXPECT_TRUE(lowered.has_value()) << debug(lowered.error());
    }
  }
}

// A step that fails while the plan set of a later GEMM is still being made in the background ends
// the search with its error, whatever the number of threads (the search waits for that job first).
TEST(LowerTest, AFailingStepEndsTheSearchWhileLaterSetsAreMade) {
  graph::ComputeGraph graph;
  const ValueId x = require(graph.input("x", false, {3, 64, 64}));
  // operations[0] is this projection, which succeeds. The refused GEMM below is operations[1], and
  // `later` is planned after it.
  const ValueId projected = require(
      graph.inferred_result(graph::operation_kind::Gemm{{false, false}}, {x, require(graph.parameter("w0", 64, 64))}));
  const ValueId per_batch = require(graph.input("per_batch", true, {3, 64, 32}));
  const ValueId refused =
      require(graph.inferred_result(graph::operation_kind::Gemm{{false, false}}, {projected, per_batch}));
  const ValueId later = require(
      graph.inferred_result(graph::operation_kind::Gemm{{false, false}}, {x, require(graph.parameter("w2", 64, 128))}));
  require(graph.set_outputs({refused, later}));
  PipelineConfig config = standard_check_config(4);
  for (const graph::GraphInput& input : graph.inputs) enter_automatic(config, input.value, precision::F16{});
  for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
    // The limit holds only for this iteration's scope, so each pass runs with its own maximum
    // parallelism.
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    EXPECT_EQ(lower(graph, config, kDevice),
              std::unexpected(LoweringError(lowering_error::UnsupportedGemmBatching{graph.operations[1].id})))
        << threads << " threads";
  }
}

TEST(LowerTest, BranchesThatOverflowATileReportTheSmallestPeak) {
  // The plan fits on its own (its interleaved bytes are not rounded up), but its branch needs a whole
  // interleaved element beside the standard data.
  GeluGraph g({1, 32});
  PipelineConfig config = standard_check_config(1);
  config.operator_candidates = {gelu_candidate(f16(1), f16(1, MemoryClass::Ipu21Interleaved))};
  // The reservation is set 1000 below 588064, and the error below must report it unchanged.
  config.standard_reservation_bytes = 588064 - 1000;
  enter_explicit(config, g.x, f16(1));
  const auto lowered = lower(g.graph, config, kDevice);
  ASSERT_FALSE(lowered.has_value());
  const auto* error = std::get_if<lowering_error::InsufficientMemory>(&lowered.error());
  ASSERT_NE(error, nullptr) << debug(lowered.error());
  EXPECT_EQ(error->operation, g.graph.operations[0].id);
  EXPECT_EQ(error->standard_reservation, 588064u - 1000u);
  // 64 equals the {1, 32} tensor's 32 F16 elements at two bytes each.
  EXPECT_EQ(error->interleaved, 64u);
}

// Records the "retained planning beam" events of the plan search.
class StepEvents {
 public:
  // Registers a logger under the mid-level log name that writes only the message text (`%v`) at
  // debug level into `stream_`, so `steps` sees plain event lines.
  StepEvents() {
    auto logger = std::make_shared<spdlog::logger>(std::string(log::kMid),
                                                   std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_));
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
  }
  // Dropping the name lets the next `StepEvents` register again, because spdlog refuses a second
  // logger with a registered name.
  ~StepEvents() { spdlog::drop(std::string(log::kMid)); }
  // The registered sink writes into this object's `stream_`, so copies are forbidden.
  StepEvents(const StepEvents&) = delete;
  StepEvents& operator=(const StepEvents&) = delete;

  // Returns the text after each marker, one entry per logged planning step, in log order.
  std::vector<std::string> steps() const {
    std::vector<std::string> lines;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("retained planning beam ");
      // 23 is the marker's length. For "x retained planning beam expanded=3 ...", `at` is 2 and
      // the kept text starts at "expanded=3".
      if (at != std::string::npos) lines.push_back(line.substr(at + 23));
    }
    return lines;
  }

 private:
  // Receives every message of the registered logger while this object lives.
  std::ostringstream stream_;
};

TEST(LowerTest, BranchesWithEqualCacheKeysShareOnePlanList) {
  // Three GELU plans leave three branches whose results feed a second GELU; its candidates adapt to
  // no input format, so all three branches share one cache key.
  GeluGraph g;
  const ValueId z = require(g.graph.inferred_result(graph::operation_kind::Gelu{}, {g.y}));
  require(g.graph.set_outputs({z}));
  PipelineConfig config = standard_check_config(4);
  const TensorFormat interleaved = f16(4, MemoryClass::Ipu21Interleaved);
  config.operator_candidates = {gelu_candidate(f16(4), f16(4)), gelu_candidate(f16(4), interleaved),
                                gelu_candidate(interleaved, f16(4))};
  enter_explicit(config, g.x, f16(4));
  // Constructed after the graph and config but before `lower`, so only this search's events are
  // captured.
  const StepEvents events;
  require(lower(g.graph, config, kDevice));
  const std::vector<std::string> steps = events.steps();
  // One event per planning step: the first GELU, then the second.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_NE(steps[0].find("expanded=3 "), std::string::npos) << steps[0];
  EXPECT_NE(steps[0].find("retained=3 "), std::string::npos) << steps[0];
  // The single branch at the first step makes its one plan set fresh.
  EXPECT_NE(steps[0].find("generated_plan_sets=1 plan_cache_hits=0"), std::string::npos) << steps[0];
  // Three branches reach the second GELU. One generates the set and the other two hit the cache, 1
  // + 2 = 3.
  EXPECT_NE(steps[1].find("generated_plan_sets=1 plan_cache_hits=2"), std::string::npos) << steps[1];
}

TEST(LowerTest, SliceReadPlansAreOfferedByTheDispatchSliceMode) {
  // One candidate reading its input in slices: mode 0 offers the complete form only, mode 1 both
  // (complete first), mode 2 the plan as made.
  GeluGraph g;
  OperatorCandidate sliced = gelu_candidate(f16(4), f16(4));
  // Only the input's materialization changes; formats match the plain candidate.
  sliced.inputs[0].materialization = OperandMaterialization::DispatchSlices;
  // Each pair is a `dispatch_slice_mode` and the number of plans the single step must expand.
  for (const auto& [mode, expanded] : {std::pair<std::uint8_t, int>{0, 1}, {1, 2}, {2, 1}}) {
    PipelineConfig config = standard_check_config(4);
    config.operator_candidates = {sliced};
    config.dispatch_slice_mode = mode;
    // x is split over 2 tiles while the candidate wants 4, so a layout change is always required.
    enter_explicit(config, g.x, f16(2));
    // A fresh recorder per mode. Its destructor drops the logger at the end of each iteration,
    // before the next registers.
    const StepEvents events;
    const MidGraph mid = require(lower(g.graph, config, kDevice));
    const std::vector<std::string> steps = events.steps();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_NE(steps[0].find(fmt::format("expanded={} ", expanded)), std::string::npos) << steps[0];
    // Whatever form wins, the operand's layout change is an operation of its own.
    ASSERT_EQ(mid.operations.size(), 2u);
    // Besides the Rearrange, the second operation is the GELU itself.
    EXPECT_TRUE(std::holds_alternative<mid_operation_kind::Rearrange>(mid.operations[0].kind));
  }
}

TEST(LowerTest, TransposedRightOrdersAreOnlyFedFromTheSameOrderOrAnOpenInput) {
  GeluGraph g;
  const TensorFormat transposed_right{precision::F16{}, Layout{element_order::Amp{AmpMatrixRole::TransposedRight},
                                                               split_rows(4).tiling, MemoryClass::Ipu21Standard}};
  PipelineConfig config = standard_check_config(4);
  config.operator_candidates = {gelu_candidate(transposed_right, f16(4))};
  enter_explicit(config, g.x, f16(4));
  // x is fixed in the standard order over the same tiling, which cannot feed the transposed-right
  // requirement, so no plan survives.
  EXPECT_EQ(lower(g.graph, config, kDevice),
            std::unexpected(LoweringError(lowering_error::NoCandidate{g.graph.operations[0].id})));
  enter_automatic(config, g.x, precision::F16{});
  const MidGraph mid = require(lower(g.graph, config, kDevice));
  // The open input takes the required layout in place.
  EXPECT_EQ(mid.values[0].tensor_type.format, transposed_right);
  // No Rearrange is added: the GELU is the only operation.
  EXPECT_EQ(mid.operations.size(), 1u);
}

TEST(LowerTest, ZeroWidthBehavesAsOne) {
  GeluGraph g;
  PipelineConfig config = standard_check_config(4);
  enter_automatic(config, g.x, precision::F16{});
  config.search_width = 0;
  const MidGraph zero = require(lower(g.graph, config, kDevice));
  config.search_width = 1;
  // Whole `MidGraph`s are compared, so width 0 must give exactly the width-1 result, not merely a
  // valid one.
  EXPECT_EQ(zero, require(lower(g.graph, config, kDevice)));
}

TEST(LowerOperationsTest, EmptyRegionLeavesTheStateAlone) {
  const graph::ComputeGraph graph;
  const PipelineConfig config = standard_check_config(4);
  // One mapping pre-filled so the test can show that it survives untouched.
  ValueMap value_map{{ValueId{0}, MidValueId{0}}};
  LoweringState state;
  state.append(MidValue{builders::tensor({1}, split_rows(1), precision::F16{}), 0, ValueId{0}, 0});
  // Snapshot copied for comparison after the call.
  const LoweringState before = state;
  // Empty operation and output lists. The result must be an empty operation list with no change to
  // `state` or `value_map`.
  const auto operations = lower_operations({}, {}, value_map, graph.shapes, graph, config, kDevice, state, {});
  ASSERT_TRUE(operations.has_value());
  EXPECT_TRUE(operations->empty());
  EXPECT_EQ(state, before);
  EXPECT_EQ(value_map, (ValueMap{{ValueId{0}, MidValueId{0}}}));
}

// state [w, w] carried through `count` GEMMs with the weights of a sequence.
struct RepeatGraph {
  graph::ComputeGraph graph;
  ValueId state;
  std::vector<ValueId> weights;
  ValueId result;
  // Builds `count` w×w parameters, gathers them into one sequence and repeats a body `count`
  // times. Each iteration multiplies the carried state by that iteration's weight.
  RepeatGraph(std::uint32_t w, std::uint32_t count) {
    state = require(graph.input("state", false, {w, w}));
    for (std::uint32_t i = 0; i < count; ++i) weights.push_back(require(graph.parameter(fmt::format("w{}", i), w, w)));
    const auto sequence = require(graph.value_sequence("weights", weights));
    result = require(graph.repeat(count, {state}, {sequence},
                                  [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments) {
                                    const auto product =
                                        body.inferred_result(graph::operation_kind::Gemm{{false, false}},
                                                             {arguments.carried.at(0), arguments.iterated.at(0)});
                                    // A failing GEMM inference is returned as the body's error
                                    // rather than aborting here, so the repeat builder receives
                                    // it.
                                    if (!product) return graph::RepeatBodyResult(std::unexpected(product.error()));
                                    return graph::RepeatBodyResult(std::vector<ValueId>{*product});
                                  }))
                 .at(0);
    require(graph.set_outputs({result}));
  }
};

// Finds the one Repeat among the mid operations. A second one fails the `EXPECT_EQ`; none at all
// ends the check through `fail_check`.
const MidOperation& only_repeat(const MidGraph& mid) {
  const MidOperation* found = nullptr;
  for (const MidOperation& operation : mid.operations) {
    if (std::holds_alternative<mid_operation_kind::Repeat>(operation.kind)) {
      EXPECT_EQ(found, nullptr);
      found = &operation;
    }
  }
  if (found == nullptr) quelm::testing::fail_check("no repeat");
  return *found;
}

TEST(RepeatPlanningTest, BodyIsPlannedOnceAndChargedPerIteration) {
  RepeatGraph g(8, 3);
  PipelineConfig config = standard_check_config(8);
  enter_explicit(config, g.state, f16(8));
  for (const ValueId weight : g.weights) enter_explicit(config, weight, TensorFormat{precision::F32{}, split_rows(8)});
  const MidGraph mid = require(lower(g.graph, config, kDevice));
  const MidOperation& operation = only_repeat(mid);
  const MidRepeat& repeat = std::get<mid_operation_kind::Repeat>(operation.kind).repeat;
  EXPECT_EQ(repeat.count, 3u);
  // Three iterations, so the repeat costs three times the body's single planned estimate.
  EXPECT_EQ(operation.estimated_cycles, repeat.body.estimated_cycles * 3);
  // The repeat is the last graph operation, since every weight and the sequence are built before
  // it.
  EXPECT_EQ(operation.source, g.graph.operations.back().id);

  // The weights are converted before the repeat to the element argument's format, each once.
  const TensorFormat element = mid.values[repeat.body.arguments.at(1).value].tensor_type.format;
  ASSERT_EQ(repeat.iterated_inputs.size(), 1u);
  for (const MidValueId id : repeat.iterated_inputs[0]) EXPECT_EQ(mid.values[id.value].tensor_type.format, element);
  std::size_t conversions = 0;
  for (const MidOperation& before : mid.operations) {
    // Stops at the repeat by address. Every operation before it must come from the same graph
    // source and is counted as a conversion.
    if (&before == &operation) break;
    EXPECT_EQ(before.source, operation.source);
    ++conversions;
  }
  // Weights are entered as F32, so none needs converting if the element is F32. Otherwise each of
  // the three is converted once.
  EXPECT_EQ(conversions, element.precision == Precision(precision::F32{}) ? 0u : 3u);

  // Results share the carried input's storage; the yield has the carried format.
  const MidValue& result = mid.values[operation.results.at(0).value];
  EXPECT_EQ(result.storage_class, mid.values[operation.inputs.at(0).value].storage_class);
  EXPECT_EQ(result.tensor_type.format, f16(8));
  EXPECT_EQ(mid.values[repeat.body.yields.at(0).value].tensor_type.format, f16(8));
  // Every iterated value shares the storage of the first.
  for (const MidValueId id : repeat.iterated_inputs[0]) {
    EXPECT_EQ(mid.values[id.value].storage_class, mid.values[repeat.iterated_inputs[0][0].value].storage_class);
  }
}

TEST(RepeatPlanningTest, OpenCarriedInputsTakeTheBodysLayout) {
  RepeatGraph g(8, 2);
  PipelineConfig config = standard_check_config(8);
  enter_automatic(config, g.state, precision::F16{});
  for (const ValueId weight : g.weights) enter_explicit(config, weight, f16(8));
  const MidGraph mid = require(lower(g.graph, config, kDevice));
  const MidOperation& operation = only_repeat(mid);
  const MidRepeat& repeat = std::get<mid_operation_kind::Repeat>(operation.kind).repeat;
  // The carried input was never converted: it holds the layout the body chose for its parameter.
  EXPECT_EQ(operation.inputs.at(0), mid.inputs.at(0).value);
  EXPECT_EQ(mid.values[operation.inputs.at(0).value].tensor_type.format.layout,
            mid.values[repeat.body.arguments.at(0).value].tensor_type.format.layout);
}

TEST(RepeatPlanningTest, ErrorsInTheBodyEndTheSearch) {
  graph::ComputeGraph graph;
  // Both operands carry a leading batch of 2, so the GEMM inside the body meets the same per-batch
  // right-operand refusal as at top level.
  const ValueId state = require(graph.input("state", false, {2, 8, 8}));
  const ValueId weight = require(graph.input("weight", true, {2, 8, 8}));
  const auto sequence = require(graph.value_sequence("weights", {weight}));
  const ValueId result = require(graph.repeat(1, {state}, {sequence},
                                              [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments) {
                                                const auto product = body.inferred_result(
                                                    graph::operation_kind::Gemm{{false, false}},
                                                    {arguments.carried.at(0), arguments.iterated.at(0)});
                                                if (!product)
                                                  return graph::RepeatBodyResult(std::unexpected(product.error()));
                                                return graph::RepeatBodyResult(std::vector<ValueId>{*product});
                                              }))
                             .at(0);
  require(graph.set_outputs({result}));
  PipelineConfig config = standard_check_config(2);
  enter_automatic(config, state, precision::F16{});
  enter_automatic(config, weight, precision::F16{});
  const auto lowered = lower(graph, config, kDevice);
  ASSERT_FALSE(lowered.has_value());
  // The body's error is returned by `lower` itself rather than being hidden behind a different
  // error kind.
  EXPECT_TRUE(std::holds_alternative<lowering_error::UnsupportedGemmBatching>(lowered.error()))
      << debug(lowered.error());
}

// A small transformer-like block: projection, split heads, attention, residual add, GELU.
graph::ComputeGraph attention_block() {
  graph::ComputeGraph graph;
  const ValueId input = require(graph.input("input", false, {1, 64, 64}));
  std::vector<ValueId> heads;
  for (int i = 0; i < 3; ++i) {
    const ValueId weight = require(graph.parameter(fmt::format("projection.{}", i), 64, 64));
    const ValueId projected =
        require(graph.inferred_result(graph::operation_kind::Gemm{{false, false}}, {input, weight}));
    // Each projection is split with `{2}` before feeding attention as query, key and value in
    // turn.
    heads.push_back(require(graph.inferred_result(graph::operation_kind::SplitHeads{{2}}, {projected})));
  }
  const ValueId attention = require(graph.flash_attention_with_options(
      heads[0], heads[1], heads[2], {false, graph::attention_scale::InverseSqrtQueryWidth{}}));
  const ValueId activated = require(graph.inferred_result(graph::operation_kind::Gelu{}, {attention}));
  require(graph.set_outputs({activated}));
  return graph;
}

TEST(LowerTest, ResultDoesNotDependOnTheNumberOfThreads) {
  const graph::ComputeGraph graph = attention_block();
  PipelineConfig config = standard_check_config(16);
  for (const graph::GraphInput& input : graph.inputs) enter_automatic(config, input.value, precision::F16{});
  std::vector<MidGraph> results;
  for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    // Each thread count gets a fresh `lower` call under its own parallelism limit.
    results.push_back(require(lower(graph, config, kDevice)));
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
  // The block has eight graph operations (three GEMMs, three splits, attention and GELU), so the
  // bound rules out a trivially small result.
  EXPECT_GT(results[0].operations.size(), 7u);
}

}  // namespace
}  // namespace quelm::mid
