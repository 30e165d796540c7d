// Why exchange scheduling could not lower a phase, replay a captured problem or accept a schedule.
// Shown by its debug form: the variant name, then its payload. Only InvalidSnapshot and Invariant
// carry a text of their own (their message()).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "drovan/error.h"
#include "quelm/storage/error.h"
#include "quelm/support/debug.h"

namespace quelm::exchange {

namespace exchange_lowering_error {

// A call into the fabric library failed.
struct Exchange {
  drovan::ExchangeError error;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};
QUELM_TUPLE(Exchange, (error))

// The byte spans of a shard view could not be computed.
struct Storage {
  storage::StorageError error;
  friend bool operator==(const Storage&, const Storage&) = default;
};
QUELM_TUPLE(Storage, (error))

// A shard without an address in the placement.
struct UnplacedShard {
  friend bool operator==(const UnplacedShard&, const UnplacedShard&) = default;
};
QUELM_RECORD(UnplacedShard, ())

// A destination shard that is an alias, or a destination tile not below the tile count.
struct InvalidDestination {
  friend bool operator==(const InvalidDestination&, const InvalidDestination&) = default;
};
QUELM_RECORD(InvalidDestination, ())

// Spans or chunk sizes that are not whole words, or a transfer of 0 words.
struct UnalignedPayload {
  friend bool operator==(const UnalignedPayload&, const UnalignedPayload&) = default;
};
QUELM_RECORD(UnalignedPayload, ())

// Source and destination sizes or span layouts that do not match, or a transfer without
// destinations.
struct SizeMismatch {
  friend bool operator==(const SizeMismatch&, const SizeMismatch&) = default;
};
QUELM_RECORD(SizeMismatch, ())

// A byte count, address, cycle or index past its 32-bit width; a schedule order of the wrong length.
struct Overflow {
  friend bool operator==(const Overflow&, const Overflow&) = default;
};
QUELM_RECORD(Overflow, ())

// Two repeat runs giving one body shard different shard lists, or a repeat-patched program whose
// send groups do not match its sends.
struct IncompatibleRepeatRows {
  friend bool operator==(const IncompatibleRepeatRows&, const IncompatibleRepeatRows&) = default;
};
QUELM_RECORD(IncompatibleRepeatRows, ())

// A diagnosed tile outside the phase.
struct DiagnosticTile {
  std::uint16_t tile = 0;
  friend bool operator==(const DiagnosticTile&, const DiagnosticTile&) = default;
};
QUELM_TUPLE(DiagnosticTile, (tile))

// A captured problem that breaks a replay rule; the text names the rule and the offender.
struct InvalidSnapshot {
  std::string text;
  std::string message() const { return text; }
  friend bool operator==(const InvalidSnapshot&, const InvalidSnapshot&) = default;
};
QUELM_TUPLE(InvalidSnapshot, (text))

// A schedule that disagrees with itself, its programs or its problem; the text names the check.
struct Invariant {
  std::string text;
  std::string message() const { return text; }
  friend bool operator==(const Invariant&, const Invariant&) = default;
};
QUELM_TUPLE(Invariant, (text))

// A program that breaks the low program's own rules where exchange scheduling depends on them: a
// view naming no shard of the program, or a source shard on a tile beyond the tile count. `what`
// names the rule.
struct InvalidProgram {
  std::string_view what;
  friend bool operator==(const InvalidProgram&, const InvalidProgram&) = default;
};
QUELM_TUPLE(InvalidProgram, (what))

}  // namespace exchange_lowering_error

using ExchangeLoweringError =
    std::variant<exchange_lowering_error::Exchange, exchange_lowering_error::Storage,
                 exchange_lowering_error::UnplacedShard, exchange_lowering_error::InvalidDestination,
                 exchange_lowering_error::UnalignedPayload, exchange_lowering_error::SizeMismatch,
                 exchange_lowering_error::Overflow, exchange_lowering_error::IncompatibleRepeatRows,
                 exchange_lowering_error::DiagnosticTile, exchange_lowering_error::InvalidSnapshot,
                 exchange_lowering_error::Invariant, exchange_lowering_error::InvalidProgram>;

template <class T>
using ExchangeResult = std::expected<T, ExchangeLoweringError>;

// A fabric library result with its error wrapped as `Exchange`.
template <class T>
ExchangeResult<T> from_fabric(drovan::Result<T> result) {
  if (!result) return std::unexpected(exchange_lowering_error::Exchange{result.error()});
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

inline std::unexpected<ExchangeLoweringError> fail(ExchangeLoweringError error) {
  return std::unexpected(std::move(error));
}

}  // namespace quelm::exchange
