// What the plan-search checks and unit tests share: the layouts they build, the entry of
// graph inputs into a configuration, the standard planning road, the assertions on lowered graphs
// and the check-only cost model. The standard check configuration is
// candidate_testing::standard_check_config.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "quelm/cost/cost_model.h"
#include "quelm/graph/graph.h"
#include "quelm/graph/ids.h"
#include "quelm/mid/config.h"
#include "quelm/mid/layout.h"
#include "quelm/mid/lowering_state.h"
#include "quelm/mid/plan.h"
#include "quelm/mid/precision.h"

namespace quelm::mid::checks {

// Row-major over `tiles` tiles, the second-to-last axis split into `tiles` parts (block 1, padding
// Reject, no tile stride).
Layout row_major(std::uint16_t tiles, MemoryClass memory_class = MemoryClass::Ipu21Standard);

// Row-major, every tile holding the whole tensor.
Layout replicated(std::uint16_t tiles, MemoryClass memory_class = MemoryClass::Ipu21Standard);

TensorType tensor(graph::TensorShape shape, Precision precision, Layout layout);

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

// A check-only cost model under which a GEMM plan costs nothing only when it multiplies in F16 for
// an even number of output columns or in F32 for an odd number; everything else is free.
class ColumnParityCost final : public cost::CostModel {
 public:
  std::uint64_t operator_cycles(const MidOperator& op, const OperatorDispatch& dispatch,
                                const OperatorRequirements& requirements, std::span<const TensorType> inputs,
                                const TensorType& output) const override;
  cost::ExchangeFootprint operator_exchange_footprint(const OperatorDispatch& dispatch,
                                                      std::span<const TensorType> inputs,
                                                      const TensorType& output) const override;
  cost::RearrangementCost rearrangement_cost(const graph::TensorShape& shape, const Precision& precision,
                                             ConversionStrategy strategy, const Layout& source,
                                             const Layout& target) const override;
  std::uint64_t deferred_input_cycles(const DeferredTransform& transform, const TensorType& source_type,
                                      const TensorType& target_type, const TensorType& required_type,
                                      const OperatorDispatch& consumer_dispatch,
                                      std::uint64_t unfused_cycles) const override;
  std::uint64_t precision_cast_cycles(const TensorType& source, const Precision& target) const override;
};

}  // namespace quelm::mid::checks
