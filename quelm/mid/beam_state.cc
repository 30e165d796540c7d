#include "quelm/mid/beam_state.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <optional>

#include "quelm/support/arith.h"
#include "quelm/support/assert.h"

namespace quelm::mid {

namespace {

// Numbers storage classes in the order they are first seen. A state names few classes, so a
// short list searched in order serves without allocating.
class StorageClassNumbering {
 public:
  std::uint32_t number(std::uint32_t storage_class) {
    const auto known = std::find(seen_.begin(), seen_.end(), storage_class);
    if (known != seen_.end()) return static_cast<std::uint32_t>(known - seen_.begin());
    seen_.push_back(storage_class);
    return static_cast<std::uint32_t>(seen_.size() - 1);
  }

 private:
  boost::container::small_vector<std::uint32_t, 32> seen_;
};

// The element `count` of `list`, appended when the list is shorter; `count` then counts it.
template <class T>
T& next_slot(std::vector<T>& list, std::size_t& count) {
  if (count == list.size()) list.emplace_back();
  return list[count++];
}

}  // namespace

std::vector<graph::ValueId> operation_graph_inputs(const graph::Operation& operation,
                                                   const graph::ComputeGraph& graph) {
  std::vector<graph::ValueId> inputs = operation.inputs;
  if (const auto* repeat = std::get_if<graph::operation_kind::Repeat>(&operation.kind)) {
    for (const graph::ValueSequenceId sequence : repeat->sequences) {
      const auto& values = at(graph.sequences, sequence.value).values;
      inputs.insert(inputs.end(), values.begin(), values.end());
    }
  }
  return inputs;
}

namespace {

// The producer's operation when it leaves its first result deferred with a valid source input.
const MidOperation* if_deferred(const MidOperation& operation) {
  const std::optional<OperatorPlan>& plan = operation.operator_plan;
  const bool deferred = plan && plan->deferred_output && plan->deferred_output->source_input < operation.inputs.size();
  return deferred ? &operation : nullptr;
}

const MidOperation* deferred_producer_in(const OperationList& operations, const DeferredLedger& ledger,
                                         MidValueId value) {
  const std::optional<std::size_t> producer = ledger.producer(value);
  return producer ? if_deferred(operations[*producer]) : nullptr;
}

// The branch's ledger up to all its operations: its own when it has taken them all in (as after
// every expansion), else `scratch` brought up to date.
const DeferredLedger& ledger_of(const BeamBranch& branch, DeferredLedger& scratch) {
  if (branch.deferred.absorbed() == branch.operations.size()) return branch.deferred;
  scratch = branch.deferred;
  scratch.absorb(branch.operations);
  return scratch;
}

}  // namespace

const MidOperation* deferred_producer(const BeamBranch& branch, MidValueId value) {
  // The operations the ledger has not taken in are those an expansion is appending: few, and the
  // later producers, so they are searched first.
  const OperationList& operations = branch.operations;
  for (std::size_t index = operations.size(); index-- > branch.deferred.absorbed();) {
    const MidOperation& operation = operations[index];
    if (!operation.results.empty() && operation.results.front() == value) return if_deferred(operation);
  }
  return deferred_producer_in(operations, branch.deferred, value);
}

std::set<MidValueId> claimed_deferred_outputs(std::span<const MidOperation> operations) {
  std::set<MidValueId> claimed;
  for (const MidOperation& operation : operations) {
    if (!operation.operator_plan) continue;
    for (const auto& input : operation.operator_plan->deferred_inputs) {
      if (input) claimed.insert(input->producer);
    }
  }
  return claimed;
}

FutureBeamState future_beam_state(const BeamBranch& branch, const std::set<graph::ValueId>& live,
                                  const RegionPlanningConstraints& constraints) {
  FutureBeamState key;
  write_future_beam_state(key, branch, live, constraints);
  return key;
}

void write_future_beam_state(FutureBeamState& key, const BeamBranch& branch, const std::set<graph::ValueId>& live,
                             const RegionPlanningConstraints& constraints) {
  const LoweringState& state = branch.state;
  DeferredLedger scratch;
  const DeferredLedger& ledger = ledger_of(branch, scratch);
  StorageClassNumbering numbering;
  // Fields are assigned one by one so that the lists inside the entries keep their storage too.
  std::size_t values = 0;
  std::size_t deferred = 0;
  for (const graph::ValueId g : live) {
    const std::optional<MidValueId> mapped = branch.find(g);
    if (!mapped) continue;
    const MidValueId m = *mapped;
    const MidValue& v = state.value(m);
    const auto copies = constraints.allocation_copies.find(g);
    FutureValueState& entry = next_slot(key.values, values);
    entry.origin = g;
    entry.tensor_type = v.tensor_type;
    entry.automatic_input = state.automatic_values.contains(m);
    entry.parameter = state.parameter_values.contains(m);
    entry.allocation_copies = copies == constraints.allocation_copies.end() ? 1u : copies->second;
    entry.storage_class = numbering.number(v.storage_class);
    if (const MidOperation* producer = deferred_producer_in(branch.operations, ledger, m)) {
      const DeferredOutputPlan& plan = *producer->operator_plan->deferred_output;
      const MidValueId source_id = producer->inputs[plan.source_input];
      const MidValue& source = state.value(source_id);
      FutureDeferredState& pending = next_slot(key.deferred, deferred);
      pending.origin = g;
      pending.source_type = source.tensor_type;
      pending.source_automatic_input = state.automatic_values.contains(source_id);
      pending.source_parameter = state.parameter_values.contains(source_id);
      // Numbered below, after every value's class.
      pending.source_storage_class = source.storage_class;
      pending.transform = plan.transform;
      pending.unfused_cycles = plan.unfused_cycles;
      pending.claimed = ledger.claimed(m);
    }
  }
  key.values.resize(values);
  key.deferred.resize(deferred);
  for (FutureDeferredState& pending : key.deferred) {
    pending.source_storage_class = numbering.number(pending.source_storage_class);
  }

  key.equal_formats_satisfied.clear();
  for (const auto& [a, b] : constraints.equal_formats) {
    const std::optional<MidValueId> first = branch.find(a);
    const std::optional<MidValueId> second = branch.find(b);
    const bool satisfied =
        first && second && state.value(*first).tensor_type.format == state.value(*second).tensor_type.format;
    key.equal_formats_satisfied.emplace_back(a, b, satisfied);
  }
}

std::uint64_t deferred_aware_branch_score(const BeamBranch& branch, const std::set<graph::ValueId>& live) {
  DeferredLedger scratch;
  const DeferredLedger& ledger = ledger_of(branch, scratch);
  // Saturating sums of unsigned terms do not depend on their order: the cycles of every operation,
  // then the charged deferred outputs.
  std::uint64_t charged = 0;
  for (const std::uint32_t index : ledger.unclaimed()) {
    const MidOperation& operation = branch.operations[index];
    if (!live.contains(branch.state.value(operation.results.front()).origin)) {
      charged = saturating_add(charged, operation.operator_plan->deferred_output->unfused_cycles);
    }
  }
  return saturating_add(ledger.cycles(), charged);
}

void restore_unclaimed_deferred_costs(std::vector<MidOperation>& operations) {
  const std::set<MidValueId> claimed = claimed_deferred_outputs(operations);
  for (MidOperation& operation : operations) {
    if (!operation.operator_plan || !operation.operator_plan->deferred_output || operation.results.empty()) continue;
    if (!claimed.contains(operation.results.front())) {
      operation.estimated_cycles = operation.operator_plan->deferred_output->unfused_cycles;
    }
  }
}

}  // namespace quelm::mid
