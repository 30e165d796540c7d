/*
 * Extends a beam branch with one Repeat operation whose body is planned a single time. The
 * repeat's inputs and iterated sequences are mapped to branch values, and each body parameter gets
 * a fresh argument value. The body is then lowered as a nested region on the branch's own
 * LoweringState, after which iterated values and yields are converted to the formats the body
 * settled on. Body cycles and memory peaks are summed, with iterated arguments counted once per
 * iteration, and become the cost of the appended Repeat operation. The branch's memory peak is
 * recomputed last.
 */
#include "quelm/mid/repeat_planning.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "quelm/estimate/region_peak.h"
#include "quelm/mid/beam_search.h"
#include "quelm/mid/branch_memory.h"
#include "quelm/mid/conversions.h"
#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/try.h"

namespace quelm::mid {

namespace {

// One iterated sequence as the branch holds it.
struct IteratedSequence {
  // Mapped values in sequence order, all later forced onto the storage class of the first.
  std::vector<MidValueId> values;
  TensorType element_type;
  // Both flags start true and turn false at the first element outside the set, so an argument
  // standing for the sequence is marked only when every element is.
  bool all_parameters = true;
  bool all_automatic = true;
};

}  // namespace

std::expected<ExpandedBranch, LoweringError> extend_with_repeat(
    const BeamBranch& branch, const graph::Operation& operation, const RegionData& region,
    const std::set<graph::ValueId>& memory_live, const PipelineConfig& config, const cost::CostModel& cost) {
  // Throws std::bad_variant_access unless `operation` is a Repeat.
  const auto& repeat = std::get<graph::operation_kind::Repeat>(operation.kind);
  const graph::Region& body = repeat.body;
  // The branch is copied so the caller's branch stays usable for other expansions; every later
  // mutation goes to the copy.
  BeamBranch extended = branch;
  LoweringState& state = extended.state;

  std::vector<MidValueId> inputs;
  std::vector<TensorType> argument_types;
  for (const graph::ValueId input : operation.inputs) {
    // An input with no mapped value makes the whole expansion return that LoweringError.
    QUELM_TRY(const MidValueId id, mapped(extended.value_map, input));
    inputs.push_back(id);
    argument_types.push_back(state.value(id).tensor_type);
  }

  // Every value of a sequence shares the storage of its first value.
  std::vector<IteratedSequence> sequences;
  for (const graph::ValueSequenceId sequence_id : repeat.sequences) {
    const graph::ValueSequence& sequence = at(region.graph.sequences, sequence_id.value);
    // Needed because the element type and storage class come from front().
    QUELM_ASSERT(!sequence.values.empty(), "iterated sequence {} is empty", dbg(sequence_id));
    IteratedSequence iterated;
    QUELM_TRY(const MidValueId first, mapped(extended.value_map, sequence.values.front()));
    iterated.element_type = state.value(first).tensor_type;
    for (const graph::ValueId value : sequence.values) {
      QUELM_TRY(const MidValueId id, mapped(extended.value_map, value));
      iterated.values.push_back(id);
    }
    const std::uint32_t storage_class = state.value(first).storage_class;
    for (const MidValueId id : iterated.values) {
      state.mutable_value(id).storage_class = storage_class;
      iterated.all_parameters = iterated.all_parameters && state.parameter_values.contains(id);
      iterated.all_automatic = iterated.all_automatic && state.automatic_values.contains(id);
    }
    // argument_types holds the inputs first, then one element type per sequence, so an index k at
    // or past inputs.size() names sequences[k - inputs.size()].
    argument_types.push_back(iterated.element_type);
    sequences.push_back(std::move(iterated));
  }

  // One argument per body parameter, standing for an input or for the elements of a sequence.
  std::vector<MidValueId> arguments;
  ValueMap body_map;
  // Surplus parameters or surplus types get no argument: 3 inputs and 2 sequences give 5 types, so
  // with 4 parameters the second sequence is left unbound.
  const std::size_t argument_count = std::min(body.parameters.size(), argument_types.size());
  for (std::size_t k = 0; k < argument_count; ++k) {
    const bool from_input = k < inputs.size();
    const MidValueId source = from_input ? inputs[k] : sequences[k - inputs.size()].values.front();
    const bool automatic =
        from_input ? state.automatic_values.contains(source) : sequences[k - inputs.size()].all_automatic;
    const bool parameter =
        from_input ? state.parameter_values.contains(source) : sequences[k - inputs.size()].all_parameters;
    const MidValueId id = state.next_id();
    // The argument takes its source's storage class, so in the memory estimate it shares that
    // storage.
    state.append(MidValue{argument_types[k], id.value, body.parameters[k], state.value(source).storage_class});
    if (automatic) state.automatic_values.insert(id);
    if (parameter) state.parameter_values.insert(id);
    body_map[body.parameters[k]] = id;
    arguments.push_back(id);
  }

  RegionPlanningConstraints body_constraints;
  // Forces each carried result to keep the format of the parameter it feeds on the next iteration.
  const std::size_t pairs = std::min({repeat.carried_inputs, body.results.size(), body.parameters.size()});
  for (std::size_t k = 0; k < pairs; ++k)
    body_constraints.equal_formats.emplace_back(body.results[k], body.parameters[k]);
  // Runs up to body.parameters.size(), not argument_count, so parameters without an argument still
  // get repeat.count allocation copies.
  for (std::size_t k = inputs.size(); k < body.parameters.size(); ++k) {
    body_constraints.allocation_copies[body.parameters[k]] = repeat.count;
  }

  // Lowers the body on the branch's state, filling body_map with the body's values; a failure
  // aborts the expansion.
  QUELM_TRY(std::vector<MidOperation> body_operations,
            lower_operations(body.operations, body.results, body_map, body.shapes, region.graph, config, cost, state,
                             body_constraints));

  // A carried input whose layout was still open takes the layout the body chose for its parameter.
  for (std::size_t k = 0; k < repeat.carried_inputs && k < arguments.size(); ++k) {
    state.retarget_automatic_input(inputs[k], state.value(arguments[k]).tensor_type.format.layout);
  }

  std::vector<std::vector<MidValueId>> iterated_inputs;
  for (std::size_t j = 0; j < sequences.size(); ++j) {
    std::vector<MidValueId> values = sequences[j].values;
    // The element format is read after planning, and the conversions go into the branch's
    // operations ahead of the Repeat, outside the body.
    const TensorFormat element_format = state.value(at(arguments, inputs.size() + j)).tensor_type.format;
    ensure_formats(values, element_format, operation.id, cost, state, extended.operations);
    iterated_inputs.push_back(std::move(values));
  }

  std::vector<MidValueId> yields;
  for (std::size_t k = 0; k < body.results.size(); ++k) {
    QUELM_TRY(const MidValueId yielded, mapped(body_map, body.results[k]));
    const TensorFormat carried_format = state.value(at(inputs, k)).tensor_type.format;
    // These conversions are appended to the body, so they run on every iteration and are counted
    // in body_cycles below.
    yields.push_back(ensure_format(yielded, carried_format, OperandMaterialization::Complete, operation.id, cost, state,
                                   body_operations));
  }

  std::uint64_t body_cycles = 0;
  std::uint64_t body_exchange_rows = 0;
  for (const MidOperation& body_operation : body_operations) {
    body_cycles = saturating_add(body_cycles, body_operation.estimated_cycles);
    body_exchange_rows = saturating_add(body_exchange_rows, body_operation.memory.exchange_row_bytes);
  }
  std::map<MidValueId, std::uint32_t> multiplicity;
  // Iterated arguments weigh repeat.count times in the body peak, matching the allocation copies
  // requested above.
  for (std::size_t k = inputs.size(); k < arguments.size(); ++k) multiplicity[arguments[k]] = repeat.count;
  const estimate::MemoryPeaks body_peaks =
      estimate::region_peak_memory_with_multiplicity(arguments, body_operations, yields, state.values, multiplicity);

  // The repeat's results share the storage of their carried inputs.
  std::vector<MidValueId> results;
  // Only positions that have both an input and a graph result get a result value; each one keeps
  // its carried input's type and storage class.
  const std::size_t result_count = std::min(inputs.size(), operation.results.size());
  for (std::size_t k = 0; k < result_count; ++k) {
    const MidValue& carried = state.value(inputs[k]);
    const MidValueId id = state.next_id();
    MidValue result{carried.tensor_type, id.value, operation.results[k], carried.storage_class};
    state.append(std::move(result));
    extended.value_map.set(operation.results[k], id);
    results.push_back(id);
  }

  // Exchange rows are taken out of the standard peak here and reported in their own field of the
  // estimate.
  const estimate::MemoryUsage held{saturating_sub(body_peaks.standard, body_peaks.exchange_rows),
                                   body_peaks.interleaved};
  MidRepeat mid_repeat{
      repeat.count, repeat.carried_inputs, repeat.invariant_inputs, std::move(iterated_inputs),
      MidRegion{std::move(arguments), std::move(body_operations), std::move(yields), body_cycles, body_peaks}};
  // Total cycles are body cycles times count, saturating: 1000 body cycles with count 8 give 8000.
  extended.operations.push_back(MidOperation{operation.id, std::move(inputs), std::move(results),
                                             mid_operation_kind::Repeat{std::move(mid_repeat)}, std::nullopt,
                                             std::nullopt, saturating_mul<std::uint64_t>(body_cycles, repeat.count),
                                             estimate::MemoryEstimate{held, {}, held, body_exchange_rows, 0}});
  extended.deferred.absorb(extended.operations);

  // Recomputed over the whole extended branch, because the repeat and its conversions change the
  // live set.
  const estimate::MemoryPeaks peaks =
      beam_memory_peak(extended, region.preexisting, memory_live, region.constraints.allocation_copies);
  return ExpandedBranch{std::move(extended), peaks};
}

}  // namespace quelm::mid
