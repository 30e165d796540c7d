/*
 * Extends one beam branch by one operator plan. region_data gathers what every search step of a
 * region reads. extend_in_place maps each operand to its mid value, brings it to the plan's format
 * through ensure_format, appends the result value, and prices the operator through a PricedPlan
 * shared across expansions. It then adds fusion costs for deferred producers and writes the
 * operator record into a reused slot of the branch's operation list. apply_selected_plan does this
 * on a copy of a branch and measures its memory peaks.
 */
#include "quelm/mid/expansion.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quelm/estimate/operator_memory.h"
#include "quelm/mid/beam_state.h"
#include "quelm/mid/branch_memory.h"
#include "quelm/mid/conversions.h"
#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/debug.h"
#include "quelm/support/log.h"

namespace quelm::mid {

namespace {

// Exchange-row bytes of an operator: a row word per phase and 42 per transfer chunk.
std::uint64_t exchange_row_bytes(const cost::ExchangeFootprint& footprint) {
  // Example: 3 phases and 2 chunks per tile give 4 * (3 + 84) = 348 bytes; saturating arithmetic
  // caps huge footprints instead of wrapping.
  return saturating_mul<std::uint64_t>(
      4,
      saturating_add(footprint.phases, saturating_mul<std::uint64_t>(42, footprint.maximum_transfer_chunks_per_tile)));
}

// Whether operand k reaches the operator unconverted or through a single conversion that the
// dispatch performs while it reads slices. A converted operand is a value this expansion created,
// so only the operations it appended (from `appended_from` on) can produce it.
bool reaches_unmaterialized(const OperationList& operations, std::size_t appended_from, MidValueId incoming,
                            MidValueId brought) {
  // An operand that needed no conversion is its own brought value; otherwise only a one-in,
  // one-out conversion from incoming to brought whose output is not Complete counts, so a fully
  // materialized conversion gives false.
  if (incoming == brought) return true;
  const auto first = operations.begin() + static_cast<std::ptrdiff_t>(appended_from);
  return std::any_of(first, operations.end(), [&](const MidOperation& operation) {
    return operation.conversion_plan &&
           operation.conversion_plan->output.materialization != OperandMaterialization::Complete &&
           operation.inputs.size() == 1 && operation.inputs.front() == incoming && operation.results.size() == 1 &&
           operation.results.front() == brought;
  });
}

// Each thread's operand types of the expansion it works on: assigning over kept elements reuses
// their lists' storage, so pricing an expansion copies types without allocating. Nothing in an
// expansion runs a parallel loop, so no other expansion can run on this thread (and take these
// lists) while they are in use.
struct OperandTypes {
  std::vector<TensorType> actual;
  std::vector<TensorType> required;
};

// At least `count` kept elements in both lists.
OperandTypes& operand_types(std::size_t count) {
  // The lists only grow and are resized together, so both hold at least count elements; callers
  // view just the first count of each.
  thread_local OperandTypes types;
  if (types.actual.size() < count) {
    types.actual.resize(count);
    types.required.resize(count);
  }
  return types;
}

// Writes the operator record of `plan` over `record`, whatever it held (a kept operation, see
// SharedChunks::append_reused): every field is assigned, so it equals the record built afresh, and
// its lists (requirements, id lists) keep their storage. A field added to these records must be
// written here too.
static_assert(kRecordFields<MidOperation> == 8 && kRecordFields<OperatorPlan> == 6 &&
              kRecordFields<mid_operation_kind::Operator> == 1);
void write_operator(MidOperation& record, const Plan& plan, graph::OperationId source,
                    std::span<const MidValueId> inputs, MidValueId result, const PlanPrice& price,
                    const std::optional<DeferredOutputPlan>& deferred_output,
                    std::span<const std::optional<DeferredInputPlan>> deferred_inputs, std::uint64_t cycles) {
  record.source = source;
  record.inputs.assign(inputs.begin(), inputs.end());
  record.results.assign(1, result);
  // A kept Operator kind has only its operator replaced; any other kind, such as a reused
  // conversion record, is replaced whole.
  if (auto* kind = std::get_if<mid_operation_kind::Operator>(&record.kind)) {
    kind->op = plan.operator_;
  } else {
    record.kind = mid_operation_kind::Operator{plan.operator_};
  }
  OperatorPlan& kept = record.operator_plan ? *record.operator_plan : record.operator_plan.emplace();
  kept.operator_ = plan.operator_;
  kept.dispatch = plan.dispatch;
  kept.requirements = plan.requirements;
  kept.exchange = price.footprint;
  kept.deferred_output = deferred_output;
  kept.deferred_inputs.assign(deferred_inputs.begin(), deferred_inputs.end());
  // A reused record may have been a conversion, so its conversion plan is cleared for the record
  // to match one built afresh.
  record.conversion_plan.reset();
  record.estimated_cycles = cycles;
  record.memory = price.memory;
}

void trace_costed_plan(const graph::Operation& operation, std::uint64_t cycles, const OperatorDispatch& dispatch,
                       std::span<const TensorType> required, const TensorType& result) {
  // Returns before building the layout list, so disabled tracing costs nothing per expansion.
  if (!log::enabled(log::kMid, log::Level::Trace)) return;
  std::vector<Layout> input_layouts;
  input_layouts.reserve(required.size());
  for (const TensorType& type : required) input_layouts.push_back(type.format.layout);
  log::event(log::kMid, log::Level::Trace, "costed operator plan", log::field("source", operation.id.value),
             log::field("cycles", cycles), log::field("dispatch", dispatch), log::field("input_layouts", input_layouts),
             log::field("output_layout", result.format.layout));
}

}  // namespace

RegionData region_data(std::span<const graph::Operation> operations, std::span<const graph::ValueId> outputs,
                       const graph::ComputeGraph& graph, const RegionPlanningConstraints& constraints,
                       const ValueMap& value_map) {
  RegionData region{operations, outputs, graph, constraints, {}, {}};
  // Reads gather the outputs, operator graph inputs, both sides of each equal-format pair and each
  // allocation-copy value; only operator inputs and outputs count as uses, each occurrence once.
  std::set<graph::ValueId> reads(outputs.begin(), outputs.end());
  for (const graph::Operation& operation : operations) {
    for (const graph::ValueId value : operation_graph_inputs(operation, graph)) {
      reads.insert(value);
      ++region.use_counts[value];
    }
  }
  for (const graph::ValueId value : outputs) ++region.use_counts[value];
  for (const auto& [a, b] : constraints.equal_formats) reads.insert({a, b});
  for (const auto& [value, copies] : constraints.allocation_copies) reads.insert(value);
  // The set iterates in ascending value order, so preexisting follows graph value order; reads
  // absent from the caller's value map are left out.
  for (const graph::ValueId value : reads) {
    const auto mapped = value_map.find(value);
    if (mapped != value_map.end()) region.preexisting.push_back(mapped->second);
  }
  return region;
}

PlanPrice PricedPlan::price(std::span<const TensorType> required, const TensorType& result,
                            const cost::CostModel& cost) const {
  const auto compute = [&] {
    PlanPrice price;
    price.operator_cycles = cost.operator_cycles(plan_.operator_, plan_.dispatch, plan_.requirements, required, result);
    price.footprint = cost.operator_exchange_footprint(plan_.dispatch, required, result);
    price.memory = estimate::operator_memory_estimate(plan_.dispatch, plan_.requirements, required, result);
    price.memory.exchange_row_bytes = exchange_row_bytes(price.footprint);
    return price;
  };
  // The first caller stores its types and price; concurrent first callers wait inside call_once,
  // and later callers only read the stored fields.
  std::call_once(once_, [&] {
    required_.assign(required.begin(), required.end());
    result_ = result;
    price_ = compute();
  });
  // A call with other types gets a fresh price that is not stored, so the cache keeps the first
  // types asked for.
  if (std::equal(required.begin(), required.end(), required_.begin(), required_.end()) && result == result_) {
    return price_;
  }
  return compute();
}

ExpandedBranch apply_selected_plan(const Plan& plan, const BeamBranch& source, const graph::Operation& operation,
                                   const graph::TensorShape& result_shape, const RegionData& region,
                                   const std::set<graph::ValueId>& memory_live, const cost::CostModel& cost) {
  // The source is const, so the expansion works on a copy; the PricedPlan made here serves only
  // this call.
  BeamBranch branch = source;
  extend_in_place(PricedPlan(plan), branch, operation, result_shape, region, cost, true);
  const estimate::MemoryPeaks peaks =
      beam_memory_peak(branch, region.preexisting, memory_live, region.constraints.allocation_copies);
  return ExpandedBranch{std::move(branch), peaks};
}

void extend_in_place(const PricedPlan& priced, BeamBranch& branch, const graph::Operation& operation,
                     const graph::TensorShape& result_shape, const RegionData& region, const cost::CostModel& cost,
                     bool trace) {
  const Plan& plan = priced.plan();
  LoweringState& state = branch.state;

  // Operations from this index on are this expansion's conversions, the range
  // reaches_unmaterialized searches.
  const std::size_t appended_from = branch.operations.size();
  boost::container::small_vector<MidValueId, 4> incoming;
  for (const graph::ValueId input : operation.inputs) {
    const std::optional<MidValueId> mapped = branch.find(input);
    QUELM_ASSERT(mapped, "no entry found for key {}", dbg(input));
    incoming.push_back(*mapped);
  }

  // Only operands the plan has requirements for are converted, priced and listed as the record's
  // inputs; further operation inputs are left out.
  const std::size_t operands = std::min(incoming.size(), plan.requirements.inputs.size());
  boost::container::small_vector<MidValueId, 4> brought;
  brought.reserve(operands);
  OperandTypes& types = operand_types(operands);
  const std::span<TensorType> actual(types.actual.data(), operands);
  const std::span<TensorType> required(types.required.data(), operands);
  for (std::size_t k = 0; k < operands; ++k) {
    const OperandRequirement& requirement = plan.requirements.inputs[k];
    const std::size_t before = branch.operations.size();
    const MidValueId id = ensure_format(incoming[k], requirement.format, requirement.materialization, operation.id,
                                        cost, state, branch.operations);
    MidValueId actual_value = id;
    // Only the last appended operation is examined: if ensure_format ended with a slice-read
    // conversion, its cycles drop to 0 and actual takes the conversion's input type, so
    // sliced_read_cycles compares the pre-conversion type with the required one.
    if (branch.operations.size() > before) {
      MidOperation& last = branch.operations.mutable_back();
      // The dispatch performs a rearrangement for a slice-read operand while it reads: the
      // transition cycles below charge it instead.
      if (last.conversion_plan && last.conversion_plan->output.materialization != OperandMaterialization::Complete) {
        last.estimated_cycles = 0;
        actual_value = at(last.inputs, 0);
      }
    }
    brought.push_back(id);
    actual[k] = state.value(actual_value).tensor_type;
  }

  QUELM_ASSERT(!operation.results.empty(), "operation {} has no result", dbg(operation.id));
  const MidValueId result =
      state.append_result(result_shape, plan.requirements.output.format, operation.results.front());
  // No value is appended or written below, so the reference stays valid.
  const TensorType& result_type = state.value(result).tensor_type;

  // required holds the brought values' types after conversion, which the plan is priced on.
  for (std::size_t k = 0; k < operands; ++k) required[k] = state.value(brought[k]).tensor_type;

  const PlanPrice price = priced.price(required, result_type, cost);
  // Cycles are the operator's price plus the charge for conversions done while reading slices,
  // both saturating.
  std::uint64_t cycles =
      saturating_add(price.operator_cycles, cost.sliced_read_cycles(plan.requirements, actual, required));

  boost::container::small_vector<std::optional<DeferredInputPlan>, 4> deferred_inputs(operands);
  for (std::size_t k = 0; k < operands; ++k) {
    const graph::ValueId input = operation.inputs[k];
    const auto uses = region.use_counts.find(input);
    // A count of exactly 1 means this operator is the value's only reader and the value is not a
    // region output, since outputs are counted too.
    const bool single_reader = uses != region.use_counts.end() && uses->second == 1;
    if (!single_reader || plan.requirements.inputs[k].materialization != OperandMaterialization::DispatchSlices ||
        !reaches_unmaterialized(branch.operations, appended_from, incoming[k], brought[k])) {
      continue;
    }
    const MidOperation* producer = deferred_producer(branch, incoming[k]);
    // Without a deferred producer the operand is read normally and its deferred_inputs entry stays
    // empty.
    if (producer == nullptr) continue;
    const DeferredOutputPlan& deferred = *producer->operator_plan->deferred_output;
    const MidValueId producer_source = producer->inputs[deferred.source_input];
    // The producer's unfused cycles are passed along so this reader is charged for the work the
    // producer deferred.
    cycles =
        saturating_add(cycles, cost.deferred_input_cycles(deferred.transform, state.value(producer_source).tensor_type,
                                                          state.value(incoming[k]).tensor_type, required[k],
                                                          plan.dispatch, deferred.unfused_cycles));
    deferred_inputs[k] = DeferredInputPlan{incoming[k], producer_source, deferred.transform};
  }

  if (trace) trace_costed_plan(operation, cycles, plan.dispatch, required, result_type);

  std::optional<DeferredOutputPlan> deferred_output = plan.deferred_output;
  std::uint64_t estimated_cycles = cycles;
  // A plan that defers its output records its cycles as unfused_cycles and costs 0 itself; a later
  // reader charges them through deferred_input_cycles.
  if (deferred_output) {
    deferred_output->unfused_cycles = cycles;
    estimated_cycles = 0;
  }
  // append_reused may hand back a slot that held an earlier operation; write_operator assigns
  // every field, so none of its contents survive.
  write_operator(branch.operations.append_reused(), plan, operation.id, brought, result, price, deferred_output,
                 deferred_inputs, estimated_cycles);
  // The graph result now maps to the new mid value, so later operations reading it find it through
  // branch.find.
  branch.value_map.set(operation.results.front(), result);
  branch.deferred.absorb(branch.operations);
}

}  // namespace quelm::mid
