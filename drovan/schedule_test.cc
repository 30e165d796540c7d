/*
 * Exercises the tile schedule from the per-cycle event rules up to whole tile programs. It covers
 * run validation, window rebasing with its overflow and guard errors, sender overlap and control
 * placement, receive-stream continuation, the words append_receive_events emits, and the failures
 * that finish reports. Small helpers build sender and receive rows from encoded words.
 * encode_checked runs finish and then checks the words with diagnostic::validate_tile_program
 * against the same schedule. Most expectations are literal word vectors, so any change in how
 * delays are split or where controls ride shows up as a mismatch.
 */
#include "drovan/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "drovan/diagnostic.h"
#include "drovan/testing/test_util.h"

namespace drovan {
namespace {

constexpr std::uint32_t kSync = SYNC_SUPERVISOR_INSTRUCTION;
constexpr std::uint32_t kReturn = RETURN_INSTRUCTION;

// A sender row: `delay` cycles, then a SEND of `words` words.
TransferRow send_row(std::uint32_t delay, std::uint32_t words, std::uint32_t direction = 1,
                     std::uint32_t word_address = 0) {
  // With no delay the row holds only the SEND between the sync and the return, so the payload
  // starts right at the placement offset.
  if (delay == 0) return test::row_of({kSync, send_word(words, direction, word_address), kReturn});
  return test::row_of({kSync, delay_word(delay), send_word(words, direction, word_address), kReturn});
}

// A receive row: source control, teardown, pointer and a closing delay, each of the given cycles.
TransferRow receive_row(std::uint32_t source, std::uint32_t teardown, std::uint32_t pointer, std::uint32_t delay,
                        std::uint32_t word_address = 0, std::uint32_t operand = 5) {
  // The cycle arguments are the counts given to each word. Placed with 2 words, the values 10, 1,
  // 5, 10 give events at 10, 12 and 16 and an end 26 cycles after the offset.
  return test::row_of({kSync, receive_control_word(source, operand), teardown_word(teardown),
                       receive_pointer_word(pointer, word_address), delay_word(delay), kReturn});
}

// Builds an expected send word that carries a receive operand: the word count minus one goes in
// from bit 21, and the operand fills the low bits over a fixed base.
std::uint32_t operand_send(std::uint32_t words, std::uint32_t operand_bits) {
  return 0x70100000u | ((words - 1) << 21) | operand_bits;
}

// Encodes and checks the program against its schedule.
std::vector<std::uint32_t> encode_checked(const TileProgramSchedule& tile) {
  const auto words = tile.finish();
  EXPECT_TRUE(words.has_value()) << quelm::debug(words.error());
  // Stops here so that the error result is never dereferenced and the validator never sees a
  // failed program.
  if (!words) return {};
  // Checks the words against the schedule they came from, independently of each test's literal
  // expectation.
  const auto valid = diagnostic::validate_tile_program(tile, *words);
  EXPECT_TRUE(valid.has_value()) << quelm::debug(valid.error());
  return *words;
}

TEST(ReceiveEventRunsTest, OnePointerAndOneControlMayShareACycle) {
  const ReceiveEvent pointer{7, receive_pointer_word(1, 0), ReceiveEventKind::Pointer};
  const ReceiveEvent source{7, receive_control_word(1, 3), ReceiveEventKind::SourceControl};
  const ReceiveEvent teardown{7, teardown_word(1), ReceiveEventKind::Teardown};
  const ReceiveEvent later{8, teardown_word(1), ReceiveEventKind::Teardown};
  using Events = std::vector<ReceiveEvent>;
  EXPECT_TRUE(validate_receive_events(Events{}).has_value());
  // Source and pointer share cycle 7, and the teardown stands alone at 8.
  EXPECT_TRUE(validate_receive_events(Events{source, pointer, later}).has_value());
  // A pointer plus a teardown is the allowed pointer-and-control pair.
  EXPECT_TRUE(validate_receive_events(Events{pointer, teardown}).has_value());
  const auto incompatible = test::schedule_failure("incompatible simultaneous receive controls");
  // Two controls at one cycle fail, and so do two pointers.
  EXPECT_EQ(test::error_of(validate_receive_events(Events{source, teardown})), incompatible);
  EXPECT_EQ(test::error_of(validate_receive_events(Events{pointer, pointer})), incompatible);
  // Unsorted input: the lone event at 8 forms its own run, then pointer, source and teardown at 7
  // make a run of three.
  EXPECT_EQ(test::error_of(validate_receive_events(Events{later, pointer, source, teardown})), incompatible);
}

TEST(ReceiveWindowTest, RebasesEventsAndMovesTheTeardownToTheSourceEnd) {
  const auto timing = receive_row_timing(receive_row(10, 1, 5, 10, 0x40), 0);
  ASSERT_TRUE(timing.has_value());
  // Offset 100 with 2 words gives source 110..112 and pointer 116..118, and the end 126 keeps the
  // row's 8 cycles past its data.
  const auto window = scheduled_receive_window(*timing, 100, 2, std::nullopt);
  ASSERT_TRUE(window.has_value());
  const TransferRow row = receive_row(10, 1, 5, 10, 0x40);
  // The teardown is reported at the source end 112 rather than at its row-relative cycle.
  EXPECT_EQ(window->events, (RowReceiveEvents{{110, row[1], ReceiveEventKind::SourceControl},
                                              {112, row[2], ReceiveEventKind::Teardown},
                                              {116, row[3], ReceiveEventKind::Pointer}}));
  EXPECT_EQ(window->pointer_address, 0x100u);
  EXPECT_EQ(window->source_cycle, 110u);
  EXPECT_EQ(window->source_end, 112u);
  EXPECT_EQ(window->pointer_cycle, 116u);
  EXPECT_EQ(window->pointer_end, 118u);
  EXPECT_EQ(window->end, 126u);
  // Continuing a stream at its next address drops the pointer.
  const ReceiveStream stream{true, 0x100, 110, 116};
  const auto continued = scheduled_receive_window(*timing, 100, 2, stream);
  ASSERT_TRUE(continued.has_value());
  // Only the source control and the teardown remain once the pointer is dropped.
  EXPECT_EQ(continued->events.size(), 2u);
  EXPECT_EQ(continued->pointer_address, 0x100u);
}

TEST(ReceiveWindowTest, OverflowsAndGuardsAreErrors) {
  const auto timing = *receive_row_timing(receive_row(10, 1, 5, 10), 0);
  struct Case {
    std::uint32_t offset, words;
    const char* error;
  };
  // The row has events at 10, 12 and 16 and ends at 26. Offset 4294967290 overflows on the first
  // event. Offset max - 26 lets the row end just fit, so 0xFFFFFFFF words overflow the source end,
  // and 12 words push the pointer end to offset + 28, past the top. At offset 0, 11 words need
  // data until 27, which is past the end at 26.
  const Case cases[] = {
      {4294967290u, 2, "receive offset overflow"},
      {4294967295u - 26, 0xFFFFFFFFu, "receive source timing overflow"},
      {4294967295u - 26, 12, "receive payload timing overflow"},
      {0, 11, "receive completion guard"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::error_of(scheduled_receive_window(timing, c.offset, c.words, std::nullopt)),
              test::schedule_failure(c.error))
        << c.error;
  }
  // With 10 words the pointer data ends exactly at 26, which the guard allows.
  EXPECT_TRUE(scheduled_receive_window(timing, 0, 10, std::nullopt).has_value());
  // With two words at the top offset the pointer data ends at max - 8, so every sum fits.
  EXPECT_TRUE(scheduled_receive_window(timing, 4294967295u - 26, 2, std::nullopt).has_value());
  // No pointer at all.
  const auto no_pointer = *receive_row_timing(
      test::row_of({kSync, receive_control_word(3, 1), teardown_word(2), delay_word(9), kReturn}), 0);
  EXPECT_EQ(test::error_of(scheduled_receive_window(no_pointer, 0, 2, std::nullopt)),
            test::schedule_failure("receive pointer event"));
  // A row whose teardown, moved to the source end, meets its source control.
  EXPECT_EQ(test::error_of(scheduled_receive_window(timing, 0, 0, std::nullopt)),
            test::schedule_failure("incompatible simultaneous receive controls"));
}

// A SEND in direction 0 sends nothing: such a row used to be placed and encoded, and only the
// finished phase's check refused it, naming the send intervals.
TEST(TileScheduleTest, ASenderRowInDirectionZeroIsRefusedWhereItIsPlaced) {
  TileProgramSchedule tile;
  // The error comes out of the row timing inside prepare_sender, so nothing is committed and the
  // tile still equals a new one.
  EXPECT_EQ(test::error_of(tile.append_sender_at(send_row(10, 10, 0), 0)), test::schedule_failure("sender direction"));
  EXPECT_EQ(tile, TileProgramSchedule());
}

TEST(TileScheduleTest, SendersMayTouchButNotOverlap) {
  TileProgramSchedule tile;
  // Payloads [10, 20) and [20, 30) touch, which is allowed.
  ASSERT_TRUE(tile.append_sender_at(send_row(10, 10), 0).has_value());
  ASSERT_TRUE(tile.append_sender_at(send_row(10, 10), 10).has_value());
  const TileProgramSchedule before = tile;
  // Offset 19 gives [29, 39) and offset 1 gives [11, 21); both overlap the placed payloads.
  EXPECT_EQ(test::error_of(tile.append_sender_at(send_row(10, 10), 19)),
            test::schedule_failure("overlapping outgoing messages"));
  EXPECT_EQ(test::error_of(tile.append_sender_at(send_row(10, 10), 1)),
            test::schedule_failure("overlapping outgoing messages"));
  // Failed placements commit nothing.
  EXPECT_EQ(tile, before);
  // The payload [5, 10) fits before the first one and goes to the front of payloads(), while
  // senders() keeps it last.
  ASSERT_TRUE(tile.append_sender_at(send_row(0, 5), 5).has_value());
  EXPECT_EQ(tile.horizon(), 30u);
  EXPECT_EQ(tile.senders().size(), 3u);
  EXPECT_EQ(tile.payloads().front().start, 5u);
  // The program follows payload order rather than placement order: a delay of 5, then the three
  // SENDs back to back.
  EXPECT_EQ(encode_checked(tile),
            (std::vector<std::uint32_t>{delay_word(5), send_word(5, 1), send_word(10, 1), send_word(10, 1), kReturn}));
}

TEST(TileScheduleTest, ReceiveControlsRideOnSendWords) {
  // Receive events at 10 (source), 12 (teardown) and 16 (pointer).
  for (const std::uint32_t start : {9u, 10u}) {
    TileProgramSchedule tile;
    ASSERT_TRUE(tile.append_receiver_at(receive_row(10, 1, 5, 10, 0x40), 0, 2).has_value());
    // Starts 9 and 10 put the source control one cycle after the payload start or right at it,
    // which prepare_sender refuses.
    EXPECT_EQ(test::error_of(tile.append_sender_at(send_row(start, 10), 0)),
              test::schedule_failure("unencodable initial send control"));
  }
  TileProgramSchedule tile;
  ASSERT_TRUE(tile.append_receiver_at(receive_row(10, 1, 5, 10, 0x40), 0, 2).has_value());
  // Starting at 8 leaves room before the first control. The three events then ride on send words
  // that split the payload as 1 + 2 + 4 + 3 = 10 words, and the final delay of 8 runs from the
  // payload end 18 to the receive row's end 26.
  ASSERT_TRUE(tile.append_sender_at(send_row(8, 10, 1, 0x100), 0).has_value());
  EXPECT_EQ(encode_checked(tile), (std::vector<std::uint32_t>{
                                      delay_word(8),
                                      send_word(1, 1, 0x100),
                                      operand_send(2, 5),                  // source control
                                      operand_send(4, 0x640),              // teardown
                                      operand_send(3, (1u << 19) | 0x40),  // pointer
                                      delay_word(8),
                                      kReturn,
                                  }));
}

TEST(TileScheduleTest, PointerAndControlAtOneCycleShareAnEvenIndexedSendPicp) {
  // Source at 10; pointer and (moved) teardown at 13.
  const TransferRow row = receive_row(10, 1, 2, 5, 0x77);
  {
    TileProgramSchedule tile;
    // Without a send interval, the source control is a plain receive control word, and the pointer
    // and teardown pair follows a delay of 2.
    ASSERT_TRUE(tile.append_receiver_at(row, 0, 3).has_value());
    EXPECT_EQ(encode_checked(tile),
              (std::vector<std::uint32_t>{receive_control_word(10, 5), delay_word(2), 0xF0000000u | (5u << 21),
                                          (0x640u << 18) | 0x77, kReturn}));
  }
  // Inside a send interval the pair continues the payload; one more continuation word fixes the
  // parity of its index.
  TileProgramSchedule tile;
  ASSERT_TRUE(tile.append_receiver_at(row, 0, 3).has_value());
  // The 26-word payload from cycle 4 covers both 10 and 13, so the control and the pair are
  // carried inside it.
  ASSERT_TRUE(tile.append_sender_at(send_row(4, 26, 1, 0x100), 0).has_value());
  EXPECT_EQ(encode_checked(tile), (std::vector<std::uint32_t>{
                                      delay_word(4),
                                      send_word(5, 1, 0x100),
                                      operand_send(2, 5),
                                      continuation_send_word(1, 1),
                                      0xF0000000u | (17u << 21) | (0x108u << 3) | 1,
                                      (0x640u << 18) | 0x77,
                                      kReturn,
                                  }));
}

TEST(AppendReceiveEventsTest, DelaysPlaceWordsToCompleteAtTheirCycle) {
  const std::uint32_t pointer = receive_pointer_word(1, 0x33);
  const std::uint32_t control = receive_control_word(1, 9);
  std::vector<std::uint32_t> words;
  ASSERT_TRUE(append_receive_events(words, 0, std::vector<ReceiveEvent>{{200, pointer, ReceiveEventKind::Pointer}}, 200)
                  .has_value());
  // 72 + 128 = 200: the pointer word's own count is raised so that it completes at its cycle.
  EXPECT_EQ(words, (std::vector<std::uint32_t>{delay_word(72), receive_pointer_word(128, 0x33)}));

  words.clear();
  ASSERT_TRUE(append_receive_events(
                  words, 0, std::vector<ReceiveEvent>{{600000, control, ReceiveEventKind::SourceControl}}, 600010)
                  .has_value());
  // 524288 + 71616 + 4096 = 600000, and the last delay of 10 reaches the target.
  EXPECT_EQ(words, (std::vector<std::uint32_t>{delay_word(524288), delay_word(71616), receive_control_word(4096, 9),
                                               delay_word(10)}));

  // A pair from an empty program: the delay is split so that the pair starts at index 2.
  const std::vector<ReceiveEvent> pair = {{10, control, ReceiveEventKind::SourceControl},
                                          {10, pointer, ReceiveEventKind::Pointer}};
  words.clear();
  ASSERT_TRUE(append_receive_events(words, 0, pair, 100).has_value());
  EXPECT_EQ(words, (std::vector<std::uint32_t>{delay_word(8), delay_word(1), 0xF0000000u | (63u << 21),
                                               (9u << 18) | 0x33, delay_word(27)}));
  // A pair whose wait needs two delay words anyway, after one word: a third keeps the parity.
  words = {kSync};
  ASSERT_TRUE(append_receive_events(words, 0,
                                    std::vector<ReceiveEvent>{{600001, pointer, ReceiveEventKind::Pointer},
                                                              {600001, control, ReceiveEventKind::Teardown}},
                                    600002)
                  .has_value());
  // 524288 + 75711 + 1 = 600000 cycles of delay come before the pair at 600001.
  EXPECT_EQ(words, (std::vector<std::uint32_t>{kSync, delay_word(524288), delay_word(75711), delay_word(1),
                                               0xF0000000u | (1u << 21), (9u << 18) | 0x33}));
}

TEST(AppendReceiveEventsTest, Failures) {
  const ReceiveEvent pointer{10, receive_pointer_word(1, 0), ReceiveEventKind::Pointer};
  const ReceiveEvent control{10, receive_control_word(1, 9), ReceiveEventKind::SourceControl};
  const ReceiveEvent teardown{10, teardown_word(1), ReceiveEventKind::Teardown};
  struct Case {
    std::vector<std::uint32_t> before;
    std::uint32_t cursor;
    std::vector<ReceiveEvent> events;
    std::uint32_t target;
    ExchangeError error;
  };
  // Wraps a Schedule error text so it compares equal to the ExchangeError that
  // append_receive_events returns.
  const auto rule = [](std::string_view text) { return ExchangeError(exchange_error::Schedule{text}); };
  const ExchangeError misaligned = exchange_error::SendpicpAlignment{};
  // Read by row: a cursor past the event or at its cycle, a delay word tagged as a pointer, and a
  // pair at cycle 0. Then a pair from cursor 10, and pairs from cursor 9 after one word or cursor
  // 8 after none, which fail on alignment. Then targets 8 and 9, too early for the pair, and
  // events out of order. Last come a pair without a pointer or without a source, and targets
  // before the cursor or before the event.
  const Case cases[] = {
      {{}, 11, {pointer}, 20, rule("receive event order")},
      {{}, 10, {pointer}, 20, rule("receive control issue interval")},
      {{}, 0, {{10, delay_word(3), ReceiveEventKind::Pointer}}, 20, rule("receive timed event")},
      {{},
       0,
       {{0, pointer.word, ReceiveEventKind::Pointer}, {0, control.word, ReceiveEventKind::SourceControl}},
       20,
       rule("receive control at phase entry")},
      {{}, 10, {pointer, control}, 20, rule("plan delay order")},
      {{kSync}, 9, {pointer, control}, 20, misaligned},
      {{}, 8, {pointer, control}, 20, misaligned},
      {{}, 7, {pointer, control}, 8, rule("receive control order")},
      {{kSync}, 8, {pointer, control}, 9, rule("empty SENDPICP interval")},
      {{}, 7, {pointer, control}, 9, rule("empty SENDPICP interval")},
      {{}, 0, {{11, control.word, ReceiveEventKind::SourceControl}, pointer}, 20, rule("receive event order")},
      {{}, 7, {control, teardown}, 20, rule("SENDPICP pointer")},
      {{}, 7, {pointer, pointer}, 20, rule("SENDPICP source")},
      {{}, 30, {}, 20, rule("plan delay order")},
      {{}, 0, {pointer}, 9, rule("plan delay order")},
  };
  // Each case starts from its own copy of the prefix words, so no case leaves words behind for the
  // next.
  for (const Case& c : cases) {
    std::vector<std::uint32_t> words = c.before;
    EXPECT_EQ(test::error_of(append_receive_events(words, c.cursor, c.events, c.target)), c.error)
        << quelm::debug(c.error);
  }
}

TEST(TileScheduleTest, ReceiveStreamsContinueBehindEachOther) {
  TileProgramSchedule tile;
  // Source 10..12, pointer 16..18, address 0x100..0x108.
  ASSERT_TRUE(tile.append_receiver_at(receive_row(10, 1, 5, 10, 0x40), 0, 2).has_value());
  // 0x100 + 2 words * 4 = 0x108; the source data ends at 12 and the pointer data at 18.
  EXPECT_EQ(tile.receive_stream(), (ReceiveStream{true, 0x108, 12, 18}));
  const TileProgramSchedule first = tile;
  // Offset 1 starts the source at 11, before the stream's source end at 12.
  EXPECT_EQ(test::error_of(tile.append_receiver_at(receive_row(10, 1, 5, 10, 0x42), 1, 2)),
            test::schedule_failure("overlapping receive streams"));
  EXPECT_EQ(tile, first);

  // Starting at the source end replaces the previous teardown; landing at the next address keeps
  // the stream's pointer.
  const auto window = tile.append_receiver_at(receive_row(10, 1, 5, 10, 0x42), 2, 2);
  // At offset 2 the source starts at 12 and replaces the teardown there. The row continues the
  // stream, so only its control and teardown are added.
  ASSERT_TRUE(window.has_value());
  // The first row's pointer at 16 stays, and the new teardown sits at the new source end 14.
  EXPECT_EQ(tile.receive_events(),
            (std::vector<ReceiveEvent>{{10, receive_control_word(10, 5), ReceiveEventKind::SourceControl},
                                       {12, receive_control_word(10, 5), ReceiveEventKind::SourceControl},
                                       {14, teardown_word(1), ReceiveEventKind::Teardown},
                                       {16, receive_pointer_word(5, 0x40), ReceiveEventKind::Pointer}}));
  // 0x108 + 8 = 0x110, and the horizon 28 is offset 2 plus the row's 26.
  EXPECT_EQ(tile.receive_stream(), (ReceiveStream{true, 0x110, 14, 20}));
  EXPECT_EQ(tile.horizon(), 28u);
  encode_checked(tile);

  // Elsewhere, the pointer is issued again.
  ASSERT_TRUE(tile.append_receiver_at(receive_row(10, 1, 5, 10, 0x80), 4, 2).has_value());
  // Sources at 10, 12 and 14, the old pointer and then the new teardown at 16, and the new pointer
  // at 20.
  EXPECT_EQ(tile.receive_events().size(), 6u);
  EXPECT_EQ(tile.receive_events().back(), (ReceiveEvent{20, receive_pointer_word(5, 0x80), ReceiveEventKind::Pointer}));
  encode_checked(tile);
}

TEST(TileScheduleTest, EncodingFailures) {
  struct Case {
    const char* name;
    std::vector<std::pair<TransferRow, std::uint32_t>> senders;
    std::vector<std::pair<TransferRow, std::uint32_t>> receivers;
    std::uint32_t receive_words;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"two SENDs",
       {{test::row_of({kSync, send_word(1, 1), send_word(1, 1), kReturn}), 0}},
       {},
       0,
       "multiple initial sends"},
      {"gap inside the payload",
       {{test::row_of({kSync, send_word(2, 1), delay_word(3), continuation_send_word(2, 1), kReturn}), 0}},
       {},
       0,
       "sender payload horizon"},
      // Events at 10, 12 and 16 against payloads placed first.
      {"control at the payload start",
       {{send_row(10, 10), 0}},
       {{receive_row(10, 1, 5, 10), 0}},
       2,
       "send control order"},
      {"control one cycle in",
       {{send_row(9, 10), 0}},
       {{receive_row(10, 1, 5, 10), 0}},
       2,
       "unencodable initial send control"},
      {"control at the payload end",
       {{test::row_of({kSync, delay_word(8), send_word(1, 1), delay_word(5), continuation_send_word(1, 1), kReturn}),
         0}},
       {{receive_row(10, 1, 5, 10), 0}},
       2,
       "send control beyond payload"},
      {"pair beyond the address field",
       {{send_row(4, 26, 1, 0x3FFFF), 0}},
       {{receive_row(10, 1, 2, 5), 0}},
       3,
       "SENDPICP operand"},
      // The pointer and teardown pair right behind the payload would stand at an odd word index (the
      // phase builder tries a later offset instead).
      {"pair at an odd index",
       {{send_row(1, 4), 0}},
       {{receive_row(3, 1, 2, 5), 0}},
       3,
       "SENDPICP instruction alignment"},
  };
  for (const Case& c : cases) {
    TileProgramSchedule tile;
    // Every placement must succeed, so that each case fails only in finish.
    for (const auto& [row, offset] : c.senders) ASSERT_TRUE(tile.append_sender_at(row, offset).has_value()) << c.name;
    for (const auto& [row, offset] : c.receivers) {
      ASSERT_TRUE(tile.append_receiver_at(row, offset, c.receive_words).has_value()) << c.name;
    }
    EXPECT_EQ(test::error_of(tile.finish()), test::schedule_failure(c.error)) << c.name;
  }
  // An empty schedule encodes as the return word alone.
  EXPECT_EQ(TileProgramSchedule().finish(), (std::vector<std::uint32_t>{kReturn}));
}

}  // namespace
}  // namespace drovan
