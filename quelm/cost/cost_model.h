// The cost operations the planner prices everything through.
#pragma once

#include <cstdint>
#include <span>

#include "quelm/graph/ids.h"
#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/operator.h"
#include "quelm/mid_types/plan.h"
#include "quelm/mid_types/precision.h"
#include "quelm/mid_types/slice.h"
#include "quelm/support/debug.h"

namespace quelm::cost {

// The cost of an infeasible plan or conversion: several such terms still add without wrapping.
inline constexpr std::uint64_t kInfeasibleCycles = 0x1FFFFFFFFFFFFFFF;

// What converting a tensor from one layout to another costs.
struct RearrangementCost {
  std::uint64_t cycles = 0;
  // Bytes of exchange code the conversion adds to a tile; 0 between equal tilings.
  std::uint64_t exchange_row_bytes = 0;
  friend bool operator==(const RearrangementCost&, const RearrangementCost&) = default;
};
QUELM_RECORD(RearrangementCost, (cycles, exchange_row_bytes))

// Implementations are shared by the parallel plan search and must be safe to call from several
// threads at once. All arithmetic saturates at the largest 64-bit value.
class CostModel {
 public:
  virtual ~CostModel() = default;

  // Cycles of an operator plan when its inputs have the given types.
  virtual std::uint64_t operator_cycles(const mid::MidOperator& op, const mid::OperatorDispatch& dispatch,
                                        const mid::OperatorRequirements& requirements,
                                        std::span<const mid::TensorType> inputs,
                                        const mid::TensorType& output) const = 0;

  virtual ExchangeFootprint operator_exchange_footprint(const mid::OperatorDispatch& dispatch,
                                                        std::span<const mid::TensorType> inputs,
                                                        const mid::TensorType& output) const = 0;

  virtual RearrangementCost rearrangement_cost(const graph::TensorShape& shape, const mid::Precision& precision,
                                               mid::ConversionStrategy strategy, const mid::Layout& source,
                                               const mid::Layout& target) const = 0;

  // Cycles charged for an input whose producing rearrangement runs inside the consuming dispatch.
  virtual std::uint64_t deferred_input_cycles(const mid::DeferredTransform& transform,
                                              const mid::TensorType& source_type, const mid::TensorType& target_type,
                                              const mid::TensorType& required_type,
                                              const mid::OperatorDispatch& consumer_dispatch,
                                              std::uint64_t unfused_cycles) const = 0;

  // Cycles of casting a value of the source type to the target precision.
  virtual std::uint64_t precision_cast_cycles(const mid::TensorType& source, const mid::Precision& target) const = 0;

  // The conversions an operator's dispatch performs on the inputs it reads slice by slice, from their
  // actual to their required layouts. Provided in terms of the operations above.
  std::uint64_t sliced_read_cycles(const mid::OperatorRequirements& requirements,
                                   std::span<const mid::TensorType> actual_inputs,
                                   std::span<const mid::TensorType> required_inputs) const;
  // The operator plan priced on the types it requires, plus sliced_read_cycles. Provided in terms of
  // the operations above.
  std::uint64_t operator_transition_cycles(const mid::MidOperator& op, const mid::OperatorDispatch& dispatch,
                                           const mid::OperatorRequirements& requirements,
                                           std::span<const mid::TensorType> actual_inputs,
                                           std::span<const mid::TensorType> required_inputs,
                                           const mid::TensorType& output) const;
};

}  // namespace quelm::cost
