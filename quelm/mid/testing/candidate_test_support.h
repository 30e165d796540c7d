// Shared fixtures of the candidate tests and checks.
#pragma once

#include <cstdint>

#include "quelm/cost/cost_model.h"
#include "quelm/mid/config.h"

namespace quelm::mid::candidate_testing {

// The configuration of a full pipeline run (and of the planning checks) on `tiles` tiles.
inline PipelineConfig standard_check_config(std::uint16_t tiles) {
  PipelineConfig config;
  config.operator_candidates = default_operator_candidates(tiles);
  config.search_width = 64;
  config.standard_reservation_bytes = 49152;
  config.tile_memory_limit_bytes = 588064;
  config.tile_count = tiles;
  config.shape_aware_candidates = true;
  config.profiling = false;
  config.checkpoints = false;
  config.dispatch_slice_mode = 1;
  return config;
}

// A cost model for tests that price operators only: conversions and deferred inputs cost nothing.
class OperatorOnlyCostModel : public cost::CostModel {
 public:
  cost::RearrangementCost rearrangement_cost(const graph::TensorShape&, const Precision&, ConversionStrategy,
                                             const Layout&, const Layout&) const override {
    return {};
  }
  std::uint64_t deferred_input_cycles(const DeferredTransform&, const TensorType&, const TensorType&, const TensorType&,
                                      const OperatorDispatch&, std::uint64_t) const override {
    return 0;
  }
  std::uint64_t precision_cast_cycles(const TensorType&, const Precision&) const override { return 0; }
};

}  // namespace quelm::mid::candidate_testing
