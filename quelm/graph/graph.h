// The compute graph: the request the caller hands to the planner, and the builders that fill it.
//
// Every builder validates before it changes anything: a refused call leaves the graph exactly as
// it was, counters included. The one exception is `repeat`, which keeps the ids it has already
// handed to the body when the body or its yields are refused.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quelm/graph/error.h"
#include "quelm/graph/ids.h"
#include "quelm/graph/operation.h"
#include "quelm/graph/region.h"
#include "quelm/graph/shape.h"
#include "quelm/support/debug.h"

namespace quelm::graph {

// An activation or a weight that the caller supplies.
struct GraphInput {
  // Non-empty; need not be unique.
  std::string name;
  TensorShape shape;
  ValueId value;
  // True for weights.
  bool parameter = false;
  friend bool operator==(const GraphInput&, const GraphInput&) = default;
};
QUELM_RECORD(GraphInput, (name, shape, value, parameter))

// A named list of same-shaped values that a repeat iterates over.
struct ValueSequence {
  std::string name;
  std::vector<ValueId> values;
  ValueSequenceId id;
  friend bool operator==(const ValueSequence&, const ValueSequence&) = default;
};
QUELM_RECORD(ValueSequence, (name, values, id))

// What a repeat body returns: the values it yields, one per carried value.
using RepeatBodyResult = std::expected<std::vector<ValueId>, GraphError>;
// Called at most once, to append the body's operations through the builder.
using RepeatBody = std::function<RepeatBodyResult(RegionBuilder&, const RepeatArguments&)>;

struct ComputeGraph {
  // In creation order.
  std::vector<GraphInput> inputs;
  // In creation order; a sequence's id is its position.
  std::vector<ValueSequence> sequences;
  // The evaluation order: every operation's inputs are defined before it.
  std::vector<Operation> operations;
  // As last set by `set_outputs`.
  std::vector<ValueId> outputs;
  // Every input's value and every result of a top-level operation (not the values of repeat
  // bodies).
  std::set<ValueId> values;
  // Exactly the keys of `values`.
  std::map<ValueId, TensorShape> shapes;
  // Inputs, operation results and repeat bodies all draw from these counters, so ids are unique
  // across the graph and its bodies.
  std::uint32_t next_operation = 0;
  std::uint32_t next_value = 0;
  std::uint32_t next_sequence = 0;

  // Defines a graph input.
  [[nodiscard]] std::expected<ValueId, GraphError> input(std::string_view name, bool parameter, TensorShape shape);
  // A weight input of shape [first, second].
  [[nodiscard]] std::expected<ValueId, GraphError> parameter(std::string name, std::uint32_t first,
                                                             std::uint32_t second);

  // Appends one operation of any kind but Repeat, with its single result shape inferred.
  [[nodiscard]] std::expected<ValueId, GraphError> inferred_result(OperationKind kind, std::span<const ValueId> inputs);
  [[nodiscard]] std::expected<ValueId, GraphError> inferred_result(OperationKind kind,
                                                                   std::initializer_list<ValueId> inputs) {
    return inferred_result(std::move(kind), std::span<const ValueId>(inputs.begin(), inputs.size()));
  }

  // Appends a FlashAttention operation with inputs [query, key, value].
  [[nodiscard]] std::expected<ValueId, GraphError> flash_attention_with_options(ValueId query, ValueId key,
                                                                                ValueId value,
                                                                                AttentionOptions options);

  // Replaces the outputs.
  [[nodiscard]] std::expected<void, GraphError> set_outputs(std::span<const ValueId> outputs);
  [[nodiscard]] std::expected<void, GraphError> set_outputs(std::initializer_list<ValueId> outputs) {
    return set_outputs(std::span<const ValueId>(outputs.begin(), outputs.size()));
  }

  // Defines a named sequence of same-shaped values (possibly none).
  [[nodiscard]] std::expected<ValueSequenceId, GraphError> value_sequence(std::string_view name,
                                                                          std::vector<ValueId> values);

  // Appends a Repeat that runs `body` `count` times over the sequences, carrying `carried`, and
  // returns its results, one per carried value with that value's shape.
  [[nodiscard]] std::expected<std::vector<ValueId>, GraphError> repeat(std::uint32_t count,
                                                                       std::vector<ValueId> carried,
                                                                       std::vector<ValueSequenceId> sequences,
                                                                       const RepeatBody& body);

  // The shape recorded for a value, if it is a value of the graph.
  std::optional<TensorShape> shape(ValueId value) const;

  friend bool operator==(const ComputeGraph&, const ComputeGraph&) = default;
};
QUELM_RECORD(ComputeGraph,
             (inputs, sequences, operations, outputs, values, shapes, next_operation, next_value, next_sequence))

// The one step that records an operation: checks that every input is in `values`, then takes the
// operation id and one value id per result shape (in that order) from the counters and records
// the results with their shapes. A refused call changes nothing.
[[nodiscard]] std::expected<std::vector<ValueId>, GraphError> append_operation(
    std::vector<Operation>& operations, std::set<ValueId>& values, std::map<ValueId, TensorShape>& shapes,
    std::uint32_t& next_operation, std::uint32_t& next_value, OperationKind kind, std::vector<ValueId> inputs,
    std::vector<TensorShape> result_shapes);

}  // namespace quelm::graph
