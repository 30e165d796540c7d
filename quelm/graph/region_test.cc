/*
 * Tests ComputeGraph::repeat and RegionBuilder, pinning exact id allocation against the shared
 * counters. A fixture graph holds five values and two sequences, and the repeat tests assert which
 * value and operation ids the parameters, the body and the repeat itself receive. A table of
 * refusal cases fixes the order of validation and how many ids each refused repeat keeps. It does
 * so by comparing the whole graph against a copy whose counters are advanced by the expected
 * amounts. The builder tests cover parameter–shape pairing and the rule that finish reports the
 * first yield outside the region.
 */
#include "quelm/graph/region.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "quelm/graph/graph.h"

namespace quelm::graph {
namespace {

// Default options mean no transposes, so a gemm takes [m, k] by [k, n] to [m, n].
const OperationKind kGemm = operation_kind::Gemm{};

// A body that multiplies the carried value by the sequence element and yields the product.
RepeatBodyResult multiply_by_element(RegionBuilder& body, const RepeatArguments& arguments) {
  // With h [4, 8] carried and a weight [8, 8] as the element, this yields [4, 8], which matches
  // the carried shape. With x [8, 6] it yields [4, 6], and the repeat refuses it.
  auto product = body.inferred_result(kGemm, {arguments.carried.at(0), arguments.iterated.at(0)});
  if (!product) return std::unexpected(product.error());
  return std::vector<ValueId>{*product};
}

// Values 0..4: h [4, 8], w0..w2 [8, 8] and x [8, 6]; sequence 0 holds w0..w2, sequence 1 holds x.
struct Fixture {
  ComputeGraph graph;
  ValueId h, x;
  ValueSequenceId weights, narrow;

  Fixture() {
    // h is value 0, the weights are 1 to 3 and x is value 4. weights becomes sequence 0 and narrow
    // becomes sequence 1, which are the ids the refusal table relies on.
    h = *graph.input("h", false, {4, 8});
    std::vector<ValueId> w;
    for (const char* name : {"w0", "w1", "w2"}) w.push_back(*graph.parameter(name, 8, 8));
    x = *graph.input("x", true, {8, 6});
    weights = *graph.value_sequence("weights", w);
    narrow = *graph.value_sequence("narrow", {x});
  }
};

TEST(RepeatTest, BodyIdsComeBetweenParametersAndTheRepeatItself) {
  Fixture f;
  // Five fixture values are taken, so the repeat's parameters start at 5.
  ASSERT_EQ(f.graph.next_value, 5u);
  bool called = false;
  const auto results = f.graph.repeat(3, {f.h}, {f.weights}, [&](RegionBuilder& body, const RepeatArguments& args) {
    called = true;
    // Carried parameter 5, no invariants, and element parameter 6, shaped like w0.
    EXPECT_EQ(args, (RepeatArguments{{ValueId{5}}, {}, {ValueId{6}}}));
    EXPECT_EQ(body.shapes().at(ValueId{6}), (TensorShape{8, 8}));
    return multiply_by_element(body, args);
  });
  EXPECT_TRUE(called);
  // The body's gemm took value 7, so the repeat's own result is 8.
  ASSERT_EQ(results, (std::vector<ValueId>{ValueId{8}}));

  ASSERT_EQ(f.graph.operations.size(), 1u);
  const Operation& repeat = f.graph.operations[0];
  // Operation 0 went to the body's gemm before the repeat was appended.
  EXPECT_EQ(repeat.id, OperationId{1});
  EXPECT_EQ(repeat.inputs, (std::vector<ValueId>{f.h}));
  EXPECT_EQ(repeat.results, (std::vector<ValueId>{ValueId{8}}));
  EXPECT_EQ(f.graph.shape(ValueId{8}), (TensorShape{4, 8}));
  EXPECT_EQ(f.graph.shape(ValueId{7}), std::nullopt);  // body values stay in the body

  const Region expected_body{{ValueId{5}, ValueId{6}},
                             {Operation{kGemm, {ValueId{5}, ValueId{6}}, {ValueId{7}}, OperationId{0}}},
                             {ValueId{7}},
                             {{ValueId{5}, {4, 8}}, {ValueId{6}, {8, 8}}, {ValueId{7}, {4, 8}}}};
  EXPECT_EQ(repeat.kind, OperationKind(operation_kind::Repeat{{f.weights}, expected_body, 1, 0, 3}));
  EXPECT_EQ(f.graph.next_operation, 2u);
  // The value counter advanced by two parameters, one body value and one result; the operation
  // counter advanced by two.
  EXPECT_EQ(f.graph.next_value, 9u);
}

TEST(RepeatTest, AcceptsYieldingTheCarriedParameterAndLongerSequences) {
  Fixture f;
  // Count 2 with a three-element sequence is accepted. The identity body appends nothing, so the
  // result is value 7, right after parameters 5 and 6.
  const auto results = f.graph.repeat(2, {f.h}, {f.weights}, [](RegionBuilder&, const RepeatArguments& args) {
    return RepeatBodyResult(args.carried);
  });
  ASSERT_EQ(results, (std::vector<ValueId>{ValueId{7}}));
  const auto& kind = std::get<operation_kind::Repeat>(f.graph.operations.at(0).kind);
  EXPECT_TRUE(kind.body.operations.empty());
  EXPECT_EQ(kind.body.results, (std::vector<ValueId>{ValueId{5}}));
}

// Refusals before the body is built leave the graph as it was; later ones keep the ids taken.
TEST(RepeatTest, RefusalsKeepOnlyTheIdsAlreadyTaken) {
  // Neither id exists in the fixture graph.
  const ValueId undefined{40};
  const ValueSequenceId no_sequence{9};
  struct Case {
    const char* name;
    std::uint32_t count;
    bool undefined_carried;
    bool unknown_sequence;
    bool narrow_sequence;
    RepeatBody body;
    GraphError error;
    bool body_called;
    // Ids the refused repeat keeps: parameters plus whatever the body appended.
    std::uint32_t values_taken;
    std::uint32_t operations_taken;
  };
  const RepeatBody yield_carried = [](RegionBuilder&, const RepeatArguments& args) {
    return RepeatBodyResult(args.carried);
  };
  // Ordering cases carry several faults at once. The first case has count 0, an undefined carried
  // value and an unknown sequence, and only EmptyRepeat must be reported.
  const Case cases[] = {
      {"zero iterations before anything else", 0, true, true, false, yield_carried, graph_error::EmptyRepeat{}, false,
       0, 0},
      {"carried value before sequences", 3, true, true, false, yield_carried, graph_error::UnknownValue{undefined},
       false, 0, 0},
      {"unknown sequence", 3, false, true, false, yield_carried, graph_error::UnknownSequence{no_sequence}, false, 0,
       0},
      {"short sequence", 4, false, false, false, yield_carried, graph_error::ShortSequence{ValueSequenceId{0}, 3, 4},
       false, 0, 0},
      {"yield of another shape", 1, false, false, true, multiply_by_element, graph_error::YieldShape{0}, true, 3, 1},
      {"graph value used in the body", 1, false, false, false,
       [](RegionBuilder& body, const RepeatArguments& args) -> RepeatBodyResult {
         // ValueId(0) is the carried value itself, as the graph knows it.
         auto product = body.inferred_result(kGemm, {ValueId{0}, args.iterated.at(0)});
         // Value 0 is not a region value, so the gemm is refused and appends nothing; only the two
         // parameter ids are kept.
         if (!product) return std::unexpected(product.error());
         return std::vector<ValueId>{*product};
       },
       graph_error::UnknownValue{ValueId{0}}, true, 2, 0},
      // The carried value itself, as the graph knows it: the shape would match, but only the body's
      // own values can be yielded.
      {"graph value yielded", 1, false, false, false,
       [](RegionBuilder&, const RepeatArguments&) { return RepeatBodyResult(std::vector<ValueId>{ValueId{0}}); },
       graph_error::UnknownValue{ValueId{0}}, true, 2, 0},
      {"too many yields", 1, false, false, false,
       [](RegionBuilder&, const RepeatArguments& args) {
         // Two yields for one carried value: the arity check fails before the yields' membership
         // or shapes are looked at.
         return RepeatBodyResult(std::vector<ValueId>{args.carried[0], args.carried[0]});
       },
       graph_error::YieldArity{1, 2}, true, 2, 0},
      {"no yields", 1, false, false, false,
       [](RegionBuilder& body, const RepeatArguments& args) -> RepeatBodyResult {
         (void)body.inferred_result(operation_kind::Gelu{}, {args.carried[0]});
         // The gelu succeeds and keeps value 7 and operation 0. That is why this case takes three
         // values and one operation although the repeat is refused.
         return std::vector<ValueId>{};
       },
       graph_error::YieldArity{1, 0}, true, 3, 1},
      {"body's own error", 1, false, false, false,
       [](RegionBuilder&, const RepeatArguments&) -> RepeatBodyResult {
         // The body's own error is passed through unchanged, after the parameter ids were already
         // taken.
         return std::unexpected(GraphError(graph_error::EmptyName{}));
       },
       graph_error::EmptyName{}, true, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const ComputeGraph before = f.graph;
    bool called = false;
    // Each flag swaps in a bad argument: the undefined value 40, the missing sequence 9, or the
    // one-element narrow sequence, whose [8, 6] element makes the product [4, 6].
    const auto result = f.graph.repeat(c.count, {c.undefined_carried ? undefined : f.h},
                                       {c.unknown_sequence ? no_sequence : (c.narrow_sequence ? f.narrow : f.weights)},
                                       [&](RegionBuilder& body, const RepeatArguments& args) {
                                         called = true;
                                         return c.body(body, args);
                                       });
    EXPECT_EQ(result, std::unexpected(c.error));
    EXPECT_EQ(called, c.body_called);

    ComputeGraph expected = before;
    // Only the counters may differ, so no operation, value or shape of a refused repeat reaches
    // the graph.
    expected.next_value += c.values_taken;
    expected.next_operation += c.operations_taken;
    EXPECT_EQ(f.graph, expected);
    // The next value continues after the ids the refused repeat took.
    EXPECT_EQ(f.graph.input("later", false, {1}), ValueId{before.next_value + c.values_taken});
  }
}

TEST(RegionBuilderTest, PairsParametersWithShapesAndIgnoresTheSurplus) {
  std::uint32_t next_operation = 4;
  std::uint32_t next_value = 10;
  // The surplus parameter 2 gets no shape. The counters start at operation 4 and value 10 to show
  // that ids come from them.
  RegionBuilder builder({ValueId{1}, ValueId{2}}, {{3}}, next_operation, next_value);
  EXPECT_EQ(builder.shapes(), (std::map<ValueId, TensorShape>{{ValueId{1}, {3}}}));
  // A parameter without a shape is still a region value, but has no shape to infer from.
  EXPECT_EQ(builder.inferred_result(operation_kind::Gelu{}, {ValueId{2}}),
            std::unexpected(GraphError(graph_error::InvalidShape{"wrong input arity"})));
  // Only the successful call takes ids, value 10 and operation 4, leaving the counters at 11 and
  // 5.
  EXPECT_EQ(builder.inferred_result(operation_kind::Gelu{}, {ValueId{1}}), ValueId{10});
  EXPECT_EQ(next_operation, 5u);
  EXPECT_EQ(next_value, 11u);

  // finish accepts the unshaped parameter 2 because it is still a region value.
  const auto region = std::move(builder).finish({ValueId{2}, ValueId{10}});
  ASSERT_TRUE(region);
  EXPECT_EQ(region->parameters, (std::vector<ValueId>{ValueId{1}, ValueId{2}}));
  EXPECT_EQ(region->results, (std::vector<ValueId>{ValueId{2}, ValueId{10}}));

  RegionBuilder surplus_shapes({ValueId{1}}, {{3}, {4}}, next_operation, next_value);
  EXPECT_EQ(surplus_shapes.shapes(), (std::map<ValueId, TensorShape>{{ValueId{1}, {3}}}));
}

TEST(RegionBuilderTest, FinishRefusesTheFirstYieldOutsideTheRegion) {
  std::uint32_t next_operation = 0;
  std::uint32_t next_value = 2;
  RegionBuilder builder({ValueId{0}}, {{3}}, next_operation, next_value);
  // Both 7 and 8 are outside the region, but only the first is reported.
  EXPECT_EQ(std::move(builder).finish({ValueId{0}, ValueId{7}, ValueId{8}}),
            std::unexpected(GraphError(graph_error::UnknownValue{ValueId{7}})));
}

}  // namespace
}  // namespace quelm::graph
