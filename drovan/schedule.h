// The schedule of one tile in one exchange phase: the sender and receive rows placed on it at cycle
// offsets, and the encoding of the tile's program from them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "drovan/error.h"
#include "drovan/rows.h"
#include "drovan/words.h"
#include "quelm/support/debug.h"

namespace drovan {

// A sender row placed on a tile, with the cycles its payload occupies on the fabric.
struct ScheduledSender {
  TransferRow row{};
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  friend bool operator==(const ScheduledSender&, const ScheduledSender&) = default;
};
QUELM_RECORD(ScheduledSender, (row, payload_start, payload_end))

// What the last receive row placed on a tile left behind.
struct ReceiveStream {
  bool has_address = false;
  std::uint32_t next_address = 0;  // byte address right behind the last received word
  std::uint32_t source_end = 0;
  std::uint32_t pointer_end = 0;
  friend bool operator==(const ReceiveStream&, const ReceiveStream&) = default;
};
QUELM_RECORD(ReceiveStream, (has_address, next_address, source_end, pointer_end))

// One receive row placed at an offset.
struct ScheduledReceiverWindow {
  RowReceiveEvents events;  // sorted by cycle
  std::optional<std::uint32_t> pointer_address;
  std::uint32_t source_cycle = 0;
  std::uint32_t source_end = 0;
  std::uint32_t pointer_cycle = 0;
  std::uint32_t pointer_end = 0;
  std::uint32_t end = 0;
  friend bool operator==(const ScheduledReceiverWindow&, const ScheduledReceiverWindow&) = default;
};
QUELM_RECORD(ScheduledReceiverWindow,
             (events, pointer_address, source_cycle, source_end, pointer_cycle, pointer_end, end))

// The window a receive row (timed at offset 0) occupies when placed at `offset` with `words` words,
// against the tile's current receive stream.
[[nodiscard]] Result<ScheduledReceiverWindow> scheduled_receive_window(const ReceiveRowTiming& timing,
                                                                       std::uint32_t offset, std::uint32_t words,
                                                                       const std::optional<ReceiveStream>& stream);

// Whether a receive row read at offset 0 would continue the stream: its data lands right behind the
// stream's, or neither has an address.
bool continues_receive_stream(const ReceiveRowTiming& timing, const std::optional<ReceiveStream>& stream);

// Checks events sorted by cycle: at one cycle there may be one event, or one receive pointer and
// one control.
[[nodiscard]] Result<void> validate_receive_events(std::span<const ReceiveEvent> events);

// Appends the words that issue `events` (sorted by cycle, each cycle at most two events) outside any
// send interval, starting at cycle `cursor`, then delay words up to `target`.
[[nodiscard]] Result<void> append_receive_events(std::vector<std::uint32_t>& words, std::uint32_t cursor,
                                                 std::span<const ReceiveEvent> events, std::uint32_t target);

// The schedule of one tile in one phase. All cycles count from the start of the phase. Placement
// keeps the receive events sorted by cycle and valid, and the senders' payloads disjoint.
class TileProgramSchedule {
 public:
  // Places a sender row at `offset`. Both placements leave the schedule unchanged on failure.
  [[nodiscard]] Result<void> append_sender_at(const TransferRow& row, std::uint32_t offset);
  // Places a receive row of `words` words at `offset`.
  [[nodiscard]] Result<ScheduledReceiverWindow> append_receiver_at(const TransferRow& row, std::uint32_t offset,
                                                                   std::uint32_t words);
  // The tile's program: delay, receive and send words, receive controls riding on send words where
  // they fall inside a send interval, and the return word.
  [[nodiscard]] Result<std::vector<std::uint32_t>> finish() const;
  // finish() into `words` (cleared first), reusing its storage; a two-word send at an odd word
  // index fails with SendpicpAlignment here.
  [[nodiscard]] Result<void> encode(std::vector<std::uint32_t>& words) const;

  // Every sender row placed on the tile, in placement order.
  const std::vector<ScheduledSender>& senders() const { return senders_; }
  // Every receive control and pointer that must take effect on the tile, sorted by cycle (stable).
  const std::vector<ReceiveEvent>& receive_events() const { return events_; }
  const std::optional<ReceiveStream>& receive_stream() const { return stream_; }
  // The largest end of any row placed on the tile; 0 while nothing is placed.
  std::uint32_t horizon() const { return horizon_; }

  // A sender's payload [start, end) and its index in senders().
  struct Payload {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t sender = 0;
    friend bool operator==(const Payload&, const Payload&) = default;
  };
  // The senders' payloads ordered by start.
  const std::vector<Payload>& payloads() const { return payloads_; }

  friend bool operator==(const TileProgramSchedule&, const TileProgramSchedule&) = default;

 private:
  friend class PhaseProgramBuilder;

  // Placement in two steps: prepare checks everything without changing the schedule, commit
  // applies the prepared change and cannot fail. A transfer touching several tiles prepares on all
  // of them before it commits on any.
  struct PreparedSender {
    SenderRowTiming timing;
    std::size_t payload_position = 0;
  };
  struct PreparedReceiver {
    ScheduledReceiverWindow window;
    std::uint32_t next_address = 0;
    std::optional<std::size_t> replaced_teardown;
  };
  [[nodiscard]] Result<PreparedSender> prepare_sender(const TransferRow& row, std::uint32_t offset) const;
  void commit_sender(const TransferRow& row, const PreparedSender& prepared);
  [[nodiscard]] Result<PreparedReceiver> prepare_receiver(const TransferRow& row, std::uint32_t offset,
                                                          std::uint32_t words) const;
  void commit_receiver(const PreparedReceiver& prepared);

  std::vector<ScheduledSender> senders_;
  std::vector<Payload> payloads_;
  std::vector<ReceiveEvent> events_;
  std::optional<ReceiveStream> stream_;
  std::uint32_t horizon_ = 0;
};

}  // namespace drovan
