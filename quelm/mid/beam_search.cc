#include "quelm/mid/beam_search.h"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "quelm/mid/admission.h"
#include "quelm/mid/beam_state.h"
#include "quelm/mid/branch_memory.h"
#include "quelm/mid/expansion.h"
#include "quelm/mid/plans.h"
#include "quelm/mid/ranking.h"
#include "quelm/mid/repeat_planning.h"
#include "quelm/mid/scratch_branches.h"
#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/log.h"
#include "quelm/support/parallel.h"
#include "quelm/support/try.h"

namespace quelm::mid {

namespace {

// The plans of one operation are cached per step under what `plans` may depend on.
struct PlanCacheKey {
  std::vector<graph::TensorShape> input_shapes;
  std::vector<bool> parameter_inputs;
  std::vector<std::pair<std::size_t, TensorFormat>> relevant_formats;
  friend bool operator==(const PlanCacheKey&, const PlanCacheKey&) = default;
  friend auto operator<=>(const PlanCacheKey&, const PlanCacheKey&) = default;
};

const graph::operation_kind::Repeat* as_repeat(const graph::Operation& operation) {
  return std::get_if<graph::operation_kind::Repeat>(&operation.kind);
}

bool preserves_input_format(const OperatorCandidate& candidate) {
  return !std::holds_alternative<operator_format_policy::Concrete>(candidate.format_policy);
}

// Whether the operation's result may be laid out for its consumer: it is a region output, or it is
// read exactly once, by a later operation that some format-preserving candidate serves.
bool consumer_flag(const RegionData& region, std::size_t index, const PipelineConfig& config) {
  const graph::Operation& operation = region.operations[index];
  if (operation.results.empty()) return false;
  const graph::ValueId result = operation.results.front();
  if (std::find(region.outputs.begin(), region.outputs.end(), result) != region.outputs.end()) return true;
  const auto uses = region.use_counts.find(result);
  if (uses == region.use_counts.end() || uses->second != 1) return false;
  for (const graph::Operation& later : region.operations.subspan(index + 1)) {
    if (std::find(later.inputs.begin(), later.inputs.end(), result) == later.inputs.end()) continue;
    return std::any_of(config.operator_candidates.begin(), config.operator_candidates.end(),
                       [&](const OperatorCandidate& candidate) {
                         return preserves_input_format(candidate) && operator_matches(candidate.operator_, later.kind);
                       });
  }
  return false;
}

// The inputs whose formats `plans` may read: every input of a split, else the inputs that
// format-preserving candidates adapt to.
std::set<std::size_t> format_relevant_inputs(const graph::Operation& operation, const PipelineConfig& config) {
  std::set<std::size_t> relevant;
  if (std::holds_alternative<graph::operation_kind::SplitHeads>(operation.kind)) {
    for (std::size_t k = 0; k < operation.inputs.size(); ++k) relevant.insert(k);
    return relevant;
  }
  for (const OperatorCandidate& candidate : config.operator_candidates) {
    if (!operator_matches(candidate.operator_, operation.kind)) continue;
    std::visit(
        [&](const auto& policy) {
          using Policy = std::decay_t<decltype(policy)>;
          if constexpr (!std::is_same_v<Policy, operator_format_policy::Concrete>) relevant.insert(policy.input);
        },
        candidate.format_policy);
  }
  return relevant;
}

// Whether the element order an input has now can serve the order a plan requires of it: a
// transposed block-major or transposed-right AMP operand is only taken from a value already in
// exactly that order.
bool order_can_feed(const ElementOrder& current, const ElementOrder& required) {
  if (const auto* block = std::get_if<element_order::BlockMajor>(&required)) {
    return !std::holds_alternative<block_major_order::TransposedMatrix>(block->order) || current == required;
  }
  if (const auto* amp = std::get_if<element_order::Amp>(&required)) {
    return amp->role != AmpMatrixRole::TransposedRight || current == required;
  }
  return true;
}

bool branch_can_feed(const Plan& plan, const LoweringState& state, const std::vector<MidValueId>& inputs) {
  const std::size_t count = std::min(inputs.size(), plan.requirements.inputs.size());
  for (std::size_t k = 0; k < count; ++k) {
    if (state.automatic_values.contains(inputs[k])) continue;
    if (!order_can_feed(state.value(inputs[k]).tensor_type.format.layout.order,
                        plan.requirements.inputs[k].format.layout.order)) {
      return false;
    }
  }
  return true;
}

Plan complete_variant(Plan plan) {
  for (OperandRequirement& input : plan.requirements.inputs) input.materialization = OperandMaterialization::Complete;
  return plan;
}

// The forms of a plan that the search offers, by the configured dispatch slice mode.
void append_variants(std::vector<Plan>& offered, const Plan& plan, std::uint8_t mode) {
  if (mode >= 2) {
    offered.push_back(plan);
    return;
  }
  Plan complete = complete_variant(plan);
  const bool differs = complete != plan;
  offered.push_back(std::move(complete));
  if (mode == 1 && differs) offered.push_back(plan);
}

struct StepCounters {
  std::size_t generated_plan_sets = 0;
  std::size_t plan_cache_hits = 0;
};

// A GEMM's right operand must be broadcast across every batch: its batch extents are all 1.
bool gemm_batching_supported(const graph::Operation& operation, const std::vector<TensorType>& input_types) {
  if (!std::holds_alternative<graph::operation_kind::Gemm>(operation.kind) || input_types.size() < 2) return true;
  const graph::TensorShape& right = input_types[1].shape;
  const std::size_t batch = right.size() > 2 ? right.size() - 2 : 0;
  return std::all_of(right.begin(), right.begin() + static_cast<std::ptrdiff_t>(batch),
                     [](std::uint32_t extent) { return extent == 1; });
}

// The plans offered to one branch at a non-repeat operation, through the step's plan cache.
std::vector<Plan> offered_plans(const BeamBranch& branch, const graph::Operation& operation,
                                const std::vector<MidValueId>& inputs, const std::vector<TensorType>& input_types,
                                const graph::TensorShape& output_shape, const std::set<std::size_t>& relevant,
                                bool consumer, const PipelineConfig& config, const cost::CostModel& cost,
                                std::map<PlanCacheKey, std::vector<Plan>>& cache, StepCounters& counters) {
  PlanCacheKey key;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    key.input_shapes.push_back(input_types[k].shape);
    key.parameter_inputs.push_back(branch.state.parameter_values.contains(inputs[k]));
  }
  for (const std::size_t k : relevant) {
    if (k < input_types.size()) key.relevant_formats.emplace_back(k, input_types[k].format);
  }

  auto cached = cache.find(key);
  if (cached != cache.end()) {
    ++counters.plan_cache_hits;
  } else {
    ++counters.generated_plan_sets;
    std::vector<bool> parameter_inputs = key.parameter_inputs;
    std::vector<Plan> generated = plans(operation, input_types, parameter_inputs, output_shape, config, cost, consumer);
    cached = cache.emplace(std::move(key), std::move(generated)).first;
  }

  std::vector<Plan> offered;
  for (const Plan& plan : cached->second) {
    if (branch_can_feed(plan, branch.state, inputs)) append_variants(offered, plan, config.dispatch_slice_mode);
  }
  return offered;
}

// One expansion of a step as measured by the worker that made it: the branch it extends (a
// position in the beam) and how, its peaks, and how the ranking sees it. Plan expansions are
// rebuilt from their plan when selected; a repeat's expanded branch is kept whole.
struct Expansion {
  std::size_t source = 0;
  std::size_t plan = 0;
  std::optional<BeamBranch> branch;
  estimate::MemoryPeaks peaks;
  // Present when the branch fits a tile.
  std::optional<RankEntry> rank;
  // The operator plan of the branch's last operation, kept for the trace of a rejected branch.
  std::optional<OperatorPlan> last_plan;
};

void log_step(const graph::Operation& operation, const std::vector<BeamBranch>& beam, std::size_t expanded,
              const BeamSelectionCounters& selection, const std::set<graph::ValueId>& live,
              const StepCounters& counters) {
  if (!log::enabled(log::kMid, log::Level::Debug)) return;
  const std::uint64_t best_cycles = beam.empty() ? 0 : deferred_aware_branch_score(beam.front(), live);
  log::event(log::kMid, log::Level::Debug, "retained planning beam", log::field("operation", operation.id.value),
             log::field("retained", beam.size()), log::field("expanded", expanded),
             log::field("pareto_dominated", selection.pareto_dominated), log::field("equivalent", selection.equivalent),
             log::field("diversity_representatives", selection.diversity_representatives),
             log::field("best_cycles", best_cycles), log::field("generated_plan_sets", counters.generated_plan_sets),
             log::field("plan_cache_hits", counters.plan_cache_hits));
}

}  // namespace

std::expected<std::vector<MidOperation>, LoweringError> lower_operations(
    std::span<const graph::Operation> operations, std::span<const graph::ValueId> outputs, ValueMap& value_map,
    const std::map<graph::ValueId, graph::TensorShape>& shapes, const graph::ComputeGraph& graph,
    const PipelineConfig& config, const cost::CostModel& cost, LoweringState& state,
    const RegionPlanningConstraints& constraints) {
  if (operations.empty()) return std::vector<MidOperation>{};
  const RegionData region = region_data(operations, outputs, graph, constraints, value_map);
  const TileMemoryBudget budget = TileMemoryBudget::of(config);

  std::vector<BeamBranch> beam;
  beam.push_back(BeamBranch{state, {}, value_map, {}});
  ScratchBranches scratch;
  std::uint64_t generation = 0;

  for (std::size_t index = 0; index < operations.size(); ++index) {
    const graph::Operation& operation = operations[index];
    const std::set<graph::ValueId> memory_live = memory_live_set(operations, index, outputs, graph);
    std::set<graph::ValueId> live = memory_live;
    for (const auto& [a, b] : constraints.equal_formats) live.insert({a, b});
    for (const auto& [value, copies] : constraints.allocation_copies) live.insert(value);
    // Measures an expanded branch while it is at hand: ranked when it fits a tile, its last plan
    // kept for the trace when it does not.
    const auto measure = [&](Expansion& expansion, const BeamBranch& expanded) {
      if (admits(expansion.peaks, budget)) {
        expansion.rank = rank_entry(expanded, expansion.peaks, live, constraints, cost);
      } else if (log::enabled(log::kMid, log::Level::Trace) && !expanded.operations.empty()) {
        expansion.last_plan = expanded.operations.back().operator_plan;
      }
    };
    StepAdmission admission(operation.id, budget);
    std::vector<Expansion> admitted;
    // Plan steps: the plans offered to each branch of the beam, for rebuilding the selected ones.
    std::vector<std::vector<Plan>> offered_by_branch(beam.size());
    const auto offer = [&](Expansion expansion) {
      if (admission.admit(expansion.peaks, expansion.last_plan)) admitted.push_back(std::move(expansion));
    };
    StepCounters counters;
    bool offered_any = false;

    if (as_repeat(operation) != nullptr) {
      for (std::size_t b = 0; b < beam.size(); ++b) {
        QUELM_TRY(ExpandedBranch extended, extend_with_repeat(beam[b], operation, region, memory_live, config, cost));
        offered_any = true;
        Expansion expansion{b, 0, std::nullopt, extended.peaks, std::nullopt, std::nullopt};
        measure(expansion, extended.branch);
        expansion.branch = std::move(extended.branch);
        offer(std::move(expansion));
      }
    } else {
      const bool consumer = consumer_flag(region, index, config);
      const std::set<std::size_t> relevant = format_relevant_inputs(operation, config);
      std::map<PlanCacheKey, std::vector<Plan>> cache;
      for (std::size_t b = 0; b < beam.size(); ++b) {
        const BeamBranch& branch = beam[b];
        std::vector<MidValueId> inputs;
        for (const graph::ValueId input : operation.inputs) {
          const auto mapped = branch.value_map.find(input);
          if (mapped == branch.value_map.end()) return std::unexpected(lowering_error::UnknownValue{input});
          inputs.push_back(mapped->second);
        }
        std::vector<TensorType> input_types;
        input_types.reserve(inputs.size());
        for (const MidValueId id : inputs) input_types.push_back(branch.state.value(id).tensor_type);
        if (!gemm_batching_supported(operation, input_types)) {
          return std::unexpected(lowering_error::UnsupportedGemmBatching{operation.id});
        }
        const auto output_shape = shapes.find(operation.results.front());
        if (output_shape == shapes.end()) {
          return std::unexpected(lowering_error::MissingShape{operation.results.front()});
        }
        const std::vector<Plan>& offered = offered_by_branch[b] =
            offered_plans(branch, operation, inputs, input_types, output_shape->second, relevant, consumer, config,
                          cost, cache, counters);
        offered_any = offered_any || !offered.empty();
        ++generation;
        auto expanded = parallel_map_index(offered.size(), [&](std::size_t p) {
          BeamBranch& working = scratch.copy_of(branch, generation);
          Expansion expansion{b, p, std::nullopt, {}, std::nullopt, std::nullopt};
          expansion.peaks = apply_plan_in_place(offered[p], working, operation, output_shape->second, region,
                                                memory_live, cost, true);
          measure(expansion, working);
          restore_source(branch, working);
          return expansion;
        });
        for (Expansion& expansion : expanded) offer(std::move(expansion));
      }
    }

    if (admitted.empty()) {
      if (!offered_any) return std::unexpected(lowering_error::NoCandidate{operation.id});
      return std::unexpected(admission.report());
    }

    std::vector<RankEntry> entries;
    entries.reserve(admitted.size());
    for (Expansion& expansion : admitted) {
      QUELM_ASSERT(expansion.rank.has_value(), "an admitted expansion was not ranked");
      entries.push_back(std::move(*expansion.rank));
    }
    const RankedSelection selection = select_ranked(std::move(entries), config.search_width);
    // Only the selected branches are built whole: applying the same plan to the same branch again
    // gives the same branch.
    std::vector<BeamBranch> next;
    next.reserve(selection.selected.size());
    for (const std::size_t e : selection.selected) {
      Expansion& expansion = admitted[e];
      BeamBranch branch;
      if (expansion.branch) {
        branch = std::move(*expansion.branch);
      } else {
        branch = beam[expansion.source];
        apply_plan_in_place(offered_by_branch[expansion.source][expansion.plan], branch, operation,
                            shapes.at(operation.results.front()), region, memory_live, cost, false);
      }
      branch.peaks = expansion.peaks;
      next.push_back(std::move(branch));
    }
    beam = std::move(next);
    log_step(operation, beam, admitted.size(), selection.counters, live, counters);
  }

  // Final choice: the cheapest branch whose whole region still fits, every unclaimed deferred
  // output charged.
  const std::set<graph::ValueId> final_memory_live = memory_live_set(operations, operations.size() - 1, outputs, graph);
  std::optional<std::size_t> winner;
  std::uint64_t best_score = 0;
  for (std::size_t b = 0; b < beam.size(); ++b) {
    const estimate::MemoryPeaks peaks =
        beam_memory_peak(beam[b], region.preexisting, final_memory_live, constraints.allocation_copies);
    if (!admits(peaks, budget)) continue;
    const std::uint64_t score = branch_score(beam[b], {}, constraints, cost);
    if (!winner || score < best_score) {
      winner = b;
      best_score = score;
    }
  }
  if (!winner) return std::unexpected(lowering_error::NoCandidate{operations.front().id});

  BeamBranch& chosen = beam[*winner];
  restore_unclaimed_deferred_costs(chosen.operations);
  value_map = std::move(chosen.value_map);
  state = std::move(chosen.state);
  return std::move(chosen.operations);
}

}  // namespace quelm::mid
