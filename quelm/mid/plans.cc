/*
 * Enumerates the plans an operation may run with, each pairing a mid operator and a dispatch with
 * the operand and result formats it requires. plans() draws them in a fixed order: split-heads
 * layouts, the blocked attention plan, flat layouts for one-input operations that keep their
 * shape, then the operator catalogue. Each matching catalogue candidate is adapted to the actual
 * input layouts and widened with parallel-reduction and parameter-storage variants on a worker
 * pool. FirstOccurrences drops repeated plans while keeping first order, and plans that overflow a
 * tile's memory are removed before return.
 */
#include "quelm/mid/plans.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <utility>

#include "quelm/estimate/operator_memory.h"
#include "quelm/mid/parallel_reduction.h"
#include "quelm/mid/parameter_storage.h"
#include "quelm/mid_types/candidate.h"
#include "quelm/mid_types/first_occurrences.h"
#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/parallel.h"
#include "quelm/support/tile_memory.h"

namespace quelm::mid {

namespace {

// Layouts of a split-heads result that an attention consumer reads directly; the split itself is
// deferred to that consumer.
void split_heads_plans(const graph::SplitHeadsOptions& options, const TensorType& input,
                       const graph::TensorShape& output_shape, std::uint16_t tiles, FirstOccurrences<Plan>& result) {
  // The output is read as (batch, rows, ...), and only rank 3 gets layouts.
  if (output_shape.size() != 3) return;
  const std::uint32_t batch = output_shape[0];
  const std::uint32_t rows = output_shape[1];
  // Both values must fit the 16-bit counts that layouts take. A batch of 0 is refused here too,
  // because the next line divides by it.
  if (batch < 1 || batch > 0xFFFF || rows > 0xFFFF) return;
  // Tiles are shared evenly across batches: 8 tiles over batch 3 leave 2 per batch.
  const std::uint32_t per_batch = tiles / batch;
  const auto query_partitions = static_cast<std::uint16_t>(std::min(per_batch, rows));
  // Query layouts use at most one partition per row, while key layouts count 64-row blocks. With
  // 130 rows and 4 tiles per batch, that gives 4 query partitions and 3 key blocks.
  const auto key_blocks = static_cast<std::uint16_t>(std::min(per_batch, div_ceil<std::uint32_t>(rows, 64)));
  const auto b = static_cast<std::uint16_t>(batch);

  std::vector<Layout> layouts;
  // A count of zero, which arises when there are fewer tiles than batches, yields no layout of
  // that kind.
  if (query_partitions != 0) layouts.push_back(Layout::attention_query(b, query_partitions));
  if (key_blocks != 0) {
    layouts.push_back(Layout::attention_key(b, key_blocks));
    layouts.push_back(Layout::attention_block_major_key_value(b, key_blocks));
  }
  // Each layout yields one plan that reads the input plainly and writes straight into the
  // attention layout.
  for (Layout& layout : layouts) {
    result.insert(Plan{mid_operator::SplitHeads{options}, operator_dispatch::SplitHeads{},
                       OperatorRequirements{{plain_requirement(input.format)},
                                            plain_requirement(TensorFormat{input.format.precision, std::move(layout)}),
                                            output_aliasing::Fresh{},
                                            {}},
                       DeferredOutputPlan{0, deferred_transform::SplitLastAxisIntoLeading{options.heads}, 0}});
  }
}

// Rounds up to a multiple of 16 (17 gives 32, 32 stays 32). The work is done in 64 bits, so a
// value near the 32-bit limit reaches saturating_cast instead of wrapping to a small multiple.
std::uint32_t round_up_16(std::uint32_t x) {
  return saturating_cast<std::uint32_t>(div_ceil<std::uint64_t>(x, 16) * 16);
}

// Continue lets plans() go on to its other sources; NoPlans makes it return an empty list at once.
enum class AttentionOutcome { Continue, NoPlans };

// The blocked attention plan of a non-causal attention over three rank-3 inputs. NoPlans when the
// key blocks of all batches do not fit the tiles: such an operation gets no plan at all.
AttentionOutcome blocked_attention_plan(const graph::AttentionOptions& options, std::span<const TensorType> inputs,
                                        std::uint16_t tiles, FirstOccurrences<Plan>& result) {
  const graph::TensorShape& query = inputs[0].shape;
  const graph::TensorShape& key = inputs[1].shape;
  const graph::TensorShape& value = inputs[2].shape;
  // Inputs that are not three rank-3 tensors of one batch size get no blocked plan, but the other
  // sources still run.
  if (query.size() != 3 || key.size() != 3 || value.size() != 3) return AttentionOutcome::Continue;
  const std::uint32_t batch = query[0];
  if (key[0] != batch || value[0] != batch || batch < 1 || batch > 0xFFFF) return AttentionOutcome::Continue;
  const std::uint32_t query_rows = query[1];
  const std::uint32_t head_width = query[2];
  const std::uint32_t key_rows = key[1];
  const std::uint32_t value_width = value[2];

  // Partitions are tiles per batch, capped by the query rows. For example, 8 tiles, batch 2 and
  // 100 rows give 4. Fewer tiles than batches give 0, which continues rather than ending planning.
  const auto query_partitions =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(tiles / batch, std::min<std::uint32_t>(query_rows, 0xFFFF)));
  if (query_partitions == 0) return AttentionOutcome::Continue;
  const auto key_blocks =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(div_ceil<std::uint32_t>(key_rows, 64), 0xFFFF));
  const auto b = static_cast<std::uint16_t>(batch);
  // Each batch's key blocks need a tile each. Batch 2 with 3 blocks needs 6 of 8 tiles, while 5
  // blocks need 10 and end all planning, as do zero key rows. saturating_mul keeps the 16-bit
  // product from wrapping to a value that seems to fit.
  if (key_rows == 0 || saturating_mul<std::uint16_t>(b, key_blocks) > tiles) return AttentionOutcome::NoPlans;

  // The padded widths feed both kernels: the first GEMM takes the padded query width by 64 key
  // rows, and the second takes 64 key rows by the padded value width.
  const std::uint32_t padded_query = round_up_16(head_width);
  const std::uint32_t padded_value = round_up_16(value_width);
  const operator_dispatch::BlockedAttention dispatch{
      tile_kernel_spec::Gemm{precision::F16{}, AccumulationPrecision::F32, GemmKernelMode::Initialize,
                             GemmWeightLoad::Standard, padded_query, 64},
      tile_kernel_spec::Gemm{precision::F16{}, AccumulationPrecision::F32, GemmKernelMode::Initialize,
                             GemmWeightLoad::Standard, 64, padded_value},
      div_ceil<std::uint32_t>(query_rows, query_partitions),
      64,
      padded_query,
      padded_value};
  const auto slices = OperandMaterialization::DispatchSlices;
  result.insert(
      Plan{mid_operator::FlashAttention{options, AccumulationPrecision::F32}, dispatch,
           OperatorRequirements{
               {plain_requirement(TensorFormat{precision::F16{}, Layout::attention_query(b, query_partitions)}, slices),
                plain_requirement(TensorFormat{precision::F16{}, Layout::attention_key(b, key_blocks)}, slices),
                plain_requirement(
                    TensorFormat{precision::F16{}, Layout::attention_block_major_key_value(b, key_blocks)}, slices)},
               plain_requirement(TensorFormat{precision::F32{}, Layout::attention_output(b, query_partitions)}),
               output_aliasing::Fresh{},
               {}},
           std::nullopt});
  return AttentionOutcome::Continue;
}

// Tiles 1 .. t-1 of a flat split of `grains` grains of g elements whose first element falls
// inside a row of `row` elements.
std::uint64_t row_splits(std::uint64_t elements, std::uint64_t grain, std::uint64_t row, std::uint64_t tiles) {
  // Fewer than two tiles leave no boundary to test, and a zero row would make the modulo below
  // divide by zero.
  if (tiles < 2 || row == 0) return 0;
  const std::uint64_t grains = elements / grain;
  const std::uint64_t per_tile = grains / tiles;
  const std::uint64_t remainder = grains % tiles;
  std::uint64_t splits = 0;
  // Tile i starts after i * per_tile grains, plus one extra grain for each of the first min(i,
  // remainder) tiles, which absorb the leftover grains. Example: 12 elements, grain 1 and row 4 on
  // 5 tiles give starts 3, 6, 8 and 10. Of these, 3, 6 and 10 are not row starts, so the result is
  // 3.
  for (std::uint64_t i = 1; i < tiles; ++i) {
    if ((i * per_tile + std::min(i, remainder)) * grain % row != 0) ++splits;
  }
  return splits;
}

// Flat layouts that keep a one-input operator's element sequence in place: for each tile count of
// the matching layout-preserving pointwise candidates, the first such candidate, kept unless a
// larger tile count splits no more rows.
void flat_plans(const graph::Operation& operation, const TensorType& input, const PipelineConfig& config,
                FirstOccurrences<Plan>& result) {
  // A rank-0 input has no last axis to take rows from.
  if (input.shape.empty()) return;
  std::uint64_t elements = 1;
  for (std::uint32_t extent : input.shape) {
    const auto product = checked_mul<std::uint64_t>(elements, extent);
    if (!product) return;  // no flat layout can hold it
    elements = *product;
  }
  const std::uint64_t element_size = element_bytes(input.format.precision);
  const std::uint64_t row = input.shape.back();

  struct Entry {
    std::uint64_t splits;
    std::uint32_t grain;
    const OperatorCandidate* candidate;
  };
  // Ordered by tile count so the pass below can walk from the largest count down. The contains
  // check lets the first qualifying candidate in catalogue order claim each count.
  std::map<std::uint16_t, Entry> by_tiles;
  for (const OperatorCandidate& candidate : config.operator_candidates) {
    // Only one-input candidates for this operation qualify, and only when their output keeps input
    // 0's layout, they run tile-local pointwise kernels, and they use the input's precision.
    if (!operator_matches(candidate.operator_, operation.kind) || candidate.inputs.size() != 1 ||
        candidate.format_policy != OperatorFormatPolicy(operator_format_policy::PreserveInputLayout{0})) {
      continue;
    }
    const auto* pointwise = std::get_if<operator_dispatch::Pointwise>(&candidate.dispatch);
    if (!pointwise || pointwise->input_mapping != PointwiseInputMapping::TileLocal ||
        candidate.inputs[0].format.precision != input.format.precision) {
      continue;
    }
    // The grain is the input alignment in elements, rounded up: an 8-byte alignment of 2-byte
    // elements gives 4. A zero grain, or an element count that the grain does not divide, rules
    // the candidate out.
    const std::uint64_t grain = div_ceil<std::uint64_t>(candidate.inputs[0].alignment, element_size);
    if (grain == 0 || elements % grain != 0) continue;
    const std::uint16_t tiles = candidate.output.format.layout.tiling.tile_count;
    if (by_tiles.contains(tiles)) continue;
    by_tiles.emplace(tiles,
                     Entry{row_splits(elements, grain, row, tiles), static_cast<std::uint32_t>(grain), &candidate});
  }

  // Walk from the most tiles down, keeping an entry only when every larger count splits more rows.
  std::vector<std::pair<std::uint16_t, Entry>> kept;
  std::optional<std::uint64_t> fewest_splits_above;
  for (auto it = by_tiles.rbegin(); it != by_tiles.rend(); ++it) {
    // Example: 3 splits at 8 tiles, 3 at 4 and 1 at 2 keep 8 and 2, since 4 tiles split as many
    // rows as 8. The kept list is then put back in ascending tile order.
    if (!fewest_splits_above || *fewest_splits_above > it->second.splits) kept.emplace_back(it->first, it->second);
    fewest_splits_above = std::min(fewest_splits_above.value_or(it->second.splits), it->second.splits);
  }
  std::ranges::reverse(kept);

  for (const auto& [tiles, entry] : kept) {
    // One linear axis over every element, divided across `tiles` parts in units of the grain.
    const TensorTiling flat{
        tiles, 1, {AxisTiling{tensor_axis::Linear{}, tiles, entry.grain, entry.grain, Padding::Reject, std::nullopt}}};
    // Each count gets two formats: the input's own element order and memory class, and plain
    // row-major in standard memory. Each plan reads and writes the same format and lets the output
    // alias input 0.
    for (Layout layout : {Layout{input.format.layout.order, flat, input.format.layout.memory_class},
                          Layout{element_order::RowMajor{}, flat, MemoryClass::Ipu21Standard}}) {
      const TensorFormat format{input.format.precision, std::move(layout)};
      result.insert(
          Plan{entry.candidate->operator_, entry.candidate->dispatch,
               OperatorRequirements{
                   {plain_requirement(format)}, plain_requirement(format), output_aliasing::MayAliasInputs{{0}}, {}},
               std::nullopt});
    }
  }
}

// The candidate adapted to the actual input layouts by its format policy; none when the policy's
// input does not fit.
std::optional<OperatorCandidate> apply_format_policy(const OperatorCandidate& candidate,
                                                     std::span<const TensorType> inputs) {
  // Concrete candidates pass unchanged. Under the other policies, input policy.input must exist on
  // both sides, and its actual precision must equal the candidate's input and output precision.
  // The actual layout then replaces that input's layout. PreserveInputLayout copies the whole
  // layout to the output, while any other policy copies only the tiling. PreserveInputTiling also
  // demands the same element order.
  return std::visit(
      [&](const auto& policy) -> std::optional<OperatorCandidate> {
        using P = std::decay_t<decltype(policy)>;
        if constexpr (std::is_same_v<P, operator_format_policy::Concrete>) {
          return candidate;
        } else {
          const std::size_t i = policy.input;
          if (i >= inputs.size() || i >= candidate.inputs.size()) return std::nullopt;
          const TensorFormat& actual = inputs[i].format;
          if (actual.precision != candidate.inputs[i].format.precision ||
              actual.precision != candidate.output.format.precision) {
            return std::nullopt;
          }
          if constexpr (std::is_same_v<P, operator_format_policy::PreserveInputTiling>) {
            if (actual.layout.order != candidate.inputs[i].format.layout.order) return std::nullopt;
          }
          OperatorCandidate adapted = candidate;
          adapted.inputs[i].format.layout = actual.layout;
          if constexpr (std::is_same_v<P, operator_format_policy::PreserveInputLayout>) {
            adapted.output.format.layout = actual.layout;
          } else {
            adapted.output.format.layout.tiling = actual.layout.tiling;
          }
          return adapted;
        }
      },
      candidate.format_policy);
}

// The aliasing a plan keeps: MayAliasInputs narrowed to inputs that really share the output's shape
// and format.
OutputAliasing narrowed_aliasing(const OperatorCandidate& candidate, std::span<const TensorType> inputs,
                                 const graph::TensorShape& output_shape) {
  // Aliasing other than MayAliasInputs passes through unchanged. Otherwise each listed input
  // survives only if may_alias_input accepts it, so the list can end up empty.
  const auto* may_alias = std::get_if<output_aliasing::MayAliasInputs>(&candidate.output_aliasing);
  if (!may_alias) return candidate.output_aliasing;
  output_aliasing::MayAliasInputs narrowed;
  for (std::uint16_t i : may_alias->inputs) {
    if (may_alias_input(candidate, inputs, output_shape, i)) narrowed.inputs.push_back(i);
  }
  return narrowed;
}

// A plan with its structural hash, worked out on the worker that made the plan.
struct HashedPlan {
  Plan plan;
  std::size_t hash = 0;
};

// The plans of one catalogue candidate adapted to the inputs: the candidate, its parallel-reduction
// variants of both orientations and the parameter-storage forms of these, each once, supported ones
// that fit a tile's memory only, in that order.
std::vector<HashedPlan> adapted_candidate_plans(OperatorCandidate adapted, std::span<const TensorType> inputs,
                                                const std::vector<bool>& parameter_inputs,
                                                const graph::TensorShape& output_shape, const PipelineConfig& config,
                                                const cost::CostModel& cost_model, bool allow_result_partitions) {
  // Both orientations are worked out at once: reductions[0] holds the Normal variants and
  // reductions[1] the Swapped ones, which keeps variant order fixed.
  auto reductions =
      parallel_map(std::array{GemmOrientation::Normal, GemmOrientation::Swapped}, [&](GemmOrientation orientation) {
        return parallel_reduction_candidates_for_orientation(adapted, inputs, output_shape, config, cost_model,
                                                             orientation, allow_result_partitions);
      });
  // Equal variants give equal plans, so repeats are dropped before the support test.
  FirstOccurrences<OperatorCandidate> variants;
  variants.reserve(1 + reductions[0].size() + reductions[1].size());
  variants.insert(std::move(adapted));
  for (std::vector<OperatorCandidate>& oriented : reductions) {
    for (OperatorCandidate& variant : oriented) variants.insert(std::move(variant));
  }

  // For each parameter input, every variant present when its pass starts gets a storage form,
  // including forms already stored for earlier parameter inputs. So two parameter inputs also
  // yield the form that stores both. Fixing `before` keeps forms added in this pass from being
  // stored again for the same input.
  for (std::size_t k = 0; k < parameter_inputs.size(); ++k) {
    if (!parameter_inputs[k]) continue;
    const std::size_t before = variants.size();
    for (std::size_t v = 0; v < before; ++v) {
      for (OperatorCandidate& stored : independent_parameter_storage(variants.items()[v], inputs, k, config)) {
        variants.insert(std::move(stored));
      }
    }
  }

  std::vector<HashedPlan> result;
  result.reserve(variants.size());
  for (OperatorCandidate& variant : std::move(variants).take()) {
    // Unsupported variants are dropped before any plan is built or hashed.
    if (!supports(variant, inputs, output_shape)) continue;
    OutputAliasing aliasing = narrowed_aliasing(variant, inputs, output_shape);
    Plan plan{std::move(variant.operator_), std::move(variant.dispatch),
              OperatorRequirements{std::move(variant.inputs), std::move(variant.output), std::move(aliasing),
                                   std::move(variant.memory_relations)},
              std::nullopt};
    // Plans that overflow a tile's memory are dropped here on the worker, which is why plans()
    // does not test catalogue plans again.
    if (!plan_fits_operator_memory(plan, inputs, output_shape, config)) continue;
    const std::size_t hash = hash_of(plan);
    result.push_back(HashedPlan{std::move(plan), hash});
  }
  return result;
}

// The catalogue's fitting plans, each matching candidate's adapted and worked out on the worker pool
// and collected in catalogue order. Whether a plan fits depends on the plan alone, so testing it
// before equal plans are dropped keeps the same plans as testing after; the merge on the calling
// thread then moves only the plans that are kept.
void catalogue_plans(const graph::Operation& operation, std::span<const TensorType> inputs,
                     const std::vector<bool>& parameter_inputs, const graph::TensorShape& output_shape,
                     const PipelineConfig& config, const cost::CostModel& cost_model, bool allow_result_partitions,
                     FirstOccurrences<Plan>& result) {
  // Pointers keep catalogue order, and results come back per index, so per_candidate follows that
  // order.
  std::vector<const OperatorCandidate*> matching;
  for (const OperatorCandidate& catalogued : config.operator_candidates) {
    if (operator_matches(catalogued.operator_, operation.kind)) matching.push_back(&catalogued);
  }
  auto per_candidate = parallel_map_index(matching.size(), [&](std::size_t c) {
    std::optional<OperatorCandidate> adapted = apply_format_policy(*matching[c], inputs);
    // A candidate whose format policy does not fit the inputs contributes no plans.
    if (!adapted) return std::vector<HashedPlan>{};
    return adapted_candidate_plans(std::move(*adapted), inputs, parameter_inputs, output_shape, config, cost_model,
                                   allow_result_partitions);
  });
  // Reserving room for every worker plan plus those already present avoids regrowth; duplicates
  // dropped by insert only leave spare room.
  std::size_t count = result.size();
  for (const std::vector<HashedPlan>& candidate_plans : per_candidate) count += candidate_plans.size();
  result.reserve(count);
  for (std::vector<HashedPlan>& candidate_plans : per_candidate) {
    for (HashedPlan& plan : candidate_plans) result.insert(std::move(plan.plan), plan.hash);
  }
}

}  // namespace

// Gemm, SplitHeads and FlashAttention operators match only an operation of the same kind with
// equal options, while Gelu and Add match on kind alone. Any other operator alternative reaches
// the last branch and is compared as FlashAttention.
bool operator_matches(const MidOperator& op, const graph::OperationKind& kind) {
  return std::visit(
      [&](const auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, mid_operator::Gemm>) {
          const auto* gemm = std::get_if<graph::operation_kind::Gemm>(&kind);
          return gemm && gemm->options == o.options;
        } else if constexpr (std::is_same_v<O, mid_operator::Gelu>) {
          return std::holds_alternative<graph::operation_kind::Gelu>(kind);
        } else if constexpr (std::is_same_v<O, mid_operator::Add>) {
          return std::holds_alternative<graph::operation_kind::Add>(kind);
        } else if constexpr (std::is_same_v<O, mid_operator::SplitHeads>) {
          const auto* split = std::get_if<graph::operation_kind::SplitHeads>(&kind);
          return split && split->options == o.options;
        } else {
          const auto* attention = std::get_if<graph::operation_kind::FlashAttention>(&kind);
          return attention && attention->options == o.options;
        }
      },
      op);
}

// Operands are taken in the forms the plan requires, and the result in its output format. The
// interleaved peak must fit the interleaved limit on its own. Then interleaved plus standard peak
// plus the standard reservation must stay within the tile budget, with saturating sums so an
// overflow fails the test.
bool plan_fits_operator_memory(const Plan& plan, std::span<const TensorType> inputs,
                               const graph::TensorShape& output_shape, const PipelineConfig& config) {
  const std::vector<TensorType> operands = required_input_types(inputs, plan.requirements.inputs);
  const TensorType output{output_shape, plan.requirements.output.format};
  const estimate::MemoryEstimate memory =
      estimate::operator_memory_estimate(plan.dispatch, plan.requirements, operands, output);
  if (memory.peak.interleaved > IPU21_INTERLEAVED_BYTES) return false;
  const std::uint64_t total =
      saturating_add(saturating_add(memory.peak.interleaved, memory.peak.standard), config.standard_reservation_bytes);
  return total <= config.tile_memory_budget();
}

std::vector<Plan> plans(const graph::Operation& operation, std::span<const TensorType> inputs,
                        const std::vector<bool>& parameter_inputs, const graph::TensorShape& output_shape,
                        const PipelineConfig& config, const cost::CostModel& cost_model, bool allow_result_partitions) {
  // Modes above 2 are rejected outright; mode 2 is the mode that leaves out flat plans below.
  QUELM_ASSERT(config.dispatch_slice_mode <= 2, "plans asked with dispatch_slice_mode {}; validate the configuration",
               config.dispatch_slice_mode);
  FirstOccurrences<Plan> result;
  const std::uint16_t tiles = config.tile_count;

  if (const auto* split = std::get_if<graph::operation_kind::SplitHeads>(&operation.kind);
      split && inputs.size() == 1) {
    split_heads_plans(split->options, inputs[0], output_shape, tiles, result);
  }
  if (const auto* attention = std::get_if<graph::operation_kind::FlashAttention>(&operation.kind);
      attention && !attention->options.causal && inputs.size() == 3) {
    // When the key blocks cannot all get tiles, the operation gets no plan at all, flat and
    // catalogue plans included.
    if (blocked_attention_plan(attention->options, inputs, tiles, result) == AttentionOutcome::NoPlans) return {};
  }
  // Flat plans need a single input whose shape is exactly the result's.
  if (inputs.size() == 1 && inputs[0].shape == output_shape && config.dispatch_slice_mode != 2) {
    flat_plans(operation, inputs[0], config, result);
  }
  // The catalogue's plans are tested on the workers that make them; the plans before them here.
  const std::size_t untested = result.size();
  // Repeat operations take no catalogue plans.
  if (!std::holds_alternative<graph::operation_kind::Repeat>(operation.kind)) {
    catalogue_plans(operation, inputs, parameter_inputs, output_shape, config, cost_model, allow_result_partitions,
                    result);
  }

  std::vector<Plan> all = std::move(result).take();
  // Only the first `untested` plans, which come from the sources before the catalogue, are tested
  // here in parallel.
  const std::vector<char> fits = parallel_map_index(
      untested, [&](std::size_t p) -> char { return plan_fits_operator_memory(all[p], inputs, output_shape, config); });
  std::size_t kept = 0;
  // Stable in-place compaction: untested plans that fail are skipped, and catalogue plans at or
  // beyond `untested` are all kept. Survivors move down without changing order, and the tail is
  // then erased.
  for (std::size_t p = 0; p < all.size(); ++p) {
    if (p < untested && !fits[p]) continue;
    if (kept != p) all[kept] = std::move(all[p]);
    ++kept;
  }
  all.erase(all.begin() + static_cast<std::ptrdiff_t>(kept), all.end());
  return all;
}

}  // namespace quelm::mid
