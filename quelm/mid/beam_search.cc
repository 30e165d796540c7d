#include "quelm/mid/beam_search.h"

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <type_traits>
#include <utility>

#include "quelm/mid/admission.h"
#include "quelm/mid/beam_state.h"
#include "quelm/mid/branch_memory.h"
#include "quelm/mid/expansion.h"
#include "quelm/mid/plans.h"
#include "quelm/mid/ranking.h"
#include "quelm/mid/repeat_planning.h"
#include "quelm/mid_types/type_hash.h"
#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/log.h"
#include "quelm/support/parallel.h"
#include "quelm/support/run_order.h"
#include "quelm/support/try.h"
#include "quelm/support/word_hash.h"

namespace quelm::mid {

namespace {

// What every step of one region's search reads and nothing changes.
struct SearchContext {
  const RegionData& region;
  const std::map<graph::ValueId, graph::TensorShape>& shapes;
  const PipelineConfig& config;
  const cost::CostModel& cost;
  TileMemoryBudget budget;
  // The position of the operation producing each graph value that the caller's value map does not
  // hold: no branch maps such a value before that step.
  std::map<graph::ValueId, std::size_t> producers;
  // For each step, the last step that can find the plan sets it generates (see last_asking_steps).
  std::vector<std::size_t> last_asking;
};

std::map<graph::ValueId, std::size_t> region_producers(std::span<const graph::Operation> operations,
                                                       const ValueMap& value_map) {
  std::map<graph::ValueId, std::size_t> producers;
  for (std::size_t index = 0; index < operations.size(); ++index) {
    for (const graph::ValueId result : operations[index].results) {
      if (!value_map.contains(result)) producers.emplace(result, index);
    }
  }
  return producers;
}

// One step of the search: the operation at `index` of the region and the live sets after it.
struct Step {
  std::size_t index = 0;
  const graph::Operation& operation;
  // The graph values later operations read and the region's outputs that a branch can hold by now:
  // what memory must still hold (a value produced later is in no branch yet, so the peak skips it).
  std::set<graph::ValueId> memory_live;
  // Those and the values the region's constraints name, again only those a branch can hold by now:
  // what the ranking compares branches on.
  std::set<graph::ValueId> live;
  // Whether trace events are written: asked once per step, since finding the logger takes a lock
  // that every worker would otherwise wait on for every expansion.
  bool tracing = false;
};

// The step at `index`, its memory live set taken from `sweep` (steps are taken in order).
Step step_at(const SearchContext& search, std::size_t index, MemoryLiveSweep& sweep) {
  const RegionData& region = search.region;
  // The peak and the ranking look up every live value in the branch and skip those it does not
  // hold: the sweep leaves out the values no branch holds yet, so that a long chain does not look
  // up its whole future at every expansion.
  Step step{
      index, region.operations[index], sweep.advance(index), {}, log::enabled(log::kMid, log::Level::Trace) != nullptr};
  step.live = step.memory_live;
  const auto held_by_now = [&](graph::ValueId value) {
    const auto producer = search.producers.find(value);
    return producer == search.producers.end() || producer->second <= index;
  };
  for (const auto& [a, b] : region.constraints.equal_formats) {
    for (const graph::ValueId value : {a, b}) {
      if (held_by_now(value)) step.live.insert(value);
    }
  }
  for (const auto& [value, copies] : region.constraints.allocation_copies) {
    if (held_by_now(value)) step.live.insert(value);
  }
  return step;
}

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

// For each step, the last step that asks for plan sets by the same operation kind, result shape
// and consumer flag, or the step itself: no later step can find a set that the step generates.
// Repeat steps, and steps without a known result shape, ask for none.
std::vector<std::size_t> last_asking_steps(const RegionData& region,
                                           const std::map<graph::ValueId, graph::TensorShape>& shapes,
                                           const PipelineConfig& config) {
  struct Asker {
    const graph::OperationKind* kind = nullptr;
    const graph::TensorShape* shape = nullptr;
    bool consumer = false;
    std::size_t last = 0;
  };
  std::vector<Asker> askers;
  std::vector<std::size_t> last(region.operations.size());
  for (std::size_t index = region.operations.size(); index-- > 0;) {
    last[index] = index;
    const graph::Operation& operation = region.operations[index];
    if (as_repeat(operation) != nullptr || operation.results.empty()) continue;
    const auto shape = shapes.find(operation.results.front());
    if (shape == shapes.end()) continue;
    const bool consumer = consumer_flag(region, index, config);
    const auto known = std::ranges::find_if(askers, [&](const Asker& asker) {
      return asker.consumer == consumer && *asker.shape == shape->second && *asker.kind == operation.kind;
    });
    if (known == askers.end()) {
      askers.push_back(Asker{&operation.kind, &shape->second, consumer, index});
    } else {
      last[index] = known->last;
    }
  }
  return last;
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

// Whether a branch whose inputs are in `orders` (null for an input it holds as automatic, which
// feeds any plan) can feed the plan.
bool branch_can_feed(const Plan& plan, std::span<const ElementOrder* const> orders) {
  const std::size_t count = std::min(orders.size(), plan.requirements.inputs.size());
  for (std::size_t k = 0; k < count; ++k) {
    if (orders[k] != nullptr && !order_can_feed(*orders[k], plan.requirements.inputs[k].format.layout.order)) {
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
std::vector<Plan> offered_forms(Plan plan, std::uint8_t mode) {
  if (mode >= 2) return {std::move(plan)};
  Plan complete = complete_variant(plan);
  if (mode == 1 && complete != plan) return {std::move(complete), std::move(plan)};
  return {std::move(complete)};
}

// A set of offered plans, each priced once for the types it is first asked with. A deque, so that
// the plans stay where they are.
using OfferedSet = std::deque<PricedPlan>;

// The offered forms of the generated plans, in order (worked out on the workers).
std::unique_ptr<OfferedSet> offered_set(std::vector<Plan> generated, std::uint8_t mode) {
  std::vector<std::vector<Plan>> forms =
      parallel_map_index(generated.size(), [&](std::size_t p) { return offered_forms(std::move(generated[p]), mode); });
  auto set = std::make_unique<OfferedSet>();
  for (std::vector<Plan>& plan_forms : forms) {
    for (Plan& form : plan_forms) set->emplace_back(std::move(form));
  }
  return set;
}

// A GEMM's right operand must be broadcast across every batch: its batch extents are all 1.
// `right` is the shape of the operation's second input, null when it has none.
bool gemm_batching_supported(const graph::Operation& operation, const graph::TensorShape* right) {
  if (!std::holds_alternative<graph::operation_kind::Gemm>(operation.kind) || right == nullptr) return true;
  const std::size_t batch = right->size() > 2 ? right->size() - 2 : 0;
  return std::all_of(right->begin(), right->begin() + static_cast<std::ptrdiff_t>(batch),
                     [](std::uint32_t extent) { return extent == 1; });
}

// What `plans` may depend on: the plans of one operation are generated once per step and key.
struct PlanCacheKey {
  std::vector<graph::TensorShape> input_shapes;
  std::vector<bool> parameter_inputs;
  std::vector<std::pair<std::size_t, TensorFormat>> relevant_formats;
  friend bool operator==(const PlanCacheKey&, const PlanCacheKey&) = default;
  friend auto operator<=>(const PlanCacheKey&, const PlanCacheKey&) = default;
};

// The offered sets a search has generated, by everything `plans` reads besides the configuration
// and the cost model: the operation's kind, the plan-cache key, the result's shape and the consumer
// flag. Operations of one kind and shape (a layer's projections) are offered the set generated for
// the first of them, already priced. A set may still be being made in the background: it is found
// by its key all the same. A step waits for the sets it can find (wait_for_class) before its loops
// start, outside their isolation, where this thread may help; find() only waits if that was missed.
// Each set is kept up to the last step that can ask for it (the last of the steps of its kind,
// result shape and consumer flag), and then given up.
class GeneratedSets {
 public:
  GeneratedSets() = default;
  GeneratedSets(const GeneratedSets&) = delete;
  GeneratedSets& operator=(const GeneratedSets&) = delete;
  // A search's sets hold thousands of plans: freed on the workers, once none is still being made.
  ~GeneratedSets() { release_with(); }
  // Frees the sets together with the elements of `others`, in one loop on the workers.
  template <class... Others>
  void release_with(Others&... others) {
    for (Entry& entry : entries_) entry.wait();
    release_each(entries_, others...);
    entries_.clear();
  }

  const OfferedSet* find(const graph::OperationKind& kind, const PlanCacheKey& key,
                         const graph::TensorShape& output_shape, bool consumer) {
    for (Entry& entry : entries_) {
      if (entry.consumer == consumer && entry.output_shape == output_shape && entry.kind == kind && entry.key == key) {
        entry.wait();
        return entry.set.get();
      }
    }
    return nullptr;
  }

  const OfferedSet* add(const graph::OperationKind& kind, const PlanCacheKey& key,
                        const graph::TensorShape& output_shape, bool consumer, std::size_t last_step,
                        std::unique_ptr<OfferedSet> set) {
    return entries_.emplace_back(Entry{kind, key, output_shape, consumer, last_step, std::move(set), {}}).set.get();
  }

  // Adds the set `make()` returns, made in the background. `make` is called once, as a const
  // function object, and must not refer to anything that ends before this record.
  template <class Make>
  void add_in_background(const graph::OperationKind& kind, const PlanCacheKey& key,
                         const graph::TensorShape& output_shape, bool consumer, std::size_t last_step, Make make) {
    auto making = std::make_unique<Making>();
    making->job.emplace([slot = making.get(), make = std::move(make)] { slot->set = make(); },
                        BackgroundPriority::Idle);
    entries_.push_back(Entry{kind, key, output_shape, consumer, last_step, nullptr, std::move(making)});
  }

  // Waits for the sets being made that a step asking by `last_step` (the last step of its kind,
  // result shape and consumer flag) can find.
  void wait_for_class(std::size_t last_step) {
    for (Entry& entry : entries_) {
      if (entry.last_step == last_step) entry.wait();
    }
  }

  // Takes out the sets that no step after `step` can ask for.
  std::vector<std::unique_ptr<OfferedSet>> take_unreachable(std::size_t step) {
    std::vector<std::unique_ptr<OfferedSet>> taken;
    std::erase_if(entries_, [&](Entry& entry) {
      if (entry.last_step > step) return false;
      entry.wait();
      taken.push_back(std::move(entry.set));
      return true;
    });
    return taken;
  }

 private:
  // A set being made: the job writes `set`.
  struct Making {
    std::unique_ptr<OfferedSet> set;
    std::optional<BackgroundJob> job;
  };
  struct Entry {
    graph::OperationKind kind;
    PlanCacheKey key;
    graph::TensorShape output_shape;
    bool consumer = false;
    std::size_t last_step = 0;
    std::unique_ptr<OfferedSet> set;
    std::unique_ptr<Making> making;

    // Once the set is made, it is the entry's.
    void wait() {
      if (making == nullptr) return;
      making->job->wait();
      set = std::move(making->set);
      making.reset();
    }
  };
  std::vector<Entry> entries_;
};

struct StepCounters {
  std::size_t generated_plan_sets = 0;
  std::size_t plan_cache_hits = 0;
};

// The plans a plan step offers to each branch of the beam. Branches that agree on the plan-cache
// key share one offered set, and those that also hold their inputs in the same element orders
// share one list of offered plans.
struct StepOffers {
  const graph::TensorShape* output_shape = nullptr;
  // The distinct lists of offered plans (each in the set of its key), and per branch its list.
  std::vector<std::vector<const PricedPlan*>> lists;
  std::vector<std::uint32_t> list_of;
  StepCounters counters;

  const std::vector<const PricedPlan*>& offered(std::size_t branch) const { return lists[list_of[branch]]; }
};

// What the branches of a beam give an operation: each input's mid value, type (in the branch's
// state, which stays as it is through the step) and parameter flag, branch b's `arity` inputs
// from b * arity on. Gathered without copying a type or building a key for each branch: this runs
// on the calling thread while the workers free the previous beam, which shares the heap and the
// chunks it reads.
struct StepInputs {
  std::size_t arity = 0;
  std::vector<MidValueId> values;
  std::vector<const TensorType*> types;
  std::vector<bool> parameters;

  std::span<const MidValueId> values_of(std::size_t b) const { return {values.data() + b * arity, arity}; }
  const TensorType& type(std::size_t b, std::size_t k) const { return *types[b * arity + k]; }
  bool parameter(std::size_t b, std::size_t k) const { return parameters[b * arity + k]; }
};

[[nodiscard]] std::expected<void, LoweringError> gather_inputs(const BeamBranch& branch,
                                                               const graph::Operation& operation, StepInputs& inputs) {
  for (const graph::ValueId input : operation.inputs) {
    QUELM_TRY(const MidValueId value, mapped(branch.value_map, input));
    inputs.values.push_back(value);
    inputs.types.push_back(&branch.state.value(value).tensor_type);
    inputs.parameters.push_back(branch.state.parameter_values.contains(value));
  }
  const std::size_t first = inputs.types.size() - inputs.arity;
  if (!gemm_batching_supported(operation, inputs.arity > 1 ? &inputs.types[first + 1]->shape : nullptr)) {
    return std::unexpected(lowering_error::UnsupportedGemmBatching{operation.id});
  }
  return {};
}

// The plan-cache key of branch b's inputs (`relevant` as format_relevant_inputs gives it).
PlanCacheKey plan_cache_key(const StepInputs& inputs, std::size_t b, const std::set<std::size_t>& relevant) {
  PlanCacheKey key;
  for (std::size_t k = 0; k < inputs.arity; ++k) {
    key.input_shapes.push_back(inputs.type(b, k).shape);
    key.parameter_inputs.push_back(inputs.parameter(b, k));
  }
  for (const std::size_t k : relevant) {
    if (k < inputs.arity) key.relevant_formats.emplace_back(k, inputs.type(b, k).format);
  }
  return key;
}

// Whether branches b and c have equal plan-cache keys, and a hash equal for equal keys.
bool same_plan_cache_key(const StepInputs& inputs, std::size_t b, std::size_t c,
                         const std::set<std::size_t>& relevant) {
  for (std::size_t k = 0; k < inputs.arity; ++k) {
    if (inputs.parameter(b, k) != inputs.parameter(c, k) || inputs.type(b, k).shape != inputs.type(c, k).shape) {
      return false;
    }
  }
  return std::ranges::all_of(relevant, [&](std::size_t k) {
    return k >= inputs.arity || inputs.type(b, k).format == inputs.type(c, k).format;
  });
}
std::size_t plan_cache_key_hash(const StepInputs& inputs, std::size_t b, const std::set<std::size_t>& relevant) {
  WordHasher hasher;
  for (std::size_t k = 0; k < inputs.arity; ++k) {
    const graph::TensorShape& shape = inputs.type(b, k).shape;
    hasher.add((std::uint64_t{shape.size()} << 1) | (inputs.parameter(b, k) ? 1u : 0u));
    for (const std::uint32_t extent : shape) hasher.add(extent);
  }
  for (const std::size_t k : relevant) {
    if (k < inputs.arity) add_words(hasher, inputs.type(b, k));
  }
  return hasher.finish();
}

// The plans offered to every branch at a non-repeat step: each distinct set generated once in the
// search (the sets of a step in parallel), then filtered by what each branch can feed.
[[nodiscard]] std::expected<StepOffers, LoweringError> offer_plans(const SearchContext& search, const Step& step,
                                                                   const std::vector<BeamBranch>& beam,
                                                                   GeneratedSets& generated_sets) {
  const graph::Operation& operation = step.operation;
  const std::set<std::size_t> relevant = format_relevant_inputs(operation, search.config);
  StepOffers offers;
  StepInputs inputs{.arity = operation.inputs.size(), .values = {}, .types = {}, .parameters = {}};
  inputs.values.reserve(beam.size() * inputs.arity);
  inputs.types.reserve(beam.size() * inputs.arity);
  inputs.parameters.reserve(beam.size() * inputs.arity);
  for (const BeamBranch& branch : beam) {
    QUELM_TRY_VOID(gather_inputs(branch, operation, inputs));
    if (offers.output_shape == nullptr) {
      const auto output_shape = search.shapes.find(operation.results.front());
      if (output_shape == search.shapes.end()) {
        return std::unexpected(lowering_error::MissingShape{operation.results.front()});
      }
      offers.output_shape = &output_shape->second;
    }
  }

  // The first branch of each key names its set; sets no earlier step generated are generated now.
  const bool consumer = consumer_flag(search.region, step.index, search.config);
  struct Keyed {
    std::size_t hash = 0;
    std::size_t first = 0;
    PlanCacheKey key;
    const OfferedSet* set = nullptr;
  };
  std::vector<Keyed> keys;
  std::vector<std::uint32_t> key_of(beam.size());
  std::vector<std::size_t> missing;
  for (std::size_t b = 0; b < beam.size(); ++b) {
    const std::size_t hash = plan_cache_key_hash(inputs, b, relevant);
    const auto known = std::ranges::find_if(keys, [&](const Keyed& keyed) {
      return keyed.hash == hash && same_plan_cache_key(inputs, keyed.first, b, relevant);
    });
    key_of[b] = static_cast<std::uint32_t>(known - keys.begin());
    if (known != keys.end()) continue;
    Keyed& added = keys.emplace_back(Keyed{hash, b, plan_cache_key(inputs, b, relevant), nullptr});
    added.set = generated_sets.find(operation.kind, added.key, *offers.output_shape, consumer);
    if (added.set == nullptr) missing.push_back(key_of[b]);
  }
  offers.counters.generated_plan_sets = keys.size();
  offers.counters.plan_cache_hits = beam.size() - keys.size();
  std::vector<std::unique_ptr<OfferedSet>> generated = parallel_map_index(missing.size(), [&](std::size_t m) {
    const Keyed& generator = keys[missing[m]];
    std::vector<TensorType> types;
    for (std::size_t k = 0; k < inputs.arity; ++k) types.push_back(inputs.type(generator.first, k));
    return offered_set(plans(operation, types, generator.key.parameter_inputs, *offers.output_shape, search.config,
                             search.cost, consumer),
                       search.config.dispatch_slice_mode);
  });
  for (std::size_t m = 0; m < missing.size(); ++m) {
    Keyed& keyed = keys[missing[m]];
    keyed.set = generated_sets.add(operation.kind, keyed.key, *offers.output_shape, consumer,
                                   search.last_asking[step.index], std::move(generated[m]));
  }

  // What branch_can_feed reads of a branch: the element order of each input it does not hold as
  // automatic (null for one it does), read once here rather than for every plan. The first branch
  // of each key and orders has the list made, on the workers; the others share it.
  std::vector<const ElementOrder*> orders(beam.size() * inputs.arity);
  for (std::size_t b = 0; b < beam.size(); ++b) {
    for (std::size_t k = 0; k < inputs.arity; ++k) {
      if (!beam[b].state.automatic_values.contains(inputs.values_of(b)[k])) {
        orders[b * inputs.arity + k] = &inputs.type(b, k).format.layout.order;
      }
    }
  }
  const auto orders_of = [&](std::size_t b) { return std::span(orders).subspan(b * inputs.arity, inputs.arity); };
  const auto same_orders = [&](std::size_t b, std::size_t c) {
    return std::ranges::equal(orders_of(b), orders_of(c), [](const ElementOrder* x, const ElementOrder* y) {
      return x == nullptr ? y == nullptr : y != nullptr && *x == *y;
    });
  };
  std::vector<std::size_t> list_makers;
  offers.list_of.reserve(beam.size());
  for (std::size_t b = 0; b < beam.size(); ++b) {
    const auto known = std::ranges::find_if(
        list_makers, [&](std::size_t maker) { return key_of[maker] == key_of[b] && same_orders(maker, b); });
    offers.list_of.push_back(static_cast<std::uint32_t>(known - list_makers.begin()));
    if (known == list_makers.end()) list_makers.push_back(b);
  }
  offers.lists = parallel_map_index(list_makers.size(), [&](std::size_t l) {
    const std::size_t b = list_makers[l];
    std::vector<const PricedPlan*> offered;
    for (const PricedPlan& plan : *keys[key_of[b]].set) {
      if (branch_can_feed(plan.plan(), orders_of(b))) offered.push_back(&plan);
    }
    return offered;
  });
  return offers;
}

// The plan sets of the region's GEMM steps, generated ahead so that their candidates share the
// worker pool instead of each step waiting on its own heaviest one. A set is made for the key a
// step will most likely ask with: the inputs' shapes and, as parameter flags, those of the values
// the region starts with (a conversion keeps its source's flag) or none for a value the region
// produces. Only steps whose key holds no input format are generated ahead: GEMM plans read no
// input format outside the key, so a made-up format for a value not produced yet changes nothing.
// A set is found by its key, so a step that asks with another key generates its own, as before;
// the step's counters count the keys it asks with, not the sets made.
//
// The set of the first such step is made now, with every worker; the others are made in the
// background after it, at idle priority: workers take them up only when the steps before theirs
// leave them idle, so that these steps are not slowed, and a step that asks for one before it is
// made waits for it. What a set holds does not depend on when it is made, and each is found by its
// key from the start, so no step generates a second copy of a set still being made.
void generate_gemm_sets_ahead(const SearchContext& search, const BeamBranch& start, GeneratedSets& generated_sets) {
  struct Ahead {
    const graph::Operation* operation = nullptr;
    std::size_t index = 0;
    std::vector<TensorType> types;
    PlanCacheKey key;
    const graph::TensorShape* output_shape = nullptr;
    bool consumer = false;

    std::unique_ptr<OfferedSet> make(const SearchContext& search) const {
      return offered_set(
          plans(*operation, types, key.parameter_inputs, *output_shape, search.config, search.cost, consumer),
          search.config.dispatch_slice_mode);
    }
  };
  std::vector<Ahead> ahead;
  const auto known = [&](const Ahead& a) {
    return generated_sets.find(a.operation->kind, a.key, *a.output_shape, a.consumer) != nullptr ||
           std::ranges::any_of(ahead, [&](const Ahead& b) {
             return b.consumer == a.consumer && *b.output_shape == *a.output_shape &&
                    b.operation->kind == a.operation->kind && b.key == a.key;
           });
  };
  for (std::size_t index = 0; index < search.region.operations.size(); ++index) {
    const graph::Operation& operation = search.region.operations[index];
    if (!std::holds_alternative<graph::operation_kind::Gemm>(operation.kind) || operation.results.empty() ||
        !format_relevant_inputs(operation, search.config).empty()) {
      continue;
    }
    const auto output_shape = search.shapes.find(operation.results.front());
    if (output_shape == search.shapes.end()) continue;
    Ahead a{&operation, index, {}, {}, &output_shape->second, consumer_flag(search.region, index, search.config)};
    for (const graph::ValueId input : operation.inputs) {
      if (const auto value = mapped(start.value_map, input)) {
        a.types.push_back(start.state.value(*value).tensor_type);
        a.key.parameter_inputs.push_back(start.state.parameter_values.contains(*value));
      } else if (const auto shape = search.shapes.find(input); shape != search.shapes.end()) {
        a.types.push_back(TensorType{shape->second, {}});
        a.key.parameter_inputs.push_back(false);
      } else {
        break;
      }
      a.key.input_shapes.push_back(a.types.back().shape);
    }
    if (a.types.size() != operation.inputs.size() ||
        !gemm_batching_supported(operation, a.types.size() > 1 ? &a.types[1].shape : nullptr) || known(a)) {
      continue;
    }
    ahead.push_back(std::move(a));
  }
  if (ahead.empty()) return;
  // With one thread nothing could run beside the steps: every set is made now.
  const std::size_t made_now = pool_threads() > 1 ? 1 : ahead.size();
  for (std::size_t k = 0; k < made_now; ++k) {
    const Ahead& a = ahead[k];
    generated_sets.add(a.operation->kind, a.key, *a.output_shape, a.consumer, search.last_asking[a.index],
                       isolated([&] { return a.make(search); }));
  }
  for (std::size_t k = made_now; k < ahead.size(); ++k) {
    const Ahead& a = ahead[k];
    generated_sets.add_in_background(a.operation->kind, a.key, *a.output_shape, a.consumer, search.last_asking[a.index],
                                     [&search, a = ahead[k]] { return a.make(search); });
  }
}

// One expansion of a step: the branch it extends (a position in the beam) and the offered plan it
// applies (a position in the branch's offers; 0 for a repeat). Its peaks are in its rank entry.
// Plan expansions are rebuilt from their plan when selected.
struct Expansion {
  std::uint32_t source = 0;
  std::uint32_t plan = 0;
};

// Room for one entry per expansion of a step, filled in by the workers: growing it neither
// constructs nor touches the new entries on the calling thread, so that the pages of a large step
// are first written by the workers that fill them. A step constructs each of its entries before it
// reads it.
template <class T>
class StepSlots {
  static_assert(std::is_trivially_destructible_v<T>);

 public:
  // Room for `count` entries; earlier entries are dropped when it grows.
  void reserve(std::size_t count) {
    if (count <= capacity_) return;
    storage_ = std::make_unique_for_overwrite<std::byte[]>(count * sizeof(T));
    capacity_ = count;
  }
  void emplace(std::size_t i, const T& value) { std::construct_at(slot(i), value); }
  T& operator[](std::size_t i) { return *std::launder(slot(i)); }
  const T& operator[](std::size_t i) const { return *std::launder(slot(i)); }
  // The first `count` entries, all constructed.
  std::span<const T> first(std::size_t count) const { return {std::launder(slot(0)), count}; }

 private:
  T* slot(std::size_t i) const { return reinterpret_cast<T*>(storage_.get()) + i; }

  std::unique_ptr<std::byte[]> storage_;
  std::size_t capacity_ = 0;
};

// The expansions of one step, their ranking views (with a state when the branch fits a tile) and
// the distinct states these name, and the rare parts: the expanded branches of a repeat step, and
// the last operator plan of a rejected branch, kept only while tracing. One record serves every
// step of a search.
struct StepExpansions {
  // The step's expansions are the first `count` entries of each list.
  std::size_t count = 0;
  StepSlots<Expansion> expansions;
  StepSlots<RankEntry> ranks;
  FutureStateTable states;
  std::vector<std::unique_ptr<OperatorPlan>> rejected_plans;
  std::vector<BeamBranch> repeat_branches;
  // Each thread's working branch: the thread assigns the branch it expands over it, so the chunks
  // and lists written for one expansion are reused by the next (of this step or a later one)
  // instead of being freed and allocated again.
  PerThread<BeamBranch> working;

  // Makes room for a step of `count` expansions, each of which the workers fill in whole. The
  // lists keep their storage from step to step: a large step's lists are not mapped and faulted in
  // afresh, nor cleared on the calling thread. Rejected plans are only kept while tracing.
  void start(std::size_t count, bool tracing) {
    repeat_branches.clear();
    states.clear();
    this->count = count;
    expansions.reserve(count);
    ranks.reserve(count);
    rejected_plans.clear();
    if (tracing) rejected_plans.resize(count);
  }

  // The last operator plan of the rejected expansion `e`, when kept.
  const OperatorPlan* rejected_plan(std::size_t e) const {
    return rejected_plans.empty() ? nullptr : rejected_plans[e].get();
  }
};

// Measures the expansion `e`, whose entry the worker has just made, while its branch (of `peaks`)
// is at hand: ranked when it fits a tile, its last plan kept for the trace when it does not.
void measure(StepExpansions& step_expansions, std::size_t e, const BeamBranch& expanded,
             const estimate::MemoryPeaks& peaks, const SearchContext& search, const Step& step) {
  if (admits(peaks, search.budget)) {
    step_expansions.ranks.emplace(
        e, rank_entry(expanded, peaks, step.live, search.region.constraints, search.cost, step_expansions.states));
    return;
  }
  step_expansions.ranks.emplace(e, unadmitted_entry(peaks));
  if (step.tracing && !expanded.operations.empty() && expanded.operations.back().operator_plan) {
    step_expansions.rejected_plans[e] = std::make_unique<OperatorPlan>(*expanded.operations.back().operator_plan);
  }
}

// Every branch extended by the repeat, one after another (each plans the body with a search of its
// own).
[[nodiscard]] std::expected<void, LoweringError> expand_repeat(const SearchContext& search, const Step& step,
                                                               const std::vector<BeamBranch>& beam,
                                                               StepExpansions& result) {
  result.start(beam.size(), step.tracing);
  result.repeat_branches.reserve(beam.size());
  for (std::size_t b = 0; b < beam.size(); ++b) {
    QUELM_TRY(ExpandedBranch extended,
              extend_with_repeat(beam[b], step.operation, search.region, step.memory_live, search.config, search.cost));
    result.expansions.emplace(b, Expansion{static_cast<std::uint32_t>(b), 0});
    measure(result, b, extended.branch, extended.peaks, search, step);
    result.repeat_branches.push_back(std::move(extended.branch));
  }
  return {};
}

// The order in which a step of few plans per branch is expanded: branches whose inputs have equal
// types ask for the same conversions, so they are taken together, plan by plan (all their
// expansions with plan 0, then plan 1, ...). A worker starting in a group then asks for
// conversions of its own plan rather than the ones a worker starting further on in the same group
// asks for, and the conversions it made are found again by its next expansions.
std::vector<std::pair<std::uint32_t, std::uint32_t>> grouped_order(const Step& step,
                                                                   const std::vector<BeamBranch>& beam,
                                                                   const StepOffers& offers) {
  const auto input_types = [&](const BeamBranch& branch) {
    std::vector<const TensorType*> types;
    for (const graph::ValueId input : step.operation.inputs) {
      const auto value = mapped(branch.value_map, input);
      types.push_back(value ? &branch.state.value(*value).tensor_type : nullptr);
    }
    return types;
  };
  const auto same = [](const std::vector<const TensorType*>& a, const std::vector<const TensorType*>& b) {
    return std::ranges::equal(a, b, [](const TensorType* x, const TensorType* y) { return x && y && *x == *y; });
  };
  std::vector<std::vector<const TensorType*>> representatives;
  std::vector<std::vector<std::uint32_t>> groups;
  for (std::size_t b = 0; b < beam.size(); ++b) {
    const std::vector<const TensorType*> types = input_types(beam[b]);
    const auto known = std::ranges::find_if(representatives, [&](const auto& r) { return same(r, types); });
    const auto g = static_cast<std::size_t>(known - representatives.begin());
    if (known == representatives.end()) {
      representatives.push_back(types);
      groups.emplace_back();
    }
    groups[g].push_back(static_cast<std::uint32_t>(b));
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
  for (const std::vector<std::uint32_t>& group : groups) {
    std::size_t longest = 0;
    for (const std::uint32_t b : group) longest = std::max(longest, offers.offered(b).size());
    for (std::size_t plan = 0; plan < longest; ++plan) {
      for (const std::uint32_t b : group) {
        if (plan < offers.offered(b).size()) order.emplace_back(b, static_cast<std::uint32_t>(plan));
      }
    }
  }
  return order;
}

// Every (branch, offered plan) pair of a plan step, expanded in one parallel loop, each on a copy
// of its branch (which shares the branch's values and operations until it writes to them) in its
// thread's working branch.
//
// The expansions of branch b are numbered from firsts[b], in the order of its offers. The workers
// take them in runs of a few plans of each branch in turn: the branches of a beam are mostly
// offered the same plans, and a plan is priced, and a conversion to its formats costed, once, by
// the first worker to ask, while the others that ask meanwhile wait. Taken branch by branch, every
// worker would start at the first plan of its own branch and walk the plans in step with the
// others, asking for the same new prices at the same time. A step whose branches are offered at
// most one run each is taken in the grouped order above instead. Expansions depend on nothing but
// their branch and plan, so the order they are made in changes nothing.
void expand_plans(const SearchContext& search, const Step& step, const std::vector<BeamBranch>& beam,
                  const StepOffers& offers, StepExpansions& result) {
  constexpr std::size_t kPlanRun = 32;
  std::vector<std::size_t> firsts;
  std::vector<std::size_t> lengths;
  firsts.reserve(beam.size());
  lengths.reserve(beam.size());
  std::size_t count = 0;
  for (std::size_t b = 0; b < offers.list_of.size(); ++b) {
    firsts.push_back(count);
    lengths.push_back(offers.offered(b).size());
    count += lengths.back();
  }
  const RunOrder order(lengths, kPlanRun);
  const bool few_plans = std::ranges::all_of(lengths, [&](std::size_t length) { return length <= kPlanRun; });
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> grouped =
      few_plans ? grouped_order(step, beam, offers) : std::vector<std::pair<std::uint32_t, std::uint32_t>>{};
  QUELM_ASSERT(!few_plans || grouped.size() == count, "{} expansions ordered of {}", grouped.size(), count);
  result.start(count, step.tracing);
  parallel_for_index(count, [&](std::size_t i) {
    const auto [source, plan] = few_plans ? std::pair<std::size_t, std::size_t>(grouped[i]) : order.at(i);
    const std::size_t e = firsts[source] + plan;
    result.expansions.emplace(e, Expansion{static_cast<std::uint32_t>(source), static_cast<std::uint32_t>(plan)});
    BeamBranch& working = result.working.local();
    working = beam[source];
    extend_in_place(*offers.offered(source)[plan], working, step.operation, *offers.output_shape, search.region,
                    search.cost, step.tracing);
    const estimate::MemoryPeaks peaks = beam_memory_peak(working, search.region.preexisting, step.memory_live,
                                                         search.region.constraints.allocation_copies);
    measure(result, e, working, peaks, search, step);
  });
}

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

// The next beam: the admitted expansions ranked and selected, the selected ones built whole
// (applying the same plan to the same branch again gives the same branch) from the branches of
// `beam`, which are left moved from or copied, for the caller to free. Fails when nothing was
// admitted.
[[nodiscard]] std::expected<std::vector<BeamBranch>, LoweringError> select_next_beam(const SearchContext& search,
                                                                                     const Step& step,
                                                                                     std::vector<BeamBranch>& beam,
                                                                                     StepExpansions& expanded,
                                                                                     const StepOffers* offers) {
  // An expansion was ranked exactly when it was admitted. The rejected ones are found on the
  // workers, a block each. Only while tracing, or for the report of a step that admitted none, are
  // they shown to the admission one by one, in expansion order.
  constexpr std::size_t kBlock = 4096;
  const std::vector<std::vector<std::uint32_t>> rejected =
      parallel_map_index((expanded.count + kBlock - 1) / kBlock, [&](std::size_t block) {
        std::vector<std::uint32_t> found;
        for (std::size_t e = block * kBlock; e < std::min(expanded.count, (block + 1) * kBlock); ++e) {
          if (expanded.ranks[e].state.state == nullptr) found.push_back(static_cast<std::uint32_t>(e));
        }
        return found;
      });
  std::size_t rejected_count = 0;
  for (const std::vector<std::uint32_t>& block : rejected) rejected_count += block.size();
  const std::size_t expansion_count = expanded.count - rejected_count;
  if (step.tracing || expansion_count == 0) {
    StepAdmission admission(step.operation.id, search.budget);
    for (const std::vector<std::uint32_t>& block : rejected) {
      for (const std::uint32_t e : block) {
        const bool admitted = admission.admit(entry_peaks(expanded.ranks[e]), expanded.rejected_plan(e));
        QUELM_ASSERT(!admitted, "an admitted expansion was not ranked");
      }
    }
    if (expanded.count == 0) return std::unexpected(lowering_error::NoCandidate{step.operation.id});
    if (expansion_count == 0) return std::unexpected(admission.report());
  }

  const RankedSelection selection =
      select_ranked(expanded.ranks.first(expanded.count), expanded.states.number_bound(), search.config.search_width);
  const auto selected = [&](std::size_t s) -> const Expansion& { return expanded.expansions[selection.selected[s]]; };
  // A branch that only one selected expansion extends is moved into it instead of copied; the
  // copies are made first, so that no branch is moved away while another job copies it.
  std::vector<std::uint32_t> extensions(beam.size(), 0);
  for (std::size_t s = 0; s < selection.selected.size(); ++s) ++extensions[selected(s).source];
  std::vector<BeamBranch> next(selection.selected.size());
  const auto build = [&](std::size_t s, bool copies) {
    const Expansion& expansion = selected(s);
    if ((extensions[expansion.source] > 1) != copies) return;
    BeamBranch& branch = next[s];
    if (offers == nullptr) {
      branch = std::move(expanded.repeat_branches[expansion.source]);
    } else {
      BeamBranch& source = beam[expansion.source];
      if (copies) {
        branch = source;
      } else {
        branch = std::move(source);
      }
      extend_in_place(*offers->offered(expansion.source)[expansion.plan], branch, step.operation, *offers->output_shape,
                      search.region, search.cost, false);
      // Measured again (the same peaks) so that the branch keeps its memory replay up to here.
      beam_memory_peak(branch, search.region.preexisting, step.memory_live,
                       search.region.constraints.allocation_copies);
    }
    branch.peaks = entry_peaks(expanded.ranks[selection.selected[s]]);
  };
  parallel_for_index(next.size(), [&](std::size_t s) { build(s, true); });
  parallel_for_index(next.size(), [&](std::size_t s) { build(s, false); });
  log_step(step.operation, next, expansion_count, selection.counters, step.live,
           offers == nullptr ? StepCounters{} : offers->counters);
  return next;
}

// The cheapest branch whose whole region still fits, every unclaimed deferred output charged.
[[nodiscard]] std::expected<std::size_t, LoweringError> final_choice(const SearchContext& search,
                                                                     const std::vector<BeamBranch>& beam) {
  const RegionData& region = search.region;
  const std::set<graph::ValueId> final_memory_live =
      memory_live_set(region.operations, region.operations.size() - 1, region.outputs, region.graph);
  std::optional<std::size_t> winner;
  std::uint64_t best_score = 0;
  for (std::size_t b = 0; b < beam.size(); ++b) {
    const estimate::MemoryPeaks peaks =
        beam_memory_peak(beam[b], region.preexisting, final_memory_live, region.constraints.allocation_copies);
    if (!admits(peaks, search.budget)) continue;
    const std::uint64_t score = branch_score(beam[b], {}, region.constraints, search.cost);
    if (!winner || score < best_score) {
      winner = b;
      best_score = score;
    }
  }
  if (!winner) return std::unexpected(lowering_error::NoCandidate{region.operations.front().id});
  return *winner;
}

}  // namespace

std::expected<std::vector<MidOperation>, LoweringError> lower_operations(
    std::span<const graph::Operation> operations, std::span<const graph::ValueId> outputs, ValueMap& value_map,
    const std::map<graph::ValueId, graph::TensorShape>& shapes, const graph::ComputeGraph& graph,
    const PipelineConfig& config, const cost::CostModel& cost, LoweringState& state,
    const RegionPlanningConstraints& constraints) {
  if (operations.empty()) return std::vector<MidOperation>{};
  const RegionData region = region_data(operations, outputs, graph, constraints, value_map);
  const SearchContext search{region,
                             shapes,
                             config,
                             cost,
                             TileMemoryBudget::of(config),
                             region_producers(operations, value_map),
                             last_asking_steps(region, shapes, config)};

  std::vector<BeamBranch> beam;
  beam.push_back(BeamBranch{state, {}, BranchValueMap(value_map), {}, {}, {}});
  StepExpansions expanded;
  MemoryLiveSweep sweep(operations, outputs, graph, search.producers);
  // Declared after everything its background jobs read, so that on every return they are waited
  // for before that goes.
  GeneratedSets generated_sets;
  generate_gemm_sets_ahead(search, beam.front(), generated_sets);

  // What a step leaves behind is freed in the background while the search goes on: the old beam
  // while the next step expands (waited for before that step builds its beam), the sets no later
  // step asks for whenever a worker is free (waited for at the end).
  std::optional<BackgroundJob> freeing_beam;
  std::deque<BackgroundJob> freeing_sets;
  for (std::size_t index = 0; index < operations.size(); ++index) {
    const Step step = step_at(search, index, sweep);
    std::vector<BeamBranch> previous = std::move(beam);
    // The step's loops run isolated, so that this thread, while it waits in them, does not take up
    // a background job and keep the step waiting for it. It waits for background jobs between
    // them, where it may help with any of them.
    generated_sets.wait_for_class(search.last_asking[index]);
    std::optional<StepOffers> offers;
    const auto expand = [&]() -> std::expected<void, LoweringError> {
      if (as_repeat(step.operation) != nullptr) return expand_repeat(search, step, previous, expanded);
      QUELM_TRY(StepOffers step_offers, offer_plans(search, step, previous, generated_sets));
      expand_plans(search, step, previous, step_offers, expanded);
      offers.emplace(std::move(step_offers));
      return {};
    };
    const auto select = [&] { return select_next_beam(search, step, previous, expanded, offers ? &*offers : nullptr); };
    QUELM_TRY_VOID(isolated(expand));
    freeing_beam.reset();
    QUELM_TRY(beam, isolated(select));
    freeing_beam.emplace(
        [left = std::make_shared<std::vector<BeamBranch>>(std::move(previous))] { release_each(*left); });
    std::vector<std::unique_ptr<OfferedSet>> unreachable = generated_sets.take_unreachable(index);
    if (!unreachable.empty()) {
      freeing_sets.emplace_back([sets = std::make_shared<std::vector<std::unique_ptr<OfferedSet>>>(
                                     std::move(unreachable))] { release_each(*sets); });
    }
  }

  QUELM_TRY(const std::size_t winner, final_choice(search, beam));
  BeamBranch& chosen = beam[winner];
  std::vector<MidOperation> planned = std::move(chosen.operations).to_vector();
  restore_unclaimed_deferred_costs(planned);
  value_map = chosen.value_map.to_map();
  state = std::move(chosen.state);
  generated_sets.release_with(beam, expanded.working);
  return planned;
}

}  // namespace quelm::mid
