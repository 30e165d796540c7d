#include "quelm/mid/conversions.h"

#include <utility>

#include "quelm/estimate/shard.h"
#include "quelm/mid_types/candidate.h"
#include "quelm/support/arith.h"

namespace quelm::mid {

namespace {

// `bytes` counted in the given class and 0 in the other.
estimate::MemoryUsage usage_in(MemoryClass memory_class, std::uint64_t bytes) {
  return memory_class == MemoryClass::Ipu21Standard ? estimate::MemoryUsage{bytes, 0} : estimate::MemoryUsage{0, bytes};
}

// A conversion of `value` into `result`: both held while it runs, nothing temporary.
MidOperation conversion_operation(graph::OperationId source, MidValueId value, MidValueId result, MidOperationKind kind,
                                  ConversionPlan plan, std::uint64_t cycles, const estimate::MemoryUsage& live,
                                  std::uint64_t exchange_row_bytes) {
  return MidOperation{
      source,       {value},         {result}, std::move(kind),
      std::nullopt, std::move(plan), cycles,   estimate::MemoryEstimate{live, {}, live, exchange_row_bytes, 0}};
}

// The source value is read in place and its converted type built once, straight into the new value
// (appended last, after every read of the source).
template <class Operations>
MidValueId cast_precision(MidValueId value, const Precision& target, graph::OperationId source,
                          const cost::CostModel& cost, LoweringState& state, Operations& operations) {
  const TensorType& from = state.value(value).tensor_type;
  TensorType to{from.shape, TensorFormat{target, from.format.layout}};
  const std::uint64_t bytes = saturating_add(estimate::maximum_shard_bytes(from), estimate::maximum_shard_bytes(to));
  const estimate::MemoryUsage live = usage_in(from.format.layout.memory_class, bytes);
  const std::uint64_t cycles = cost.precision_cast_cycles(from, target);
  ConversionPlan plan{tile_kernel_spec::Cast{from.format.precision, target},
                      plain_requirement(from.format, OperandMaterialization::Complete),
                      plain_requirement(to.format, OperandMaterialization::Complete), ConversionStrategy::LocalKernel};
  mid_operation_kind::CastPrecision kind{from.format.precision, target};
  const MidValueId result = state.derived_value(value, std::move(to));
  operations.push_back(conversion_operation(source, value, result, std::move(kind), std::move(plan), cycles, live, 0));
  return result;
}

template <class Operations>
MidValueId rearrange(MidValueId value, const Layout& target, OperandMaterialization materialization,
                     graph::OperationId source, const cost::CostModel& cost, LoweringState& state,
                     Operations& operations) {
  const TensorType& from = state.value(value).tensor_type;
  TensorType to{from.shape, TensorFormat{from.format.precision, target}};
  const ConversionStrategy strategy = conversion_strategy(from.format.layout, target);
  const cost::RearrangementCost price =
      cost.rearrangement_cost(to.shape, from.format.precision, strategy, from.format.layout, target);
  estimate::MemoryUsage live = usage_in(from.format.layout.memory_class, estimate::maximum_shard_bytes(from));
  const estimate::MemoryUsage out = usage_in(target.memory_class, estimate::maximum_shard_bytes(to));
  live.standard = saturating_add(live.standard, out.standard);
  live.interleaved = saturating_add(live.interleaved, out.interleaved);
  const std::uint64_t exchange_row_bytes = from.format.layout.tiling == target.tiling ? 0 : price.exchange_row_bytes;
  ConversionPlan plan{tile_kernel_spec::Rearrange{from.format.layout, target},
                      plain_requirement(from.format, OperandMaterialization::Complete),
                      plain_requirement(to.format, materialization), strategy};
  mid_operation_kind::Rearrange kind{from.format.layout, target};
  const MidValueId result = state.derived_value(value, std::move(to));
  operations.push_back(conversion_operation(source, value, result, std::move(kind), std::move(plan), price.cycles, live,
                                            exchange_row_bytes));
  return result;
}

template <class Operations>
MidValueId ensure_format_in(MidValueId value, const TensorFormat& required, OperandMaterialization materialization,
                            graph::OperationId source, const cost::CostModel& cost, LoweringState& state,
                            Operations& operations) {
  if (state.retarget_automatic_input(value, required.layout) &&
      state.value(value).tensor_type.format.precision == required.precision) {
    return value;
  }
  if (state.value(value).tensor_type.format.precision != required.precision) {
    value = cast_precision(value, required.precision, source, cost, state, operations);
  }
  if (state.value(value).tensor_type.format.layout != required.layout) {
    value = rearrange(value, required.layout, materialization, source, cost, state, operations);
  }
  return value;
}

template <class Operations>
void ensure_formats_in(std::vector<MidValueId>& values, const TensorFormat& required, graph::OperationId source,
                       const cost::CostModel& cost, LoweringState& state, Operations& operations) {
  for (MidValueId& value : values) {
    value = ensure_format_in(value, required, OperandMaterialization::Complete, source, cost, state, operations);
  }
}

}  // namespace

ConversionStrategy conversion_strategy(const Layout& from, const Layout& to) {
  return from.order == to.order ? ConversionStrategy::DirectRetile : ConversionStrategy::StageLogicalThenTransform;
}

MidValueId ensure_format(MidValueId value, const TensorFormat& required, OperandMaterialization materialization,
                         graph::OperationId source, const cost::CostModel& cost, LoweringState& state,
                         std::vector<MidOperation>& operations) {
  return ensure_format_in(value, required, materialization, source, cost, state, operations);
}

MidValueId ensure_format(MidValueId value, const TensorFormat& required, OperandMaterialization materialization,
                         graph::OperationId source, const cost::CostModel& cost, LoweringState& state,
                         OperationList& operations) {
  return ensure_format_in(value, required, materialization, source, cost, state, operations);
}

void ensure_formats(std::vector<MidValueId>& values, const TensorFormat& required, graph::OperationId source,
                    const cost::CostModel& cost, LoweringState& state, std::vector<MidOperation>& operations) {
  ensure_formats_in(values, required, source, cost, state, operations);
}

void ensure_formats(std::vector<MidValueId>& values, const TensorFormat& required, graph::OperationId source,
                    const cost::CostModel& cost, LoweringState& state, OperationList& operations) {
  ensure_formats_in(values, required, source, cost, state, operations);
}

}  // namespace quelm::mid
