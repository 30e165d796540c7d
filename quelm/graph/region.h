// Building the body of a repeat.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "quelm/graph/error.h"
#include "quelm/graph/ids.h"
#include "quelm/graph/operation.h"
#include "quelm/support/debug.h"

namespace quelm::graph {

// The parameters a repeat body receives, split by role.
struct RepeatArguments {
  // One per carried value, in carried order.
  std::vector<ValueId> carried;
  // Loop-invariant values; `ComputeGraph::repeat` creates none.
  std::vector<ValueId> invariant;
  // One element parameter per iterated sequence, in sequence order.
  std::vector<ValueId> iterated;
  friend bool operator==(const RepeatArguments&, const RepeatArguments&) = default;
};
QUELM_RECORD(RepeatArguments, (carried, invariant, iterated))

// A body under construction. Its values are visible only inside it, while its operation and value
// ids come from the enclosing graph's counters so that they never collide with the graph's.
class RegionBuilder {
 public:
  // Parameters and shapes are paired in order; the extra entries of the longer list are ignored,
  // though every parameter is a value of the region.
  RegionBuilder(std::vector<ValueId> parameters, std::vector<TensorShape> shapes, std::uint32_t& next_operation,
                std::uint32_t& next_value);
  RegionBuilder(const RegionBuilder&) = delete;
  RegionBuilder& operator=(const RegionBuilder&) = delete;
  RegionBuilder(RegionBuilder&&) = default;

  // Appends one operation (any kind but Repeat) over region values and returns its result. A
  // refused call appends nothing and takes no ids.
  [[nodiscard]] std::expected<ValueId, GraphError> inferred_result(OperationKind kind, std::span<const ValueId> inputs);
  [[nodiscard]] std::expected<ValueId, GraphError> inferred_result(OperationKind kind,
                                                                   std::initializer_list<ValueId> inputs) {
    return inferred_result(std::move(kind), std::span<const ValueId>(inputs.begin(), inputs.size()));
  }

  // The shapes of the parameters and of the results appended so far.
  const std::map<ValueId, TensorShape>& shapes() const { return shapes_; }

  // The finished body yielding `results`, each of which must be a region value.
  [[nodiscard]] std::expected<Region, GraphError> finish(std::vector<ValueId> results) &&;

 private:
  std::vector<ValueId> parameters_;
  std::vector<Operation> operations_;
  std::uint32_t& next_operation_;
  std::uint32_t& next_value_;
  std::set<ValueId> values_;
  std::map<ValueId, TensorShape> shapes_;
};

}  // namespace quelm::graph
