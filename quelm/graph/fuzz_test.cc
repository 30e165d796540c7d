// Random builder calls over random shapes: every call returns a result or an error, never
// crashes, and a refused call changes nothing observable.
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "quelm/graph/graph.h"
#include "quelm/testing/wyrand.h"

namespace quelm::graph {
namespace {

using testing::seed_word;
using testing::WyRand;

// Small extents make well-formed requests common; the large ones reach the overflow paths.
std::uint32_t random_extent(WyRand& rng) {
  static constexpr std::uint32_t kExtents[] = {1, 1, 1, 2, 2, 2, 4, 4, 8, 0, 3, 2147483648u, 0xFFFFFFFFu};
  return kExtents[rng.range(0, std::size(kExtents) - 1)];
}

TensorShape random_shape(WyRand& rng) {
  TensorShape shape(rng.wide_range(0, 5));
  for (auto& extent : shape) extent = random_extent(rng);
  return shape;
}

// Mostly one of the visible values, sometimes an id that may be undefined here.
ValueId random_value(WyRand& rng, const std::vector<ValueId>& visible, std::uint32_t next_value) {
  if (!visible.empty() && rng.range(0, 9) != 0) return visible[rng.wide_range(0, visible.size() - 1)];
  return ValueId{rng.range(0, next_value + 2)};
}

std::vector<ValueId> random_values(WyRand& rng, const std::vector<ValueId>& visible, std::uint32_t next_value,
                                   std::uint64_t usual_count) {
  std::vector<ValueId> values(rng.range(0, 3) != 0 ? usual_count : rng.wide_range(0, 4));
  for (auto& value : values) value = random_value(rng, visible, next_value);
  return values;
}

// The number of inputs a kind reads; a Repeat reads none through shape inference.
std::uint64_t arity(const OperationKind& kind) {
  static constexpr std::uint64_t kArity[] = {2, 1, 2, 1, 3, 0};
  return kArity[kind.index()];
}

AttentionOptions random_attention(WyRand& rng) {
  static constexpr std::uint32_t kBits[] = {0x00000000, 0x80000000, 0x00000001, 0x7F7FFFFF,
                                            0x7F800000, 0x7FC00000, 0x3F800000, 0xBF800000};
  AttentionOptions options{rng.coin(), attention_scale::InverseSqrtQueryWidth{}};
  switch (rng.range(0, 2)) {
    case 0:
      break;
    case 1:
      options.scale = attention_scale::ValueBits{kBits[rng.range(0, std::size(kBits) - 1)]};
      break;
    default:
      options.scale = attention_scale::ValueBits{rng.range(0, 0xFFFFFFFFu)};
      break;
  }
  return options;
}

OperationKind random_kind(WyRand& rng) {
  static constexpr std::uint32_t kHeads[] = {0, 1, 2, 3, 4, 0x80000000u, 0xFFFFFFFFu};
  switch (rng.range(0, 5)) {
    case 0:
      return operation_kind::Gemm{{rng.coin(), rng.coin()}};
    case 1:
      return operation_kind::Gelu{};
    case 2:
      return operation_kind::Add{};
    case 3:
      return operation_kind::SplitHeads{{kHeads[rng.range(0, std::size(kHeads) - 1)]}};
    case 4:
      return operation_kind::FlashAttention{random_attention(rng)};
    default:
      return operation_kind::Repeat{};
  }
}

std::vector<ValueId> visible_values(const ComputeGraph& graph) { return {graph.values.begin(), graph.values.end()}; }

// What holds after every call, refused or not.
void expect_consistent(const ComputeGraph& graph) {
  std::set<ValueId> keys;
  for (const auto& [value, shape] : graph.shapes) keys.insert(value);
  EXPECT_EQ(keys, graph.values);
  for (const ValueId value : graph.values) EXPECT_LT(value.value, graph.next_value);
  for (std::size_t i = 0; i < graph.sequences.size(); ++i) EXPECT_EQ(graph.sequences[i].id.value, i);
  for (const Operation& operation : graph.operations) {
    EXPECT_LT(operation.id.value, graph.next_operation);
    for (const ValueId input : operation.inputs) EXPECT_TRUE(graph.values.contains(input));
  }
}

// An operation just appended: ids taken from the counters and the shape that inference gives.
void expect_appended(const ComputeGraph& before, const ComputeGraph& after, ValueId result) {
  ASSERT_EQ(after.operations.size(), before.operations.size() + 1);
  const Operation& operation = after.operations.back();
  EXPECT_EQ(operation.id, OperationId{before.next_operation});
  EXPECT_EQ(result, ValueId{before.next_value});
  EXPECT_EQ(operation.results, std::vector<ValueId>{result});
  EXPECT_EQ(after.shape(result), infer_shape(operation.kind, operation.inputs, before.shapes).value());
  EXPECT_EQ(after.next_value, before.next_value + 1);
  EXPECT_EQ(after.next_operation, before.next_operation + 1);
}

// A random body: a few operations over region values (and now and then a graph value), then
// random yields or an error of its own. Refused body calls must leave the builder as it was.
RepeatBodyResult random_body(WyRand& rng, const ComputeGraph& graph, RegionBuilder& body,
                             const RepeatArguments& arguments) {
  std::vector<ValueId> visible = arguments.carried;
  visible.insert(visible.end(), arguments.iterated.begin(), arguments.iterated.end());
  const std::uint64_t operations = rng.wide_range(0, 3);
  for (std::uint64_t i = 0; i < operations; ++i) {
    const auto shapes_before = body.shapes();
    const std::uint32_t next_value_before = graph.next_value;
    const std::uint32_t next_operation_before = graph.next_operation;
    const OperationKind kind = random_kind(rng);
    std::vector<ValueId> inputs = random_values(rng, visible, graph.next_value, arity(kind));
    if (rng.range(0, 7) == 0 && !graph.values.empty()) inputs.push_back(*graph.values.begin());
    const auto result = body.inferred_result(kind, inputs);
    if (result) {
      visible.push_back(*result);
      EXPECT_EQ(graph.next_value, next_value_before + 1);
    } else {
      EXPECT_EQ(body.shapes(), shapes_before);
      EXPECT_EQ(graph.next_value, next_value_before);
      EXPECT_EQ(graph.next_operation, next_operation_before);
    }
  }
  switch (rng.range(0, 3)) {
    case 0:
      return std::unexpected(GraphError(graph_error::EmptyRepeat{}));
    case 1:
      return arguments.carried;
    default:
      return random_values(rng, visible, graph.next_value, arguments.carried.size());
  }
}

void random_repeat(WyRand& rng, ComputeGraph& graph) {
  const ComputeGraph before = graph;
  const std::uint32_t count = rng.range(0, 3);
  std::vector<ValueId> carried(rng.wide_range(0, 2));
  for (auto& value : carried) value = random_value(rng, visible_values(graph), graph.next_value);
  std::vector<ValueSequenceId> iterated(rng.wide_range(0, 2));
  for (auto& id : iterated) id = ValueSequenceId{rng.range(0, graph.next_sequence)};

  bool called = false;
  const auto results = graph.repeat(count, carried, iterated, [&](RegionBuilder& body, const RepeatArguments& args) {
    called = true;
    return random_body(rng, graph, body, args);
  });
  if (results) {
    ASSERT_EQ(graph.operations.size(), before.operations.size() + 1);
    const Operation& repeat = graph.operations.back();
    EXPECT_EQ(repeat.inputs, carried);
    EXPECT_EQ(repeat.results, *results);
    for (std::size_t i = 0; i < carried.size(); ++i) {
      EXPECT_EQ(graph.shape(results->at(i)), before.shape(carried[i]));
    }
    return;
  }
  // The ids handed to the body stay taken; everything else is as it was.
  ComputeGraph expected = before;
  if (called) {
    EXPECT_GE(graph.next_value, before.next_value + carried.size() + iterated.size());
    EXPECT_GE(graph.next_operation, before.next_operation);
    expected.next_value = graph.next_value;
    expected.next_operation = graph.next_operation;
  }
  EXPECT_EQ(graph, expected);
}

TEST(GraphFuzzTest, RandomCallsNeverCrashAndRefusalsChangeNothing) {
  WyRand rng(seed_word("fuzzgrph"));
  for (int round = 0; round < 3000; ++round) {
    ComputeGraph graph;
    const std::uint64_t steps = rng.wide_range(1, 24);
    for (std::uint64_t step = 0; step < steps; ++step) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", step " << step);
      const ComputeGraph before = graph;
      const std::vector<ValueId> visible = visible_values(graph);
      bool refused = false;
      switch (rng.range(0, 6)) {
        case 0:
        case 1: {
          const std::string name = rng.range(0, 7) == 0 ? "" : "x";
          const auto id = rng.coin() ? graph.input(name, rng.coin(), random_shape(rng))
                                     : graph.parameter(name, random_extent(rng), random_extent(rng));
          refused = !id;
          if (id) {
            EXPECT_EQ(*id, ValueId{before.next_value});
          }
          break;
        }
        case 2: {
          const OperationKind kind = random_kind(rng);
          const auto result = graph.inferred_result(kind, random_values(rng, visible, graph.next_value, arity(kind)));
          refused = !result;
          if (result) {
            expect_appended(before, graph, *result);
          }
          break;
        }
        case 3: {
          const ValueId q = random_value(rng, visible, graph.next_value);
          const ValueId k = random_value(rng, visible, graph.next_value);
          const ValueId v = random_value(rng, visible, graph.next_value);
          const auto result = graph.flash_attention_with_options(q, k, v, random_attention(rng));
          refused = !result;
          if (result) {
            expect_appended(before, graph, *result);
          }
          break;
        }
        case 4: {
          const std::vector<ValueId> outputs = random_values(rng, visible, graph.next_value, 2);
          refused = !graph.set_outputs(outputs);
          if (!refused) {
            EXPECT_EQ(graph.outputs, outputs);
          }
          break;
        }
        case 5: {
          std::vector<ValueId> entries = random_values(rng, visible, graph.next_value, 3);
          // One value repeated makes sequences of equal shapes common.
          if (rng.coin()) entries.assign(entries.size(), random_value(rng, visible, graph.next_value));
          const auto id = graph.value_sequence(rng.range(0, 7) == 0 ? "" : "s", entries);
          refused = !id;
          if (id) {
            EXPECT_EQ(*id, ValueSequenceId{before.next_sequence});
          }
          break;
        }
        default:
          random_repeat(rng, graph);
          break;
      }
      if (refused) {
        EXPECT_EQ(graph, before);
      }
      expect_consistent(graph);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace quelm::graph
