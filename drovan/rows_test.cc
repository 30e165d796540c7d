/*
 * Tests the row timing readers on hand-built rows, the two builders on the C600 topology and on
 * small topologies from Topology::create, the debug logging of successful builds, and the patch
 * functions. Builder tests compare exact row words and then read the rows back through the timing
 * readers, so the mux + 1 meeting rule and the receive layouts are checked in cycles as well as in
 * words. Error tables give inputs with more than one fault to pin down the order in which checks
 * run.
 */
#include "drovan/rows.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

#include "drovan/testing/test_util.h"
#include "drovan/topology.h"
#include "quelm/support/log.h"

namespace drovan {
namespace {

// The logical index of a physical id, or the list's size when the id is absent.
std::uint16_t logical_of(const Topology& topology, std::uint16_t physical) {
  const auto ids = topology.physical_ids();
  return static_cast<std::uint16_t>(std::find(ids.begin(), ids.end(), physical) - ids.begin());
}

constexpr std::uint32_t kSync = SYNC_SUPERVISOR_INSTRUCTION;
constexpr std::uint32_t kReturn = RETURN_INSTRUCTION;

TEST(RowTimingTest, SenderRowPayloadAndEnd) {
  const TransferRow row = test::row_of({kSync, delay_word(16), send_word(8, 1), kReturn});
  // Offset 10 plus the 16-cycle delay puts the SEND at 26; its 8 words end the payload and the row
  // at 34.
  EXPECT_EQ(sender_row_timing(row, 10), (SenderRowTiming{26, 34, 34}));
  // A continuation extends the payload; a trailing delay only the row.
  const TransferRow longer = test::row_of(
      {kSync, send_word(64, 1), continuation_send_word(100, 1), delay_word(3), kReturn, 0, 0, 0, send_word(1, 1)});
  // 64 + 100 = 164 ends the payload and the 3-cycle delay the row at 167; the SEND in word 8,
  // after the return, is not read.
  EXPECT_EQ(sender_row_timing(longer, 0), (SenderRowTiming{0, 164, 167}));

  struct Case {
    TransferRow row;
    std::uint32_t offset;
    const char* error;
  };
  // In order: a return in word 1 hides the later SEND; nine words with no return; a delay where
  // the sync word belongs; only delays; 4294967291 + 4 + 2 passes UINT32_MAX; a direction-0 SEND,
  // refused even when its continuation names direction 1.
  const Case failures[] = {
      {test::row_of({kSync, kReturn, send_word(1, 1)}), 0, "sender payload"},
      {test::row_of({kSync, send_word(1, 1), delay_word(1), delay_word(1), delay_word(1), delay_word(1), delay_word(1),
                     delay_word(1), delay_word(1)}),
       0, "sender row return"},
      {test::row_of({delay_word(1), send_word(1, 1), kReturn}), 0, "sender row entry"},
      {test::row_of({kSync, delay_word(4), kReturn}), 0, "sender payload"},
      {test::row_of({kSync, delay_word(4), send_word(2, 1), kReturn}), 4294967291u, "sender event horizon overflow"},
      {test::row_of({kSync, delay_word(4), send_word(2, 0), kReturn}), 0, "sender direction"},
      {test::row_of({kSync, send_word(64, 0), continuation_send_word(2, 1), kReturn}), 0, "sender direction"},
  };
  for (const Case& c : failures)
    EXPECT_EQ(test::error_of(sender_row_timing(c.row, c.offset)), test::schedule_failure(c.error)) << c.error;
  // 4294967290 + 4 + 1 lands exactly on UINT32_MAX, which is still accepted.
  EXPECT_EQ(sender_row_timing(test::row_of({kSync, delay_word(4), send_word(1, 1), kReturn}), 4294967290u),
            (SenderRowTiming{4294967294u, 4294967295u, 4294967295u}));
}

TEST(RowTimingTest, ReceiveRowEventsAndCycles) {
  // These words take 4, 3 and 49 cycles, so from offset 10 the events complete at 14, 17 and 66,
  // and the 8-cycle delay ends the row at 74.
  const std::uint32_t source = receive_control_word(4, 7);
  const std::uint32_t teardown = teardown_word(3);
  const std::uint32_t pointer = receive_pointer_word(49, 0x14000);
  const TransferRow row = test::row_of({kSync, source, teardown, pointer, delay_word(8), kReturn});
  ReceiveRowTiming expected;
  expected.events = {{14, source, ReceiveEventKind::SourceControl},
                     {17, teardown, ReceiveEventKind::Teardown},
                     {66, pointer, ReceiveEventKind::Pointer}};
  expected.pointer_cycle = 66;
  // Word address 0x14000 read back as a byte address.
  expected.pointer_address = 0x50000;
  expected.teardown_cycle = 17;
  expected.source_cycle = 14;
  expected.end = 74;
  EXPECT_EQ(receive_row_timing(row, 10), expected);

  struct Case {
    TransferRow row;
    std::uint32_t offset;
    const char* error;
  };
  // The overflow row starts at 4294967294, so the source control's 4 cycles overflow at once; the
  // two-pointer row fails on its second pointer before the teardown is looked for.
  const Case failures[] = {
      {test::row_of({0, source, teardown, kReturn}), 0, "receive row entry"},
      {test::row_of({kSync, kReturn, source, teardown}), 0, "receive teardown timing"},
      {test::row_of({kSync, source, teardown, 0, 0, 0, 0, 0, 0}), 0, "receive row return"},
      {test::row_of({kSync, source, pointer, teardown, pointer, kReturn}), 0, "multiple receive pointers"},
      {test::row_of({kSync, teardown, pointer, kReturn}), 0, "receive source timing"},
      {test::row_of({kSync, source, pointer, kReturn}), 0, "receive teardown timing"},
      {test::row_of({kSync, source, teardown, teardown, kReturn}), 0, "multiple receive teardowns"},
      {test::row_of({kSync, source, source, teardown, kReturn}), 0, "multiple receive sources"},
      {test::row_of({kSync, source, teardown, kReturn}), 4294967294u, "receive event horizon overflow"},
  };
  for (const Case& c : failures)
    EXPECT_EQ(test::error_of(receive_row_timing(c.row, c.offset)), test::schedule_failure(c.error)) << c.error;
}

TEST(PointToPointTest, C600RowsOfATenWordTransfer) {
  const Topology topology = Topology::c600();
  const auto rows = topology.point_to_point(0, 1, 10);
  ASSERT_TRUE(rows.has_value());
  // With this term the leading delay below is 112 - (-28) = 140.
  EXPECT_EQ(time_to_mux(0, 2), -28);
  EXPECT_EQ(rows->sender_row, test::row_of({kSync, delay_word(140), send_word(10, 1), kReturn}));
  EXPECT_EQ(rows->receiver.index, 1u);
  // Pointer 42 is (0 + 51 - 10) % 128 + 1 for row term 0, and the closing delay is 10 + 5.
  EXPECT_EQ(rows->receiver.words,
            (std::array<std::uint32_t, 8>{kSync, receive_control_word(113, 0), teardown_word(10),
                                          receive_pointer_word(42, 0), delay_word(15), kReturn, 0, 0}));
  // Id 0 leaves the source control as it was built.
  const auto finished = finalize_point_receiver(rows->receiver, 0);
  ASSERT_TRUE(finished.has_value());
  // The source control meets the SEND: it completes mux + 1 cycles after the SEND starts.
  EXPECT_EQ(receive_row_timing(*finished, 0)->source_cycle - sender_row_timing(rows->sender_row, 0)->payload_start,
            static_cast<std::uint32_t>(-28 + 1));
}

TEST(PointToPointTest, ChecksRunInOrder) {
  const Topology topology = Topology::c600();
  struct Case {
    std::uint16_t sender, receiver;
    std::uint32_t words;
    ExchangeError error;
  };
  // A zero count is reported before the duplicate, a duplicate before out-of-range ids, and the
  // sender before the receiver. 4149 is one past the largest count, and 1472 is out of range on
  // the C600.
  const Case cases[] = {
      {0, 0, 0, exchange_error::Count{0}},
      {0, 1, 4149, exchange_error::Count{4149}},
      {1500, 1500, 5, exchange_error::DuplicateTile{}},
      {1472, 1500, 5, exchange_error::Tile{1472}},
      {3, 1472, 5, exchange_error::Tile{1472}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::error_of(topology.point_to_point(c.sender, c.receiver, c.words)), c.error) << quelm::debug(c.error);
  }
  // Off the C600, the timing term can pass what a sender row can wait for.
  const auto wide = Topology::create({2016, 0});
  ASSERT_TRUE(wide.has_value());
  // 130 passes the 112 a sender row can absorb, so the build fails, while the reverse pair is
  // accepted.
  EXPECT_EQ(time_to_mux(2016, 0), 130);
  EXPECT_EQ(test::error_of(wide->point_to_point(0, 1, 4)), test::schedule_failure("sender delay"));
  EXPECT_TRUE(wide->point_to_point(1, 0, 4).has_value());
  // The largest count, 4148 words, splits into a 64-word SEND and a 4084-word continuation.
  const auto largest = topology.point_to_point(0, 1, 4148);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->sender_row,
            test::row_of({kSync, delay_word(140), send_word(64, 1), continuation_send_word(4084, 1), kReturn}));
}

TEST(PointToPointTest, LargestTimingTermNeedsNoLeadingDelay) {
  const Topology topology = Topology::c600();
  const std::uint16_t sender = logical_of(topology, 1440);
  const std::uint32_t d = direction(1440, 0);
  // The rows show this pair's term is 112: no leading delay, and a trailing delay of 112 - words -
  // 106, which is 5 for 1 word, 1 for 5 words and nothing for 6.
  EXPECT_EQ(topology.point_to_point(sender, 0, 1)->sender_row,
            test::row_of({kSync, send_word(1, d), delay_word(5), kReturn}));
  EXPECT_EQ(topology.point_to_point(sender, 0, 5)->sender_row,
            test::row_of({kSync, send_word(5, d), delay_word(1), kReturn}));
  EXPECT_EQ(topology.point_to_point(sender, 0, 6)->sender_row, test::row_of({kSync, send_word(6, d), kReturn}));
}

TEST(PointToPointTest, ReceiveLayoutsAroundFiftyTwoWords) {
  const Topology topology = Topology::c600();
  // Logical 2 is physical 64, in row 1: R = 2.
  const std::uint32_t r = 2;
  struct Case {
    std::uint32_t words;
    std::array<std::uint32_t, 3> body;
    std::uint32_t pointer, teardown;
  };
  // For R = 2: at 51 words the teardown completes at 113 + 51 and the pointer R + 1 later; at 52
  // the pointer is at 113 + R + 51 with a one-cycle teardown after; from 53 the pointer is at 113
  // + R + 52.
  const Case cases[] = {
      {51, {teardown_word(51), receive_pointer_word(r + 1, 0), delay_word(56)}, r + 165, 113 + 51},
      {52, {receive_pointer_word(r + 51, 0), teardown_word(1), delay_word(57)}, r + 164, r + 113 + 52},
      {53, {receive_pointer_word(r + 52, 0), teardown_word(1), delay_word(57)}, r + 165, r + 113 + 53},
      {4148, {receive_pointer_word(r + 52, 0), teardown_word(4096), delay_word(57)}, r + 165, r + 113 + 4148},
  };
  for (const Case& c : cases) {
    const auto rows = topology.point_to_point(0, 2, c.words);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->receiver.words, (std::array<std::uint32_t, 8>{kSync, receive_control_word(113, 0), c.body[0],
                                                                  c.body[1], c.body[2], kReturn, 0, 0}))
        << c.words;
    const auto timing = receive_row_timing(*finalize_point_receiver(rows->receiver, 0), 0);
    ASSERT_TRUE(timing.has_value());
    EXPECT_EQ(timing->source_cycle, 113u);
    EXPECT_EQ(timing->pointer_cycle, c.pointer);
    EXPECT_EQ(timing->teardown_cycle, c.teardown);
    // Every layout ends at R + 170 + words, e.g. 51 words: pointer at 167 plus the 56-cycle delay
    // gives 223.
    EXPECT_EQ(timing->end, r + 170 + c.words);
  }
}

TEST(MulticastTest, C600RowsOfAThreeWordTransfer) {
  const Topology topology = Topology::c600();
  const std::vector<std::uint16_t> receivers = {1, 2};
  const auto rows = topology.multicast(0, receivers, 3, 0);
  ASSERT_TRUE(rows.has_value());
  // The start delay 31 makes up for receiver 2's term of -31, and two receivers put the SEND in
  // the multicast direction, 3 here.
  EXPECT_EQ(rows->sender_row, test::row_of({kSync, delay_word(31), send_word(3, 3), kReturn}));
  ASSERT_EQ(rows->receive_rows.size(), 2u);
  // Receiver 1 gets control -28 + 31 + 1 = 4 and pointer (0 + 51 - 3) % 128 + 1 = 49; receiver 2,
  // in row term 2, gets control 1 and pointer 51.
  EXPECT_EQ(rows->receive_rows[0], test::row_of({kSync, receive_control_word(4, 0), teardown_word(3),
                                                 receive_pointer_word(49, 0x14000), delay_word(8), kReturn}));
  EXPECT_EQ(rows->receive_rows[1], test::row_of({kSync, receive_control_word(1, 0), teardown_word(3),
                                                 receive_pointer_word(51, 0x14000), delay_word(8), kReturn}));
  // Every source control completes mux + 1 cycles after the SEND starts.
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t physical = topology.physical_ids()[receivers[i]];
    EXPECT_EQ(static_cast<std::int64_t>(receive_row_timing(rows->receive_rows[i], 0)->source_cycle) - 31,
              time_to_mux(0, physical) + 1);
  }
}

TEST(MulticastTest, RowsFollowTheWordCountAndReceiverCount) {
  const Topology topology = Topology::c600();
  const std::uint16_t one[] = {1};
  // Offset 5 plus 28 makes the start delay 33, and the source control completes at -28 + 33 + 1 =
  // 6.
  const auto single = topology.multicast(0, one, 100, 5);
  ASSERT_TRUE(single.has_value());
  // One receiver: that pair's direction; offset plus the start delay for mux -28.
  EXPECT_EQ(single->sender_row,
            test::row_of({kSync, delay_word(33), send_word(64, 1), continuation_send_word(36, 1), kReturn}));
  // 100 words take the pointer-first layout: pointer (0 + 51) % 128 + 1 = 52 and teardown 100 - 52
  // = 48.
  EXPECT_EQ(single->receive_rows[0], test::row_of({kSync, receive_control_word(6, 0), receive_pointer_word(52, 0x14000),
                                                   teardown_word(48), delay_word(57), kReturn}));
  // The sender's own id goes into the source control.
  const std::uint16_t back[] = {0};
  const auto from_other = topology.multicast(5, back, 52, 0);
  ASSERT_TRUE(from_other.has_value());
  const std::uint16_t s = topology.physical_ids()[5];
  // With a negative term the start delay makes the source control complete one cycle in.
  ASSERT_LT(time_to_mux(s, 0), 0);
  // 52 words take the middle layout: pointer ((0 + 50) & 0x7E) + 1 = 51 and a one-cycle teardown.
  EXPECT_EQ(from_other->receive_rows[0],
            test::row_of({kSync, receive_control_word(1, s), receive_pointer_word(51, 0x14000), teardown_word(1),
                          delay_word(57), kReturn}));
  // A short transfer is padded to six cycles.
  const std::uint16_t two[] = {1, 2};
  // The start delay of 31 plus one word already passes six cycles, so no padding word follows.
  EXPECT_EQ(topology.multicast(0, two, 1, 0)->sender_row,
            test::row_of({kSync, delay_word(31), send_word(1, 3), kReturn}));
}

TEST(MulticastTest, StartCycleLimits) {
  const Topology topology = Topology::c600();
  // A pair whose timing term is 0 and one whose term is 1.
  std::uint16_t zero_sender = 0, zero_receiver = 0, one_sender = 0, one_receiver = 0;
  bool found_zero = false, found_one = false;
  // Searches the first 200 logical tiles, keeping the first pair found for each term; the outer
  // loop stops once both are found.
  for (std::uint16_t s = 0; s < 200 && !(found_zero && found_one); ++s) {
    for (std::uint16_t r = 0; r < 200; ++r) {
      if (s == r) continue;
      const std::int32_t mux = time_to_mux(topology.physical_ids()[s], topology.physical_ids()[r]);
      if (mux == 0 && !found_zero) zero_sender = s, zero_receiver = r, found_zero = true;
      if (mux == 1 && !found_one) one_sender = s, one_receiver = r, found_one = true;
    }
  }
  ASSERT_TRUE(found_zero && found_one);
  const std::uint16_t zero[] = {zero_receiver};
  // A term of 0 leaves the start delay equal to the offset: 4095 is the last accepted start, and
  // its source control completes at 4096.
  const auto late = topology.multicast(zero_sender, zero, 8, 4095);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->sender_row[1], delay_word(4095));
  // The operand bits hold the sender's id, so they are masked off before comparing.
  EXPECT_EQ(late->receive_rows[0][1] & ~0x1FFFu, receive_control_word(4096, 0));
  // A start of 4096 reaches MAX_CONTROL_CYCLES; UINT32_MAX is refused the same way.
  EXPECT_EQ(test::error_of(topology.multicast(zero_sender, zero, 8, 4096)),
            test::schedule_failure("multicast start cycle"));
  EXPECT_EQ(test::error_of(topology.multicast(zero_sender, zero, 8, 4294967295u)),
            test::schedule_failure("multicast start cycle"));
  const std::uint16_t one[] = {one_receiver};
  // With term 1 the start 4095 is accepted, but the receive cycle 4095 + 1 reaches the limit.
  EXPECT_EQ(test::error_of(topology.multicast(one_sender, one, 8, 4095)),
            test::schedule_failure("multicast receive cycle"));
  // A negative term is made up for by the start delay, which must stay below 4096 as well.
  const std::uint16_t negative[] = {1};
  // Receiver 1's term of -28 adds 28 to the offset: 4068 + 28 = 4096 is refused, 4067 + 28 = 4095
  // accepted.
  EXPECT_EQ(test::error_of(topology.multicast(0, negative, 8, 4096 - 28)),
            test::schedule_failure("multicast start cycle"));
  EXPECT_TRUE(topology.multicast(0, negative, 8, 4095 - 28).has_value());
}

// A sender's physical id is written whole or not at all: cut to the 13 bits of the source control
// operand, ids 5 and 8197 would give the same rows.
TEST(MulticastTest, ASenderIdWiderThanTheSourceOperandIsRefused) {
  // 0x640 fits but would read as a teardown.
  for (const std::uint16_t id :
       {std::uint16_t{0x640}, std::uint16_t{8192}, std::uint16_t{8197}, std::uint16_t{0xFFFF}}) {
    // Logical 0 gets the id under test; logical 1 and 2 are physical 64 and 130.
    const auto topology = Topology::create({id, 64, 130});
    ASSERT_TRUE(topology.has_value());
    const std::uint16_t receivers[] = {1, 2};
    EXPECT_EQ(test::error_of(topology->multicast(0, receivers, 8, 0)), test::schedule_failure("multicast source id"))
        << id;
    // The point-to-point receive row refuses the same id when it is written in.
    const auto point = topology->point_to_point(0, 1, 8);
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(test::error_of(finalize_point_receiver(point->receiver, id)),
              test::schedule_failure("point receiver patch index"));
    // The id only matters where it is written: as a receiver it is accepted.
    const std::uint16_t to_it[] = {0};
    EXPECT_TRUE(topology->multicast(1, to_it, 8, 0).has_value()) << id;
  }
  // 8191 is the widest id the 13-bit operand holds, and it reads back whole from each receive row.
  const auto topology = Topology::create({8191, 64, 130});
  ASSERT_TRUE(topology.has_value());
  const std::uint16_t receivers[] = {1, 2};
  const auto rows = topology->multicast(0, receivers, 8, 0);
  ASSERT_TRUE(rows.has_value());
  for (const TransferRow& row : rows->receive_rows) EXPECT_EQ(control_operand(row[1]), 8191u);
}

TEST(MulticastTest, ReceiverSetErrors) {
  const Topology topology = Topology::c600();
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t words;
    ExchangeError error;
  };
  // A list containing the sender, a repeat or an out-of-range id gives ReceiverSet; a sender out
  // of range gives Tile because the list is checked after it; a zero count is reported even with
  // an empty list.
  const Case cases[] = {
      {0, {1, 0}, 4, exchange_error::ReceiverSet{}}, {0, {1, 2, 1}, 4, exchange_error::ReceiverSet{}},
      {0, {}, 4, exchange_error::ReceiverSet{}},     {0, {1, 1472}, 4, exchange_error::ReceiverSet{}},
      {1472, {1}, 4, exchange_error::Tile{1472}},    {1472, {}, 0, exchange_error::Count{0}},
      {0, {1}, 4149, exchange_error::Count{4149}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::error_of(topology.multicast(c.sender, c.receivers, c.words, 0)), c.error)
        << quelm::debug(c.receivers);
  }
  // Long lists are checked for repeats as well.
  std::vector<std::uint16_t> many(100);
  // Receivers 1..100 are distinct; then entry 70 repeats entry 2.
  for (std::uint16_t i = 0; i < 100; ++i) many[i] = static_cast<std::uint16_t>(i + 1);
  EXPECT_TRUE(topology.multicast(0, many, 4, 0).has_value());
  many[70] = 3;
  EXPECT_EQ(test::error_of(topology.multicast(0, many, 4, 0)), ExchangeError(exchange_error::ReceiverSet{}));
}

TEST(TransferRowLogTest, SuccessfulBuildsAreLoggedAtDebugLevel) {
  std::ostringstream out;
  // An ostream sink under the drovan logger name with a bare pattern, so the stream holds just the
  // events.
  auto logger = std::make_shared<spdlog::logger>(std::string(quelm::log::kDrovan),
                                                 std::make_shared<spdlog::sinks::ostream_sink_st>(out));
  logger->set_pattern("[%n] [%l] %v");
  logger->set_level(spdlog::level::debug);
  spdlog::register_logger(logger);
  const Topology topology = Topology::c600();
  const std::uint16_t receivers[] = {3, 4};
  // The two failing builds return before logging, so only two lines are expected.
  ASSERT_TRUE(topology.point_to_point(1, 2, 9).has_value());
  ASSERT_TRUE(topology.multicast(1, receivers, 7, 12).has_value());
  ASSERT_FALSE(topology.point_to_point(1, 1, 9).has_value());
  ASSERT_FALSE(topology.multicast(1, std::vector<std::uint16_t>{}, 7, 0).has_value());
  // Unregisters the logger so that name no longer leads to a logger writing into this local
  // stream.
  spdlog::drop(std::string(quelm::log::kDrovan));
  EXPECT_EQ(out.str(),
            "[drovan] [debug] assembled point-to-point exchange sender_logical=1 receiver_logical=2 count=9\n"
            "[drovan] [debug] assembled multicast exchange sender_logical=1 receiver_logical=[3, 4] count=7 "
            "schedule_offset=12\n");
}

TEST(RowPatchTest, AddressesAreWordAlignedAndBelowOneMebibyte) {
  const TransferRow sender = test::row_of({kSync, delay_word(3), send_word(8, 2), kReturn});
  // Bit 18 is set on the pointer word so the test can show only its low 18 bits are rewritten.
  const TransferRow receiver = test::row_of({kSync, receive_control_word(4, 9), teardown_word(3),
                                             receive_pointer_word(49, 0x14000) | (1u << 18), delay_word(8), kReturn});
  // 0x100000 is aligned but one word past 0xFFFFC, 6 is misaligned, and 0xFFFFFFFC is aligned but
  // far out of range; each leaves both rows untouched.
  for (const std::uint32_t bad : {0x100000u, 6u, 0xFFFFFFFCu}) {
    TransferRow s = sender;
    TransferRow r = receiver;
    EXPECT_EQ(test::error_of(patch_sender_address(s, bad)), ExchangeError(exchange_error::Address{bad}));
    EXPECT_EQ(test::error_of(patch_receiver_address(r, bad)), ExchangeError(exchange_error::Address{bad}));
    EXPECT_EQ(s, sender);
    EXPECT_EQ(r, receiver);
  }
  TransferRow s = sender;
  TransferRow r = receiver;
  ASSERT_TRUE(patch_sender_address(s, 0xFFFFC).has_value());
  ASSERT_TRUE(patch_receiver_address(r, 0x1230).has_value());
  // 0xFFFFC / 4 = 0x3FFFF fills the SEND's address field; 0x1230 / 4 = 0x48C replaces the
  // pointer's address, with bit 18 kept.
  EXPECT_EQ(s, test::row_of({kSync, delay_word(3), send_word(8, 2, 0x3FFFF), kReturn}));
  EXPECT_EQ(r, test::row_of({kSync, receive_control_word(4, 9), teardown_word(3),
                             receive_pointer_word(49, 0x48C) | (1u << 18), delay_word(8), kReturn}));
  // Rows without the word to patch.
  TransferRow no_send = receiver;
  TransferRow no_pointer = sender;
  // The receiver row has no SEND and the sender row no pointer, so both calls fail and name the
  // address.
  EXPECT_EQ(test::error_of(patch_sender_address(no_send, 0x100)), ExchangeError(exchange_error::Address{0x100}));
  EXPECT_EQ(test::error_of(patch_receiver_address(no_pointer, 0x100)), ExchangeError(exchange_error::Address{0x100}));
}

TEST(RowPatchTest, FinishingAPointReceiverWritesTheSourceOperand) {
  PointReceiver receiver{1,
                         {kSync, receive_control_word(113, 0), teardown_word(10), receive_pointer_word(42, 0),
                          delay_word(15), kReturn, 0, 0}};
  // 8191 is the largest operand accepted; 8192 is refused.
  const auto row = finalize_point_receiver(receiver, 8191);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, test::row_of({kSync, receive_control_word(113, 8191), teardown_word(10), receive_pointer_word(42, 0),
                                delay_word(15), kReturn}));
  EXPECT_EQ(test::error_of(finalize_point_receiver(receiver, 8192)),
            test::schedule_failure("point receiver patch index"));
  // Index 8 is past the eight stored words; index 7, the trailing zero word, is accepted and takes
  // the value in its low bits.
  receiver.index = 8;
  EXPECT_EQ(test::error_of(finalize_point_receiver(receiver, 1)), test::schedule_failure("point receiver patch index"));
  receiver.index = 7;
  EXPECT_EQ((*finalize_point_receiver(receiver, 5))[7], 5u);
}

}  // namespace
}  // namespace drovan
