// Shared fixtures of the candidate tests and checks.
#pragma once

#include <cstdint>

#include "quelm/mid_types/config.h"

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

}  // namespace quelm::mid::candidate_testing
