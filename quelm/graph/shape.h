// Shape inference: the result shape of an operation from its kind and its inputs' shapes, or the
// reason the request is malformed.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>

#include "quelm/graph/error.h"
#include "quelm/graph/ids.h"
#include "quelm/graph/operation.h"

namespace quelm::graph {

// Aligns the two lists at their innermost extents (a missing extent counts as 1) and stretches
// extents of 1. Refuses two different extents other than 1, naming the outermost clash.
[[nodiscard]] std::expected<TensorShape, GraphError> broadcast(std::span<const std::uint32_t> left,
                                                               std::span<const std::uint32_t> right);

// The text of InvalidShape for an operation given fewer inputs than its kind reads, or (refused
// by the builders) more.
inline constexpr const char* kWrongInputArity = "wrong input arity";

// The number of inputs an operation of this kind reads; none for Repeat, whose inputs are its
// carried and invariant values.
std::optional<std::size_t> input_arity(const OperationKind& kind);

// The single result shape of an operation of any kind but Repeat, with its inputs looked up in
// `shapes` (the graph's map, or a region's). Inputs beyond the kind's arity are not read.
// Refusals are always InvalidShape; nothing changes.
[[nodiscard]] std::expected<TensorShape, GraphError> infer_shape(const OperationKind& kind,
                                                                 std::span<const ValueId> inputs,
                                                                 const std::map<ValueId, TensorShape>& shapes);

}  // namespace quelm::graph
