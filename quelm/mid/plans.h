// Every way to carry out one graph operation given its input types in one partial solution: the
// split-heads attention layouts, the blocked attention plan, flat layout-preserving plans and the
// configured catalogue (widened by parallel-reduction and parameter-storage variants), each plan
// once and each fitting a tile's memory on its own. Nothing is priced here.
#pragma once

#include <span>
#include <vector>

#include "quelm/cost/cost_model.h"
#include "quelm/graph/operation.h"
#include "quelm/mid_types/config.h"
#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/plan.h"

namespace quelm::mid {

// `parameter_inputs[k]` is set when input k is held as a graph parameter; those inputs also get
// plans that store them once, independently of the compute grid. `allow_result_partitions` is
// handed to the parallel-reduction generator. The cost model is used only by that generator.
// The configuration must have passed PipelineConfig::validate.
std::vector<Plan> plans(const graph::Operation& operation, std::span<const TensorType> inputs,
                        const std::vector<bool>& parameter_inputs, const graph::TensorShape& output_shape,
                        const PipelineConfig& config, const cost::CostModel& cost_model, bool allow_result_partitions);

// Whether the plan's own operator memory fits one tile: its interleaved peak within the interleaved
// bound, and both peaks with the standard reservation within the tile memory budget. Operand types
// are taken over the common prefix of the inputs and the plan's input requirements.
bool plan_fits_operator_memory(const Plan& plan, std::span<const TensorType> inputs,
                               const graph::TensorShape& output_shape, const PipelineConfig& config);

// Whether a catalogue candidate's operator is the operation's kind with equal options (the
// candidate's precisions are free).
bool operator_matches(const MidOperator& op, const graph::OperationKind& kind);

}  // namespace quelm::mid
