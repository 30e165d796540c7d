// Region lowering: every operation of a region becomes per-tile work, or is deferred into its one
// consumer.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <variant>

#include "quelm/low/extents.h"
#include "quelm/low/state.h"
#include "quelm/support/log.h"
#include "quelm/support/try.h"

namespace quelm::low {
namespace {

using Clock = std::chrono::steady_clock;

// Wraps any error alternative as the unexpected LowLoweringError that the steps below return.
template <class E>
std::unexpected<LowLoweringError> fail(E error) {
  return std::unexpected<LowLoweringError>(std::move(error));
}

// The operation's source id as a plain number for log fields, or nothing when the operation has no
// source.
std::optional<std::uint32_t> source_number(const mid::MidOperation& operation) {
  if (!operation.source) return std::nullopt;
  return operation.source->value;
}

// The staging layout of a single tile: row-major, standard memory.
mid::Layout single_tile_row_major() {
  return mid::Layout{mid::element_order::RowMajor{}, mid::TensorTiling{1, 1, {}}, mid::MemoryClass::Ipu21Standard};
}

// A requirement with the given format and alignment, no access tail, direct staging and complete
// materialization. It is used for both sides of the fused-operator staging rearrangement.
mid::OperandRequirement plain_requirement(mid::TensorFormat format, std::uint32_t alignment) {
  return mid::OperandRequirement{.format = std::move(format),
                                 .alignment = alignment,
                                 .access_tail_bytes = 0,
                                 .local_staging = mid::LocalOperandStaging::Direct,
                                 .materialization = mid::OperandMaterialization::Complete};
}

bool holds(const std::vector<mid::MidValueId>& values, mid::MidValueId value) {
  return std::ranges::find(values, value) != values.end();
}

// Lowers the operations of one region, in order, into the region's work lists.
class RegionLowering {
 public:
  // use_counts_ counts each input slot of every operation in the region, plus one for each region
  // output. A value read twice by one operation counts twice. A value that is also a region output
  // therefore counts at least 2, and neither deferral below accepts it.
  RegionLowering(LoweringState& state, std::span<const mid::MidOperation> operations,
                 std::span<const mid::MidValueId> outputs, bool checkpoints)
      : state_(state), operations_(operations), checkpoints_(checkpoints), lists_(state.empty_work_lists()) {
    for (const mid::MidOperation& operation : operations) {
      for (const mid::MidValueId input : operation.inputs) ++use_counts_[input];
    }
    for (const mid::MidValueId output : outputs) ++use_counts_[output];
  }

  // Each operation first tries fused-operator deferral, then conversion deferral, and is lowered
  // only if neither applies. The function is rvalue-qualified because it moves lists_ out.
  std::expected<std::vector<TileWorkList>, LowLoweringError> run() && {
    for (std::size_t index = 0; index < operations_.size(); ++index) {
      const Clock::time_point start = Clock::now();
      const mid::MidOperation& operation = operations_[index];
      QUELM_TRY(const bool fused, defer_fused_operator(operation));
      if (fused) {
        report("deferred fused-operator materialization", index, operation, start);
        continue;
      }
      // A Rearrange that is the region's last operation has no next operation to absorb it, so it
      // goes straight to lower.
      if (std::holds_alternative<mid::mid_operation_kind::Rearrange>(operation.kind) &&
          index + 1 < operations_.size()) {
        QUELM_TRY(const bool deferred, defer_conversion(operation, operations_[index + 1]));
        if (deferred) {
          report("deferred low-level conversion", index, operation, start);
          continue;
        }
      }
      QUELM_TRY_VOID(lower(operation));
      // A checkpoint is added to every tile's list, so all tiles see the same sequence. Casts,
      // rearrangements, deferred operations and operations without a source get none.
      if (checkpoints_ && operation.source &&
          !std::holds_alternative<mid::mid_operation_kind::CastPrecision>(operation.kind) &&
          !std::holds_alternative<mid::mid_operation_kind::Rearrange>(operation.kind)) {
        for (TileWorkList& list : lists_) {
          list.items.push_back(work_item::Checkpoint{*operation.source, breakpoint_});
        }
        // The breakpoint value alternates 0, 1, 0, ... over successive checkpoints of this region.
        breakpoint_ ^= 1;
      }
      log::event(log::kLow, log::Level::Info, "lowered mid operation to tile work",
                 log::field("operation", std::uint64_t{index}), log::field("source", source_number(operation)),
                 log::field("elapsed_ms", elapsed_ms(start)), log::field("shards", state_.shards.size()),
                 log::field("exchange_phases", state_.exchange_phases.size()));
    }
    return std::move(lists_);
  }

 private:
  static std::uint64_t elapsed_ms(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }

  static void report(std::string_view message, std::size_t index, const mid::MidOperation& operation,
                     Clock::time_point start) {
    log::event(log::kLow, log::Level::Info, message, log::field("operation", std::uint64_t{index}),
               log::field("source", source_number(operation)), log::field("elapsed_ms", elapsed_ms(start)));
  }

  // A value never read in this region and not an output counts 0.
  std::size_t use_count(mid::MidValueId value) const {
    const auto found = use_counts_.find(value);
    return found == use_counts_.end() ? 0 : found->second;
  }

  // Every shard of a deferred result: never written, never read.
  std::expected<void, LowLoweringError> unmaterialize(mid::MidValueId value) {
    // Fails if the value has no shards; otherwise every one of its shards is marked as not
    // materialized.
    QUELM_TRY(const std::span<const LowShardId> ids, state_.shards_of(value));
    for (const LowShardId id : ids) state_.shards[id.index()].definition = shard_definition::Unmaterialized{};
    return {};
  }

  // An operator whose one consumer reads its result as a split of its source's last axis is not
  // run: each source shard is rearranged into a row-major staging shard on its tile, which the
  // consumer reads in slices.
  std::expected<bool, LowLoweringError> defer_fused_operator(const mid::MidOperation& operation) {
    // Without an operator plan or a deferred-output offer the operator is lowered normally.
    if (!operation.operator_plan || !operation.operator_plan->deferred_output) return false;
    const mid::DeferredOutputPlan& offer = *operation.operator_plan->deferred_output;
    // The offer's transform must be SplitLastAxisIntoLeading, because std::get throws for any
    // other alternative.
    const std::uint32_t parts = std::get<mid::deferred_transform::SplitLastAxisIntoLeading>(offer.transform).parts;
    if (operation.results.size() != 1 || offer.source_input >= operation.inputs.size()) return false;
    const mid::MidValueId result = operation.results.front();
    const mid::MidValueId source = operation.inputs[offer.source_input];
    // The claim may come from any operation in the region, earlier or later. It must name this
    // result as producer, the same source input and the same part count.
    const bool claimed = std::ranges::any_of(operations_, [&](const mid::MidOperation& consumer) {
      if (!consumer.operator_plan) return false;
      return std::ranges::any_of(consumer.operator_plan->deferred_inputs, [&](const auto& input) {
        return input && input->producer == result && input->source == source &&
               std::get<mid::deferred_transform::SplitLastAxisIntoLeading>(input->transform).parts == parts;
      });
    });
    // A use count of exactly 1 makes the claiming consumer the result's only reader.
    if (!claimed || use_count(result) != 1) return false;

    QUELM_TRY(const std::span<const LowShardId> source_shards, state_.shards_of(source));
    // Every source shard must be 3-D F16 in Amp output order, with a last dimension divisible by
    // parts and a last extent whose physical span is a multiple of 16. For example, shape[2] = 64
    // with parts = 4 passes, and an extent from 0 to physical_end 48 gives 48 % 16 == 0. The parts
    // != 0 test guards both modulos.
    const bool stageable = parts != 0 && std::ranges::all_of(source_shards, [&](LowShardId id) {
                             const LowShard& shard = state_.shard(id);
                             return shard.extents.size() == 3 && shard.tensor_type.shape.size() == 3 &&
                                    std::holds_alternative<mid::precision::F16>(shard.tensor_type.format.precision) &&
                                    shard.tensor_type.format.layout.order ==
                                        mid::ElementOrder(mid::element_order::Amp{mid::AmpMatrixRole::Output}) &&
                                    shard.tensor_type.shape[2] % parts == 0 &&
                                    (shard.extents[2].physical_end - shard.extents[2].start) % 16 == 0;
                           });
    if (!stageable) return false;

    const WorkProvenance provenance{operation.source, result, work_reason::OperatorKernel{}};
    DeferredOutputStaging staging{{}, parts};
    staging.staging_shards.reserve(source_shards.size());
    for (const LowShardId id : source_shards) {
      // Taken by value, so it stays usable while push_shard adds shards to the state.
      const LowShard source_shard = state_.shard(id);
      const mid::TensorType staged_type{source_shard.tensor_type.shape,
                                        mid::TensorFormat{mid::precision::F16{}, single_tile_row_major()}};
      // The staging shard keeps the source shard's shape, extents and tile, and changes only the
      // layout to single-tile row-major F16.
      QUELM_TRY(const LowShardId staged, state_.push_shard(LowShard{.tensor_type = staged_type,
                                                                    .extents = source_shard.extents,
                                                                    .definition = shard_definition::Staging{},
                                                                    .id = {},
                                                                    .tile = source_shard.tile}));
      // One Rearrange kernel per source shard, on that shard's tile, converting from the source
      // layout to the staging layout with alignment 4 on both sides.
      KernelRun run = KernelRun::create(
          provenance,
          tile_kernel::Planned{
              mid::tile_kernel_spec::Rearrange{source_shard.tensor_type.format.layout, staged_type.format.layout}},
          {KernelOperand{{state_.full_view(id)}}}, state_.full_view(staged),
          kernel_requirements::Conversion{
              plain_requirement(mid::TensorFormat{mid::precision::F16{}, source_shard.tensor_type.format.layout}, 4),
              plain_requirement(staged_type.format, 4)});
      QUELM_TRY_VOID(state_.append_kernel(lists_, source_shard.tile, std::move(run)));
      staging.staging_shards.push_back(staged);
    }
    // The consumer later looks up this staging by the result id; insert_or_assign replaces any
    // earlier entry for the same result.
    state_.deferred_outputs.insert_or_assign(result, std::move(staging));
    QUELM_TRY_VOID(unmaterialize(result));
    return true;
  }

  // A rearrangement that only feeds the next operation, which reads it in dispatch slices, is not
  // run: the consumer streams the rearrangement's input.
  std::expected<bool, LowLoweringError> defer_conversion(const mid::MidOperation& operation,
                                                         const mid::MidOperation& next) {
    // A Rearrange with no conversion plan is an error here, not just a reason to skip deferral.
    if (!operation.conversion_plan) return fail(low_lowering_error::MissingConversionPlan{});
    const mid::ConversionPlan& plan = *operation.conversion_plan;
    // Only a non-local strategy whose output is produced in dispatch slices, with one input and
    // one result, can be streamed by the consumer.
    if (plan.strategy == mid::ConversionStrategy::LocalKernel ||
        plan.output.materialization != mid::OperandMaterialization::DispatchSlices || operation.inputs.size() != 1 ||
        operation.results.size() != 1) {
      return false;
    }
    const mid::MidValueId result = operation.results.front();
    if (use_count(result) != 1) return false;
    // The first input slot of next that reads the result; q indexes the matching operand
    // requirement.
    const auto position = std::ranges::find(next.inputs, result);
    if (position == next.inputs.end() || !next.operator_plan) return false;
    const auto q = static_cast<std::size_t>(position - next.inputs.begin());
    const std::vector<mid::OperandRequirement>& required = next.operator_plan->requirements.inputs;
    if (q >= required.size() || required[q].materialization != mid::OperandMaterialization::DispatchSlices) {
      return false;
    }
    // Records result to source; has_deferred_value follows chains of these links.
    state_.deferred_conversions.insert_or_assign(result, operation.inputs.front());
    QUELM_TRY_VOID(unmaterialize(result));
    return true;
  }

  // Operators go to the shared state, repeats to lower_repeat, and every other kind is lowered as
  // a conversion, flagged as a cast when it is CastPrecision.
  std::expected<void, LowLoweringError> lower(const mid::MidOperation& operation) {
    return std::visit(
        [&](const auto& kind) -> std::expected<void, LowLoweringError> {
          using Kind = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<Kind, mid::mid_operation_kind::Operator>) {
            return state_.lower_operator(operation, lists_);
          } else if constexpr (std::is_same_v<Kind, mid::mid_operation_kind::Repeat>) {
            return lower_repeat(operation, kind.repeat);
          } else {
            return lower_conversion(operation, std::is_same_v<Kind, mid::mid_operation_kind::CastPrecision>);
          }
        },
        operation.kind);
  }

  std::expected<void, LowLoweringError> lower_conversion(const mid::MidOperation& operation, bool cast) {
    if (!operation.conversion_plan) return fail(low_lowering_error::MissingConversionPlan{});
    if (operation.inputs.size() != 1) return fail(low_lowering_error::InvalidConversionPlan{});
    if (operation.results.size() != 1) return fail(low_lowering_error::ResultArity{});
    const mid::ConversionPlan& plan = *operation.conversion_plan;
    const mid::MidValueId source = operation.inputs.front();
    const mid::MidValueId result = operation.results.front();
    const WorkProvenance provenance{
        operation.source, result,
        cast ? WorkReason(work_reason::PrecisionCast{}) : WorkReason(work_reason::LayoutRearrangement{})};

    // With a local kernel, each destination shard gets one kernel on its own tile that reads the
    // source shard held on that same tile.
    if (plan.strategy == mid::ConversionStrategy::LocalKernel) {
      QUELM_TRY(const std::span<const LowShardId> destinations, state_.shards_of(result));
      for (const LowShardId destination : destinations) {
        // The call is made only for its failure: an unknown source stops here before the per-tile
        // lookup.
        QUELM_TRY_VOID(state_.shards_of(source));
        const std::uint16_t tile = state_.shard(destination).tile;
        const std::optional<LowShardId> local = state_.shard_for_tile(source, tile);
        // A destination tile that holds no shard of the source cannot run a local kernel.
        if (!local) return fail(low_lowering_error::UnknownValue{source});
        QUELM_TRY_VOID(state_.append_kernel(
            lists_, tile,
            KernelRun::create(provenance, tile_kernel::Planned{plan.kernel},
                              {KernelOperand{{state_.full_view(*local)}}}, state_.full_view(destination),
                              kernel_requirements::Conversion{plan.input, plan.output})));
      }
      return {};
    }

    // Otherwise every destination is built from the logical intersections of source shards with
    // it, and the state lowers those view pairs.
    QUELM_TRY(const std::span<const LowShardId> sources, state_.shards_of(source));
    QUELM_TRY(const std::span<const LowShardId> destinations, state_.shards_of(result));
    ViewPairs pairs;
    for (const LowShardId destination : destinations) {
      const LowShard& target = state_.shard(destination);
      // Per intersection, the last source shard on the destination's tile, else the first.
      std::map<std::vector<ShardExtent>, LowShardId> pieces;
      for (const LowShardId id : sources) {
        const LowShard& held = state_.shard(id);
        std::optional<std::vector<ShardExtent>> intersection = logical_intersection(held.extents, target.extents);
        if (!intersection) continue;
        // try_emplace keeps the first source for an intersection, and a later source on the
        // destination's tile replaces it. For sources A on tile 1, B on tile 2 and C on tile 2,
        // all with the same intersection and a destination on tile 2, the map ends with C.
        auto [piece, fresh] = pieces.try_emplace(std::move(*intersection), id);
        if (!fresh && held.tile == target.tile) piece->second = id;
      }
      // std::map orders the pairs by intersection extents, so the pair order does not depend on
      // source order.
      for (const auto& [extents, id] : pieces) {
        pairs.emplace_back(ShardView{id, extents}, ShardView{destination, extents});
      }
    }
    // The staging flag is set only for StageLogicalThenTransform.
    return state_.lower_mapped_views(
        std::move(pairs), plan.strategy == mid::ConversionStrategy::StageLogicalThenTransform, provenance, lists_);
  }

  std::expected<void, LowLoweringError> lower_repeat(const mid::MidOperation& operation, const mid::MidRepeat& repeat);

  // Shared with the lowering of nested repeat bodies, which call back into state_.lower_region.
  LoweringState& state_;
  std::span<const mid::MidOperation> operations_;
  bool checkpoints_;
  // One list per tile, started from the state's empty lists and indexed by tile number.
  std::vector<TileWorkList> lists_;
  std::map<mid::MidValueId, std::size_t> use_counts_;
  // Only ever 0 or 1.
  std::uint8_t breakpoint_ = 0;
};

// The shards of a repeat argument by tile. The body addresses one storage per argument and tile,
// so a tile holding several of its shards (a flat layout) cannot be repeated.
std::expected<std::vector<std::optional<LowShardId>>, LowLoweringError> argument_shards_by_tile(
    const LoweringState& state, mid::MidValueId argument) {
  // The result is sized tile_count, with nothing for tiles that hold no shard of the argument. A
  // second shard on the same tile is refused.
  QUELM_TRY(const std::span<const LowShardId> ids, state.shards_of(argument));
  std::vector<std::optional<LowShardId>> by_tile(state.tile_count);
  for (const LowShardId id : ids) {
    const std::uint16_t tile = state.shard(id).tile;
    QUELM_ASSERT(tile < by_tile.size(), "shard {} lies on tile {} of {}", id.value, tile, by_tile.size());
    if (by_tile[tile]) return fail(low_lowering_error::InvalidRepeat{});
    by_tile[tile] = id;
  }
  return by_tile;
}

// What the body's readers ask of an iterated element: the largest alignment (at least 8) and access
// tail of any reader.
struct ElementRequirements {
  std::uint32_t alignment = 8;
  std::uint32_t tail = 0;
};

// Looks at every input slot of every body operation that reads the element. It uses the operator
// requirement when its index is in range, else the conversion input. Readers asking alignment 4
// and 16 with tails 0 and 8 give alignment 16 and tail 8; with no readers the result is alignment
// 8 and tail 0.
ElementRequirements element_requirements(mid::MidValueId element, std::span<const mid::MidOperation> body) {
  ElementRequirements needs;
  for (const mid::MidOperation& reader : body) {
    for (std::size_t q = 0; q < reader.inputs.size(); ++q) {
      if (reader.inputs[q] != element) continue;
      const mid::OperandRequirement* requirement = nullptr;
      if (reader.operator_plan && q < reader.operator_plan->requirements.inputs.size()) {
        requirement = &reader.operator_plan->requirements.inputs[q];
      } else if (reader.conversion_plan) {
        requirement = &reader.conversion_plan->input;
      }
      if (!requirement) continue;
      needs.alignment = std::max(needs.alignment, requirement->alignment);
      needs.tail = std::max(needs.tail, requirement->access_tail_bytes);
    }
  }
  return needs;
}

// A carried value needs no copy when the body writes its yield into the argument's storage: the
// yield is the argument, aliases it in place, or is made fresh after the argument's last use.
std::expected<void, LowLoweringError> check_in_place(const mid::MidRepeat& repeat, std::size_t carried) {
  // The checks run in order: a duplicate among earlier yields fails, an alias passes, and
  // otherwise the yield's producer must come after every read of the argument.
  const mid::MidRegion& body = repeat.body;
  const mid::MidValueId yielded = body.yields[carried];
  const mid::MidValueId argument = body.arguments[carried];
  // One yield shard cannot take the storage of two arguments.
  if (std::ranges::find(body.yields.begin(), body.yields.begin() + static_cast<std::ptrdiff_t>(carried), yielded) !=
      body.yields.begin() + static_cast<std::ptrdiff_t>(carried)) {
    return fail(low_lowering_error::RepeatRequiresInPlace{carried});
  }
  if (value_can_alias(yielded, argument, body.operations)) return {};
  // The producer is the first body operation listing the yield as a result. A yield that no body
  // operation produces fails.
  const auto producer = std::ranges::find_if(
      body.operations, [&](const mid::MidOperation& operation) { return holds(operation.results, yielded); });
  // The search starts at the producer itself, so a producer that reads the argument also fails.
  if (producer == body.operations.end() ||
      std::any_of(producer, body.operations.end(),
                  [&](const mid::MidOperation& operation) { return holds(operation.inputs, argument); })) {
    return fail(low_lowering_error::RepeatRequiresInPlace{carried});
  }
  return {};
}

// Validates the repeat's shape and in-place rules, collects element needs, and lowers the body
// once without checkpoints. Then it builds one RepeatRun per tile linking outer shards to body
// shards.
std::expected<void, LowLoweringError> RegionLowering::lower_repeat(const mid::MidOperation& operation,
                                                                   const mid::MidRepeat& repeat) {
  const std::size_t carried = repeat.carried_inputs;
  const std::size_t invariant = repeat.invariant_inputs;
  const std::size_t iterated = repeat.iterated_inputs.size();
  const mid::MidRegion& body = repeat.body;
  // Body arguments run carried, then invariant, then iterated. For example, carried 1, invariant
  // 2, iterated 1 and count 3 need 3 operation inputs, 1 result, 4 body arguments, 1 yield and 3
  // values in each iterated list.
  const bool shaped =
      operation.inputs.size() == carried + invariant && operation.results.size() == carried &&
      body.arguments.size() == carried + invariant + iterated && body.yields.size() == carried &&
      std::ranges::all_of(repeat.iterated_inputs, [&](const auto& values) { return values.size() == repeat.count; });
  if (!shaped) return fail(low_lowering_error::InvalidRepeat{});
  for (std::size_t k = 0; k < carried; ++k) QUELM_TRY_VOID(check_in_place(repeat, k));
  std::vector<ElementRequirements> element_needs;
  element_needs.reserve(iterated);
  for (std::size_t i = 0; i < iterated; ++i) {
    element_needs.push_back(element_requirements(body.arguments[carried + invariant + i], body.operations));
  }

  // The body's lists are indexed by tile below, giving one body per tile.
  QUELM_TRY(const std::vector<TileWorkList> body_lists, state_.lower_region(body.operations, body.yields, false));

  std::vector<std::vector<std::optional<LowShardId>>> arguments;
  arguments.reserve(body.arguments.size());
  for (const mid::MidValueId argument : body.arguments) {
    QUELM_TRY(auto by_tile, argument_shards_by_tile(state_, argument));
    arguments.push_back(std::move(by_tile));
  }

  // The provenance value is the first result when anything is carried, else nothing.
  const WorkProvenance provenance{
      operation.source, carried > 0 ? std::optional(operation.results.front()) : std::nullopt, work_reason::Repeat{}};
  // Every tile gets a RepeatRun, even one holding no shard of any argument.
  for (std::uint16_t tile = 0; tile < state_.tile_count; ++tile) {
    RepeatRun run{.carried = {},
                  .invariant = {},
                  .iterated = {},
                  .body = body_lists[tile],
                  .provenance = provenance,
                  .count = repeat.count};
    for (std::size_t k = 0; k < carried; ++k) {
      const std::optional<LowShardId> argument = arguments[k][tile];
      // A tile with no shard of this argument contributes no carried entry.
      if (!argument) continue;
      QUELM_TRY(const LowShardId input, state_.corresponding_shard(operation.inputs[k], *argument));
      QUELM_TRY(const LowShardId yielded, state_.corresponding_shard(body.yields[k], *argument));
      QUELM_TRY(const LowShardId result, state_.corresponding_shard(operation.results[k], *argument));
      // The argument and the result both alias the outer input's storage, and a distinct yield
      // writes into the argument's storage, so each iteration updates one storage in place.
      state_.shards[argument->index()].definition = shard_definition::Alias{input};
      if (yielded != *argument) state_.shards[yielded.index()].definition = shard_definition::WritableAlias{*argument};
      state_.shards[result.index()].definition = shard_definition::Alias{input};
      run.carried.push_back(RepeatCarried{input, *argument, yielded, result});
    }
    for (std::size_t j = 0; j < invariant; ++j) {
      const std::optional<LowShardId> argument = arguments[carried + j][tile];
      if (!argument) continue;
      QUELM_TRY(const LowShardId input, state_.corresponding_shard(operation.inputs[carried + j], *argument));
      run.invariant.push_back(RepeatInvariant{input, *argument});
    }
    for (std::size_t i = 0; i < iterated; ++i) {
      const std::optional<LowShardId> argument = arguments[carried + invariant + i][tile];
      if (!argument) continue;
      const ElementRequirements& needs = element_needs[i];
      RepeatIterated entry{.shards = {}, .body_shard = *argument, .stride_bytes = 0, .alignment = needs.alignment};
      entry.shards.reserve(repeat.count);
      // All elements on this tile must share one stride; with no elements, common stays empty and
      // the check below refuses the repeat.
      std::optional<std::uint32_t> common;
      for (const mid::MidValueId element : repeat.iterated_inputs[i]) {
        QUELM_TRY(const LowShardId shard, state_.corresponding_shard(element, *argument));
        // Placement lays the elements out in one strided block on this tile.
        if (state_.shard(shard).tile != tile) return fail(low_lowering_error::InvalidIteratedBlocks{i});
        QUELM_TRY(const std::uint32_t stride, state_.shard_stride(shard, needs.alignment, needs.tail));
        if (common && *common != stride) return fail(low_lowering_error::InvalidIteratedBlocks{i});
        common = stride;
        entry.shards.push_back(shard);
      }
      if (!common) return fail(low_lowering_error::InvalidIteratedBlocks{i});
      entry.stride_bytes = *common;
      run.iterated.push_back(std::move(entry));
    }
    QUELM_TRY_VOID(state_.append_repeat(lists_, tile, std::move(run)));
  }
  return {};
}

}  // namespace

std::expected<std::vector<TileWorkList>, LowLoweringError> LoweringState::lower_region(
    std::span<const mid::MidOperation> operations, std::span<const mid::MidValueId> outputs, bool checkpoints) {
  return RegionLowering(*this, operations, outputs, checkpoints).run();
}

bool LoweringState::has_deferred_value(mid::MidValueId value) const {
  // Follows the conversion links from the value and returns true once a value with staged deferred
  // output is reached. The walk is bounded at size + 1 steps, so a cycle ends with false. For a →
  // b with b staged, step 0 moves from a to b and step 1 finds b.
  for (std::size_t step = 0; step <= deferred_conversions.size(); ++step) {
    if (deferred_outputs.contains(value)) return true;
    const auto next = deferred_conversions.find(value);
    if (next == deferred_conversions.end()) return false;
    value = next->second;
  }
  return false;
}

}  // namespace quelm::low
