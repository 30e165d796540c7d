// Steps shared by the graph's builders and the region builder.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "quelm/graph/error.h"
#include "quelm/graph/ids.h"
#include "quelm/graph/operation.h"

namespace quelm::graph::detail {

// The first value, in order, that is not in `values`.
std::optional<ValueId> first_undefined(std::span<const ValueId> used, const std::set<ValueId>& values);

// A refusal that converts into any builder's result, building the error in place: moving a
// GraphError through std::unexpected trips g++ 12's maybe-uninitialized analysis of std::variant.
template <class Error>
struct Refusal {
  Error error;
  template <class T>
  operator std::expected<T, GraphError>() && {  // NOLINT: converts implicitly at return sites
    return std::expected<T, GraphError>(std::unexpect, std::move(error));
  }
};
template <class Error>
Refusal(Error) -> Refusal<Error>;

inline Refusal<graph_error::UnknownValue> unknown_value(ValueId value) { return {graph_error::UnknownValue{value}}; }

// Whether `count` more ids fit a counter now at `next` without wrapping (the counter itself must
// still hold the id after the last one taken).
inline bool ids_available(std::uint32_t next, std::uint64_t count) { return count <= std::uint64_t{UINT32_MAX} - next; }

// Checks the inputs, infers the single result shape over `shapes` and appends the operation; the
// common body of `ComputeGraph::inferred_result` and `RegionBuilder::inferred_result`.
[[nodiscard]] std::expected<ValueId, GraphError> append_inferred(
    std::vector<Operation>& operations, std::set<ValueId>& values, std::map<ValueId, TensorShape>& shapes,
    std::uint32_t& next_operation, std::uint32_t& next_value, OperationKind kind, std::span<const ValueId> inputs);

}  // namespace quelm::graph::detail
