// Planned graphs built by hand for the tile-lowering tests: values with their layouts, and
// operations with the plans the planner would have chosen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelm/mid_types/config.h"
#include "quelm/mid_types/plan.h"

namespace quelm::low::testing {

// What an operand of this type must look like, for a kernel that reads it whole.
inline mid::OperandRequirement requirement_of(
    const mid::TensorType& type, mid::OperandMaterialization materialization = mid::OperandMaterialization::Complete,
    std::uint32_t alignment = 8) {
  return mid::OperandRequirement{.format = type.format,
                                 .alignment = alignment,
                                 .access_tail_bytes = 0,
                                 .local_staging = mid::LocalOperandStaging::Direct,
                                 .materialization = materialization};
}

// A planned graph built value by value and operation by operation.
class GraphBuilder {
 public:
  // A value of its own origin and storage class (a graph input or an operator result).
  mid::MidValueId value(mid::TensorType type) {
    const auto id = static_cast<std::uint32_t>(graph_.values.size());
    graph_.values.push_back(mid::MidValue{std::move(type), id, graph::ValueId{id}, id});
    return mid::MidValueId{id};
  }
  // A graph input's value.
  mid::MidValueId input(std::string name, mid::TensorType type, bool parameter = false) {
    const mid::MidValueId id = value(std::move(type));
    graph_.inputs.push_back(mid::MidInput{std::move(name), id, parameter});
    return id;
  }
  // A conversion of `source`: the source's origin and storage class.
  mid::MidValueId derived(mid::MidValueId source, mid::TensorType type) {
    const mid::MidValue& from = graph_.values[source.value];
    const auto id = static_cast<std::uint32_t>(graph_.values.size());
    graph_.values.push_back(mid::MidValue{std::move(type), id, from.origin, from.storage_class});
    return mid::MidValueId{id};
  }
  // A value of its own origin in `storage_class`.
  mid::MidValueId in_class(mid::TensorType type, std::uint32_t storage_class) {
    const mid::MidValueId id = value(std::move(type));
    graph_.values.back().storage_class = storage_class;
    return id;
  }
  GraphBuilder& outputs(std::vector<mid::MidValueId> outputs) {
    graph_.outputs = std::move(outputs);
    return *this;
  }
  const mid::TensorType& type(mid::MidValueId id) const { return graph_.values[id.value].tensor_type; }

  // The requirements of an operator reading its inputs and writing its result in their own formats.
  mid::OperatorRequirements requirements(const std::vector<mid::MidValueId>& inputs, mid::MidValueId result,
                                         mid::OutputAliasing aliasing = mid::output_aliasing::Fresh{}) const {
    mid::OperatorRequirements requirements{{}, requirement_of(type(result)), std::move(aliasing), {}};
    for (const mid::MidValueId input : inputs) requirements.inputs.push_back(requirement_of(type(input)));
    return requirements;
  }

  // An operator operation with its plan.
  mid::MidOperation operator_operation(std::optional<std::uint32_t> source, mid::MidOperator op,
                                       mid::OperatorDispatch dispatch, std::vector<mid::MidValueId> inputs,
                                       std::vector<mid::MidValueId> results,
                                       std::optional<mid::OperatorRequirements> requirements = std::nullopt) const {
    mid::OperatorRequirements planned =
        requirements ? std::move(*requirements)
                     : this->requirements(inputs, results.empty() ? mid::MidValueId{} : results.front());
    mid::OperatorPlan plan{.operator_ = op,
                           .dispatch = std::move(dispatch),
                           .requirements = std::move(planned),
                           .exchange = {},
                           .deferred_output = std::nullopt,
                           .deferred_inputs = std::vector<std::optional<mid::DeferredInputPlan>>(inputs.size())};
    return mid::MidOperation{.source = source ? std::optional(graph::OperationId{*source}) : std::nullopt,
                             .inputs = std::move(inputs),
                             .results = std::move(results),
                             .kind = mid::mid_operation_kind::Operator{std::move(op)},
                             .operator_plan = std::move(plan),
                             .conversion_plan = std::nullopt,
                             .estimated_cycles = 0,
                             .memory = {}};
  }
  // A GELU reading its input's own part on every tile.
  mid::MidOperation gelu(std::optional<std::uint32_t> source, mid::MidValueId input, mid::MidValueId result) const {
    return operator_operation(
        source, mid::mid_operator::Gelu{},
        mid::operator_dispatch::Pointwise{mid::tile_kernel_spec::Gelu{}, mid::PointwiseInputMapping::TileLocal},
        {input}, {result});
  }
  // An addition broadcasting its inputs to the result's parts.
  mid::MidOperation add(std::optional<std::uint32_t> source, mid::MidValueId left, mid::MidValueId right,
                        mid::MidValueId result) const {
    return operator_operation(
        source, mid::mid_operator::Add{},
        mid::operator_dispatch::Pointwise{mid::tile_kernel_spec::Add{}, mid::PointwiseInputMapping::BroadcastToOutput},
        {left, right}, {result});
  }
  mid::MidOperation split_heads(std::optional<std::uint32_t> source, mid::MidValueId input, mid::MidValueId result,
                                std::uint32_t heads) const {
    return operator_operation(source, mid::mid_operator::SplitHeads{graph::SplitHeadsOptions{heads}},
                              mid::operator_dispatch::SplitHeads{}, {input}, {result});
  }
  // A layout rearrangement (or, with `cast`, a precision cast) of `input` into `result`.
  mid::MidOperation conversion(
      mid::MidValueId input, mid::MidValueId result, mid::ConversionStrategy strategy,
      mid::OperandMaterialization output_materialization = mid::OperandMaterialization::Complete, bool cast = false,
      std::optional<std::uint32_t> source = std::nullopt) const {
    const mid::TensorType& from = type(input);
    const mid::TensorType& to = type(result);
    mid::MidOperationKind kind = mid::mid_operation_kind::Rearrange{from.format.layout, to.format.layout};
    mid::TileKernelSpec kernel = mid::tile_kernel_spec::Rearrange{from.format.layout, to.format.layout};
    if (cast) {
      kind = mid::mid_operation_kind::CastPrecision{from.format.precision, to.format.precision};
      kernel = mid::tile_kernel_spec::Cast{from.format.precision, to.format.precision};
    }
    return mid::MidOperation{
        .source = source ? std::optional(graph::OperationId{*source}) : std::nullopt,
        .inputs = {input},
        .results = {result},
        .kind = std::move(kind),
        .operator_plan = std::nullopt,
        .conversion_plan = mid::ConversionPlan{std::move(kernel), requirement_of(from),
                                               requirement_of(to, output_materialization), strategy},
        .estimated_cycles = 0,
        .memory = {}};
  }

  GraphBuilder& append(mid::MidOperation operation) {
    graph_.operations.push_back(std::move(operation));
    return *this;
  }

  const mid::MidGraph& graph() const { return graph_; }
  mid::MidGraph& graph() { return graph_; }

 private:
  mid::MidGraph graph_;
};

// A repeat operation over a body built with the same builder (its values belong to the graph).
inline mid::MidOperation repeat_operation(std::optional<std::uint32_t> source, std::uint32_t count,
                                          std::vector<mid::MidValueId> carried_inputs,
                                          std::vector<mid::MidValueId> invariant_inputs,
                                          std::vector<std::vector<mid::MidValueId>> iterated_inputs,
                                          std::vector<mid::MidValueId> results, mid::MidRegion body) {
  std::vector<mid::MidValueId> inputs = carried_inputs;
  inputs.insert(inputs.end(), invariant_inputs.begin(), invariant_inputs.end());
  mid::MidRepeat repeat{.count = count,
                        .carried_inputs = carried_inputs.size(),
                        .invariant_inputs = invariant_inputs.size(),
                        .iterated_inputs = std::move(iterated_inputs),
                        .body = std::move(body)};
  return mid::MidOperation{.source = source ? std::optional(graph::OperationId{*source}) : std::nullopt,
                           .inputs = std::move(inputs),
                           .results = std::move(results),
                           .kind = mid::mid_operation_kind::Repeat{std::move(repeat)},
                           .operator_plan = std::nullopt,
                           .conversion_plan = std::nullopt,
                           .estimated_cycles = 0,
                           .memory = {}};
}

// The configuration tile lowering reads: the tile count and the checkpoint flag.
inline mid::PipelineConfig low_config(std::uint16_t tiles, bool checkpoints = false) {
  mid::PipelineConfig config;
  config.tile_count = tiles;
  config.checkpoints = checkpoints;
  return config;
}

}  // namespace quelm::low::testing
