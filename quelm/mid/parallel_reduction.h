// GEMM candidates that also split the reduction dimension K over the tiles: every tile multiplies a
// slice of K and the partial results are reduced afterwards. Grids are scored by closed-form proxy
// objectives first; only the proxy frontier is expanded into candidates and costed.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "quelm/cost/cost_model.h"
#include "quelm/graph/ids.h"
#include "quelm/mid_types/config.h"
#include "quelm/mid_types/operator.h"
#include "quelm/support/debug.h"

namespace quelm::mid {

// The proxies of one grid of row, column and inner partitions; ordered over all fields in turn.
struct ReductionGridProxy {
  std::uint64_t compute = 0;
  std::uint64_t exchange = 0;
  std::uint64_t memory = 0;
  std::uint64_t idle_tiles = 0;
  std::uint16_t row_partitions = 0;
  std::uint16_t column_partitions = 0;
  std::uint16_t inner_partitions = 0;
  friend bool operator==(const ReductionGridProxy&, const ReductionGridProxy&) = default;
  friend auto operator<=>(const ReductionGridProxy&, const ReductionGridProxy&) = default;
};
QUELM_RECORD(ReductionGridProxy,
             (compute, exchange, memory, idle_tiles, row_partitions, column_partitions, inner_partitions))

// The parallel-reduction candidates derived from an output-stationary half-precision GEMM candidate
// with 64-column blocks whose output columns span all its tiles, for one orientation of the
// product; empty for any other base. `allow_result_partitions` lets candidates spread their result
// over more than one row or column part. Retained on the Pareto frontier of their costs, at most
// max(search_width, 1) beyond one per interface.
std::vector<OperatorCandidate> parallel_reduction_candidates_for_orientation(
    const OperatorCandidate& base, std::span<const TensorType> inputs, const graph::TensorShape& output_shape,
    const PipelineConfig& config, const cost::CostModel& cost_model, GemmOrientation orientation,
    bool allow_result_partitions);

}  // namespace quelm::mid
