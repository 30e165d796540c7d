#include "quelm/mid/beam_state.h"

#include <map>
#include <optional>

#include "quelm/support/arith.h"
#include "quelm/support/assert.h"

namespace quelm::mid {

namespace {

// Numbers storage classes in the order they are first seen.
class StorageClassNumbering {
 public:
  std::uint32_t number(std::uint32_t storage_class) {
    const auto [it, inserted] = numbers_.try_emplace(storage_class, next_);
    if (inserted) ++next_;
    return it->second;
  }

 private:
  std::map<std::uint32_t, std::uint32_t> numbers_;
  std::uint32_t next_ = 0;
};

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

const MidOperation* deferred_producer(std::span<const MidOperation> operations, MidValueId value) {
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
  const std::set<MidValueId> claimed = claimed_deferred_outputs(branch.operations);
  const LoweringState& state = branch.state;
  StorageClassNumbering numbering;
  FutureBeamState key;

  struct Pending {
    graph::ValueId origin;
    MidValueId value;
    MidValueId source;
    const DeferredOutputPlan* deferred;
  };
  std::vector<Pending> pending;

  for (const graph::ValueId g : live) {
    const std::optional<MidValueId> mapped = branch.find(g);
    if (!mapped) continue;
    const MidValueId m = *mapped;
    const MidValue& v = state.value(m);
    const auto copies = constraints.allocation_copies.find(g);
    key.values.push_back(FutureValueState{
        g, v.tensor_type, state.automatic_values.contains(m), state.parameter_values.contains(m),
        copies == constraints.allocation_copies.end() ? 1u : copies->second, numbering.number(v.storage_class)});
    if (const MidOperation* producer = deferred_producer(branch.operations, m)) {
      const DeferredOutputPlan& deferred = *producer->operator_plan->deferred_output;
      pending.push_back(Pending{g, m, producer->inputs[deferred.source_input], &deferred});
    }
  }

  for (const Pending& entry : pending) {
    const MidValue& source = state.value(entry.source);
    key.deferred.push_back(
        FutureDeferredState{entry.origin, source.tensor_type, state.automatic_values.contains(entry.source),
                            state.parameter_values.contains(entry.source), numbering.number(source.storage_class),
                            entry.deferred->transform, entry.deferred->unfused_cycles, claimed.contains(entry.value)});
  }

  for (const auto& [a, b] : constraints.equal_formats) {
    const std::optional<MidValueId> first = branch.find(a);
    const std::optional<MidValueId> second = branch.find(b);
    const bool satisfied =
        first && second && state.value(*first).tensor_type.format == state.value(*second).tensor_type.format;
    key.equal_formats_satisfied.emplace_back(a, b, satisfied);
  }
  return key;
}

std::uint64_t deferred_aware_branch_score(const BeamBranch& branch, const std::set<graph::ValueId>& live) {
  const std::set<MidValueId> claimed = claimed_deferred_outputs(branch.operations);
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
