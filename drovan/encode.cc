// Encoding a tile's schedule into its exchange program.
#include <algorithm>
#include <boost/container/static_vector.hpp>

#include "drovan/schedule.h"
#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/try.h"

namespace drovan {

namespace {

// The end of the run of events that share events[begin]'s cycle.
std::size_t run_end(std::span<const ReceiveEvent> events, std::size_t begin) {
  std::size_t end = begin + 1;
  while (end < events.size() && events[end].cycle == events[begin].cycle) ++end;
  return end;
}

struct SendpicpPair {
  ReceiveEvent pointer;
  ReceiveEvent control;
};

// The receive pointer and the control that one SENDPICP pair issues together.
[[nodiscard]] Result<SendpicpPair> pick_sendpicp_pair(const ReceiveEvent& a, const ReceiveEvent& b) {
  const bool a_pointer = a.kind == ReceiveEventKind::Pointer;
  const bool b_pointer = b.kind == ReceiveEventKind::Pointer;
  if (a_pointer && b_pointer) return schedule_error("SENDPICP source");
  if (!a_pointer && !b_pointer) return schedule_error("SENDPICP pointer");
  if (a.cycle != b.cycle) return schedule_error("SENDPICP event time");
  return a_pointer ? SendpicpPair{a, b} : SendpicpPair{b, a};
}

// A SENDPICP pair sending `count` words from `word_address` (count words of no payload when the
// direction is 0) while issuing the pair's pointer and control.
void push_sendpicp(std::vector<std::uint32_t>& words, const SendpicpPair& pair, std::uint32_t count,
                   std::uint32_t word_address, std::uint32_t direction) {
  QUELM_ASSERT(count >= 1 && count <= MAX_SEND_WORDS && word_address <= 0x3FFFFu, "SENDPICP of {} words at {}", count,
               word_address);
  words.push_back(0xF0000000u | (((pair.pointer.word >> 18) & 1u) << 27) | ((count - 1) << 21) | (word_address << 3) |
                  direction);
  words.push_back((control_operand(pair.control.word) << 18) | (pair.pointer.word & 0x3FFFFu));
}

// A one-word send of `count` words that issues one receive pointer or control.
std::uint32_t send_with_receive_operand(const ReceiveEvent& event, std::uint32_t count) {
  QUELM_ASSERT(count >= 1 && count <= MAX_SEND_WORDS, "send of {} words", count);
  std::uint32_t word = 0x70100000u | ((count - 1) << 21);
  if (event.kind == ReceiveEventKind::Pointer) {
    word |= (1u << 19) | (event.word & (1u << 18)) | (event.word & 0x3FFFFu);
  } else {
    const std::uint32_t operand = control_operand(event.word);
    word |= ((operand >> 13) & 1u) << 18 | (operand & 0x1FFFu);
  }
  return word;
}

// Delay words totalling `cycles` spread over exactly `count` words, each as long as it may be
// while leaving at least one cycle for every word still to come.
void push_spread_delays(std::vector<std::uint32_t>& words, std::uint32_t cycles, std::uint32_t count) {
  for (std::uint32_t left = count; left > 0; --left) {
    const std::uint32_t step = std::min(MAX_DELAY_CYCLES, cycles - (left - 1));
    words.push_back(delay_word(step));
    cycles -= step;
  }
}

// Emits one sender's payload from its payload start, with the receive events inside the payload
// riding on its send words. `t` is the cycle at which the next word starts.
[[nodiscard]] Result<void> encode_sender(std::vector<std::uint32_t>& out, std::uint32_t& t,
                                         const ScheduledSender& sender, std::span<const ReceiveEvent> inside) {
  std::optional<std::uint32_t> send;
  for (std::size_t i = 1; i < sender.row.size() && sender.row[i] != RETURN_INSTRUCTION; ++i) {
    if (word_form(sender.row[i]) != WordForm::Send) continue;
    if (send) return schedule_error("multiple initial sends");
    send = sender.row[i];
  }
  if (!send) return schedule_error("sender payload");
  const std::uint32_t payload = sender_payload_words(sender.row);
  const std::uint32_t base = send_word_address(*send);
  const std::uint32_t direction = send_direction(*send);
  std::uint32_t remaining = payload;
  std::uint32_t sent = 0;
  bool emitted = false;

  // Emits a chunk of the payload: the SEND (carrying the address) first, continuations after it.
  const auto push_chunk = [&](std::uint32_t count) {
    if (!emitted) {
      out.push_back(with_send_word_count(*send, count));
      emitted = true;
    } else {
      out.push_back(continuation_send_word(count, direction));
    }
    t += count;
    sent += count;
    remaining -= count;
  };

  for (std::size_t i = 0; i < inside.size();) {
    const std::size_t j = run_end(inside, i);
    const std::size_t count = j - i;
    QUELM_ASSERT(count <= 2, "receive event run of {} events", count);
    const std::uint32_t cycle = inside[i].cycle;
    // A receive operand riding on a send word takes effect one cycle after the word starts.
    if (cycle == 0) return schedule_error("send control at phase entry");
    const std::uint32_t issue = cycle - 1;
    if (issue < t) return schedule_error("send control order");
    if (issue - t >= remaining) return schedule_error("send control beyond payload");
    if (issue == t) {
      if (!emitted) return schedule_error("unencodable initial send control");
      if (count == 2 && out.size() % 2 == 1) return std::unexpected(exchange_error::SendpicpAlignment{});
    } else {
      boost::container::static_vector<std::uint32_t, 16> chunks;
      std::uint32_t gap = issue - t;
      while (gap > 0) {
        const std::uint32_t limit = chunks.empty() && !emitted ? MAX_SEND_WORDS : MAX_CONTINUATION_WORDS;
        chunks.push_back(std::min(gap, limit));
        gap -= chunks.back();
      }
      // A SENDPICP pair must start at an even word index: one more chunk fixes the parity.
      if (count == 2 && (out.size() + chunks.size()) % 2 == 1) {
        const auto split = std::find_if(chunks.rbegin(), chunks.rend(), [](std::uint32_t c) { return c > 1; });
        if (split == chunks.rend()) return std::unexpected(exchange_error::SendpicpAlignment{});
        const auto at = std::prev(split.base());
        const std::uint32_t rest = *at - 1;
        *at = 1;
        chunks.insert(std::next(at), rest);
      }
      for (const std::uint32_t chunk : chunks) push_chunk(chunk);
    }

    std::uint32_t bound = j < inside.size() ? quelm::saturating_sub(inside[j].cycle, 1u) : sender.payload_end;
    QUELM_ASSERT(bound > t, "send operand bound {} at cycle {}", bound, t);
    if (j < inside.size() && run_end(inside, j) - j == 2 && bound - t >= 2 && (out.size() + count) % 2 == 1) {
      --bound;  // room for a one-word continuation that puts the next SENDPICP on an even index
    }
    const std::uint32_t words = std::min({bound - t, remaining, MAX_SEND_WORDS});
    if (count == 1) {
      out.push_back(send_with_receive_operand(inside[i], words));
    } else {
      const std::uint64_t address = std::uint64_t{base} + sent;
      if (address > 0x3FFFFu) return schedule_error("SENDPICP operand");
      QUELM_TRY(const SendpicpPair pair, pick_sendpicp_pair(inside[i], inside[i + 1]));
      push_sendpicp(out, pair, words, static_cast<std::uint32_t>(address), direction);
    }
    t += words;
    sent += words;
    remaining -= words;
    i = j;
  }

  if (!emitted && remaining > 0) push_chunk(std::min(remaining, MAX_SEND_WORDS));
  while (remaining > 0) push_chunk(std::min(remaining, MAX_CONTINUATION_WORDS));
  if (t != sender.payload_end) return schedule_error("sender payload horizon");
  return {};
}

}  // namespace

Result<void> append_receive_events(std::vector<std::uint32_t>& out, std::uint32_t cursor,
                                   std::span<const ReceiveEvent> events, std::uint32_t target) {
  std::uint32_t t = cursor;
  for (std::size_t i = 0; i < events.size();) {
    const std::size_t j = run_end(events, i);
    const std::uint32_t cycle = events[i].cycle;
    QUELM_ASSERT(j - i <= 2, "receive event run of {} events", j - i);
    if (j - i == 1) {
      // A receive word placed on its own completes exactly at the event's cycle.
      if (cycle < t) return schedule_error("receive event order");
      if (cycle == t) return schedule_error("receive control issue interval");
      const std::uint32_t w = events[i].word;
      const WordForm form = word_form(w);
      if (form != WordForm::ReceivePointer && form != WordForm::ReceiveControl) {
        return schedule_error("receive timed event");
      }
      const std::uint32_t window = form == WordForm::ReceivePointer ? MAX_POINTER_CYCLES : MAX_CONTROL_CYCLES;
      if (cycle - t > window) {
        append_delay_words(out, cycle - window - t);
        t = cycle - window;
      }
      out.push_back(with_receive_cycles(w, cycle - t));
      t = cycle;
    } else {
      // A pointer and a control at one cycle: a SENDPICP pair that sends nothing, issued a cycle
      // earlier, at an even word index.
      if (cycle == 0) return schedule_error("receive control at phase entry");
      if (cycle - 1 < t) return schedule_error("plan delay order");
      const std::uint32_t gap = cycle - 1 - t;
      if (gap == 0 && out.size() % 2 == 1) return std::unexpected(exchange_error::SendpicpAlignment{});
      if (gap > 0) {
        std::uint32_t delays = quelm::div_ceil(gap, MAX_DELAY_CYCLES);
        if ((out.size() + delays) % 2 == 1) ++delays;
        if (delays > gap) return std::unexpected(exchange_error::SendpicpAlignment{});
        push_spread_delays(out, gap, delays);
      }
      t = cycle - 1;
      const std::uint32_t bound = j < events.size() ? quelm::saturating_sub(events[j].cycle, 1u) : target;
      if (bound < t) return schedule_error("receive control order");
      if (bound == t) return schedule_error("empty SENDPICP interval");
      const std::uint32_t count = std::min(bound - t, MAX_SEND_WORDS);
      QUELM_TRY(const SendpicpPair pair, pick_sendpicp_pair(events[i], events[i + 1]));
      push_sendpicp(out, pair, count, 0, 0);
      t += count;
    }
    i = j;
  }
  if (target < t) return schedule_error("plan delay order");
  append_delay_words(out, target - t);
  return {};
}

Result<void> TileProgramSchedule::encode(std::vector<std::uint32_t>& out) const {
  out.clear();
  for (std::size_t i = 1; i < payloads_.size(); ++i) {
    if (payloads_[i - 1].end > payloads_[i].start) return schedule_error("overlapping outgoing messages");
  }
  QUELM_TRY_VOID(validate_receive_events(events_));

  std::uint32_t t = 0;
  const std::span<const ReceiveEvent> events(events_);
  std::size_t next = 0;  // first event not yet emitted
  for (const Payload& payload : payloads_) {
    const auto rest = events.subspan(next);
    const auto before = static_cast<std::size_t>(
        std::ranges::lower_bound(rest, payload.start, {}, &ReceiveEvent::cycle) - rest.begin());
    QUELM_TRY_VOID(append_receive_events(out, t, rest.first(before), payload.start));
    t = payload.start;
    next += before;
    const auto after = events.subspan(next);
    const auto inside = static_cast<std::size_t>(
        std::ranges::upper_bound(after, payload.end, {}, &ReceiveEvent::cycle) - after.begin());
    QUELM_TRY_VOID(encode_sender(out, t, senders_[payload.sender], after.first(inside)));
    next += inside;
  }
  QUELM_TRY_VOID(append_receive_events(out, t, events.subspan(next), horizon_));
  out.push_back(RETURN_INSTRUCTION);
  return {};
}

Result<std::vector<std::uint32_t>> TileProgramSchedule::finish() const {
  std::vector<std::uint32_t> words;
  if (auto encoded = encode(words); !encoded) {
    // Outside the phase builder's retry the alignment failure is the encoding rule that failed.
    if (std::holds_alternative<exchange_error::SendpicpAlignment>(encoded.error())) {
      return schedule_error(SENDPICP_ALIGNMENT_FAILURE);
    }
    return std::unexpected(encoded.error());
  }
  return words;
}

}  // namespace drovan
