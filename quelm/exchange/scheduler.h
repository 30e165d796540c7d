// The greedy list scheduler: hands out the chunks of one phase, each once its hazard predecessors
// have completed, earliest possible start first, and among equal starts the chunk whose endpoints
// carry the most words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <queue>
#include <span>
#include <vector>

#include "quelm/exchange/records.h"
#include "quelm/support/debug.h"

namespace quelm::exchange {

// The earliest cycle at which a tile's next send, and its next receive, may start.
struct TileFreeCycles {
  std::uint32_t send = 0;
  std::uint32_t receive = 0;
  friend bool operator==(const TileFreeCycles&, const TileFreeCycles&) = default;
};
QUELM_RECORD(TileFreeCycles, (send, receive))

// A transfer handed out by the scheduler and the earliest cycle it may start.
struct TransferStart {
  std::size_t transfer = 0;
  std::uint32_t start = 0;
  friend bool operator==(const TransferStart&, const TransferStart&) = default;
};
QUELM_RECORD(TransferStart, (transfer, start))

// An entry of the ready heap. Pressure is the endpoint words of the source and of every destination
// tile as they stood when the entry was made.
struct ReadyTransfer {
  std::uint64_t pressure = 0;
  std::uint64_t destination_count = 0;
  std::uint64_t transfer = 0;
  std::uint32_t start = 0;
  std::uint32_t words = 0;
  std::uint16_t source_tile = 0;
  friend bool operator==(const ReadyTransfer&, const ReadyTransfer&) = default;
};
QUELM_RECORD(ReadyTransfer, (pressure, destination_count, transfer, start, words, source_tile))

// Whether `a` is handed out after `b`: smaller start first, then larger pressure, more
// destinations, more words, lower source tile, lower transfer index.
bool ready_after(const ReadyTransfer& a, const ReadyTransfer& b);

// Lives for one list schedule: built once, asked by next until it answers none, told by complete
// after every placement. Borrows the transfers for its life.
class TransferScheduler {
 public:
  // Every source and destination tile must be below `tile_count` (stops the process otherwise).
  TransferScheduler(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

  // The ready transfer of highest priority and its start: the latest of its ready cycle, its
  // source's send free cycle and its destinations' receive free cycles. An entry whose start has
  // moved since it was made goes back into the heap with the new start (and a fresh pressure);
  // a changed pressure alone does not re-rank an entry. None when nothing is ready.
  std::optional<TransferStart> next(std::span<const TileFreeCycles> tile_free);

  // The transfer has been placed and ends at `end`: its hazard successors may not start before,
  // and with dynamic word pressure its words leave its endpoints' totals. Also accepts a transfer
  // that next never handed out; next then never hands it out. Completing one twice stops the
  // process.
  void complete(std::size_t transfer, std::uint32_t end);

  bool is_complete() const { return completed_ == transfers_.size(); }

  // Set when some transfer has two or more destinations: only then do endpoint totals shrink as
  // transfers complete.
  bool dynamic_word_pressure() const { return dynamic_word_pressure_; }
  // Per tile: the words of every transfer it sends, plus the words of every destination entry on it
  // (of the transfers not yet completed, with dynamic word pressure).
  std::span<const std::uint64_t> endpoint_words() const { return endpoint_words_; }

 private:
  struct LaterFirst {
    bool operator()(const ReadyTransfer& a, const ReadyTransfer& b) const { return ready_after(a, b); }
  };

  std::uint64_t pressure(const PendingTransfer& transfer) const;
  void push_ready(std::size_t transfer, std::uint32_t start);

  std::span<const PendingTransfer> transfers_;
  std::vector<std::uint64_t> endpoint_words_;
  std::vector<std::vector<std::size_t>> successors_;
  std::vector<std::uint64_t> predecessors_;
  std::vector<std::uint32_t> ready_cycles_;
  std::vector<bool> done_;
  bool dynamic_word_pressure_ = false;
  std::priority_queue<ReadyTransfer, std::vector<ReadyTransfer>, LaterFirst> ready_;
  std::size_t completed_ = 0;
};

}  // namespace quelm::exchange
