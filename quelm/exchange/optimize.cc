/*
 * Picks the placement order of one phase's transfers by materialising candidate orders in full and
 * keeping the one with the smallest horizon. The greedy list schedule is placed first; the
 * matching-wave order, the optional shifting-bottleneck search and repeated critical-neighbourhood
 * orders follow, each going through `keep_if_shorter`, which replaces `best` only on a strictly
 * smaller horizon. Every candidate is checked to be a hazard-respecting permutation before
 * anything is placed, and each transfer is placed at the latest end of its hazard predecessors.
 * Separately, `coalesce_pending_transfers` merges chunks that continue one another, and
 * `endpoint_lower_bound` gives the per-tile word bound.
 */
#include "quelm/exchange/optimize.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "quelm/exchange/hazards.h"
#include "quelm/exchange/neighborhood.h"
#include "quelm/exchange/scheduler.h"
#include "quelm/exchange/shifting_bottleneck.h"
#include "quelm/exchange/waves.h"
#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/try.h"

namespace quelm::exchange {

namespace {

using namespace exchange_lowering_error;

// The address right behind a run of `words` words from `start`, when it does not pass 32 bits.
std::optional<std::uint32_t> right_behind(std::uint32_t start, std::uint32_t words) {
  // Words are 4 bytes; for example start 0x100 and 1 word give 0x104. Overflow in the multiply or
  // the add gives nullopt.
  const std::optional<std::uint32_t> bytes = checked_mul(words, 4u);
  if (!bytes) return std::nullopt;
  return checked_add(start, *bytes);
}

// Comparing an optional with a plain offset or address is false when the optional is empty, so any
// run that would pass 32 bits never continues. Destinations must match pairwise in the same order,
// not as sets.
bool continues(const PendingTransfer& m, const PendingTransfer& q) {
  if (m.source_tile != q.source_tile || m.source_shard != q.source_shard) return false;
  if (right_behind(m.source_offset, m.words) != q.source_offset) return false;
  if (m.destinations.size() != q.destinations.size()) return false;
  if (right_behind(m.source_address, m.words) != q.source_address) return false;
  for (std::size_t j = 0; j < m.destinations.size(); ++j) {
    if (m.destinations[j].tile != q.destinations[j].tile) return false;
    if (right_behind(m.destinations[j].address, m.words) != q.destinations[j].address) return false;
  }
  const std::optional<std::uint32_t> words = checked_add(m.words, q.words);
  return words && *words <= MAXIMUM_TRANSFER_WORDS;
}

// Checks that the order runs every transfer once and every hazard forward, before anything is
// placed: a schedule built from any other order would look valid and be wrong.
ExchangeResult<void> check_order(std::span<const std::size_t> order, std::span<const HazardPair> hazards,
                                 std::size_t transfer_count) {
  // The sentinel marks a transfer no position has claimed yet, so a second occurrence is caught.
  constexpr std::size_t kUnplaced = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> positions(transfer_count, kUnplaced);
  for (std::size_t position = 0; position < order.size(); ++position) {
    const std::size_t t = order[position];
    // The range test comes first so that `positions[t]` is never read out of bounds.
    if (t >= transfer_count || positions[t] != kUnplaced) {
      return fail(Invariant{"schedule order is not a permutation of the transfers"});
    }
    positions[t] = position;
  }
  // This loop assumes every hazard index has a position; that holds because the caller has already
  // checked that the order length equals the transfer count and the loop above rules out repeats.
  for (const HazardPair& pair : hazards) {
    if (positions[pair.later] < positions[pair.earlier]) {
      return fail(Invariant{
          fmt::format("schedule order places transfer {} before its hazard predecessor {}", pair.later, pair.earlier)});
    }
  }
  return {};
}

// The greedy list schedule.
ExchangeResult<MaterializedSchedule> list_schedule(const ScheduleInputs& inputs) {
  // The scheduler proposes the next transfer and its start from the current tile free cycles;
  // `append` places it and returns its end, and `complete` releases what depended on it. The loop
  // stops when the scheduler has nothing more to propose.
  MaterializedSchedule schedule(inputs.tile_count, inputs.transfers.size());
  std::vector<TileLastTransfers> last(inputs.tile_count);
  TransferScheduler scheduler(inputs.transfers, inputs.tile_count);
  while (const std::optional<TransferStart> next = scheduler.next(schedule.tile_free)) {
    QUELM_TRY(const std::uint32_t end,
              schedule.append(inputs.topology, inputs.transfers, inputs.receive, next->transfer, next->start, last));
    scheduler.complete(next->transfer, end);
  }
  QUELM_ASSERT(scheduler.is_complete(), "list schedule left transfers unplaced");
  // The horizon is taken from the builder's event cycles, not from the largest transfer end.
  schedule.horizon = schedule.builder.event_cycles();
  return schedule;
}

// The matching waves ordered against the best schedule's order, when they apply.
ExchangeResult<void> try_matching_waves(const ScheduleInputs& inputs, OptimizedSchedule& best) {
  // nullopt means the matching waves do not apply to these transfers, and the best is left as it
  // is.
  const std::optional<std::vector<std::size_t>> order =
      point_to_point_matching_wave_order(inputs.transfers, inputs.tile_count, best.schedule.order);
  if (!order) return {};
  // Whether it was kept changes nothing further.
  QUELM_TRY_VOID(keep_if_shorter(inputs, *order, MATCHING_WAVES_CANDIDATE, best));
  return {};
}

// Reorders around the best schedule's critical chain for as long as that shortens it. Each pass
// that goes on lowers the horizon, so the loop ends.
ExchangeResult<void> improve_critical_neighborhoods(const ScheduleInputs& inputs, OptimizedSchedule& best) {
  for (;;) {
    const std::vector<std::size_t> order =
        critical_neighborhood_order(inputs.transfers, inputs.tile_count, best.schedule);
    // An order equal to the current one would materialise to the same horizon, so the loop stops
    // without placing it.
    if (order == best.schedule.order) return {};
    QUELM_TRY(const bool kept, keep_if_shorter(inputs, order, CRITICAL_NEIGHBORHOOD_CANDIDATE, best));
    // A pass that is not strictly shorter ends the loop, so ties never spin.
    if (!kept) return {};
    ++best.neighborhood_improvements;
  }
}

}  // namespace

// A chunk is compared only with the last merged chunk, which after a merge already holds the
// summed words; a run of adjoining chunks therefore folds into its first chunk, keeping that
// chunk's addresses and offset.
std::vector<PendingTransfer> coalesce_pending_transfers(std::vector<PendingTransfer> transfers) {
  std::vector<PendingTransfer> merged;
  merged.reserve(transfers.size());
  for (PendingTransfer& transfer : transfers) {
    if (!merged.empty() && continues(merged.back(), transfer)) {
      // Growing `words` in place moves the end that `continues` computes for the next chunk.
      merged.back().words += transfer.words;
    } else {
      merged.push_back(std::move(transfer));
    }
  }
  return merged;
}

ExchangeResult<MaterializedSchedule> materialize_schedule_order(const ScheduleInputs& inputs,
                                                                std::span<const std::size_t> order) {
  const std::span<const PendingTransfer> transfers = inputs.transfers;
  // A wrong-length order is reported as Overflow before any permutation check.
  if (order.size() != transfers.size()) return fail(Overflow{});
  const std::vector<HazardPair> hazards = memory_dependencies(transfers, inputs.tile_count);
  QUELM_TRY_VOID(check_order(order, hazards, transfers.size()));

  std::vector<std::vector<std::size_t>> predecessors(transfers.size());
  for (const HazardPair& pair : hazards) predecessors[pair.later].push_back(pair.earlier);
  MaterializedSchedule schedule(inputs.tile_count, transfers.size());
  std::vector<TileLastTransfers> last(inputs.tile_count);
  // Predecessors always come before `t` in a checked order, so each `ends[p]` read below has
  // already been set; the 0 default is never read for a predecessor.
  std::vector<std::uint32_t> ends(transfers.size(), 0);
  for (const std::size_t t : order) {
    std::uint32_t ready = 0;
    // A transfer without hazard predecessors is ready at cycle 0.
    for (const std::size_t p : predecessors[t]) ready = std::max(ready, ends[p]);
    QUELM_TRY(ends[t], schedule.append(inputs.topology, transfers, inputs.receive, t, ready, last));
  }
  schedule.horizon = schedule.builder.event_cycles();
  return schedule;
}

std::uint32_t endpoint_lower_bound(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  // 64-bit sums cannot overflow for any realistic count of 32-bit word counts; the clamp happens
  // only at the end.
  std::vector<std::uint64_t> sent(tile_count, 0);
  std::vector<std::uint64_t> received(tile_count, 0);
  for (const PendingTransfer& transfer : transfers) {
    at(sent, transfer.source_tile) += transfer.words;
    for (const TransferDestination& destination : transfer.destinations)
      at(received, destination.tile) += transfer.words;
  }
  std::uint64_t bound = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) bound = std::max({bound, sent[tile], received[tile]});
  return saturating_cast<std::uint32_t>(bound);
}

ExchangeResult<bool> keep_if_shorter(const ScheduleInputs& inputs, std::span<const std::size_t> order,
                                     std::string_view kind, OptimizedSchedule& best) {
  QUELM_TRY(MaterializedSchedule candidate, materialize_schedule_order(inputs, order));
  // On an equal horizon the current best stays, so earlier candidates win ties.
  if (candidate.horizon >= best.schedule.horizon) return false;
  best.schedule = std::move(candidate);
  best.selected_kind = kind;
  return true;
}

ExchangeResult<OptimizedSchedule> optimize_pending_schedule(const drovan::Topology& topology,
                                                            std::span<const PendingTransfer> transfers,
                                                            const ReceiveConfiguration& receive,
                                                            std::uint16_t tile_count, bool shifting_bottleneck) {
  const ScheduleInputs inputs{topology, transfers, receive, tile_count};
  QUELM_TRY(MaterializedSchedule first, list_schedule(inputs));
  // Copied before `first` is moved into `best`.
  const std::uint32_t initial_horizon = first.horizon;
  OptimizedSchedule best{
      .schedule = std::move(first),
      .selected_kind = FULL_DUPLEX_CANDIDATE,
      .neighborhood_improvements = 0,
      .initial_horizon = initial_horizon,
      .endpoint_lower_bound = endpoint_lower_bound(transfers, tile_count),
  };
  // Matching waves run before the shifting-bottleneck search and the neighbourhood passes, so
  // those later steps start from whichever schedule is best by then.
  QUELM_TRY_VOID(try_matching_waves(inputs, best));
  if (shifting_bottleneck) QUELM_TRY_VOID(shifting_bottleneck_search(inputs, best));
  QUELM_TRY_VOID(improve_critical_neighborhoods(inputs, best));
  return best;
}

}  // namespace quelm::exchange
