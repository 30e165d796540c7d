// The error enumeration every operation of the exchange fabric library returns.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "quelm/support/debug.h"

namespace drovan {

namespace exchange_error {

// A sender or receiver outside the topology or outside the phase's tiles (logical tile number).
struct Tile {
  std::uint16_t tile = 0;
  std::string message() const;
  friend bool operator==(const Tile&, const Tile&) = default;
};
QUELM_TUPLE(Tile, (tile))

// A transfer whose receiver is its sender, or a tile named twice by one transfer of a phase.
struct DuplicateTile {
  std::string message() const;
  friend bool operator==(const DuplicateTile&, const DuplicateTile&) = default;
};
QUELM_RECORD(DuplicateTile, ())

// A transfer of 0 words or of more than 4148 words, or placed with a word count other than the one
// its sender row sends.
struct Count {
  std::uint32_t words = 0;
  std::string message() const;
  friend bool operator==(const Count&, const Count&) = default;
};
QUELM_TUPLE(Count, (words))

// An empty or repeated list of tile ids or multicast receivers, or a multicast receiver outside
// the topology or equal to the sender.
struct ReceiverSet {
  std::string message() const;
  friend bool operator==(const ReceiverSet&, const ReceiverSet&) = default;
};
QUELM_RECORD(ReceiverSet, ())

// A transfer or program that cannot be scheduled or encoded. The text names the rule that failed;
// it is always a string literal, so errors can be built and copied without allocating.
struct Schedule {
  std::string_view text;
  std::string message() const;
  friend bool operator==(const Schedule&, const Schedule&) = default;
};
QUELM_TUPLE(Schedule, (text))

struct PlanOffsetRange {
  std::uint32_t cycles = 0;
  std::uint32_t maximum = 0;
  std::string message() const;
  friend bool operator==(const PlanOffsetRange&, const PlanOffsetRange&) = default;
};
QUELM_RECORD(PlanOffsetRange, (cycles, maximum))

// A byte address that a row patch cannot write.
struct Address {
  std::uint32_t address = 0;
  std::string message() const;
  friend bool operator==(const Address&, const Address&) = default;
};
QUELM_TUPLE(Address, (address))

struct HostPacket {
  std::string message() const;
  friend bool operator==(const HostPacket&, const HostPacket&) = default;
};
QUELM_RECORD(HostPacket, ())

// A two-word send that would start at an odd word index: the encoding rule "SENDPICP instruction
// alignment". Placing the transfer later can avoid it, so the phase builder tries the next offset;
// TileProgramSchedule::finish reports it as the Schedule failure of that rule.
struct SendpicpAlignment {
  std::string message() const;
  friend bool operator==(const SendpicpAlignment&, const SendpicpAlignment&) = default;
};
QUELM_RECORD(SendpicpAlignment, ())

}  // namespace exchange_error

// Shown in its debug form: the variant name, then its payload. Only `Schedule` carries a text of its
// own, and its message() is that text; the other variants' message() is their debug form.
using ExchangeError =
    std::variant<exchange_error::Tile, exchange_error::DuplicateTile, exchange_error::Count,
                 exchange_error::ReceiverSet, exchange_error::Schedule, exchange_error::PlanOffsetRange,
                 exchange_error::Address, exchange_error::HostPacket, exchange_error::SendpicpAlignment>;

template <class T>
using Result = std::expected<T, ExchangeError>;

// The text of the encoding rule that SendpicpAlignment stands for.
inline constexpr std::string_view SENDPICP_ALIGNMENT_FAILURE = "SENDPICP instruction alignment";

// The failure of a scheduling or encoding rule, named by its fixed text (a string literal).
inline std::unexpected<ExchangeError> schedule_error(std::string_view text) {
  return std::unexpected<ExchangeError>(exchange_error::Schedule{text});
}

}  // namespace drovan
