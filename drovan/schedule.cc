/*
 * Places sender and receive rows on one tile at cycle offsets and checks each placement before it
 * changes anything. scheduled_receive_window shifts a receive row's events and data spans by the
 * offset. It pins the row's teardown to the end of the source data, and it drops the pointer when
 * the row continues the tile's receive stream. TileProgramSchedule splits each placement into a
 * const prepare step and a commit step. The prepare step returns insertion positions and event
 * indices computed against the current vectors, so nothing may change the schedule before the
 * matching commit.
 */
#include "drovan/schedule.h"

#include <algorithm>

#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/try.h"

namespace drovan {

namespace {

// Whether `count` events at one cycle, `pointers` of them receive pointers, may share it.
bool valid_run(std::size_t count, std::size_t pointers) { return count <= 1 || (count == 2 && pointers == 1); }

}  // namespace

// Without a stream nothing continues. A row with a pointer address continues only an addressed
// stream whose next address equals it, and a row without one continues only a stream that had none
// either.
bool continues_receive_stream(const ReceiveRowTiming& timing, const std::optional<ReceiveStream>& stream) {
  if (!stream) return false;
  if (timing.pointer_address) return stream->has_address && *timing.pointer_address == stream->next_address;
  return !stream->has_address;
}

// Counts runs of adjacent events that share one cycle, so it relies on sorted input: equal cycles
// that are not adjacent form separate runs. Example: source and pointer at 7, then a teardown at
// 8, give runs of (2 events, 1 pointer) and (1, 0), both valid; source and teardown at 7 give (2,
// 0) and fail.
Result<void> validate_receive_events(std::span<const ReceiveEvent> events) {
  std::size_t i = 0;
  while (i < events.size()) {
    std::size_t j = i + 1;
    std::size_t pointers = events[i].kind == ReceiveEventKind::Pointer ? 1 : 0;
    while (j < events.size() && events[j].cycle == events[i].cycle) {
      if (events[j].kind == ReceiveEventKind::Pointer) ++pointers;
      ++j;
    }
    if (!valid_run(j - i, pointers)) return schedule_error("incompatible simultaneous receive controls");
    i = j;
  }
  return {};
}

Result<ScheduledReceiverWindow> scheduled_receive_window(const ReceiveRowTiming& timing, std::uint32_t offset,
                                                         std::uint32_t words,
                                                         const std::optional<ReceiveStream>& stream) {
  using quelm::checked_add;
  RowReceiveEvents events;
  for (const ReceiveEvent& event : timing.events) {
    const auto cycle = checked_add(offset, event.cycle);
    if (!cycle) return schedule_error("receive offset overflow");
    events.push_back({*cycle, event.word, event.kind});
  }
  // The window fields below add the offset to these row times without a check, so each sum is
  // checked here first; the pointer time is checked only when the row has one.
  if (!checked_add(offset, timing.teardown_cycle) || !checked_add(offset, timing.source_cycle) ||
      (timing.pointer_cycle && !checked_add(offset, *timing.pointer_cycle)) || !checked_add(offset, timing.end)) {
    return schedule_error("receive offset overflow");
  }
  ScheduledReceiverWindow window;
  window.source_cycle = offset + timing.source_cycle;
  const auto source_end = checked_add(window.source_cycle, words);
  if (!source_end) return schedule_error("receive source timing overflow");
  window.source_end = *source_end;
  const bool continues = continues_receive_stream(timing, stream);
  if (!timing.pointer_cycle) return schedule_error("receive pointer event");
  window.pointer_cycle = offset + *timing.pointer_cycle;
  const auto pointer_end = checked_add(window.pointer_cycle, words);
  if (!pointer_end) return schedule_error("receive payload timing overflow");
  window.pointer_end = *pointer_end;
  const auto row_source_end = checked_add(timing.source_cycle, words);
  if (!row_source_end) return schedule_error("receive source timing overflow");
  const auto row_pointer_end = checked_add(*timing.pointer_cycle, words);
  if (!row_pointer_end) return schedule_error("receive payload timing overflow");

  // The row must last until its payload has arrived; what it lasts beyond that is kept.
  const std::uint32_t data_end = std::max(*row_source_end, *row_pointer_end);
  if (timing.end < data_end) return schedule_error("receive completion guard");
  // Each shifted end exceeds its row-relative end by the offset, so this equals offset plus
  // timing.end. Example: offset 100, source at 10, pointer at 16, 2 words and a row end of 26 give
  // data_end 18 and end 118 + 8 = 126.
  const auto end = checked_add(std::max(window.source_end, window.pointer_end), timing.end - data_end);
  if (!end) return schedule_error("receive horizon overflow");
  window.end = *end;

  // A continued stream keeps its pointer; the teardown closes the stream once the data has passed.
  for (ReceiveEvent& event : events) {
    // Moving the teardown can put it before the pointer or on another event's cycle, which is why
    // the events are sorted and validated again below; with 0 words it lands on the source control
    // and that run fails.
    if (event.kind == ReceiveEventKind::Teardown) event.cycle = window.source_end;
  }
  // A continued stream's pointer is already in effect, so this row's pointer event is dropped,
  // while pointer_address is still kept so that the stream's next address can be computed.
  if (continues) {
    events.erase(std::remove_if(events.begin(), events.end(),
                                [](const ReceiveEvent& event) { return event.kind == ReceiveEventKind::Pointer; }),
                 events.end());
  }
  // Stable insertion sort: a row has at most three events.
  for (std::size_t i = 1; i < events.size(); ++i) {
    for (std::size_t j = i; j > 0 && events[j].cycle < events[j - 1].cycle; --j) std::swap(events[j], events[j - 1]);
  }
  QUELM_TRY_VOID(validate_receive_events(events));
  window.events = std::move(events);
  window.pointer_address = timing.pointer_address;
  return window;
}

Result<TileProgramSchedule::PreparedSender> TileProgramSchedule::prepare_sender(const TransferRow& row,
                                                                                std::uint32_t offset) const {
  QUELM_TRY(const SenderRowTiming timing, sender_row_timing(row, offset));
  const std::uint32_t start = timing.payload_start;
  // Payloads are disjoint and ordered by start, so only the last one starting before the new end
  // can overlap the new payload.
  const auto next = std::ranges::lower_bound(payloads_, timing.payload_end, {}, &Payload::start);
  // Example: with payloads [10, 20) and [20, 30), a new [29, 39) gets next at the end and [20, 30)
  // ends after 29, so it overlaps. A new [5, 10) gets the first payload as next, has no
  // predecessor and fits.
  if (next != payloads_.begin() && std::prev(next)->end > start) return schedule_error("overlapping outgoing messages");
  // A receive control cannot ride on the SEND that carries the payload's address, nor take effect
  // as the SEND is issued.
  const auto event = std::ranges::lower_bound(events_, start, {}, &ReceiveEvent::cycle);
  // Fails when the first event at or after the payload start falls at start or start + 1; the
  // saturating add keeps a start at the top of the range from wrapping. Example: with an event at
  // 10, payloads starting at 9 or 10 fail and one starting at 8 passes.
  if (event != events_.end() && event->cycle <= quelm::saturating_add(start, 1u)) {
    return schedule_error("unencodable initial send control");
  }
  return PreparedSender{timing, static_cast<std::size_t>(next - payloads_.begin())};
}

void TileProgramSchedule::commit_sender(const TransferRow& row, const PreparedSender& prepared) {
  const SenderRowTiming& timing = prepared.timing;
  horizon_ = std::max(horizon_, timing.end);
  // The sender index is senders_.size() taken before the push_back below, which is the index the
  // new sender gets.
  payloads_.insert(payloads_.begin() + static_cast<std::ptrdiff_t>(prepared.payload_position),
                   Payload{timing.payload_start, timing.payload_end, static_cast<std::uint32_t>(senders_.size())});
  senders_.push_back(ScheduledSender{row, timing.payload_start, timing.payload_end});
}

Result<void> TileProgramSchedule::append_sender_at(const TransferRow& row, std::uint32_t offset) {
  QUELM_TRY(const PreparedSender prepared, prepare_sender(row, offset));
  commit_sender(row, prepared);
  return {};
}

Result<TileProgramSchedule::PreparedReceiver> TileProgramSchedule::prepare_receiver(const TransferRow& row,
                                                                                    std::uint32_t offset,
                                                                                    std::uint32_t words) const {
  QUELM_TRY(const ReceiveRowTiming timing, receive_row_timing(row, 0));
  QUELM_TRY(ScheduledReceiverWindow window, scheduled_receive_window(timing, offset, words, stream_));
  PreparedReceiver prepared{std::move(window), 0, std::nullopt};
  const ScheduledReceiverWindow& placed = prepared.window;

  if (placed.pointer_address) {
    // The next byte address is the pointer address plus 4 bytes per word, so 0x100 with 2 words
    // gives 0x108; both the product and the sum are checked for overflow.
    const auto bytes = quelm::checked_mul(words, 4u);
    const auto address = bytes ? quelm::checked_add(*placed.pointer_address, *bytes) : std::nullopt;
    if (!address) return schedule_error("receive address overflow");
    prepared.next_address = *address;
  }

  // A row that starts where the stream's data ended replaces the stream's teardown.
  if (stream_) {
    // A data span that starts before the stream's matching span ends is an overlap; a span that
    // starts exactly at that end is allowed.
    if (placed.source_cycle < stream_->source_end || placed.pointer_cycle < stream_->pointer_end) {
      return schedule_error("overlapping receive streams");
    }
    // The stream's teardown was pinned to its source end, so it is sought from the back of the run
    // at that cycle. Its index refers to events_ as it is before this row's events are inserted.
    if (placed.source_cycle == stream_->source_end) {
      const auto [first, last] = std::ranges::equal_range(events_, stream_->source_end, {}, &ReceiveEvent::cycle);
      for (auto it = last; it != first;) {
        --it;
        if (it->kind == ReceiveEventKind::Teardown) {
          prepared.replaced_teardown = static_cast<std::size_t>(it - events_.begin());
          break;
        }
      }
      if (!prepared.replaced_teardown) return schedule_error("receive neutral event");
    }
  }

  // Only the runs at the window's cycles change; every other run is valid already.
  for (std::size_t i = 0; i < placed.events.size(); ++i) {
    const std::uint32_t cycle = placed.events[i].cycle;
    // The window's events are sorted, so skipping a repeated cycle visits each distinct cycle
    // once, and the inner loop below counts every window event at that cycle.
    if (i > 0 && placed.events[i - 1].cycle == cycle) continue;
    std::size_t count = 0;
    std::size_t pointers = 0;
    const auto [first, last] = std::ranges::equal_range(events_, cycle, {}, &ReceiveEvent::cycle);
    for (auto it = first; it != last; ++it) {
      // The teardown that commit will erase must not count against the new events; an empty
      // optional never equals an index.
      if (prepared.replaced_teardown == static_cast<std::size_t>(it - events_.begin())) continue;
      ++count;
      if (it->kind == ReceiveEventKind::Pointer) ++pointers;
    }
    for (std::size_t j = i; j < placed.events.size() && placed.events[j].cycle == cycle; ++j) {
      ++count;
      if (placed.events[j].kind == ReceiveEventKind::Pointer) ++pointers;
    }
    if (!valid_run(count, pointers)) return schedule_error("incompatible simultaneous receive controls");
  }
  return prepared;
}

void TileProgramSchedule::commit_receiver(const PreparedReceiver& prepared) {
  const ScheduledReceiverWindow& window = prepared.window;
  if (prepared.replaced_teardown) {
    // The teardown is erased before any insertion, because inserts would shift the index recorded
    // by prepare_receiver.
    events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(*prepared.replaced_teardown));
  }
  // Behind the events already at the same cycle, as a stable sort would put them.
  for (const ReceiveEvent& event : window.events) {
    events_.insert(std::ranges::upper_bound(events_, event.cycle, {}, &ReceiveEvent::cycle), event);
  }
  horizon_ = std::max(horizon_, window.end);
  stream_ =
      ReceiveStream{window.pointer_address.has_value(), prepared.next_address, window.source_end, window.pointer_end};
}

Result<ScheduledReceiverWindow> TileProgramSchedule::append_receiver_at(const TransferRow& row, std::uint32_t offset,
                                                                        std::uint32_t words) {
  QUELM_TRY(PreparedReceiver prepared, prepare_receiver(row, offset, words));
  commit_receiver(prepared);
  return std::move(prepared.window);
}

}  // namespace drovan
