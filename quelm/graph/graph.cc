/*
 * Builds the ComputeGraph through builders that check everything first (names, that every
 * referenced ValueId is in `values`, room in the id counters, shapes) and only then advance
 * counters and append to inputs, operations or sequences, so a refused call leaves every field as
 * it was. Operations pass through append_inferred, which checks inputs and arity and asks
 * infer_shape for one result shape, then through append_operation, which takes the operation and
 * result ids. Each id these builders add to `values` gets its shape in `shapes` in the same step.
 */
#include "quelm/graph/graph.h"

#include <utility>

#include "quelm/graph/builder_detail.h"
#include "quelm/support/assert.h"
#include "quelm/support/try.h"

namespace quelm::graph {

namespace detail {

// Scans in order and returns the first id absent from `values`, so when several ids are undefined
// the earliest position is reported; an empty span yields nullopt.
std::optional<ValueId> first_undefined(std::span<const ValueId> used, const std::set<ValueId>& values) {
  for (const ValueId value : used) {
    if (!values.contains(value)) return value;
  }
  return std::nullopt;
}

// Validates in a fixed order (undefined inputs, then surplus inputs, then shape inference) and
// only then calls append_operation with exactly one result shape; every refusal returns before any
// counter or container is written.
std::expected<ValueId, GraphError> append_inferred(std::vector<Operation>& operations, std::set<ValueId>& values,
                                                   std::map<ValueId, TensorShape>& shapes,
                                                   std::uint32_t& next_operation, std::uint32_t& next_value,
                                                   OperationKind kind, std::span<const ValueId> inputs) {
  // Undefined inputs are reported as such, never as shape faults.
  if (const auto missing = first_undefined(inputs, values)) return unknown_value(*missing);
  // Surplus inputs are refused like missing ones: nothing downstream reads them.
  if (const auto arity = input_arity(kind); arity && inputs.size() > *arity) {
    // A kind whose arity is nullopt skips this check, and too few inputs are not caught here but
    // passed on to infer_shape.
    return Refusal{graph_error::InvalidShape{kWrongInputArity}};
  }
  // infer_shape receives `shapes`, in which every input is now known to have an entry.
  QUELM_TRY(TensorShape shape, infer_shape(kind, inputs, shapes));
  std::vector<TensorShape> result_shapes;
  result_shapes.push_back(std::move(shape));
  // append_operation repeats the undefined-input check, which cannot fail here, so only id
  // exhaustion can still refuse at this point.
  QUELM_TRY(const std::vector<ValueId> results,
            append_operation(operations, values, shapes, next_operation, next_value, std::move(kind),
                             std::vector<ValueId>(inputs.begin(), inputs.end()), std::move(result_shapes)));
  QUELM_ASSERT(results.size() == 1, "one result shape gave {} results", results.size());
  return results.front();
}

}  // namespace detail

// Every check comes before the first write, so a refusal leaves all five referenced fields
// untouched. An empty `result_shapes` is accepted and needs no value ids.
std::expected<std::vector<ValueId>, GraphError> append_operation(
    std::vector<Operation>& operations, std::set<ValueId>& values, std::map<ValueId, TensorShape>& shapes,
    std::uint32_t& next_operation, std::uint32_t& next_value, OperationKind kind, std::vector<ValueId> inputs,
    std::vector<TensorShape> result_shapes) {
  if (const auto missing = detail::first_undefined(inputs, values)) return detail::unknown_value(*missing);
  // The value check asks for as many ids as there are result shapes, so an operation with no
  // results only needs room for its operation id.
  if (!detail::ids_available(next_operation, 1) || !detail::ids_available(next_value, result_shapes.size())) {
    return detail::Refusal{graph_error::IdsExhausted{}};
  }
  // The operation's id is taken before its results' ids.
  const OperationId id{next_operation};
  next_operation += 1;
  std::vector<ValueId> results;
  results.reserve(result_shapes.size());
  // Result ids are consecutive from next_value: with next_value 1 and three shapes they are 1, 2,
  // 3, and next_value becomes 4.
  for (std::size_t i = 0; i < result_shapes.size(); ++i) {
    results.push_back(ValueId{next_value + static_cast<std::uint32_t>(i)});
  }
  next_value += static_cast<std::uint32_t>(result_shapes.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    values.insert(results[i]);
    // Each result enters `values` and `shapes` together, keeping the two in step.
    shapes.insert_or_assign(results[i], std::move(result_shapes[i]));
  }
  // `results` is copied into the operation because the same vector is also returned.
  operations.push_back(Operation{std::move(kind), std::move(inputs), results, id});
  return results;
}

// Refuses an empty name, then a full value counter, before writing anything; repeated names are
// not checked.
std::expected<ValueId, GraphError> ComputeGraph::input(std::string_view name, bool parameter, TensorShape shape) {
  if (name.empty()) return detail::Refusal{graph_error::EmptyName{}};
  if (!detail::ids_available(next_value, 1)) return detail::Refusal{graph_error::IdsExhausted{}};
  const ValueId id{next_value};
  next_value += 1;
  values.insert(id);
  // `shape` is copied into `shapes` here and only moved into the GraphInput afterwards, so these
  // two steps must stay in this order.
  shapes.insert_or_assign(id, shape);
  inputs.push_back(GraphInput{std::string(name), std::move(shape), id, parameter});
  return id;
}

std::expected<ValueId, GraphError> ComputeGraph::parameter(std::string name, std::uint32_t first,
                                                           std::uint32_t second) {
  // Forwards to input with the parameter flag set and a rank-two shape [first, second].
  return input(name, true, TensorShape{first, second});
}

std::expected<ValueId, GraphError> ComputeGraph::inferred_result(OperationKind kind, std::span<const ValueId> inputs) {
  return detail::append_inferred(operations, values, shapes, next_operation, next_value, std::move(kind), inputs);
}

std::expected<ValueId, GraphError> ComputeGraph::flash_attention_with_options(ValueId query, ValueId key, ValueId value,
                                                                              AttentionOptions options) {
  // The array fixes the input order query, key, value that inference and the stored operation see.
  const ValueId attention_inputs[] = {query, key, value};
  return inferred_result(operation_kind::FlashAttention{std::move(options)}, attention_inputs);
}

// Every id is checked before the assignment, so a refusal keeps the previous outputs; an empty
// span clears them.
std::expected<void, GraphError> ComputeGraph::set_outputs(std::span<const ValueId> new_outputs) {
  if (const auto missing = detail::first_undefined(new_outputs, values)) return detail::unknown_value(*missing);
  outputs.assign(new_outputs.begin(), new_outputs.end());
  return {};
}

std::expected<ValueSequenceId, GraphError> ComputeGraph::value_sequence(std::string_view name,
                                                                        std::vector<ValueId> entries) {
  if (name.empty()) return detail::Refusal{graph_error::EmptyName{}};
  if (const auto missing = detail::first_undefined(entries, values)) return detail::unknown_value(*missing);
  // Each entry, the first included, is compared with the first entry's shape, and the error
  // carries the first mismatching index: entries {a, b, a} with a [2, 3] and b [3, 2] give
  // SequenceShape{1}. An empty list has nothing to compare and is accepted.
  if (!entries.empty()) {
    if (const auto first = shapes.find(entries.front()); first != shapes.end()) {
      for (std::size_t entry = 0; entry < entries.size(); ++entry) {
        const auto found = shapes.find(entries[entry]);
        if (found == shapes.end() || found->second != first->second) {
          return detail::Refusal{graph_error::SequenceShape{entry}};
        }
      }
    }
  }
  // The sequence id is taken only after every check passes, so a refused sequence leaves
  // next_sequence as it was.
  if (!detail::ids_available(next_sequence, 1)) return detail::Refusal{graph_error::IdsExhausted{}};
  const ValueSequenceId id{next_sequence};
  next_sequence += 1;
  sequences.push_back(ValueSequence{std::string(name), std::move(entries), id});
  return id;
}

// Returns a copy of the recorded shape; an id not in `values` gives nullopt.
std::optional<TensorShape> ComputeGraph::shape(ValueId value) const {
  const auto found = shapes.find(value);
  if (found == shapes.end()) return std::nullopt;
  return found->second;
}

}  // namespace quelm::graph
