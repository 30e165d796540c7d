// A cost model that remembers conversion costs for the length of one plan search.
#pragma once

#include <cstdint>
#include <memory>

#include "quelm/cost/cost_model.h"

namespace quelm::cost {

// Wraps any cost model, borrowed for its own lifetime. Conversion costs are computed once per
// distinct (shape, precision, strategy, source layout, target layout) and scaled from the larger
// tile count of the two layouts to the pipeline's tile count; every other operation is forwarded
// unchanged.
//
// Shared by the parallel costing jobs of a search: its mutex is held only to find or insert a
// key's cell, never while a cost is computed. The first job to reach an empty cell computes it;
// jobs asking for the same key meanwhile wait for that cell alone, and different keys are computed
// in parallel. Each thread also keeps the costs it was given last, found without any lock.
class MemoizedCostModel final : public CostModel {
 public:
  MemoizedCostModel(const CostModel& inner, std::uint16_t tile_count);
  ~MemoizedCostModel() override;
  MemoizedCostModel(const MemoizedCostModel&) = delete;
  MemoizedCostModel& operator=(const MemoizedCostModel&) = delete;

  std::uint64_t operator_cycles(const mid::MidOperator& op, const mid::OperatorDispatch& dispatch,
                                const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> inputs,
                                const mid::TensorType& output) const override;

  ExchangeFootprint operator_exchange_footprint(const mid::OperatorDispatch& dispatch,
                                                std::span<const mid::TensorType> inputs,
                                                const mid::TensorType& output) const override;

  // cycles = ceil(inner cycles x tile count / the larger tile count of the two layouts); at least
  // one layout must have tiles.
  RearrangementCost rearrangement_cost(const graph::TensorShape& shape, const mid::Precision& precision,
                                       mid::ConversionStrategy strategy, const mid::Layout& source,
                                       const mid::Layout& target) const override;

  std::uint64_t deferred_input_cycles(const mid::DeferredTransform& transform, const mid::TensorType& source_type,
                                      const mid::TensorType& target_type, const mid::TensorType& required_type,
                                      const mid::OperatorDispatch& consumer_dispatch,
                                      std::uint64_t unfused_cycles) const override;

  std::uint64_t precision_cast_cycles(const mid::TensorType& source, const mid::Precision& target) const override;

 private:
  class Cache;

  const CostModel& inner_;
  std::uint16_t tile_count_;
  std::unique_ptr<Cache> cache_;
  // Names this model in each thread's recent conversions.
  std::uint64_t number_;
};

}  // namespace quelm::cost
