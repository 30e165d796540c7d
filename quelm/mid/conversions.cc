/*
 * Brings a value to a required format by appending conversion operations: a precision cast, a
 * layout rearrangement, or both, with the cast first. Each conversion derives a new value in
 * LoweringState, is priced by the cost model and records the live bytes of its input and output
 * shards. The work is written once as templates over the operation container. appended() and
 * holding() let an OperationList hand back kept records, which are then overwritten field by field
 * so their storage is reused. An open automatic input is first offered the layout in place, which
 * can spare the rearrangement.
 */
#include "quelm/mid/conversions.h"

#include <utility>
#include <variant>

#include "quelm/estimate/shard.h"
#include "quelm/mid_types/candidate.h"
#include "quelm/support/arith.h"
#include "quelm/support/debug.h"

namespace quelm::mid {

namespace {

// `bytes` counted in the given class and 0 in the other.
estimate::MemoryUsage usage_in(MemoryClass memory_class, std::uint64_t bytes) {
  // For example, 1000 bytes in the interleaved class give {0, 1000}.
  return memory_class == MemoryClass::Ipu21Standard ? estimate::MemoryUsage{bytes, 0} : estimate::MemoryUsage{0, bytes};
}

// Writing records over kept ones (SharedChunks::append_reused): every field is assigned, so the
// record equals one built afresh, and assigning a list over a list reuses its storage. A record
// that gains a field must have it written here too.
static_assert(kRecordFields<MidOperation> == 8 && kRecordFields<ConversionPlan> == 4 &&
              kRecordFields<mid_operation_kind::Rearrange> == 2 && kRecordFields<tile_kernel_spec::Rearrange> == 2);

// The alternative `Alternative` of `variant` for writing each of its fields: the one it holds, else
// a default one.
template <class Alternative, class... Alternatives>
Alternative& holding(std::variant<Alternatives...>& variant) {
  // When the variant already holds the alternative, its fields and their storage are kept;
  // otherwise a default one replaces whatever it held.
  if (Alternative* held = std::get_if<Alternative>(&variant)) return *held;
  return variant.template emplace<Alternative>();
}

MidOperation& appended(std::vector<MidOperation>& operations) { return operations.emplace_back(); }
// A reused record may still hold an earlier operation's fields, which is why every writer below
// assigns each field.
MidOperation& appended(OperationList& operations) { return operations.append_reused(); }

// plain_requirement(format, materialization) written over `requirement`.
void write_plain_requirement(OperandRequirement& requirement, const Precision& precision, const Layout& layout,
                             OperandMaterialization materialization) {
  // A default format holds no storage; the kept one is moved in and written.
  OperandRequirement plain = plain_requirement(TensorFormat{}, materialization);
  // Moving the old format in keeps its storage. Precision and layout are then assigned over it,
  // and every other field comes from plain_requirement.
  plain.format = std::move(requirement.format);
  plain.format.precision = precision;
  plain.format.layout = layout;
  requirement = std::move(plain);
}

// Appends a conversion of `value` into `result`, both held while it runs, nothing temporary, and
// returns its plan; the caller writes the plan and the kind.
template <class Operations>
MidOperation& append_conversion(Operations& operations, graph::OperationId source, MidValueId value, MidValueId result,
                                std::uint64_t cycles, const estimate::MemoryUsage& live,
                                std::uint64_t exchange_row_bytes) {
  MidOperation& operation = appended(operations);
  operation.source = source;
  operation.inputs.assign(1, value);
  operation.results.assign(1, result);
  // Conversions carry no operator plan, but a kept record may still hold one.
  operation.operator_plan.reset();
  // Emplaced only when absent, so a kept plan's storage is reused; the caller writes all of its
  // fields.
  if (!operation.conversion_plan) operation.conversion_plan.emplace();
  operation.estimated_cycles = cycles;
  operation.memory = estimate::MemoryEstimate{live, {}, live, exchange_row_bytes, 0};
  return operation;
}

// The converted value is appended first, in place, and both types are read from the state: no
// value is appended or written after that, so the references stay valid.
template <class Operations>
MidValueId cast_precision(MidValueId value, const Precision& target, graph::OperationId source,
                          const cost::CostModel& cost, LoweringState& state, Operations& operations) {
  const MidValueId result = state.derived_value(value, target, state.value(value).tensor_type.format.layout);
  const TensorType& from = state.value(value).tensor_type;
  const TensorType& to = state.value(result).tensor_type;
  // Input and output shards are live together. F16 [1, 500] on one tile is 1000 bytes and 2000 as
  // F32, so 3000. The add saturates instead of wrapping.
  const std::uint64_t bytes = saturating_add(estimate::maximum_shard_bytes(from), estimate::maximum_shard_bytes(to));
  // The cast keeps the layout, so both shards sit in the source's memory class.
  const estimate::MemoryUsage live = usage_in(from.format.layout.memory_class, bytes);
  const std::uint64_t cycles = cost.precision_cast_cycles(from, target);
  // A cast passes no exchange rows.
  MidOperation& operation = append_conversion(operations, source, value, result, cycles, live, 0);
  ConversionPlan& plan = *operation.conversion_plan;
  plan.kernel = tile_kernel_spec::Cast{from.format.precision, target};
  write_plain_requirement(plan.input, from.format.precision, from.format.layout, OperandMaterialization::Complete);
  write_plain_requirement(plan.output, to.format.precision, to.format.layout, OperandMaterialization::Complete);
  plan.strategy = ConversionStrategy::LocalKernel;
  operation.kind = mid_operation_kind::CastPrecision{from.format.precision, target};
  return result;
}

template <class Operations>
MidValueId rearrange(MidValueId value, const Layout& target, OperandMaterialization materialization,
                     graph::OperationId source, const cost::CostModel& cost, LoweringState& state,
                     Operations& operations) {
  // The result keeps the precision and takes `target` as its layout.
  const MidValueId result = state.derived_value(value, state.value(value).tensor_type.format.precision, target);
  const TensorType& from = state.value(value).tensor_type;
  const TensorType& to = state.value(result).tensor_type;
  const ConversionStrategy strategy = conversion_strategy(from.format.layout, target);
  const cost::RearrangementCost price =
      cost.rearrangement_cost(to.shape, from.format.precision, strategy, from.format.layout, target);
  // Each shard counts in its own class, summed per class. 1000 F32 elements going from standard to
  // interleaved give {2000, 2000}, while a standard-to-standard retile of 1000 bytes gives {2000,
  // 0}.
  estimate::MemoryUsage live = usage_in(from.format.layout.memory_class, estimate::maximum_shard_bytes(from));
  const estimate::MemoryUsage out = usage_in(target.memory_class, estimate::maximum_shard_bytes(to));
  live.standard = saturating_add(live.standard, out.standard);
  live.interleaved = saturating_add(live.interleaved, out.interleaved);
  // Exchange rows are charged only when the tiling changes; a change of order or memory class
  // alone is charged 0.
  const std::uint64_t exchange_row_bytes = from.format.layout.tiling == target.tiling ? 0 : price.exchange_row_bytes;
  MidOperation& operation =
      append_conversion(operations, source, value, result, price.cycles, live, exchange_row_bytes);
  ConversionPlan& plan = *operation.conversion_plan;
  // Reuses a kept Rearrange kernel, so the layout assignments below write over its storage.
  tile_kernel_spec::Rearrange& kernel = holding<tile_kernel_spec::Rearrange>(plan.kernel);
  kernel.from = from.format.layout;
  kernel.to = target;
  // The input is always read whole; only the output takes the caller's materialization.
  write_plain_requirement(plan.input, from.format.precision, from.format.layout, OperandMaterialization::Complete);
  write_plain_requirement(plan.output, to.format.precision, to.format.layout, materialization);
  plan.strategy = strategy;
  mid_operation_kind::Rearrange& kind = holding<mid_operation_kind::Rearrange>(operation.kind);
  kind.from = from.format.layout;
  kind.to = target;
  return result;
}

template <class Operations>
MidValueId ensure_format_in(MidValueId value, const TensorFormat& required, OperandMaterialization materialization,
                            graph::OperationId source, const cost::CostModel& cost, LoweringState& state,
                            Operations& operations) {
  // If retarget_automatic_input succeeds, the value's layout has already been replaced in place. A
  // precision mismatch then leads only to a cast, in the new layout, and the layout check below
  // finds nothing left to do. As the tests show, a retargeted value leaves the automatic set, so a
  // later consumer gets a rearrangement.
  if (state.retarget_automatic_input(value, required.layout) &&
      state.value(value).tensor_type.format.precision == required.precision) {
    return value;
  }
  // Casts before rearranging, so the rearrangement moves data already in the target precision.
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
  // Replaces each entry by the value that holds the format; entries already in it stay as they
  // are.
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
  // The public overloads only pick the container; all the work is in the templates above.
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
