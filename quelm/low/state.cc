/*
 * Keeps the bookkeeping of one tile lowering. Shards and run records are appended to flat vectors
 * whose positions become their 32-bit ids, and each appender also pushes onto one tile's work list
 * an item that names that index. Exchange phases differ: a new phase puts its item on every list,
 * and transfers from the same operation may instead merge into the last phase when
 * joins_last_phase finds no shared storage (compared through alias roots) and only unrelated
 * copies after it. Appenders reject reads of unmaterialized shards with InvalidOperatorPlan, and
 * equal kernel metadata is interned into one shared record.
 */
#include "quelm/low/state.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "quelm/low/extents.h"
#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/log.h"
#include "quelm/support/try.h"

namespace quelm::low {
namespace {

std::unexpected<LowLoweringError> id_overflow() {
  return std::unexpected<LowLoweringError>(low_lowering_error::IdOverflow{});
}
std::unexpected<LowLoweringError> invalid_plan() {
  return std::unexpected<LowLoweringError>(low_lowering_error::InvalidOperatorPlan{});
}

// The identifier of a record appended to a list of `count` records: identifiers are 32-bit.
std::expected<std::uint32_t, LowLoweringError> next_id(std::size_t count) {
  // The current count becomes the new record's id, which keeps every id equal to its position;
  // once the count no longer fits in 32 bits, IdOverflow is returned.
  const auto id = checked_cast<std::uint32_t>(count);
  if (!id) return id_overflow();
  return *id;
}

// An out-of-range tile stops the process instead of returning an error.
TileWorkList& work_list(std::span<TileWorkList> lists, std::uint16_t tile) {
  QUELM_ASSERT(tile < lists.size(), "tile {} outside the {} work lists", tile, lists.size());
  return lists[tile];
}

// The operation number used in log fields, or nullopt when the provenance names no operation.
std::optional<std::uint32_t> operation_number(const WorkProvenance& provenance) {
  if (!provenance.operation) return std::nullopt;
  return provenance.operation->value;
}

// Whether two ascending lists share an element.
bool intersect(const std::vector<LowShardId>& a, const std::vector<LowShardId>& b) {
  // A merge-style walk that advances whichever side is smaller, linear in the total length; it
  // relies on both lists being sorted, which sort_unique ensures.
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i == *j) return true;
    if (*i < *j) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

// Sorted and deduplicated, as intersect and the binary_search in joins_last_phase require.
void sort_unique(std::vector<LowShardId>& ids) {
  std::ranges::sort(ids);
  ids.erase(std::ranges::unique(ids).begin(), ids.end());
}

}  // namespace

// value_shards gets one empty list per mid value up front, so it can be indexed by any value id.
LoweringState::LoweringState(std::uint16_t tile_count, std::size_t value_count)
    : value_shards(value_count), tile_count(tile_count) {}

const LowShard& LoweringState::shard(LowShardId id) const {
  QUELM_ASSERT(id.index() < shards.size(), "shard {} does not exist ({} shards)", id.value, shards.size());
  return shards[id.index()];
}

std::expected<LowShardId, LowLoweringError> LoweringState::push_shard(LowShard shard) {
  // The id is taken from the size before the push, so shards[id] is this shard; any id the caller
  // set is overwritten.
  QUELM_TRY(const std::uint32_t id, next_id(shards.size()));
  shard.id = LowShardId{id};
  shards.push_back(std::move(shard));
  return LowShardId{id};
}

std::expected<std::uint32_t, LowLoweringError> LoweringState::shard_stride(LowShardId id, std::uint32_t alignment,
                                                                           std::uint32_t extra_bytes) const {
  const LowShard& stored = shard(id);
  // Starts at 1 as the identity for the product; after an overflow it stays empty, and every later
  // step is skipped.
  std::optional<std::uint64_t> bytes = 1;
  for (const ShardExtent& extent : stored.extents) {
    QUELM_ASSERT(extent.start <= extent.physical_end, "shard {} has an extent that ends before it starts", id.value);
    // Physical lengths are used, so padding counts toward the storage size.
    if (bytes) bytes = checked_mul<std::uint64_t>(*bytes, extent.physical_end - extent.start);
  }
  if (bytes) bytes = checked_mul<std::uint64_t>(*bytes, mid::element_bytes(stored.tensor_type.format.precision));
  if (bytes) bytes = checked_add<std::uint64_t>(*bytes, extra_bytes);
  // Alignment 0 counts as 1. E.g. 4 x 6 F16 elements make 48 bytes, plus 4 extra bytes gives 52;
  // with alignment 16 it rounds to 52 - 4 + 16 = 64.
  const std::uint64_t multiple = std::max<std::uint32_t>(alignment, 1);
  if (bytes && *bytes % multiple != 0) bytes = checked_add<std::uint64_t>(*bytes - *bytes % multiple, multiple);
  // The rounded size must also fit in 32 bits.
  const auto stride = bytes ? checked_cast<std::uint32_t>(*bytes) : std::nullopt;
  if (!stride) return id_overflow();
  return *stride;
}

ShardView LoweringState::full_view(LowShardId id) const { return ShardView{id, shard(id).extents}; }

std::expected<ShardView, LowLoweringError> LoweringState::narrow_view(
    LowShardId id, std::span<const ExtentNarrowing> narrowings) const {
  ShardView view = full_view(id);
  // Narrowings apply in order against the already narrowed view, so a second narrowing of the same
  // position must lie inside the first.
  for (const ExtentNarrowing& narrowing : narrowings) {
    if (narrowing.position >= view.extents.size()) return invalid_plan();
    ShardExtent& extent = view.extents[narrowing.position];
    if (narrowing.start < extent.start || narrowing.start >= narrowing.end || narrowing.end > extent.physical_end) {
      return invalid_plan();
    }
    // The logical end is clamped into the new range; e.g. an extent [0, 64) with logical end 50
    // narrowed to [0, 32) gets 32, and narrowed to [56, 64) gets 56, an empty logical range.
    extent.logical_end = std::clamp(extent.logical_end, narrowing.start, narrowing.end);
    extent.start = narrowing.start;
    extent.physical_end = narrowing.end;
  }
  return view;
}

LowShardId LoweringState::alias_root(LowShardId id) const {
  // At most one step per shard, so a malformed cycle still ends.
  for (std::size_t step = 0; step < shards.size(); ++step) {
    // Only Alias and WritableAlias definitions are followed; any other definition marks the root.
    const ShardDefinition& definition = shard(id).definition;
    if (const auto* alias = std::get_if<shard_definition::Alias>(&definition)) {
      id = alias->target;
    } else if (const auto* writable = std::get_if<shard_definition::WritableAlias>(&definition)) {
      id = writable->target;
    } else {
      break;
    }
  }
  return id;
}

bool LoweringState::is_unmaterialized(LowShardId id) const {
  return std::holds_alternative<shard_definition::Unmaterialized>(shard(id).definition);
}

std::expected<void, LowLoweringError> LoweringState::append_kernel(std::span<TileWorkList> lists, std::uint16_t tile,
                                                                   KernelRun run) {
  // The tile is checked first, so a bad tile stops the process before anything is recorded.
  TileWorkList& list = work_list(lists, tile);
  // A deferred value's shard was never written.
  for (const KernelOperand& operand : run.inputs) {
    for (const ShardView& view : operand.views) {
      if (is_unmaterialized(view.shard)) return invalid_plan();
    }
  }
  QUELM_TRY(const std::uint32_t index, next_id(kernel_runs.size()));
  QUELM_ASSERT(run.metadata != nullptr, "kernel run without metadata");
  // The transparent hash and equality let the lookup compare metadata contents. On a hit the run
  // takes the stored pointer; otherwise this run's pointer becomes the stored record.
  if (const auto shared = interned_metadata_.find(*run.metadata); shared != interned_metadata_.end()) {
    run.metadata = *shared;
  } else {
    interned_metadata_.insert(run.metadata);
  }
  kernel_runs.push_back(std::move(run));
  // The work item refers to the run by its index in kernel_runs.
  list.items.push_back(work_item::Kernel{index});
  return {};
}

std::expected<void, LowLoweringError> LoweringState::append_local_copy(std::span<TileWorkList> lists,
                                                                       std::uint16_t tile, LocalCopy copy) {
  TileWorkList& list = work_list(lists, tile);
  // Only the source is checked, since the destination is what the copy writes.
  if (is_unmaterialized(copy.source)) return invalid_plan();
  QUELM_TRY(const std::uint32_t index, next_id(local_copies.size()));
  local_copies.push_back(std::move(copy));
  list.items.push_back(work_item::LocalCopy{index});
  return {};
}

std::expected<void, LowLoweringError> LoweringState::append_repeat(std::span<TileWorkList> lists, std::uint16_t tile,
                                                                   RepeatRun repeat) {
  TileWorkList& list = work_list(lists, tile);
  QUELM_TRY(const std::uint32_t index, next_id(repeats.size()));
  repeats.push_back(std::move(repeat));
  list.items.push_back(work_item::Repeat{index});
  return {};
}

std::expected<void, LowLoweringError> LoweringState::append_ordered_phase(TransferMap transfers,
                                                                          WorkProvenance provenance, bool byte_copy,
                                                                          std::span<TileWorkList> lists) {
  // An empty map adds neither a phase nor any work items.
  if (transfers.empty()) return {};
  // Every source is checked before anything changes, so a rejected map leaves the state untouched.
  for (const auto& [source, destinations] : transfers) {
    if (is_unmaterialized(source.shard)) return invalid_plan();
  }

  // This is decided before destinations are sorted; the check compares sorted root sets, so
  // destination order does not affect it.
  const bool joins = joins_last_phase(transfers, provenance, lists);
  std::vector<LogicalExchange> exchanges;
  exchanges.reserve(transfers.size());
  for (auto& [source, destinations] : transfers) {
    std::ranges::sort(destinations);
    destinations.erase(std::ranges::unique(destinations).begin(), destinations.end());
    exchanges.push_back(LogicalExchange{source, std::move(destinations), byte_copy});
  }

  if (joins) {
    ExchangePhase& phase = exchange_phases.back();
    std::ranges::move(exchanges, std::back_inserter(phase.transfers));
    // When merged transfers come from a different provenance, the phase keeps only the operation,
    // drops the value, and takes the OperatorInputs reason.
    if (phase.provenance != provenance) {
      phase.provenance = WorkProvenance{provenance.operation, std::nullopt, work_reason::OperatorInputs{}};
    }
    log::event(log::kLow, log::Level::Debug, "consolidated independent exchange transfers",
               log::field("phase", phase.id.value), log::field("operation", operation_number(provenance)));
    return {};
  }

  QUELM_TRY(const std::uint32_t id, next_id(exchange_phases.size()));
  log::event(log::kLow, log::Level::Debug, "scheduled exchange phase", log::field("phase", id),
             log::field("operation", operation_number(provenance)),
             log::field("value", provenance.value ? std::optional(provenance.value->value) : std::nullopt),
             log::field("reason", debug(provenance.reason)));
  // The new phase's id is its position in exchange_phases.
  exchange_phases.push_back(ExchangePhase{std::move(exchanges), std::move(provenance), ExchangePhaseId{id}});
  // Every tile gets the exchange item, including tiles with no transfer in this phase.
  for (TileWorkList& list : lists) list.items.push_back(work_item::Exchange{ExchangePhaseId{id}});
  return {};
}

bool LoweringState::joins_last_phase(const TransferMap& transfers, const WorkProvenance& provenance,
                                     std::span<const TileWorkList> lists) const {
  if (exchange_phases.empty()) return false;
  const ExchangePhase& last = exchange_phases.back();
  // Merging requires both the last phase and the new transfers to name the same operation; no
  // operation means no merge.
  if (!provenance.operation || last.provenance.operation != provenance.operation) return false;

  // The storage the new transfers touch must be untouched by the last phase.
  std::vector<LowShardId> roots;
  for (const auto& [source, destinations] : transfers) {
    roots.push_back(alias_root(source.shard));
    for (const ShardView& destination : destinations) roots.push_back(alias_root(destination.shard));
  }
  sort_unique(roots);
  std::vector<LowShardId> phase_roots;
  for (const LogicalExchange& transfer : last.transfers) {
    phase_roots.push_back(alias_root(transfer.source.shard));
    for (const ShardView& destination : transfer.destinations) phase_roots.push_back(alias_root(destination.shard));
  }
  sort_unique(phase_roots);
  if (intersect(roots, phase_roots)) return false;

  // On every tile only copies of other storage may follow the last phase.
  const auto untouched = [&](LowShardId id) { return !std::ranges::binary_search(roots, alias_root(id)); };
  for (const TileWorkList& list : lists) {
    bool found = false;
    // Walks each list backwards to the last phase's item; any kernel, repeat or other phase in
    // between blocks the merge, as does a copy that touches the new transfers' storage.
    for (auto item = list.items.rbegin(); item != list.items.rend() && !found; ++item) {
      if (const auto* exchange = std::get_if<work_item::Exchange>(&*item)) {
        if (exchange->phase != last.id) return false;
        found = true;
      } else if (const auto* copy_item = std::get_if<work_item::LocalCopy>(&*item)) {
        const LocalCopy& copy = at(local_copies, copy_item->index);
        if (!untouched(copy.source) || !untouched(copy.destination)) return false;
      } else {
        return false;
      }
    }
    // A list that never reached the last phase's item also blocks the merge.
    if (!found) return false;
  }
  return true;
}

std::expected<void, LowLoweringError> LoweringState::append_local_copies(std::span<TileWorkList> lists,
                                                                         CopyList copies) {
  // Stops at the first failing copy; copies appended before it stay in place.
  for (TileCopy& copy : copies) QUELM_TRY_VOID(append_local_copy(lists, copy.tile, std::move(copy.copy)));
  return {};
}

std::vector<TileWorkList> LoweringState::empty_work_lists() const {
  std::vector<TileWorkList> lists(tile_count);
  // Each list records its own tile number, matching its position.
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) lists[tile].tile = tile;
  return lists;
}

bool value_can_alias(mid::MidValueId value, mid::MidValueId target, std::span<const mid::MidOperation> operations) {
  // A search over the aliasing inputs instead of recursion: deep chains cannot exhaust the stack,
  // and a malformed graph whose values feed themselves still ends.
  std::vector<mid::MidValueId> pending{value};
  std::set<mid::MidValueId> visited;
  // An explicit stack of pending values plus a visited set; the target test comes before the
  // visited test, so reaching the target always returns true.
  while (!pending.empty()) {
    const mid::MidValueId current = pending.back();
    pending.pop_back();
    if (current == target) return true;
    if (!visited.insert(current).second) continue;
    // Only the first operation that lists the value among its results is followed; values with no
    // producer or no operator plan end that branch.
    const auto producer = std::ranges::find_if(operations, [&](const mid::MidOperation& operation) {
      return std::ranges::find(operation.results, current) != operation.results.end();
    });
    if (producer == operations.end() || !producer->operator_plan) continue;
    // MayAliasInputs contributes every listed input position, MustAliasInput its one position, and
    // any other aliasing kind contributes none.
    std::vector<std::uint16_t> aliased = std::visit(
        [](const auto& aliasing) -> std::vector<std::uint16_t> {
          using Aliasing = std::decay_t<decltype(aliasing)>;
          if constexpr (std::is_same_v<Aliasing, mid::output_aliasing::MayAliasInputs>) {
            return aliasing.inputs;
          } else if constexpr (std::is_same_v<Aliasing, mid::output_aliasing::MustAliasInput>) {
            return {aliasing.input};
          } else {
            return {};
          }
        },
        producer->operator_plan->requirements.output_aliasing);
    for (const std::uint16_t input : aliased) {
      // Input positions beyond the producer's input list are ignored.
      if (input < producer->inputs.size()) pending.push_back(producer->inputs[input]);
    }
  }
  return false;
}

}  // namespace quelm::low
