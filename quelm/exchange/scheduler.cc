/*
 * Hands out transfers one at a time in an order that respects memory hazards, with each transfer
 * started as early as the tiles allow. The constructor totals each tile's words, builds successor
 * lists and predecessor counts from memory_dependencies, and queues every hazard-free transfer at
 * cycle 0. The caller loops: call next with each tile's free send and receive cycles, place the
 * returned transfer, then call complete with its end cycle. complete releases the transfer's
 * successors. Queue entries whose start has moved are put back with the newer start when next sees
 * them.
 */
#include "quelm/exchange/scheduler.h"

#include <algorithm>
#include <tuple>

#include "quelm/exchange/hazards.h"
#include "quelm/support/arith.h"
#include "quelm/support/assert.h"

namespace quelm::exchange {

// Earliest start goes first. Ties go to higher pressure, then more destinations, then more words,
// then lower source tile, then lower index. For example, with both entries at start 10 and
// pressures 300 and 200, the 300 entry comes first.
bool ready_after(const ReadyTransfer& a, const ReadyTransfer& b) {
  // Larger is handed out later: reversed fields are those where more goes first.
  return std::tie(a.start, b.pressure, b.destination_count, b.words, a.source_tile, a.transfer) >
         std::tie(b.start, a.pressure, a.destination_count, a.words, b.source_tile, b.transfer);
}

TransferScheduler::TransferScheduler(std::span<const PendingTransfer> transfers, std::uint16_t tile_count)
    : transfers_(transfers),
      endpoint_words_(tile_count, 0),
      successors_(transfers.size()),
      predecessors_(transfers.size(), 0),
      ready_cycles_(transfers.size(), 0),
      done_(transfers.size(), false) {
  for (const PendingTransfer& transfer : transfers) {
    at(endpoint_words_, transfer.source_tile) += transfer.words;
    for (const TransferDestination& destination : transfer.destinations) {
      at(endpoint_words_, destination.tile) += transfer.words;
    }
    // Per-tile word totals shrink as transfers complete, but only when some transfer is a
    // multicast.
    if (transfer.destinations.size() >= 2) dynamic_word_pressure_ = true;
  }
  for (const HazardPair& pair : memory_dependencies(transfers, tile_count)) {
    successors_[pair.earlier].push_back(pair.later);
    ++predecessors_[pair.later];
  }
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    // A transfer with no predecessors is queued at cycle 0.
    if (predecessors_[t] == 0) push_ready(t, 0);
  }
}

// Pressure sums the remaining words on the source tile and on every destination tile. The sum
// saturates instead of wrapping.
std::uint64_t TransferScheduler::pressure(const PendingTransfer& transfer) const {
  std::uint64_t total = endpoint_words_[transfer.source_tile];
  for (const TransferDestination& destination : transfer.destinations) {
    total = saturating_add(total, endpoint_words_[destination.tile]);
  }
  return total;
}

void TransferScheduler::push_ready(std::size_t t, std::uint32_t start) {
  const PendingTransfer& transfer = transfers_[t];
  ready_.push(ReadyTransfer{
      .pressure = pressure(transfer),
      .destination_count = transfer.destinations.size(),
      .transfer = t,
      .start = start,
      .words = transfer.words,
      .source_tile = transfer.source_tile,
  });
}

// Stale entries for transfers already done are skipped. A live entry's start is recomputed as the
// latest of its hazard-ready cycle, its source's send-free cycle and each destination's
// receive-free cycle. It is returned only if that start equals its queued key; otherwise it is
// queued again under the new start. A returned transfer has left the queue, so the caller must
// complete it.
std::optional<TransferStart> TransferScheduler::next(std::span<const TileFreeCycles> tile_free) {
  while (!ready_.empty()) {
    const ReadyTransfer entry = ready_.top();
    ready_.pop();
    const auto t = static_cast<std::size_t>(entry.transfer);
    if (done_[t]) continue;
    const PendingTransfer& transfer = transfers_[t];
    std::uint32_t start = std::max(ready_cycles_[t], at(tile_free, transfer.source_tile).send);
    for (const TransferDestination& destination : transfer.destinations) {
      start = std::max(start, at(tile_free, destination.tile).receive);
    }
    if (start == entry.start) return TransferStart{t, start};
    push_ready(t, start);
  }
  return std::nullopt;
}

void TransferScheduler::complete(std::size_t t, std::uint32_t end) {
  QUELM_ASSERT(t < transfers_.size(), "completed transfer {} of {}", t, transfers_.size());
  QUELM_ASSERT(!done_[t], "transfer {} completed twice", t);
  done_[t] = true;
  ++completed_;
  const PendingTransfer& transfer = transfers_[t];
  // Completed words leave the pressure totals, saturating at zero.
  if (dynamic_word_pressure_) {
    auto& source = endpoint_words_[transfer.source_tile];
    source = saturating_sub<std::uint64_t>(source, transfer.words);
    for (const TransferDestination& destination : transfer.destinations) {
      auto& words = endpoint_words_[destination.tile];
      words = saturating_sub<std::uint64_t>(words, transfer.words);
    }
  }
  // The successor list is moved out, and the moved-from vector is cleared so it is left in a known
  // empty state.
  const std::vector<std::size_t> successors = std::move(successors_[t]);
  successors_[t].clear();
  for (const std::size_t s : successors) {
    // A successor's ready cycle is the latest end among its predecessors. It is queued once, when
    // its count reaches zero.
    ready_cycles_[s] = std::max(ready_cycles_[s], end);
    if (--predecessors_[s] == 0 && !done_[s]) push_ready(s, ready_cycles_[s]);
  }
}

}  // namespace quelm::exchange
