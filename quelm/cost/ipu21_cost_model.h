// The device cost model of IPU21 tiles.
#pragma once

#include "quelm/cost/cost_model.h"

namespace quelm::cost {

// Prices plans on the busiest tile: compute, operand loads, exchange, kernel-call overheads and
// format fix-ups, plus the infeasible cost when a GEMM plan's memory does not fit a tile. It holds
// no state, so one instance serves any number of threads. Conversion cycles are not scaled to the
// pipeline's tile count; MemoizedCostModel does that.
class Ipu21CostModel final : public CostModel {
 public:
  std::uint64_t operator_cycles(const mid::MidOperator& op, const mid::OperatorDispatch& dispatch,
                                const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> inputs,
                                const mid::TensorType& output) const override;

  ExchangeFootprint operator_exchange_footprint(const mid::OperatorDispatch& dispatch,
                                                std::span<const mid::TensorType> inputs,
                                                const mid::TensorType& output) const override;

  RearrangementCost rearrangement_cost(const graph::TensorShape& shape, const mid::Precision& precision,
                                       mid::ConversionStrategy strategy, const mid::Layout& source,
                                       const mid::Layout& target) const override;

  std::uint64_t deferred_input_cycles(const mid::DeferredTransform& transform, const mid::TensorType& source_type,
                                      const mid::TensorType& target_type, const mid::TensorType& required_type,
                                      const mid::OperatorDispatch& consumer_dispatch,
                                      std::uint64_t unfused_cycles) const override;

  std::uint64_t precision_cast_cycles(const mid::TensorType& source, const mid::Precision& target) const override;
};

}  // namespace quelm::cost
