// What the plan-search checks and unit tests share: the entry of graph inputs into a
// configuration, the standard planning road, the assertions on lowered graphs and the answers of
// the stand-in cost model they use. The standard check configuration is candidate_testing::standard_check_config; the
// builders of layouts and tensor types are in builders.h.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "quelm/cost/testing/stand_in_cost_model.h"
#include "quelm/graph/graph.h"
#include "quelm/graph/ids.h"
#include "quelm/mid/lowering_state.h"
#include "quelm/mid/testing/builders.h"
#include "quelm/mid_types/config.h"
#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/plan.h"
#include "quelm/mid_types/precision.h"

namespace quelm::mid::checks {

// Enters a graph input as explicit (with its format) or automatic (with its precision only).
void enter_explicit(PipelineConfig& config, graph::ValueId input, TensorFormat format);
void enter_automatic(PipelineConfig& config, graph::ValueId input, Precision precision);

// The last step of the standard planning road: the plan search with the device cost model.
[[nodiscard]] std::expected<MidGraph, LoweringError> lower_on_standard_road(const graph::ComputeGraph& graph,
                                                                            const PipelineConfig& config);

// The mid value of an id; stops the check when the id is outside the value list.
const MidValue& value(std::span<const MidValue> values, MidValueId id);

// Asserts that the operation reads exactly the expected formats and produces the expected one.
void assert_operator_signature(std::span<const MidValue> values, const MidOperation& operation,
                               std::span<const TensorFormat> inputs, const TensorFormat& output);

// Asserts that every cast changes only the precision and every rearrangement only the layout,
// each exactly as its kind says.
void assert_conversions_are_explicit(std::span<const MidValue> values, std::span<const MidOperation> operations);

// Answers under which a GEMM plan costs nothing only when it multiplies in F16 for an even number
// of output columns or in F32 for an odd number; everything else is free.
cost::testing::StandInAnswers column_parity_answers();

// The distinguishable answers of the plan-search unit tests: every operator costs 40 cycles and
// needs 3 exchange phases of at most 2 chunks per tile; a rearrangement 50 cycles and 96
// exchange-row bytes; a deferred input 1000 cycles over its producer's; a cast 7 cycles.
cost::testing::StandInAnswers search_test_answers();

}  // namespace quelm::mid::checks
