// The graph's identifiers and tensor shapes: the vocabulary every stage reads.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

#include "quelm/support/arith.h"
#include "quelm/support/debug.h"

namespace quelm::graph {

// A value of the graph, handed out densely from 0 in creation order.
struct ValueId {
  std::uint32_t value = 0;
  friend bool operator==(const ValueId&, const ValueId&) = default;
  friend auto operator<=>(const ValueId&, const ValueId&) = default;
};
QUELM_TUPLE(ValueId, (value))

struct OperationId {
  std::uint32_t value = 0;
  friend bool operator==(const OperationId&, const OperationId&) = default;
  friend auto operator<=>(const OperationId&, const OperationId&) = default;
};
QUELM_TUPLE(OperationId, (value))

struct ValueSequenceId {
  std::uint32_t value = 0;
  friend bool operator==(const ValueSequenceId&, const ValueSequenceId&) = default;
  friend auto operator<=>(const ValueSequenceId&, const ValueSequenceId&) = default;
};
QUELM_TUPLE(ValueSequenceId, (value))

// Extents, outermost first. For matrix operands the last two extents are the matrix and the
// leading ones are batch extents that broadcast.
using TensorShape = std::vector<std::uint32_t>;

// The product of the extents (1 for a scalar), saturating at the largest 64-bit value.
inline std::uint64_t element_count(const TensorShape& shape) {
  std::uint64_t count = 1;
  for (const std::uint32_t extent : shape) count = saturating_mul<std::uint64_t>(count, extent);
  return count;
}

}  // namespace quelm::graph
