// Random builder calls over random shapes: every call returns a result or the error a reference
// model predicts, never crashes, a refused call changes nothing observable, and every graph the
// builders make passes the structure check the stages run on their input.
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quelm/graph/graph.h"
#include "quelm/graph/shape.h"
#include "quelm/graph/structure.h"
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

// Usually `usual_count` values; otherwise fewer, or surplus ones.
std::vector<ValueId> random_values(WyRand& rng, const std::vector<ValueId>& visible, std::uint32_t next_value,
                                   std::uint64_t usual_count) {
  std::vector<ValueId> values(rng.range(0, 3) != 0 ? usual_count : rng.wide_range(0, usual_count + 2));
  for (auto& value : values) value = random_value(rng, visible, next_value);
  return values;
}

// The number of inputs a kind reads; a Repeat reads none through shape inference.
std::uint64_t arity(const OperationKind& kind) { return input_arity(kind).value_or(0); }

std::optional<ValueId> first_undefined(const std::vector<ValueId>& values, const std::set<ValueId>& defined) {
  for (const ValueId value : values) {
    if (!defined.contains(value)) return value;
  }
  return std::nullopt;
}

// What an inferred result over `inputs` must give, as far as it does not depend on the shapes:
// an undefined input, then a wrong number of inputs. None when only shape inference can tell.
std::optional<GraphError> inferred_refusal(const OperationKind& kind, const std::vector<ValueId>& inputs,
                                           const std::set<ValueId>& defined) {
  if (const auto missing = first_undefined(inputs, defined)) return graph_error::UnknownValue{*missing};
  if (!input_arity(kind) || inputs.size() != *input_arity(kind)) {
    return graph_error::InvalidShape{std::holds_alternative<operation_kind::Repeat>(kind)
                                         ? "repeat result shapes are defined by carried values"
                                         : "wrong input arity"};
  }
  return std::nullopt;
}

// An inferred result checked against the prediction: the predicted error, or else a result or an
// InvalidShape.
void expect_inferred(const std::expected<ValueId, GraphError>& result, const std::optional<GraphError>& refusal) {
  if (refusal) {
    EXPECT_EQ(result, std::unexpected(*refusal));
  } else if (!result) {
    EXPECT_TRUE(std::holds_alternative<graph_error::InvalidShape>(result.error())) << debug(result.error());
  }
}

std::set<ValueId> keys_of(const std::map<ValueId, TensorShape>& shapes) {
  std::set<ValueId> keys;
  for (const auto& [value, shape] : shapes) keys.insert(value);
  return keys;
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
  EXPECT_EQ(check_structure(graph), (std::expected<void, GraphFault>{}));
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

void random_repeat(WyRand& rng, ComputeGraph& graph, bool inside_body);

// A random body: a few operations over region values (and now and then a graph value), now and
// then something appended to the enclosing graph itself (an input, an operation, a whole repeat),
// then random yields (some of them graph values) or an error of its own. Refused body calls must
// leave the builder as it was.
RepeatBodyResult random_body(WyRand& rng, ComputeGraph& graph, RegionBuilder& body, const RepeatArguments& arguments) {
  std::vector<ValueId> visible = arguments.carried;
  visible.insert(visible.end(), arguments.iterated.begin(), arguments.iterated.end());
  const std::uint64_t operations = rng.wide_range(0, 3);
  for (std::uint64_t i = 0; i < operations; ++i) {
    switch (rng.range(0, 5)) {
      case 0:
        (void)graph.input("outer", false, random_shape(rng));
        break;
      case 1:
        random_repeat(rng, graph, true);
        break;
      default: {
        const auto shapes_before = body.shapes();
        const std::uint32_t next_value_before = graph.next_value;
        const std::uint32_t next_operation_before = graph.next_operation;
        const OperationKind kind = random_kind(rng);
        std::vector<ValueId> inputs = random_values(rng, visible, graph.next_value, arity(kind));
        if (rng.range(0, 7) == 0 && !graph.values.empty()) inputs.push_back(*graph.values.begin());
        const std::optional<GraphError> refusal = inferred_refusal(kind, inputs, keys_of(body.shapes()));
        const auto result = body.inferred_result(kind, inputs);
        expect_inferred(result, refusal);
        if (result) {
          visible.push_back(*result);
          EXPECT_EQ(graph.next_value, next_value_before + 1);
        } else {
          EXPECT_EQ(body.shapes(), shapes_before);
          EXPECT_EQ(graph.next_value, next_value_before);
          EXPECT_EQ(graph.next_operation, next_operation_before);
        }
        break;
      }
    }
  }
  switch (rng.range(0, 4)) {
    case 0:
      return std::unexpected(GraphError(graph_error::EmptyRepeat{}));
    case 1:
      return arguments.carried;
    case 2: {
      // A value of the enclosing graph, yielded where a body value belongs.
      std::vector<ValueId> yields = arguments.carried;
      if (!yields.empty() && !graph.values.empty()) {
        yields[rng.wide_range(0, yields.size() - 1)] =
            *std::next(graph.values.begin(), static_cast<std::ptrdiff_t>(rng.wide_range(0, graph.values.size() - 1)));
      }
      return yields;
    }
    default:
      return random_values(rng, visible, graph.next_value, arguments.carried.size());
  }
}

// What a repeat must give before its body runs.
std::optional<GraphError> repeat_refusal(const ComputeGraph& graph, std::uint32_t count,
                                         const std::vector<ValueId>& carried,
                                         const std::vector<ValueSequenceId>& iterated) {
  if (count == 0) return graph_error::EmptyRepeat{};
  if (const auto missing = first_undefined(carried, graph.values)) return graph_error::UnknownValue{*missing};
  for (const ValueSequenceId id : iterated) {
    if (id.value >= graph.sequences.size()) return graph_error::UnknownSequence{id};
    const std::size_t available = graph.sequences[id.value].values.size();
    if (available < count) return graph_error::ShortSequence{id, available, count};
  }
  return std::nullopt;
}

// What a repeat must give after its body returned `yields` with the region values `region`.
std::optional<GraphError> yield_refusal(const std::vector<ValueId>& yields,
                                        const std::map<ValueId, TensorShape>& region,
                                        const std::vector<TensorShape>& carried_shapes) {
  if (yields.size() != carried_shapes.size()) return graph_error::YieldArity{carried_shapes.size(), yields.size()};
  for (std::size_t index = 0; index < yields.size(); ++index) {
    const auto found = region.find(yields[index]);
    if (found == region.end()) return graph_error::UnknownValue{yields[index]};
    if (found->second != carried_shapes[index]) return graph_error::YieldShape{index};
  }
  return std::nullopt;
}

void random_repeat(WyRand& rng, ComputeGraph& graph, bool inside_body) {
  const ComputeGraph before = graph;
  const std::uint32_t count = rng.range(0, 3);
  std::vector<ValueId> carried(rng.wide_range(0, 2));
  for (auto& value : carried) value = random_value(rng, visible_values(graph), graph.next_value);
  std::vector<ValueSequenceId> iterated(rng.wide_range(0, 2));
  for (auto& id : iterated) id = ValueSequenceId{rng.range(0, graph.next_sequence)};
  const std::optional<GraphError> early = repeat_refusal(graph, count, carried, iterated);
  std::vector<TensorShape> carried_shapes;
  if (!early) {
    for (const ValueId value : carried) carried_shapes.push_back(*graph.shape(value));
  }

  // The graph as the body left it, and what the repeat must then give.
  std::optional<ComputeGraph> after_body;
  std::optional<GraphError> late;
  const auto results = graph.repeat(count, carried, iterated, [&](RegionBuilder& body, const RepeatArguments& args) {
    // Only one level of repeats runs inside a body: the builders cannot nest them anyway.
    RepeatBodyResult returned = inside_body ? RepeatBodyResult(args.carried) : random_body(rng, graph, body, args);
    late = returned ? yield_refusal(*returned, body.shapes(), carried_shapes) : returned.error();
    after_body = graph;
    return returned;
  });
  EXPECT_EQ(after_body.has_value(), !early);
  if (early) {
    EXPECT_EQ(results, std::unexpected(*early));
    EXPECT_EQ(graph, before);
    return;
  }
  if (late) {
    // The ids handed to the body stay taken; everything else is as the body left it.
    EXPECT_EQ(results, std::unexpected(*late));
    EXPECT_GE(after_body->next_value, before.next_value + carried.size() + iterated.size());
    EXPECT_EQ(graph, *after_body);
    return;
  }
  ASSERT_TRUE(results.has_value()) << debug(results.error());
  ASSERT_EQ(graph.operations.size(), after_body->operations.size() + 1);
  const Operation& repeat = graph.operations.back();
  EXPECT_EQ(repeat.inputs, carried);
  EXPECT_EQ(repeat.results, *results);
  for (std::size_t i = 0; i < carried.size(); ++i) {
    EXPECT_EQ(graph.shape(results->at(i)), before.shape(carried[i]));
  }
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
          if (name.empty()) {
            EXPECT_EQ(id, std::unexpected(GraphError(graph_error::EmptyName{})));
          } else {
            EXPECT_EQ(id, ValueId{before.next_value});
          }
          break;
        }
        case 2: {
          const OperationKind kind = random_kind(rng);
          const std::vector<ValueId> inputs = random_values(rng, visible, graph.next_value, arity(kind));
          const auto result = graph.inferred_result(kind, inputs);
          expect_inferred(result, inferred_refusal(kind, inputs, graph.values));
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
          expect_inferred(result, inferred_refusal(operation_kind::FlashAttention{}, {q, k, v}, graph.values));
          refused = !result;
          if (result) {
            expect_appended(before, graph, *result);
          }
          break;
        }
        case 4: {
          const std::vector<ValueId> outputs = random_values(rng, visible, graph.next_value, 2);
          const auto missing = first_undefined(outputs, graph.values);
          const auto set = graph.set_outputs(outputs);
          EXPECT_EQ(set.has_value(), !missing);
          if (missing) {
            EXPECT_EQ(set, std::unexpected(GraphError(graph_error::UnknownValue{*missing})));
          }
          refused = !set;
          if (!refused) {
            EXPECT_EQ(graph.outputs, outputs);
          }
          break;
        }
        case 5: {
          std::vector<ValueId> entries = random_values(rng, visible, graph.next_value, 3);
          // One value repeated makes sequences of equal shapes common.
          if (rng.coin()) entries.assign(entries.size(), random_value(rng, visible, graph.next_value));
          const std::string name = rng.range(0, 7) == 0 ? "" : "s";
          const auto id = graph.value_sequence(name, entries);
          if (name.empty()) {
            EXPECT_EQ(id, std::unexpected(GraphError(graph_error::EmptyName{})));
          } else if (const auto missing = first_undefined(entries, graph.values)) {
            EXPECT_EQ(id, std::unexpected(GraphError(graph_error::UnknownValue{*missing})));
          } else if (!id) {
            EXPECT_TRUE(std::holds_alternative<graph_error::SequenceShape>(id.error())) << debug(id.error());
          }
          refused = !id;
          if (id) {
            EXPECT_EQ(*id, ValueSequenceId{before.next_sequence});
          }
          break;
        }
        default:
          random_repeat(rng, graph, false);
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
