// A cost model with fixed, distinguishable answers for the plan-search unit tests.
#pragma once

#include <cstdint>

#include "quelm/cost/cost_model.h"

namespace quelm::mid::search_testing {

class StubCost final : public cost::CostModel {
 public:
  std::uint64_t operator_cycles_each = 40;
  cost::ExchangeFootprint footprint{3, 2};
  // A rearrangement costs `rearrangement_cycles` plus these per tile of its source and target
  // layouts, so that its direction shows.
  std::uint64_t rearrangement_cycles = 50;
  std::uint64_t cycles_per_source_tile = 0;
  std::uint64_t cycles_per_target_tile = 0;
  std::uint64_t rearrangement_rows = 96;
  // Reading through a deferred producer costs its unfused cycles plus this.
  std::uint64_t deferred_extra = 1000;
  std::uint64_t cast_cycles = 7;

  std::uint64_t operator_cycles(const MidOperator&, const OperatorDispatch&, const OperatorRequirements&,
                                std::span<const TensorType>, const TensorType&) const override {
    return operator_cycles_each;
  }
  cost::ExchangeFootprint operator_exchange_footprint(const OperatorDispatch&, std::span<const TensorType>,
                                                      const TensorType&) const override {
    return footprint;
  }
  cost::RearrangementCost rearrangement_cost(const graph::TensorShape&, const Precision&, ConversionStrategy,
                                             const Layout& source, const Layout& target) const override {
    return {rearrangement_cycles + cycles_per_source_tile * source.tiling.tile_count +
                cycles_per_target_tile * target.tiling.tile_count,
            rearrangement_rows};
  }
  std::uint64_t deferred_input_cycles(const DeferredTransform&, const TensorType&, const TensorType&, const TensorType&,
                                      const OperatorDispatch&, std::uint64_t unfused_cycles) const override {
    return unfused_cycles + deferred_extra;
  }
  std::uint64_t precision_cast_cycles(const TensorType&, const Precision&) const override { return cast_cycles; }
};

}  // namespace quelm::mid::search_testing
