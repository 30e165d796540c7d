/*
 * Builds and reads the nine-word transfer rows that move a block of words from one tile to others.
 * Topology::point_to_point and Topology::multicast check their inputs, map logical tiles to
 * physical ids, and use RowWriter, push_payload_sends and push_receive_body to lay out a sender
 * row and receive rows whose source controls complete mux + 1 cycles after the sender's SEND
 * starts. The timing readers walk a finished row word by word from an offset, adding each word's
 * cycles, to find where the payload, the receive events and the row end fall. Point-to-point
 * receive rows keep a source operand of 0 until finalize_point_receiver writes the sender's id.
 * The patch functions rewrite the word address in a row's SEND or receive pointer afterwards.
 */
#include "drovan/rows.h"

#include <algorithm>
#include <cstddef>

#include "drovan/topology.h"
#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/log.h"

namespace drovan {

namespace {

// Index of the first return word among words 2..8, if any.
std::optional<std::size_t> row_return_index(const TransferRow& row) {
  // Starts at 2 because word 0 is the sync word and both timing readers reject a return in word 1
  // before calling this.
  for (std::size_t i = 2; i < row.size(); ++i) {
    if (row[i] == RETURN_INSTRUCTION) return i;
  }
  return std::nullopt;
}

// Fills a row word by word; the rest stays zero.
class RowWriter {
 public:
  void push(std::uint32_t word) {
    // The builders push at most six words (sync, delay, SEND, continuation, delay, return, or
    // sync, control, three body words, return), so nine leaves room.
    QUELM_ASSERT(size_ < row_.size(), "transfer row longer than nine words");
    row_[size_++] = word;
  }
  const TransferRow& row() const { return row_; }

 private:
  TransferRow row_{};
  std::size_t size_ = 0;
};

// The payload words: a SEND of up to 64 words, then one continuation send for the rest.
void push_payload_sends(RowWriter& row, std::uint32_t words, std::uint32_t direction) {
  // Example: 100 words give a 64-word SEND and then a continuation of 36; 64 words or fewer give
  // the SEND alone.
  row.push(send_word(std::min(words, MAX_SEND_WORDS), direction));
  if (words > MAX_SEND_WORDS) row.push(continuation_send_word(words - MAX_SEND_WORDS, direction));
}

// The receive controls of a row after its source control: teardown, pointer and the closing delay,
// laid out so that the pointer and teardown meet the payload. `row_term` is twice the receiver's
// row; only its low seven bits matter.
void push_receive_body(RowWriter& row, std::uint32_t words, std::uint32_t row_term, std::uint32_t word_address) {
  // Short payloads put the teardown first. Example, 10 words with row term 0: pointer (0 + 51 -
  // 10) % 128 + 1 = 42 and a closing delay of 15.
  if (words < 52) {
    row.push(teardown_word(words));
    row.push(receive_pointer_word((row_term + 51 - words) % 128 + 1, word_address));
    row.push(delay_word(words + 5));
  } else if (words == 52) {
    // row_term is even, so masking the even sum with 0x7E gives the same as % 128; with row term 2
    // the pointer is 52 + 1 = 53, followed by a one-cycle teardown.
    row.push(receive_pointer_word(((row_term + 50) & 0x7Eu) + 1, word_address));
    row.push(teardown_word(1));
    row.push(delay_word(57));
  } else {
    // From 53 words the pointer comes first and the teardown counts the words past 52; 4148 words
    // with row term 2 give pointer (2 + 51) % 128 + 1 = 54 and teardown 4096.
    row.push(receive_pointer_word((row_term + 51) % 128 + 1, word_address));
    row.push(teardown_word(words - 52));
    row.push(delay_word(57));
  }
  // receive_row_timing only reads words before this return.
  row.push(RETURN_INSTRUCTION);
}

// Zero and counts above MAX_TRANSFER_WORDS are refused before any tile is looked up.
bool valid_word_count(std::uint32_t words) { return words != 0 && words <= MAX_TRANSFER_WORDS; }

// Byte addresses a patch can write: word aligned, and within the 18-bit word address fields.
bool patchable_address(std::uint32_t address) { return address % 4 == 0 && address <= 0xFFFFCu; }

}  // namespace

// Adds each word's cycles to a running cycle that starts at `offset`, from word 1 up to the
// return; the payload starts where the first SEND or continuation begins and ends where the last
// one finishes. Words after the return are not read. Example: offset 10, a 16-cycle delay, then an
// 8-word SEND give payload 26..34 and end 34.
Result<SenderRowTiming> sender_row_timing(const TransferRow& row, std::uint32_t offset) {
  if (row[0] != SYNC_SUPERVISOR_INSTRUCTION) return schedule_error("sender row entry");
  if (row[1] == RETURN_INSTRUCTION) return schedule_error("sender payload");
  const auto end_index = row_return_index(row);
  if (!end_index) return schedule_error("sender row return");
  std::uint32_t t = offset;
  std::optional<std::uint32_t> payload_start;
  std::uint32_t payload_end = 0;
  for (std::size_t i = 1; i < *end_index; ++i) {
    const std::uint32_t w = row[i];
    // A sum past UINT32_MAX is refused, but a row ending exactly at 4294967295 is accepted.
    const auto next = quelm::checked_add(t, word_cycles(w));
    if (!next) return schedule_error("sender event horizon overflow");
    const WordForm form = word_form(w);
    // A SEND in direction 0 puts nothing on the fabric, so the row would have no payload to time.
    if (form == WordForm::Send && send_direction(w) == 0) return schedule_error("sender direction");
    if (form == WordForm::Send || form == WordForm::ContinuationSend) {
      // payload_start stays at the first payload word, while payload_end moves on with every later
      // one.
      if (!payload_start) payload_start = t;
      payload_end = *next;
    }
    t = *next;
  }
  // Reached when the body holds only delays or other non-send words.
  if (!payload_start) return schedule_error("sender payload");
  return SenderRowTiming{*payload_start, payload_end, t};
}

// Does no checks: it skips word 0, stops at the first return or at the end of the nine words, and
// adds each send's cycles, e.g. SEND 64 plus continuation 100 give 164.
std::uint32_t sender_payload_words(const TransferRow& row) {
  std::uint32_t words = 0;
  for (std::size_t i = 1; i < row.size() && row[i] != RETURN_INSTRUCTION; ++i) {
    const WordForm form = word_form(row[i]);
    if (form == WordForm::Send || form == WordForm::ContinuationSend) words += word_cycles(row[i]);
  }
  return words;
}

// Walks the same words as sender_row_timing, but stamps each event with the cycle its word
// completes, after its cycles are added. A pointer, a teardown control and one other receive
// control may each occur once; teardown and source are required, the pointer is not. Example:
// offset 10 with source 4, teardown 3, pointer 49 and delay 8 gives events at 14, 17 and 66 and
// end 74.
Result<ReceiveRowTiming> receive_row_timing(const TransferRow& row, std::uint32_t offset) {
  if (row[0] != SYNC_SUPERVISOR_INSTRUCTION) return schedule_error("receive row entry");
  // A return in word 1 leaves no body, so it is reported as a missing teardown.
  if (row[1] == RETURN_INSTRUCTION) return schedule_error("receive teardown timing");
  const auto end_index = row_return_index(row);
  if (!end_index) return schedule_error("receive row return");
  ReceiveRowTiming timing;
  std::optional<std::uint32_t> teardown_cycle;
  std::optional<std::uint32_t> source_cycle;
  std::uint32_t t = offset;
  for (std::size_t i = 1; i < *end_index; ++i) {
    const std::uint32_t w = row[i];
    const auto next = quelm::checked_add(t, word_cycles(w));
    if (!next) return schedule_error("receive event horizon overflow");
    t = *next;
    const WordForm form = word_form(w);
    if (form == WordForm::ReceivePointer) {
      if (timing.pointer_cycle) return schedule_error("multiple receive pointers");
      timing.pointer_cycle = t;
      // The low 18 bits are a word address; shifting by 2 gives bytes, e.g. 0x14000 becomes
      // 0x50000.
      timing.pointer_address = (w << 2) & 0xFFFFCu;
      timing.events.push_back({t, w, ReceiveEventKind::Pointer});
    } else if (form == WordForm::ReceiveControl && is_teardown_control(w)) {
      if (teardown_cycle) return schedule_error("multiple receive teardowns");
      teardown_cycle = t;
      timing.events.push_back({t, w, ReceiveEventKind::Teardown});
    } else if (form == WordForm::ReceiveControl) {
      if (source_cycle) return schedule_error("multiple receive sources");
      source_cycle = t;
      timing.events.push_back({t, w, ReceiveEventKind::SourceControl});
    }
  }
  // Teardown is checked before source, so a row lacking both reports the teardown.
  if (!teardown_cycle) return schedule_error("receive teardown timing");
  if (!source_cycle) return schedule_error("receive source timing");
  timing.teardown_cycle = *teardown_cycle;
  timing.source_cycle = *source_cycle;
  timing.end = t;
  return timing;
}

// Checks run in order: word count, same tile, sender range, receiver range, so input with several
// faults reports the first. The SEND starts at cycle 112 - mux and the receive row's source
// control completes at 113, mux + 1 cycles later, where mux is the physical pair's timing term.
Result<PointToPointRows> Topology::point_to_point(std::uint16_t sender, std::uint16_t receiver,
                                                  std::uint32_t words) const {
  if (!valid_word_count(words)) return std::unexpected(exchange_error::Count{words});
  if (sender == receiver) return std::unexpected(exchange_error::DuplicateTile{});
  if (sender >= size()) return std::unexpected(exchange_error::Tile{sender});
  if (receiver >= size()) return std::unexpected(exchange_error::Tile{receiver});
  const std::uint16_t s = physical_ids_[sender];
  const std::uint16_t r = physical_ids_[receiver];
  const std::uint32_t d = direction(s, r);
  const std::int32_t mux = time_to_mux(s, r);
  // Above 112 the leading delay 112 - mux would be negative. Example: mux -28 gives a delay of
  // 140.
  if (mux >= 113) return schedule_error("sender delay");

  // The SEND starts 112 - mux cycles into the row, so that the receiver's source control, which
  // completes 113 cycles into its row, meets the data.
  const auto signed_words = static_cast<std::int64_t>(words);
  RowWriter sender_row;
  sender_row.push(SYNC_SUPERVISOR_INSTRUCTION);
  // No zero delay is pushed, so with mux 112 the SEND follows the sync word directly.
  if (mux != 112) sender_row.push(delay_word(static_cast<std::uint32_t>(112 - mux)));
  push_payload_sends(sender_row, words, d);
  // When padding applies, (112 - mux) + words + (mux - words - 106) = 6, so the row lasts at least
  // six cycles; mux 112 with 1 word pads 5. The 64-bit difference cannot wrap for large counts.
  if (mux - signed_words > 106) sender_row.push(delay_word(static_cast<std::uint32_t>(mux - signed_words - 106)));
  sender_row.push(RETURN_INSTRUCTION);

  RowWriter receive_row;
  receive_row.push(SYNC_SUPERVISOR_INSTRUCTION);
  receive_row.push(receive_control_word(113, 0));  // operand: the sender's id, written on finishing
  // The word address 0 stays until patch_receiver_address writes one.
  push_receive_body(receive_row, words, 2u * (r >> 6), 0);
  PointReceiver point_receiver;
  // The receive row uses six words, so eight hold it; finalize_point_receiver rebuilds the zero
  // ninth word.
  std::copy_n(receive_row.row().begin(), point_receiver.words.size(), point_receiver.words.begin());

  quelm::log::event(quelm::log::kDrovan, quelm::log::Level::Debug, "assembled point-to-point exchange",
                    quelm::log::field("sender_logical", sender), quelm::log::field("receiver_logical", receiver),
                    quelm::log::field("count", words));
  return PointToPointRows{sender_row.row(), point_receiver};
}

// Checks word count, sender range, a non-empty receiver list with no entry out of range, equal to
// the sender or repeated, then that the sender's id fits the source operand. The start delay e is
// schedule_offset plus the most negative term, and each source control completes at mux + e + 1,
// mux + 1 after the SEND at e. Example: offset 0 with terms -28 and -31 gives e 31 and controls at
// 4 and 1.
Result<TransferRows> Topology::multicast(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                         std::uint32_t words, std::uint32_t schedule_offset) const {
  if (!valid_word_count(words)) return std::unexpected(exchange_error::Count{words});
  if (sender >= size()) return std::unexpected(exchange_error::Tile{sender});
  if (receivers.empty()) return std::unexpected(exchange_error::ReceiverSet{});
  for (const std::uint16_t receiver : receivers) {
    if (receiver >= size() || receiver == sender) return std::unexpected(exchange_error::ReceiverSet{});
  }
  if (detail::first_repeated_tile(receivers)) return std::unexpected(exchange_error::ReceiverSet{});

  const std::uint16_t s = physical_ids_[sender];
  // The source controls name the sender by its id: cut to the operand's 13 bits, a wider id would
  // name another tile, and the teardown operand none.
  if (!carries_source_id(s)) return schedule_error("multicast source id");
  // Starting at 0 means positive terms add no start delay.
  std::int32_t lowest_mux = 0;
  for (const std::uint16_t receiver : receivers) {
    lowest_mux = std::min(lowest_mux, time_to_mux(s, physical_ids_[receiver]));
  }
  // The start delay makes up for negative timing terms, so that every source control can be
  // issued after the row starts.
  const auto start = quelm::checked_add(schedule_offset, static_cast<std::uint32_t>(-lowest_mux));
  // An overflowing sum and a start at or past MAX_CONTROL_CYCLES give the same error.
  if (!start || *start >= MAX_CONTROL_CYCLES) return schedule_error("multicast start cycle");
  const std::uint32_t e = *start;
  // Several receivers share MULTICAST_DIRECTION; a lone receiver gets the pair's own direction.
  const std::uint32_t d = receivers.size() == 1 ? direction(s, physical_ids_[receivers[0]]) : MULTICAST_DIRECTION;

  RowWriter sender_row;
  sender_row.push(SYNC_SUPERVISOR_INSTRUCTION);
  if (e > 0) sender_row.push(delay_word(e));
  push_payload_sends(sender_row, words, d);
  // Pads to six cycles in all: e 0 with 2 words adds a delay of 4; a start delay of 31 needs none.
  if (words + e < 6) sender_row.push(delay_word(6 - words - e));
  sender_row.push(RETURN_INSTRUCTION);

  TransferRows rows;
  rows.sender_row = sender_row.row();
  rows.receive_rows.reserve(receivers.size());
  for (const std::uint16_t receiver : receivers) {
    const std::uint16_t r = physical_ids_[receiver];
    const std::int64_t k = static_cast<std::int64_t>(time_to_mux(s, r)) + e;
    // A positive term can pass the limit even though e is below it: term 1 with e 4095 gives 4096.
    if (k >= MAX_CONTROL_CYCLES) return schedule_error("multicast receive cycle");
    RowWriter receive_row;
    receive_row.push(SYNC_SUPERVISOR_INSTRUCTION);
    // The sender's id goes straight into the operand here, which is why carries_source_id was
    // checked.
    receive_row.push(receive_control_word(static_cast<std::uint32_t>(k) + 1, s));
    // Until the caller patches it, the pointer names byte address 0x50000.
    push_receive_body(receive_row, words, 2u * (r >> 6), 0x14000);
    rows.receive_rows.push_back(receive_row.row());
  }

  quelm::log::event(quelm::log::kDrovan, quelm::log::Level::Debug, "assembled multicast exchange",
                    quelm::log::field("sender_logical", sender), quelm::log::field("receiver_logical", receivers),
                    quelm::log::field("count", words), quelm::log::field("schedule_offset", schedule_offset));
  return rows;
}

// Refuses an index past the eight stored words and any value carries_source_id rejects. The
// nine-word row gets the eight words plus a zero ninth, and only the operand bits of the word at
// `index` change.
Result<TransferRow> finalize_point_receiver(const PointReceiver& receiver, std::uint16_t value) {
  if (receiver.index >= receiver.words.size() || !carries_source_id(value)) {
    return schedule_error("point receiver patch index");
  }
  TransferRow row{};
  std::copy(receiver.words.begin(), receiver.words.end(), row.begin());
  row[receiver.index] = (row[receiver.index] & ~0x1FFFu) | value;
  return row;
}

Result<void> patch_sender_address(TransferRow& row, std::uint32_t address) {
  // Only the first Send-form word is patched; continuation sends are left alone.
  const auto send =
      std::find_if(row.begin(), row.end(), [](std::uint32_t w) { return word_form(w) == WordForm::Send; });
  // Both checks come before the write, so a refused call leaves the row as it was. The word
  // address sits in bits 3..20: byte 0xFFFFC writes 0x3FFFF there, keeping all other bits.
  if (send == row.end() || !patchable_address(address)) return std::unexpected(exchange_error::Address{address});
  *send = (*send & ~(0x3FFFFu << 3)) | ((address / 4) << 3);
  return {};
}

Result<void> patch_receiver_address(TransferRow& row, std::uint32_t address) {
  if (!patchable_address(address)) return std::unexpected(exchange_error::Address{address});
  const auto pointer =
      std::find_if(row.begin(), row.end(), [](std::uint32_t w) { return word_form(w) == WordForm::ReceivePointer; });
  if (pointer == row.end()) return std::unexpected(exchange_error::Address{address});
  *pointer = (*pointer & ~0x3FFFFu) | (address / 4);
  return {};
}

}  // namespace drovan
