/*
 * Builds repeat bodies and appends repeat operations to a compute graph. ComputeGraph::repeat
 * first validates the count, the carried values and the iterated sequences. It then draws one
 * contiguous block of parameter ids from the graph's value counter and hands a RegionBuilder to
 * the caller's body callback. The builder shares the graph's operation and value counters by
 * reference, so body ids never collide with graph ids, while the body's values and shapes stay
 * inside the builder. Once the body yields, each yield is checked for count, membership and shape,
 * and a single Repeat operation is appended whose results are shaped like the carried values.
 */
#include "quelm/graph/region.h"

#include <algorithm>
#include <utility>

#include "quelm/graph/builder_detail.h"
#include "quelm/graph/graph.h"
#include "quelm/support/assert.h"
#include "quelm/support/try.h"

namespace quelm::graph {
namespace {

// Every value of the graph has a recorded shape.
const TensorShape& recorded_shape(const std::map<ValueId, TensorShape>& shapes, ValueId value) {
  const auto found = shapes.find(value);
  // Callers reach this only for values already accepted as graph values, so a missing shape is
  // asserted rather than returned as a GraphError.
  QUELM_ASSERT(found != shapes.end(), "graph value {} has no recorded shape", value.value);
  return found->second;
}

}  // namespace

RegionBuilder::RegionBuilder(std::vector<ValueId> parameters, std::vector<TensorShape> shapes,
                             std::uint32_t& next_operation, std::uint32_t& next_value)
    : parameters_(std::move(parameters)),
      next_operation_(next_operation),
      next_value_(next_value),
      values_(parameters_.begin(), parameters_.end()) {
  // Pairing stops at the shorter list. With parameters {1, 2} and shapes {[3]}, only 1 gets a
  // shape, yet 2 stays a region value that finish accepts but that shape inference cannot use as
  // an input.
  const std::size_t paired = std::min(parameters_.size(), shapes.size());
  for (std::size_t i = 0; i < paired; ++i) shapes_.insert_or_assign(parameters_[i], std::move(shapes[i]));
}

std::expected<ValueId, GraphError> RegionBuilder::inferred_result(OperationKind kind, std::span<const ValueId> inputs) {
  // Uses the same helper the graph uses, but over the builder's own operations, value set and
  // shapes. Graph values are therefore unknown here, while ids still advance the shared counters.
  return detail::append_inferred(operations_, values_, shapes_, next_operation_, next_value_, std::move(kind), inputs);
}

std::expected<Region, GraphError> RegionBuilder::finish(std::vector<ValueId> results) && {
  // The builder is spent whether or not the yields are accepted.
  Region region{std::move(parameters_), std::move(operations_), std::move(results), std::move(shapes_)};
  const std::set<ValueId> values = std::move(values_);
  // Yields are checked in order, and only the first one that is not a region value is reported.
  if (const auto missing = detail::first_undefined(region.results, values)) return detail::unknown_value(*missing);
  return region;
}

std::expected<std::vector<ValueId>, GraphError> ComputeGraph::repeat(std::uint32_t count, std::vector<ValueId> carried,
                                                                     std::vector<ValueSequenceId> iterated,
                                                                     const RepeatBody& body) {
  // Everything up to the parameter ids is checked before the graph changes at all.
  if (count == 0) return detail::Refusal{graph_error::EmptyRepeat{}};
  // The order of the checks decides which error is reported: a zero count wins over an undefined
  // carried value, which in turn wins over any sequence problem.
  if (const auto missing = detail::first_undefined(carried, values)) return detail::unknown_value(*missing);
  std::vector<const ValueSequence*> iterated_sequences;
  iterated_sequences.reserve(iterated.size());
  for (const ValueSequenceId id : iterated) {
    const auto found = std::find_if(sequences.begin(), sequences.end(),
                                    [&](const ValueSequence& sequence) { return sequence.id == id; });
    if (found == sequences.end()) return detail::Refusal{graph_error::UnknownSequence{id}};
    // count is at least 1 here, so a sequence that passes this check is never empty and front()
    // below is valid. Sequences longer than count are accepted.
    if (found->values.size() < count) {
      return detail::Refusal{graph_error::ShortSequence{id, found->values.size(), count}};
    }
    iterated_sequences.push_back(&*found);
  }

  // Parameters: carried values, then invariant values (none), then one element per sequence.
  const std::size_t parameter_count = carried.size() + iterated.size();
  // The whole block is reserved at once so the parameter ids are contiguous, carried values first.
  // For example, next_value 5 with one carried value and one sequence gives parameters 5 and 6.
  if (!detail::ids_available(next_value, parameter_count)) return detail::Refusal{graph_error::IdsExhausted{}};
  std::vector<ValueId> parameters;
  parameters.reserve(parameter_count);
  for (std::size_t i = 0; i < parameter_count; ++i) {
    parameters.push_back(ValueId{next_value + static_cast<std::uint32_t>(i)});
  }
  next_value += static_cast<std::uint32_t>(parameter_count);

  std::vector<TensorShape> carried_shapes;
  carried_shapes.reserve(carried.size());
  for (const ValueId value : carried) carried_shapes.push_back(recorded_shape(shapes, value));
  // An element parameter is shaped like its sequence's first value.
  std::vector<TensorShape> parameter_shapes = carried_shapes;
  for (const ValueSequence* sequence : iterated_sequences) {
    parameter_shapes.push_back(recorded_shape(shapes, sequence->values.front()));
  }

  // The body sees the parameters split at the carried count, while the builder keeps the unsplit
  // list as the region's parameters.
  const auto split = parameters.begin() + static_cast<std::ptrdiff_t>(carried.size());
  const RepeatArguments arguments{
      std::vector<ValueId>(parameters.begin(), split), {}, std::vector<ValueId>(split, parameters.end())};
  RegionBuilder builder(std::move(parameters), std::move(parameter_shapes), next_operation, next_value);

  // From here on a refusal keeps the ids already taken; the partial body is dropped.
  QUELM_TRY(std::vector<ValueId> yields, body(builder, arguments));
  if (yields.size() != carried.size()) {
    return detail::Refusal{graph_error::YieldArity{carried.size(), yields.size()}};
  }
  for (std::size_t index = 0; index < yields.size(); ++index) {
    // Only the body's own values can be yielded; a value of the enclosing graph is unknown here.
    const auto yielded = builder.shapes().find(yields[index]);
    if (yielded == builder.shapes().end()) return detail::unknown_value(yields[index]);
    // Each yield must match the shape of the carried value at the same position, because the
    // repeat's results are given carried_shapes.
    if (yielded->second != carried_shapes[index]) return detail::Refusal{graph_error::YieldShape{index}};
  }
  QUELM_TRY(Region region, std::move(builder).finish(std::move(yields)));

  const std::size_t carried_count = carried.size();
  // The repeat's inputs are the carried values, and it takes its operation id after any body
  // operations. In the first test the body's gemm is operation 0 and the repeat is operation 1.
  return append_operation(operations, values, shapes, next_operation, next_value,
                          operation_kind::Repeat{std::move(iterated), std::move(region), carried_count, 0, count},
                          std::move(carried), std::move(carried_shapes));
}

}  // namespace quelm::graph
