#include "drovan/phase.h"

#include <algorithm>

#include "drovan/diagnostic.h"
#include "drovan/topology.h"
#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/try.h"

namespace drovan {

namespace {

// Whether a window's events can join the tile's events as they are: no two pointers or two
// controls at one cycle (except the teardown a continuing row replaces), and no event where the
// tile's own sends could not carry it.
bool window_fits(const TileProgramSchedule& schedule, const ScheduledReceiverWindow& window) {
  const auto& stream = schedule.receive_stream();
  const bool replaces_teardown = stream && window.source_cycle == stream->source_end;
  const auto& events = schedule.receive_events();
  const auto& payloads = schedule.payloads();
  for (const ReceiveEvent& event : window.events) {
    const auto [first, last] = std::ranges::equal_range(events, event.cycle, {}, &ReceiveEvent::cycle);
    for (auto it = first; it != last; ++it) {
      switch (event.kind) {
        case ReceiveEventKind::Pointer:
          if (it->kind == ReceiveEventKind::Pointer) return false;
          break;
        case ReceiveEventKind::Teardown:
          if (it->kind != ReceiveEventKind::Pointer) return false;
          break;
        case ReceiveEventKind::SourceControl:
          if (it->kind == ReceiveEventKind::SourceControl) return false;
          if (it->kind == ReceiveEventKind::Teardown && !replaces_teardown) return false;
          break;
      }
    }
    // A payload starting at the event's cycle or one cycle before it.
    const auto payload = std::ranges::lower_bound(payloads, quelm::saturating_sub(event.cycle, 1u), {},
                                                  &TileProgramSchedule::Payload::start);
    if (payload != payloads.end() && payload->start <= event.cycle) return false;
  }
  return true;
}

// The earliest offset from `offset` at which the receive row fits the tile's events and stream.
[[nodiscard]] Result<std::uint32_t> earliest_receive_offset(const TileProgramSchedule& schedule,
                                                            const ReceiveRowTiming& timing, std::uint32_t offset,
                                                            std::uint32_t words) {
  const auto& stream = schedule.receive_stream();
  if (stream) {
    offset = std::max(offset, quelm::saturating_sub(stream->source_end, timing.source_cycle));
    // Placing the row refuses a pointer cycle before the stream's pointer end even when the row
    // continues the stream (a 52-word row's pointer comes a cycle earlier than other rows'), so
    // the bound holds for every row with a pointer.
    if (!timing.pointer_cycle && !continues_receive_stream(timing, stream)) {
      return schedule_error("receive pointer event");
    }
    if (timing.pointer_cycle) {
      offset = std::max(offset, quelm::saturating_sub(stream->pointer_end, *timing.pointer_cycle));
    }
  }
  for (;;) {
    QUELM_TRY(const ScheduledReceiverWindow window, scheduled_receive_window(timing, offset, words, stream));
    if (window_fits(schedule, window)) return offset;
    const auto next = quelm::checked_add(offset, 1u);
    if (!next) return schedule_error("receive offset overflow");
    offset = *next;
  }
}

// The earliest offset from `offset` at which the sender's payload, p0..p1 cycles into its row,
// meets no other payload of the tile and no receive event at its first two cycles.
[[nodiscard]] Result<std::uint32_t> earliest_send_offset(const TileProgramSchedule& schedule, std::uint32_t p0,
                                                         std::uint32_t p1, std::uint32_t offset) {
  const auto& payloads = schedule.payloads();
  const auto& events = schedule.receive_events();
  for (;;) {
    const auto start = quelm::checked_add(offset, p0);
    const auto end = quelm::checked_add(offset, p1);
    if (!start || !end) return schedule_error("send offset overflow");
    // Payloads are disjoint and ordered, so the last one starting before the end reaches furthest.
    const auto next = std::ranges::lower_bound(payloads, *end, {}, &TileProgramSchedule::Payload::start);
    if (next != payloads.begin() && std::prev(next)->end > *start) {
      offset = std::prev(next)->end - p0;
      continue;
    }
    const auto event = std::ranges::lower_bound(events, *start, {}, &ReceiveEvent::cycle);
    if (event != events.end() && event->cycle - *start <= 1) {
      const auto later = quelm::checked_add(offset, 1u);
      if (!later) return schedule_error("send offset overflow");
      offset = *later;
      continue;
    }
    return offset;
  }
}

// The sender row's timing at `offset` for a transfer of `words` words, which must be the number of
// words the row sends: receive windows and teardowns are placed by it.
[[nodiscard]] Result<SenderRowTiming> transfer_sender_timing(const TransferRow& row, std::uint32_t offset,
                                                             std::uint32_t words) {
  QUELM_TRY(const SenderRowTiming timing, sender_row_timing(row, offset));
  if (sender_payload_words(row) != words) return std::unexpected(exchange_error::Count{words});
  return timing;
}

}  // namespace

Result<void> PhaseProgramBuilder::check_receivers(std::uint16_t sender,
                                                  std::span<const std::uint16_t> receivers) const {
  const auto repeated = detail::first_repeated_tile(receivers);
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (receivers[i] == sender || repeated == i) return std::unexpected(exchange_error::DuplicateTile{});
    if (receivers[i] >= schedules_.size()) return std::unexpected(exchange_error::Tile{receivers[i]});
  }
  return {};
}

std::uint16_t PhaseProgramBuilder::tile_count() const {
  QUELM_ASSERT(schedules_.size() <= 0xFFFF, "phase tile count was supplied as u16");
  return static_cast<std::uint16_t>(schedules_.size());
}

std::uint32_t PhaseProgramBuilder::event_cycles() const {
  std::uint32_t cycles = 0;
  for (const TileProgramSchedule& schedule : schedules_) cycles = std::max(cycles, schedule.horizon());
  return cycles;
}

std::size_t PhaseProgramBuilder::active_tile_count() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(schedules_, [](const TileProgramSchedule& schedule) { return schedule.horizon() != 0; }));
}

Result<PhaseTransferTiming> PhaseProgramBuilder::transfer_timing_at(std::uint16_t sender,
                                                                    std::span<const std::uint16_t> receivers,
                                                                    const TransferRows& rows, std::uint32_t offset,
                                                                    std::uint32_t words) const {
  if (receivers.size() != rows.receive_rows.size()) return schedule_error("receiver row count");
  if (sender >= schedules_.size()) return std::unexpected(exchange_error::Tile{sender});
  QUELM_TRY(const SenderRowTiming send, transfer_sender_timing(rows.sender_row, offset, words));
  QUELM_TRY_VOID(check_receivers(sender, receivers));
  PhaseTransferTiming timing;
  timing.send_start = send.payload_start;
  timing.send_memory_end = send.payload_end;
  timing.send_end = send.end;
  timing.end = send.end;
  timing.receive_starts.reserve(receivers.size());
  timing.receive_memory_ends.reserve(receivers.size());
  timing.receive_ends.reserve(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t receiver = receivers[i];
    QUELM_TRY(const ReceiveRowTiming row, receive_row_timing(rows.receive_rows[i], 0));
    QUELM_TRY(const ScheduledReceiverWindow window,
              scheduled_receive_window(row, offset, words, schedules_[receiver].receive_stream()));
    timing.receive_starts.push_back(window.pointer_cycle);
    timing.receive_memory_ends.push_back(window.pointer_end);
    timing.receive_ends.push_back(window.end);
    timing.end = std::max(timing.end, window.end);
  }
  return timing;
}

Result<std::uint32_t> PhaseProgramBuilder::earliest_transfer_offset(std::uint16_t sender,
                                                                    std::span<const std::uint16_t> receivers,
                                                                    const TransferRows& rows, std::uint32_t words,
                                                                    std::uint32_t start) const {
  if (receivers.size() != rows.receive_rows.size()) return schedule_error("receiver row count");
  if (sender >= schedules_.size()) return std::unexpected(exchange_error::Tile{sender});
  QUELM_TRY(const SenderRowTiming send, transfer_sender_timing(rows.sender_row, 0, words));
  // Refused here as placing it would refuse it, so that no offset is offered for a transfer that
  // can never be placed.
  QUELM_TRY_VOID(check_receivers(sender, receivers));

  // The rows' timings do not depend on the offset; read them once, in receiver order.
  std::vector<ReceiveRowTiming> receive_timings;
  receive_timings.reserve(receivers.size());
  TileProgramSchedule trial;
  std::vector<std::uint32_t> trial_words;

  std::uint32_t offset = start;
  for (;;) {
    // Passes until every tile accepts the offset as it is.
    for (;;) {
      const std::uint32_t pass_start = offset;
      QUELM_TRY(offset, earliest_send_offset(schedules_[sender], send.payload_start, send.payload_end, offset));
      for (std::size_t i = 0; i < receivers.size(); ++i) {
        const std::uint16_t receiver = receivers[i];
        if (i == receive_timings.size()) {
          QUELM_TRY(ReceiveRowTiming timing, receive_row_timing(rows.receive_rows[i], 0));
          receive_timings.push_back(std::move(timing));
        }
        QUELM_TRY(offset, earliest_receive_offset(schedules_[receiver], receive_timings[i], offset, words));
      }
      if (offset == pass_start) break;
    }

    // Encoding every tile involved decides what the timing rules alone cannot: whether the two-word
    // sends land on even word indices.
    const auto try_tile = [&](std::uint16_t tile, auto&& place) -> Result<void> {
      trial = schedules_[tile];
      QUELM_TRY_VOID(place(trial));
      return trial.encode(trial_words);
    };
    Result<void> fits = try_tile(
        sender, [&](TileProgramSchedule& schedule) { return schedule.append_sender_at(rows.sender_row, offset); });
    for (std::size_t i = 0; fits && i < receivers.size(); ++i) {
      fits = try_tile(receivers[i], [&](TileProgramSchedule& schedule) -> Result<void> {
        QUELM_TRY_VOID(schedule.append_receiver_at(rows.receive_rows[i], offset, words));
        return {};
      });
    }
    if (fits) return offset;
    if (!std::holds_alternative<exchange_error::SendpicpAlignment>(fits.error())) return std::unexpected(fits.error());
    const auto next = quelm::checked_add(offset, 1u);
    if (!next) return schedule_error("receive offset overflow");
    offset = *next;
  }
}

Result<PhaseTransferTiming> PhaseProgramBuilder::append_transfer_at(std::uint16_t sender,
                                                                    std::span<const std::uint16_t> receivers,
                                                                    const TransferRows& rows, std::uint32_t offset,
                                                                    std::uint32_t words) {
  // The timing has checked the row count, the word count and that every tile is in the phase and
  // named once.
  auto timing = transfer_timing_at(sender, receivers, rows, offset, words);
  if (!timing) return timing;

  // Every tile is prepared before any changes, so a failure leaves the builder as it was.
  QUELM_TRY(const TileProgramSchedule::PreparedSender prepared_sender,
            schedules_[sender].prepare_sender(rows.sender_row, offset));
  std::vector<TileProgramSchedule::PreparedReceiver> prepared_receivers;
  prepared_receivers.reserve(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    QUELM_TRY(TileProgramSchedule::PreparedReceiver prepared,
              schedules_[receivers[i]].prepare_receiver(rows.receive_rows[i], offset, words));
    prepared_receivers.push_back(std::move(prepared));
  }

  schedules_[sender].commit_sender(rows.sender_row, prepared_sender);
  for (std::size_t i = 0; i < receivers.size(); ++i) schedules_[receivers[i]].commit_receiver(prepared_receivers[i]);
  transfers_.push_back(ScheduledPhaseTransfer{std::vector<std::uint16_t>(receivers.begin(), receivers.end()),
                                              rows.receive_rows, rows.sender_row, offset, words, sender});
  return timing;
}

Result<PhasePrograms> PhaseProgramBuilder::finish() && {
  // The schedules hold exactly what replaying the placed transfers in order onto empty schedules
  // gives: every placement was all-or-nothing and touched each tile at most once.
  PhasePrograms result;
  result.programs.resize(schedules_.size());
  result.tile_event_cycles.reserve(schedules_.size());
  for (std::size_t tile = 0; tile < schedules_.size(); ++tile) {
    const TileProgramSchedule& schedule = schedules_[tile];
    result.tile_event_cycles.push_back(schedule.horizon());
    result.event_cycles = std::max(result.event_cycles, schedule.horizon());
    if (schedule.horizon() == 0) continue;
    QUELM_TRY(std::vector<std::uint32_t> words, schedule.finish());
    QUELM_TRY_VOID(diagnostic::detail::check_encoded_tile_program(schedule, words));
    result.programs[tile] = std::move(words);
  }
  return result;
}

}  // namespace drovan
