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

const MidOperation* deferred_producer(const OperationList& operations, MidValueId value) {
  // The values asked about are mostly recent results: search from the end.
  for (auto operation = operations.rbegin(); operation != operations.rend(); ++operation) {
    if (operation->results.empty() || operation->results.front() != value) continue;
    const std::optional<OperatorPlan>& plan = operation->operator_plan;
    const bool deferred =
        plan && plan->deferred_output && plan->deferred_output->source_input < operation->inputs.size();
    return deferred ? &*operation : nullptr;
  }
  return nullptr;
}

namespace {

template <class Operations>
std::set<MidValueId> claimed_in(const Operations& operations) {
  std::set<MidValueId> claimed;
  for (const MidOperation& operation : operations) {
    if (!operation.operator_plan) continue;
    for (const auto& input : operation.operator_plan->deferred_inputs) {
      if (input) claimed.insert(input->producer);
    }
  }
  return claimed;
}

}  // namespace

std::set<MidValueId> claimed_deferred_outputs(const OperationList& operations) { return claimed_in(operations); }

std::set<MidValueId> claimed_deferred_outputs(std::span<const MidOperation> operations) {
  return claimed_in(operations);
}

FutureBeamState future_beam_state(const BeamBranch& branch, const std::set<graph::ValueId>& live,
                                  const RegionPlanningConstraints& constraints) {
  FutureBeamState key;
  write_future_beam_state(key, branch, live, constraints, claimed_deferred_outputs(branch.operations));
  return key;
}

void write_future_beam_state(FutureBeamState& key, const BeamBranch& branch, const std::set<graph::ValueId>& live,
                             const RegionPlanningConstraints& constraints, const std::set<MidValueId>& claimed) {
  const LoweringState& state = branch.state;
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
    if (const MidOperation* producer = deferred_producer(branch.operations, m)) {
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
      pending.claimed = claimed.contains(m);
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
  return deferred_aware_branch_score(branch, live, claimed_deferred_outputs(branch.operations));
}

std::uint64_t deferred_aware_branch_score(const BeamBranch& branch, const std::set<graph::ValueId>& live,
                                          const std::set<MidValueId>& claimed) {
  std::uint64_t score = 0;
  for (const MidOperation& operation : branch.operations) {
    std::uint64_t extra = 0;
    if (operation.operator_plan && operation.operator_plan->deferred_output && !operation.results.empty()) {
      const MidValueId result = operation.results.front();
      if (!claimed.contains(result) && !live.contains(branch.state.value(result).origin)) {
        extra = operation.operator_plan->deferred_output->unfused_cycles;
      }
    }
    score = saturating_add(saturating_add(score, operation.estimated_cycles), extra);
  }
  return score;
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
