/*
 * Finds the transfers near the critical path of a materialized schedule and builds a new transfer
 * order from them. critical_neighborhood marks the chain of predecessor links ending at the
 * last-finishing transfer. It then widens that chain on each tile's sequence of transfers by a
 * square-root-sized window. critical_neighborhood_order replays all transfers as a list schedule
 * that respects memory_dependencies, picking ready transfers by repair_before against simulated
 * tile free cycles. It returns the schedule's own order when the replay cannot finish or too few
 * transfers are flagged.
 */
#include "quelm/exchange/neighborhood.h"

#include <algorithm>
#include <cmath>
#include <queue>
#include <tuple>
#include <utility>

#include "quelm/exchange/hazards.h"
#include "quelm/support/arith.h"
#include "quelm/support/assert.h"

namespace quelm::exchange {

namespace {

// Rank for a transfer missing from schedule.order. Dividing it by any divisor still gives the
// largest window, so such transfers come after ranked ones with the same start.
constexpr std::uint64_t kUnranked = UINT64_MAX;
// A transfer longer than this makes the replay give up and keep the old order.
constexpr std::uint32_t kLargestSimulatedWords = 0x3FFFFFFF;

// max(1, floor(sqrt(n))).
std::uint64_t root_at_least_one(std::uint64_t n) {
  // The double square root may be off by one either way for large n, so both loops correct it; n =
  // 10 gives 3, and n = 0 gives 0, raised to 1.
  auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
  while (r > 0 && r * r > n) --r;
  while ((r + 1) * (r + 1) <= n) ++r;
  return std::max<std::uint64_t>(r, 1);
}

// The chain of placements from the transfer that ends last back along predecessor links.
std::vector<std::uint8_t> critical_chain(const MaterializedSchedule& schedule) {
  const std::size_t n = schedule.placements.size();
  std::vector<std::uint8_t> chain(n, 0);
  std::optional<std::size_t> tail;
  for (std::size_t t = 0; t < n; ++t) {
    const std::optional<TransferPlacement>& placement = schedule.placements[t];
    // >= lets a later index win ties on end cycle.
    if (placement && (!tail || placement->end_cycle >= schedule.placements[*tail]->end_cycle)) tail = t;
  }
  // The walk stops at a transfer already on the chain, so a predecessor cycle cannot loop, or at
  // an unplaced transfer.
  for (std::optional<std::size_t> t = tail; t && !at(chain, *t);) {
    chain[*t] = 1;
    const std::optional<TransferPlacement>& placement = schedule.placements[*t];
    t = placement ? placement->predecessor : std::nullopt;
  }
  return chain;
}

struct RepairAfter {
  bool operator()(const RepairCandidate& a, const RepairCandidate& b) const { return repair_before(b, a); }
};

}  // namespace

CriticalNeighborhood critical_neighborhood(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
                                           const MaterializedSchedule& schedule) {
  std::vector<std::uint8_t> chain = critical_chain(schedule);
  // Each transfer is appended to its source tile's sequence and to each destination's sequence, in
  // schedule order.
  std::vector<std::vector<std::size_t>> sequences(tile_count);
  for (const std::size_t t : schedule.order) {
    const PendingTransfer& transfer = at(transfers, t);
    at(sequences, transfer.source_tile).push_back(t);
    for (const TransferDestination& destination : transfer.destinations) at(sequences, destination.tile).push_back(t);
  }
  std::vector<std::uint8_t> flags(chain.begin(), chain.end());
  for (const std::vector<std::size_t>& sequence : sequences) {
    const std::size_t m = sequence.size();
    // For example, a tile with m = 10 transfers gets r = 3, so a chain member at position 5 flags
    // positions 2 to 8, and one at position 1 flags 0 to 4.
    const std::size_t r = root_at_least_one(m);
    for (std::size_t k = 0; k < m; ++k) {
      if (!at(chain, sequence[k])) continue;
      const std::size_t last = std::min(m - 1, k + r);
      for (std::size_t j = k > r ? k - r : 0; j <= last; ++j) flags[sequence[j]] = 1;
    }
  }
  return CriticalNeighborhood{std::move(chain), std::move(flags)};
}

// An earlier simulated start wins first, then a smaller rank window, so transfers within one
// window of the old order compete on the keys after it. Rank and transfer index break the last
// ties, which makes the order strict.
bool repair_before(const RepairCandidate& a, const RepairCandidate& b) {
  // More hits, the flag set and more pressure come first: compared reversed.
  return std::tuple(a.start, a.window, b.incoming_base_hits, b.flag, b.pressure, a.rank, a.transfer) <
         std::tuple(b.start, b.window, a.incoming_base_hits, a.flag, a.pressure, b.rank, b.transfer);
}

RepairCandidate repair_ready(const RepairState& state, std::size_t t) {
  const PendingTransfer& transfer = at(state.transfers, t);
  // The transfer can start once its source has finished sending and every destination has finished
  // receiving.
  std::uint32_t start = at(state.tile_free, transfer.source_tile).send;
  std::uint64_t hits = 0;
  std::uint64_t pressure = at(state.remaining_words, transfer.source_tile);
  for (const TransferDestination& destination : transfer.destinations) {
    start = std::max(start, at(state.tile_free, destination.tile).receive);
    // A hit means the destination's previous receive ended exactly at this address, so this
    // receive continues it; a tile with no receive yet never hits.
    if (at(state.last_receive_ends, destination.tile) == destination.address) ++hits;
    pressure += at(state.remaining_words, destination.tile);
  }
  QUELM_ASSERT(state.divisor != 0, "repair window of 0");
  const std::uint64_t rank = at(state.ranks, t);
  return RepairCandidate{
      .window = rank / state.divisor,
      .incoming_base_hits = hits,
      .pressure = pressure,
      .rank = rank,
      .transfer = t,
      .start = start,
      .flag = at(state.flags, t) != 0,
  };
}

std::vector<std::size_t> critical_neighborhood_order(std::span<const PendingTransfer> transfers,
                                                     std::uint16_t tile_count, const MaterializedSchedule& schedule) {
  const std::size_t n = transfers.size();
  std::vector<std::size_t> unchanged = schedule.order;
  if (n < 2) return unchanged;
  QUELM_ASSERT(schedule.placements.size() == n, "schedule of {} transfers for {}", schedule.placements.size(), n);

  const std::vector<std::uint8_t> flags = critical_neighborhood(transfers, tile_count, schedule).flags;
  // With fewer than two flagged transfers the schedule's order is kept.
  if (std::ranges::count(flags, 1) < 2) return unchanged;

  std::vector<std::vector<std::size_t>> successors(n);
  std::vector<std::size_t> predecessors(n, 0);
  // A transfer becomes ready only after every earlier transfer it conflicts with in memory has
  // been ordered.
  for (const HazardPair& pair : memory_dependencies(transfers, tile_count)) {
    successors[pair.earlier].push_back(pair.later);
    ++predecessors[pair.later];
  }
  std::vector<std::uint64_t> ranks(n, kUnranked);
  for (std::size_t position = 0; position < schedule.order.size(); ++position) {
    at(ranks, schedule.order[position]) = position;
  }
  // These are the words still to move per tile, counting a transfer once at its source and once
  // per destination; they feed the pressure key.
  std::vector<std::uint64_t> remaining(tile_count, 0);
  for (const PendingTransfer& transfer : transfers) {
    remaining[transfer.source_tile] += transfer.words;
    for (const TransferDestination& destination : transfer.destinations) remaining[destination.tile] += transfer.words;
  }
  // The replay starts every tile at cycle 0, regardless of the schedule's actual placements.
  std::vector<TileFreeCycles> tile_free(tile_count);
  std::vector<std::optional<std::uint32_t>> last_receive_ends(tile_count);
  const RepairState state{
      .transfers = transfers,
      .tile_free = tile_free,
      .last_receive_ends = last_receive_ends,
      .remaining_words = remaining,
      .ranks = ranks,
      .divisor = root_at_least_one(n),
      .flags = flags,
  };

  // RepairAfter swaps the arguments so the queue's top is the candidate repair_before puts first.
  std::priority_queue<RepairCandidate, std::vector<RepairCandidate>, RepairAfter> queue;
  for (std::size_t t = 0; t < n; ++t) {
    if (predecessors[t] == 0) queue.push(repair_ready(state, t));
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  while (!queue.empty()) {
    const RepairCandidate best = queue.top();
    queue.pop();
    const auto t = static_cast<std::size_t>(best.transfer);
    // Queued candidates go stale as tile free cycles change. A changed candidate is requeued, and
    // only one that is still current is taken.
    const RepairCandidate current = repair_ready(state, t);
    if (current != best) {
      queue.push(current);
      continue;
    }
    const PendingTransfer& transfer = transfers[t];
    const std::optional<std::uint32_t> end = checked_add(current.start, transfer.words);
    // An end cycle past the uint32 range or an oversized transfer aborts the replay.
    if (!end || transfer.words > kLargestSimulatedWords) return unchanged;
    tile_free[transfer.source_tile].send = *end;
    remaining[transfer.source_tile] = saturating_sub<std::uint64_t>(remaining[transfer.source_tile], transfer.words);
    for (const TransferDestination& destination : transfer.destinations) {
      tile_free[destination.tile].receive = *end;
      // The next contiguous address is this one plus 4 per word; overflow leaves nullopt, which
      // matches no address.
      last_receive_ends[destination.tile] = checked_add(destination.address, 4 * transfer.words);
      remaining[destination.tile] = saturating_sub<std::uint64_t>(remaining[destination.tile], transfer.words);
    }
    order.push_back(t);
    for (const std::size_t s : successors[t]) {
      if (--predecessors[s] == 0) queue.push(repair_ready(state, s));
    }
  }
  // A cycle in the dependencies leaves some transfers never ready; the old order is kept then.
  return order.size() == n ? order : unchanged;
}

}  // namespace quelm::exchange
