/*
 * Builds one small graph through the builders, confirms it passes, then edits its public fields by
 * hand one fault at a time and checks that check_structure names exactly that fault. The ids the
 * cases expect follow from the order in which repeat_graph builds things, so changing that builder
 * shifts them.
 */
#include "quelm/graph/structure.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quelm/graph/testing/hand_made.h"

namespace quelm::graph {
namespace {

// x[4, 8] and a sequence of two w[8, 8]; a repeat carrying x through a GEMM with each w, then a
// GELU of its result. Every case below breaks one thing of this graph by hand.
ComputeGraph repeat_graph() {
  ComputeGraph graph;
  const ValueId x = *graph.input("x", false, {4, 8});
  const ValueId w = *graph.input("w", true, {8, 8});
  // The sequence holds w twice, matching the repeat count of 2.
  const ValueSequenceId ws = *graph.value_sequence("ws", {w, w});
  // The body receives its carried parameter before the iterated one, which gives parameters 2 and
  // 3 in the id listing below.
  const auto carried = graph.repeat(2, {x}, {ws}, [](RegionBuilder& body, const RepeatArguments& arguments) {
    // [4, 8] times [8, 8] gives [4, 8], the carried value's own shape.
    const auto product = body.inferred_result(operation_kind::Gemm{}, {arguments.carried[0], arguments.iterated[0]});
    if (!product) return RepeatBodyResult(std::unexpected(product.error()));
    return RepeatBodyResult(std::vector<ValueId>{*product});
  });
  const ValueId y = *graph.inferred_result(operation_kind::Gelu{}, {carried->at(0)});
  EXPECT_TRUE(graph.set_outputs({y}));
  return graph;
}

// The body GEMM is not in graph.operations, so position 0 is the repeat even though its id is 1.
Operation& repeat_of(ComputeGraph& graph) { return graph.operations.at(0); }
operation_kind::Repeat& repeat_kind(ComputeGraph& graph) {
  return std::get<operation_kind::Repeat>(repeat_of(graph).kind);
}

TEST(GraphStructureTest, BuiltGraphsPass) {
  // An empty graph has no inputs, operations or outputs, so the walk finds nothing to refuse.
  EXPECT_EQ(check_structure(ComputeGraph{}), (std::expected<void, GraphFault>{}));
  EXPECT_EQ(check_structure(repeat_graph()), (std::expected<void, GraphFault>{}));
}

TEST(GraphStructureTest, HandMadeFaultsAreNamed) {
  // Ids of repeat_graph: inputs 0 and 1; parameters 2 and 3; body operation 0 with result 4;
  // the repeat operation 1 with result 5; the GELU operation 2 with result 6.
  struct Case {
    std::string name;
    std::function<void(ComputeGraph&)> change;
    GraphFault fault;
  };
  // Swapping the first two operations puts the GELU first, reading 5 before the repeat defines it.
  // Value 6 is the GELU result, defined after the repeat that reads the sequence.
  const Case cases[] = {
      {"two inputs with one id", [](ComputeGraph& g) { g.inputs[1].value = ValueId{0}; },
       graph_fault::DuplicateValue{ValueId{0}}},
      {"a result reusing an input's id", [](ComputeGraph& g) { g.operations[1].results = {ValueId{1}}; },
       graph_fault::DuplicateValue{ValueId{1}}},
      {"a body result reusing a graph id",
       [](ComputeGraph& g) {
         // The fault arises when the body GEMM's result is defined, before the yields are read.
         repeat_kind(g).body.operations[0].results = {ValueId{0}};
         repeat_kind(g).body.results = {ValueId{0}};
       },
       graph_fault::DuplicateValue{ValueId{0}}},
      {"two operations with one id", [](ComputeGraph& g) { g.operations[1].id = OperationId{0}; },
       graph_fault::DuplicateOperation{OperationId{0}}},
      {"a use before the definition", [](ComputeGraph& g) { std::swap(g.operations[0], g.operations[1]); },
       graph_fault::UnknownValue{ValueId{5}}},
      {"a body reading a graph value",
       [](ComputeGraph& g) { repeat_kind(g).body.operations[0].inputs[1] = ValueId{1}; },
       graph_fault::UnknownValue{ValueId{1}}},
      {"a yield of a graph value", [](ComputeGraph& g) { repeat_kind(g).body.results = {ValueId{0}}; },
       graph_fault::UnknownValue{ValueId{0}}},
      {"an undefined output", [](ComputeGraph& g) { g.outputs = {ValueId{4}}; }, graph_fault::UnknownValue{ValueId{4}}},
      {"a GELU of two values", [](ComputeGraph& g) { g.operations[1].inputs.push_back(ValueId{0}); },
       graph_fault::Arity{OperationId{2}}},
      {"a GELU with two results", [](ComputeGraph& g) { g.operations[1].results.push_back(ValueId{7}); },
       graph_fault::Arity{OperationId{2}}},
      {"a body GEMM of one value", [](ComputeGraph& g) { repeat_kind(g).body.operations[0].inputs.pop_back(); },
       graph_fault::Arity{OperationId{0}}},
      {"a repeat with more carried inputs than inputs", [](ComputeGraph& g) { repeat_kind(g).carried_inputs = 2; },
       graph_fault::Arity{OperationId{1}}},
      {"a repeat with a parameter missing", [](ComputeGraph& g) { repeat_kind(g).body.parameters.pop_back(); },
       graph_fault::Arity{OperationId{1}}},
      {"a repeat yielding nothing", [](ComputeGraph& g) { repeat_kind(g).body.results.clear(); },
       graph_fault::Arity{OperationId{1}}},
      {"a repeat with a result missing", [](ComputeGraph& g) { repeat_of(g).results.clear(); },
       graph_fault::Arity{OperationId{1}}},
      {"a repeat of zero iterations", [](ComputeGraph& g) { repeat_kind(g).count = 0; },
       graph_fault::EmptyRepeat{OperationId{1}}},
      {"a sequence id past the list", [](ComputeGraph& g) { repeat_kind(g).sequences = {ValueSequenceId{1}}; },
       graph_fault::UnknownSequence{OperationId{1}, ValueSequenceId{1}}},
      {"a sequence whose id is not its position", [](ComputeGraph& g) { g.sequences[0].id = ValueSequenceId{3}; },
       graph_fault::UnknownSequence{OperationId{1}, ValueSequenceId{0}}},
      {"more iterations than sequence values", [](ComputeGraph& g) { repeat_kind(g).count = 3; },
       graph_fault::ShortSequence{OperationId{1}, ValueSequenceId{0}}},
      {"an empty sequence",
       [](ComputeGraph& g) {
         // Count 1 shows that even one iteration needs one value: 0 values is fewer than 1.
         g.sequences[0].values.clear();
         repeat_kind(g).count = 1;
       },
       graph_fault::ShortSequence{OperationId{1}, ValueSequenceId{0}}},
      {"a sequence of an undefined value", [](ComputeGraph& g) { g.sequences[0].values[1] = ValueId{6}; },
       graph_fault::UnknownValue{ValueId{6}}},
  };
  for (const Case& c : cases) {
    // A fresh graph per case keeps the edits from accumulating.
    ComputeGraph graph = repeat_graph();
    c.change(graph);
    EXPECT_EQ(check_structure(graph), std::unexpected(c.fault)) << c.name;
  }
}

// Repeats nested by hand as deep as a caller likes are refused at the second level, without
// walking further down.
TEST(GraphStructureTest, NestedRepeatsAreRefusedWhateverTheirDepth) {
  EXPECT_EQ(check_structure(hand_made::nested_repeat_graph(1)), (std::expected<void, GraphFault>{}));
  // Even at depth 1024 the fault is the first nested repeat, found without descending into its
  // body.
  for (const std::uint32_t depth : {2u, 3u, 1024u}) {
    EXPECT_EQ(check_structure(hand_made::nested_repeat_graph(depth)),
              std::unexpected(GraphFault(graph_fault::NestedRepeat{OperationId{depth - 1}})))
        << depth;
  }
}

// display yields the texts written in structure.cc; debug prints the fault's type and fields as
// QUELM_TUPLE declares them.
TEST(GraphStructureTest, FaultsHaveFixedTexts) {
  EXPECT_EQ(display(GraphFault(graph_fault::NestedRepeat{OperationId{3}})),
            "repeat 3 sits inside the body of another repeat");
  EXPECT_EQ(display(GraphFault(graph_fault::ShortSequence{OperationId{1}, ValueSequenceId{0}})),
            "repeat 1 runs more times than sequence 0 has values");
  EXPECT_EQ(debug(GraphFault(graph_fault::Arity{OperationId{2}})), "Arity(OperationId(2))");
}

}  // namespace
}  // namespace quelm::graph
