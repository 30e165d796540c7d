// Transfer rows: the nine-word program fragments of one transfer (a sender row for the sending
// tile, a receive row per receiving tile), their timing readers and their address patches. The rows
// themselves are built by Topology::point_to_point and Topology::multicast.
#pragma once

#include <array>
#include <boost/container/static_vector.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "drovan/error.h"
#include "drovan/words.h"
#include "quelm/support/debug.h"

namespace drovan {

// The sync word, the row's body, the return word, then zero words up to nine.
using TransferRow = std::array<std::uint32_t, 9>;

// The receive events of one row: at most one source control, one pointer and one teardown.
using RowReceiveEvents = boost::container::static_vector<ReceiveEvent, 3>;

// A sender row read at an offset: where its payload starts and ends on the fabric, and where the
// row ends.
struct SenderRowTiming {
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t end = 0;
  friend bool operator==(const SenderRowTiming&, const SenderRowTiming&) = default;
};
QUELM_RECORD(SenderRowTiming, (payload_start, payload_end, end))

// A receive row read at an offset.
struct ReceiveRowTiming {
  RowReceiveEvents events;  // in row order
  std::optional<std::uint32_t> pointer_cycle;
  std::optional<std::uint32_t> pointer_address;  // byte address; present exactly with the pointer cycle
  std::uint32_t teardown_cycle = 0;
  std::uint32_t source_cycle = 0;
  std::uint32_t end = 0;
  friend bool operator==(const ReceiveRowTiming&, const ReceiveRowTiming&) = default;
};
QUELM_RECORD(ReceiveRowTiming, (events, pointer_cycle, pointer_address, teardown_cycle, source_cycle, end))

[[nodiscard]] Result<SenderRowTiming> sender_row_timing(const TransferRow& row, std::uint32_t offset);
// The number of words the row's SEND and continuation sends put on the fabric.
std::uint32_t sender_payload_words(const TransferRow& row);
[[nodiscard]] Result<ReceiveRowTiming> receive_row_timing(const TransferRow& row, std::uint32_t offset);

// The receive side of a point-to-point transfer before the sender's id is written into its source
// control (at `index`).
struct PointReceiver {
  std::uint32_t index = 1;
  std::array<std::uint32_t, 8> words{};
  friend bool operator==(const PointReceiver&, const PointReceiver&) = default;
};
QUELM_RECORD(PointReceiver, (index, words))

struct PointToPointRows {
  TransferRow sender_row{};
  PointReceiver receiver;
  friend bool operator==(const PointToPointRows&, const PointToPointRows&) = default;
};
QUELM_RECORD(PointToPointRows, (sender_row, receiver))

// The rows of one transfer as the phase program builder places them: one receive row per receiver,
// in the receivers' order, and the sender row.
struct TransferRows {
  std::vector<TransferRow> receive_rows;
  TransferRow sender_row{};
  friend bool operator==(const TransferRows&, const TransferRows&) = default;
};
QUELM_RECORD(TransferRows, (receive_rows, sender_row))

// The finished receive row: `value` (the sender's physical id) in bits 0..12 of the source control.
[[nodiscard]] Result<TransferRow> finalize_point_receiver(const PointReceiver& receiver, std::uint16_t value);

// Writes a byte address into the row's SEND word, or into its receive pointer. On failure the row
// is left unchanged.
[[nodiscard]] Result<void> patch_sender_address(TransferRow& row, std::uint32_t address);
[[nodiscard]] Result<void> patch_receiver_address(TransferRow& row, std::uint32_t address);

}  // namespace drovan
