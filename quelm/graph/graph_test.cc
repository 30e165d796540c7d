/*
 * Unit tests for ComputeGraph's builders and append_operation: dense ids in creation order, debug
 * strings of ids, errors and kinds, and the rule that a refused call leaves the whole graph equal
 * to a saved copy. Equality is the defaulted operator== over every field, counters included, so
 * those comparisons also show that no id was consumed. Further tests push each counter to its
 * limit, and cover parameter, input ranks, output replacement, value sequences and operations with
 * several results.
 */
#include "quelm/graph/graph.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quelm::graph {
namespace {

// A Gemm with default options; the first test shows [4, 8] times [8, 2] giving [4, 2] under them.
const OperationKind kGemm = operation_kind::Gemm{};

// The UnknownValue error that a refused call reports for ValueId `value`.
GraphError unknown(std::uint32_t value) { return graph_error::UnknownValue{ValueId{value}}; }

// The two inputs take values 0 and 1, and the Gemm result takes value 2 with operation id 0, so
// value and operation ids come from separate counters. Value 3 is not yet defined and has no
// shape.
TEST(GraphBuilderTest, HandsOutIdsDenselyInCreationOrder) {
  ComputeGraph graph;
  EXPECT_EQ(graph.input("left", false, {4, 8}), ValueId{0});
  EXPECT_EQ(graph.input("right", true, {8, 2}), ValueId{1});
  EXPECT_EQ(graph.inferred_result(kGemm, {ValueId{0}, ValueId{1}}), ValueId{2});

  ASSERT_EQ(graph.operations.size(), 1u);
  EXPECT_EQ(graph.operations[0], (Operation{kGemm, {ValueId{0}, ValueId{1}}, {ValueId{2}}, OperationId{0}}));
  EXPECT_EQ(graph.values, (std::set<ValueId>{ValueId{0}, ValueId{1}, ValueId{2}}));
  EXPECT_EQ(graph.shape(ValueId{2}), (TensorShape{4, 2}));
  EXPECT_EQ(graph.shape(ValueId{3}), std::nullopt);
  EXPECT_EQ(graph.next_operation, 1u);
  EXPECT_EQ(graph.next_value, 3u);
  EXPECT_EQ(graph.inputs[1], (GraphInput{"right", {8, 2}, ValueId{1}, true}));
}

// The expected strings pin the debug format: single-field types print as Name(field), structs as
// Name { field: value, ... }, strings quoted, and ValueBits as its bits in decimal.
TEST(GraphBuilderTest, DebugFormsNameVariantsAndFields) {
  EXPECT_EQ(debug(ValueId{3}), "ValueId(3)");
  EXPECT_EQ(debug(OperationId{0}), "OperationId(0)");
  EXPECT_EQ(debug(GraphError(graph_error::UnknownValue{ValueId{7}})), "UnknownValue(ValueId(7))");
  EXPECT_EQ(debug(GraphError(graph_error::ShortSequence{ValueSequenceId{1}, 3, 4})),
            "ShortSequence { sequence: ValueSequenceId(1), available: 3, required: 4 }");
  EXPECT_EQ(debug(GraphError(graph_error::InvalidShape{"wrong input arity"})), "InvalidShape(\"wrong input arity\")");
  EXPECT_EQ(debug(OperationKind(operation_kind::FlashAttention{{true, attention_scale::ValueBits{0x3F800000}}})),
            "FlashAttention(AttentionOptions { causal: true, scale: ValueBits(1065353216) })");
}

// Each refused call returns its error and leaves the graph exactly as it was.
TEST(GraphBuilderTest, RefusedCallsChangeNothing) {
  // Each case pairs a call with the one error it must return.
  struct Case {
    const char* name;
    std::function<std::expected<void, GraphError>(ComputeGraph&)> call;
    GraphError error;
  };
  // Turns any expected<T, GraphError> into expected<void, GraphError>, so calls with different
  // result types fit one std::function type and compare against std::unexpected(error).
  auto discard = [](auto result) -> std::expected<void, GraphError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // Several cases set two faults against each other to pin the order of checks: an empty name
  // before undefined ids, undefined ids before arity and shape faults, and the first of several
  // undefined ids.
  const Case cases[] = {
      {"empty input name",
       [&](ComputeGraph& g) {
         return discard(g.input("", false, {1, 2}));
       },
       graph_error::EmptyName{}},
      {"empty parameter name", [&](ComputeGraph& g) { return discard(g.parameter("", 1, 2)); },
       graph_error::EmptyName{}},
      {"both inputs undefined",
       [&](ComputeGraph& g) {
         // Both 7 and 9 are undefined; the first in input order is the one reported.
         return discard(g.inferred_result(kGemm, {ValueId{7}, ValueId{9}}));
       },
       unknown(7)},
      {"second input undefined",
       [&](ComputeGraph& g) {
         return discard(g.inferred_result(kGemm, {ValueId{0}, ValueId{9}}));
       },
       unknown(9)},
      {"undefined input before a shape fault",
       [&](ComputeGraph& g) { return discard(g.inferred_result(operation_kind::Gelu{}, {ValueId{9}})); }, unknown(9)},
      {"shape fault",
       [&](ComputeGraph& g) {
         // Value 0 is [2, 3], so a Gemm of it with itself meets inner axes 3 and 2.
         return discard(g.inferred_result(kGemm, {ValueId{0}, ValueId{0}}));
       },
       graph_error::InvalidShape{"GEMM inner dimensions do not match"}},
      {"attention over an undefined key",
       [&](ComputeGraph& g) { return discard(g.flash_attention_with_options(ValueId{0}, ValueId{5}, ValueId{0}, {})); },
       unknown(5)},
      {"outputs with an undefined value",
       [&](ComputeGraph& g) {
         // Value 1 is defined and 4 is not; the fixture's outputs {1} must survive.
         return g.set_outputs({ValueId{1}, ValueId{4}});
       },
       unknown(4)},
      {"empty sequence name before an undefined value",
       [&](ComputeGraph& g) { return discard(g.value_sequence("", {ValueId{8}})); }, graph_error::EmptyName{}},
      {"sequence of an undefined value",
       [&](ComputeGraph& g) {
         return discard(g.value_sequence("s", {ValueId{0}, ValueId{8}}));
       },
       unknown(8)},
      {"sequence entries of differing shapes",
       [&](ComputeGraph& g) {
         // Entry 0 is [2, 3] and entry 1 is [3, 2], so the first mismatch is at index 1 and the
         // repeated 0 after it is never reached.
         return discard(g.value_sequence("s", {ValueId{0}, ValueId{1}, ValueId{0}}));
       },
       graph_error::SequenceShape{1}},
      // Surplus inputs are refused as missing ones are, where the operation is built.
      {"GELU of two values",
       [&](ComputeGraph& g) {
         return discard(g.inferred_result(operation_kind::Gelu{}, {ValueId{0}, ValueId{1}}));
       },
       graph_error::InvalidShape{"wrong input arity"}},
      {"addition of three values",
       [&](ComputeGraph& g) {
         return discard(g.inferred_result(operation_kind::Add{}, {ValueId{0}, ValueId{0}, ValueId{0}}));
       },
       graph_error::InvalidShape{"wrong input arity"}},
      {"GEMM of three values",
       [&](ComputeGraph& g) {
         return discard(g.inferred_result(kGemm, {ValueId{0}, ValueId{1}, ValueId{0}}));
       },
       graph_error::InvalidShape{"wrong input arity"}},
      {"split heads of two values",
       [&](ComputeGraph& g) {
         return discard(g.inferred_result(operation_kind::SplitHeads{{1}}, {ValueId{0}, ValueId{0}}));
       },
       graph_error::InvalidShape{"wrong input arity"}},
      {"attention of four values",
       [&](ComputeGraph& g) {
         return discard(
             g.inferred_result(operation_kind::FlashAttention{}, {ValueId{0}, ValueId{0}, ValueId{0}, ValueId{0}}));
       },
       graph_error::InvalidShape{"wrong input arity"}},
      {"surplus input that is undefined",
       [&](ComputeGraph& g) {
         // The undefined-input check runs before the arity check, so the surplus 9 is reported as
         // unknown rather than as wrong arity.
         return discard(g.inferred_result(operation_kind::Gelu{}, {ValueId{0}, ValueId{9}}));
       },
       unknown(9)},
      {"a kind without an inferred result",
       [&](ComputeGraph& g) { return discard(g.inferred_result(operation_kind::Repeat{}, {ValueId{0}})); },
       graph_error::InvalidShape{"repeat result shapes are defined by carried values"}},
  };
  // Each case starts from the same fixture: a [2, 3] as value 0, b [3, 2] as value 1, sequence s
  // holding value 0, and outputs {1}. The cases rely on those ids and shapes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComputeGraph graph;
    ASSERT_TRUE(graph.input("a", false, {2, 3}));
    ASSERT_TRUE(graph.input("b", false, {3, 2}));
    ASSERT_TRUE(graph.value_sequence("s", {ValueId{0}}));
    ASSERT_TRUE(graph.set_outputs({ValueId{1}}));
    // The copy covers every field, so the comparison also catches an advanced counter or a partly
    // written container.
    const ComputeGraph before = graph;
    EXPECT_EQ(c.call(graph), std::unexpected(c.error));
    EXPECT_EQ(graph, before);
  }
}

// The refused empty-name input does not use value 0, and the refused Gemm of [4, 8] with itself
// uses neither operation 0 nor value 1, so the Gelu that follows gets both.
TEST(GraphBuilderTest, RefusedCallsLeaveTheirIdsToTheNextSuccess) {
  ComputeGraph graph;
  ASSERT_EQ(graph.input("", false, {5}), std::unexpected(GraphError(graph_error::EmptyName{})));
  EXPECT_EQ(graph.input("x", false, {4, 8}), ValueId{0});
  ASSERT_FALSE(graph.inferred_result(kGemm, {ValueId{0}, ValueId{0}}));
  EXPECT_EQ(graph.inferred_result(operation_kind::Gelu{}, {ValueId{0}}), ValueId{1});
  EXPECT_EQ(graph.operations.back().id, OperationId{0});
}

// The counters never wrap: the request whose ids would pass the largest id is refused, and the
// last id a counter can hand out is one below it (the counter must still hold the next id).
TEST(GraphBuilderTest, RequestsThatWouldWrapACounterAreRefused) {
  const GraphError exhausted = graph_error::IdsExhausted{};
  ComputeGraph graph;
  // Starting two ids below the limit, x takes UINT32_MAX - 2 and the Gelu result takes UINT32_MAX
  // - 1, which leaves next_value at UINT32_MAX.
  graph.next_value = UINT32_MAX - 2;
  const ValueId x = *graph.input("x", false, {2, 2});
  EXPECT_EQ(x, ValueId{UINT32_MAX - 2});
  EXPECT_EQ(graph.inferred_result(operation_kind::Gelu{}, {x}), ValueId{UINT32_MAX - 1});
  ASSERT_EQ(graph.next_value, UINT32_MAX);

  // Once wrapped, this input would have been ValueId(4294967295) and the next one ValueId(0) again.
  const ComputeGraph full = graph;
  // Each of these three calls needs one more value id, so each is refused with IdsExhausted.
  EXPECT_EQ(graph.input("y", false, {2, 2}), std::unexpected(exhausted));
  EXPECT_EQ(graph.parameter("w", 2, 2), std::unexpected(exhausted));
  EXPECT_EQ(graph.inferred_result(operation_kind::Gelu{}, {x}), std::unexpected(exhausted));
  // With no result shapes, append_operation needs only an operation id, so it succeeds here with
  // an empty list and appends an operation. The next line restores the full graph before the
  // remaining checks.
  EXPECT_EQ(append_operation(graph.operations, graph.values, graph.shapes, graph.next_operation, graph.next_value,
                             operation_kind::Gelu{}, {x}, {}),
            std::vector<ValueId>{});
  graph = full;
  // Errors found before the ids are needed come first.
  EXPECT_EQ(graph.input("", false, {1}), std::unexpected(GraphError(graph_error::EmptyName{})));
  // Value 3 was never defined, since ids began near the limit, so the unknown-value error wins
  // over exhaustion.
  EXPECT_EQ(graph.inferred_result(operation_kind::Gelu{}, {ValueId{3}}), std::unexpected(unknown(3)));
  EXPECT_EQ(graph, full);

  // The operation and sequence counters likewise.
  ComputeGraph operations;
  const ValueId a = *operations.input("a", false, {1});
  // With the operation counter at UINT32_MAX, both an inferred operation and a repeat are refused;
  // the repeat body only returns its carried values.
  operations.next_operation = UINT32_MAX;
  EXPECT_EQ(operations.inferred_result(operation_kind::Gelu{}, {a}), std::unexpected(exhausted));
  EXPECT_EQ(operations.repeat(
                1, {a}, {},
                [](RegionBuilder&, const RepeatArguments& arguments) { return RepeatBodyResult(arguments.carried); }),
            std::unexpected(exhausted));
  ComputeGraph sequences;
  const ValueId b = *sequences.input("b", false, {1});
  // The comparison with the copy shows that the refused sequence leaves the graph unchanged,
  // next_sequence included.
  sequences.next_sequence = UINT32_MAX;
  const ComputeGraph before = sequences;
  EXPECT_EQ(sequences.value_sequence("s", {b}), std::unexpected(exhausted));
  EXPECT_EQ(sequences, before);
}

// parameter stores the rank-two shape [first, second] and marks the input as a weight.
TEST(GraphBuilderTest, ParameterIsARankTwoWeightInput) {
  ComputeGraph graph;
  EXPECT_EQ(graph.parameter("right", 3, 5), ValueId{0});
  EXPECT_EQ(graph.inputs, (std::vector<GraphInput>{{"right", {3, 5}, ValueId{0}, true}}));
}

// A rank-zero shape and an axis of extent 0 are both accepted, and the name x may repeat.
TEST(GraphBuilderTest, InputsAcceptAnyRankAndRepeatedNames) {
  ComputeGraph graph;
  EXPECT_EQ(graph.input("x", false, {}), ValueId{0});
  EXPECT_EQ(graph.input("x", false, {0, 1, 2, 3, 4, 5}), ValueId{1});
  EXPECT_EQ(graph.shape(ValueId{0}), TensorShape{});
}

// A refused set_outputs, here naming the undefined value 99, keeps the previous list {b, c}.
TEST(GraphBuilderTest, SetOutputsReplacesTheList) {
  ComputeGraph graph;
  const ValueId a = *graph.input("a", false, {1});
  const ValueId b = *graph.input("b", false, {1});
  const ValueId c = *graph.input("c", false, {1});
  ASSERT_TRUE(graph.set_outputs({a}));
  ASSERT_TRUE(graph.set_outputs({b, c}));
  EXPECT_EQ(graph.outputs, (std::vector<ValueId>{b, c}));
  EXPECT_FALSE(graph.set_outputs({b, ValueId{99}}));
  EXPECT_EQ(graph.outputs, (std::vector<ValueId>{b, c}));
}

// An empty sequence is accepted and still takes id 0, and the same value may appear twice in one
// sequence.
TEST(GraphBuilderTest, ValueSequencesTakeIdsInOrder) {
  ComputeGraph graph;
  const ValueId a = *graph.input("a", false, {2, 3});
  EXPECT_EQ(graph.value_sequence("empty", {}), ValueSequenceId{0});
  EXPECT_EQ(graph.value_sequence("twice", {a, a}), ValueSequenceId{1});
  EXPECT_EQ(graph.sequences[1], (ValueSequence{"twice", {a, a}, ValueSequenceId{1}}));
  EXPECT_TRUE(graph.sequences[0].values.empty());
  EXPECT_EQ(graph.next_sequence, 2u);
}

// After input x, three result shapes give the consecutive ids 1, 2 and 3 with a single operation
// id, and next_value becomes 4. Each result keeps its own shape, the rank-zero one included.
TEST(GraphBuilderTest, AppendOperationRecordsEveryResultWithItsShape) {
  ComputeGraph graph;
  const ValueId x = *graph.input("x", false, {1});
  const auto results = append_operation(graph.operations, graph.values, graph.shapes, graph.next_operation,
                                        graph.next_value, operation_kind::Gelu{}, {x}, {{1}, {2, 2}, {}});
  ASSERT_EQ(results, (std::vector<ValueId>{ValueId{1}, ValueId{2}, ValueId{3}}));
  EXPECT_EQ(graph.shape(ValueId{2}), (TensorShape{2, 2}));
  EXPECT_EQ(graph.shape(ValueId{3}), TensorShape{});
  EXPECT_EQ(graph.operations.back().results, *results);
  EXPECT_EQ(graph.next_value, 4u);
  EXPECT_EQ(graph.next_operation, 1u);

  // The undefined second input 40 refuses the call before any id is taken.
  const ComputeGraph before = graph;
  EXPECT_EQ(append_operation(graph.operations, graph.values, graph.shapes, graph.next_operation, graph.next_value,
                             operation_kind::Gelu{}, {x, ValueId{40}}, {{1}}),
            std::unexpected(unknown(40)));
  EXPECT_EQ(graph, before);
}

}  // namespace
}  // namespace quelm::graph
