// Why tile-level lowering could not build a low program.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/plan.h"
#include "quelm/storage/error.h"
#include "quelm/support/debug.h"

namespace quelm::low {

namespace low_lowering_error {

struct EmptyTileGroup {
  std::string message() const;
  friend bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
};
QUELM_RECORD(EmptyTileGroup, ())

// A value whose layout declares no tiles, or more than the schedule has.
struct TileCountMismatch {
  mid::MidValueId value;
  std::uint16_t declared = 0;
  std::uint16_t scheduled = 0;
  std::string message() const;
  friend bool operator==(const TileCountMismatch&, const TileCountMismatch&) = default;
};
QUELM_RECORD(TileCountMismatch, (value, declared, scheduled))

// A value that does not exist, or has no shards where it must have some.
struct UnknownValue {
  mid::MidValueId value;
  std::string message() const;
  friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
};
QUELM_TUPLE(UnknownValue, (value))

struct ResultArity {
  std::string message() const;
  friend bool operator==(const ResultArity&, const ResultArity&) = default;
};
QUELM_RECORD(ResultArity, ())

struct MissingOperatorPlan {
  std::string message() const;
  friend bool operator==(const MissingOperatorPlan&, const MissingOperatorPlan&) = default;
};
QUELM_RECORD(MissingOperatorPlan, ())

struct InvalidOperatorPlan {
  std::string message() const;
  friend bool operator==(const InvalidOperatorPlan&, const InvalidOperatorPlan&) = default;
};
QUELM_RECORD(InvalidOperatorPlan, ())

struct MissingConversionPlan {
  std::string message() const;
  friend bool operator==(const MissingConversionPlan&, const MissingConversionPlan&) = default;
};
QUELM_RECORD(MissingConversionPlan, ())

struct InvalidConversionPlan {
  std::string message() const;
  friend bool operator==(const InvalidConversionPlan&, const InvalidConversionPlan&) = default;
};
QUELM_RECORD(InvalidConversionPlan, ())

struct InvalidRepeat {
  std::string message() const;
  friend bool operator==(const InvalidRepeat&, const InvalidRepeat&) = default;
};
QUELM_RECORD(InvalidRepeat, ())

// The index of the carried value.
struct RepeatRequiresInPlace {
  std::uint64_t index = 0;
  std::string message() const;
  friend bool operator==(const RepeatRequiresInPlace&, const RepeatRequiresInPlace&) = default;
};
QUELM_TUPLE(RepeatRequiresInPlace, (index))

// The index of the iterated input.
struct InvalidIteratedBlocks {
  std::uint64_t index = 0;
  std::string message() const;
  friend bool operator==(const InvalidIteratedBlocks&, const InvalidIteratedBlocks&) = default;
};
QUELM_TUPLE(InvalidIteratedBlocks, (index))

// Also an axis index beyond 16 bits, a stride of 2^32 bytes or more, or a per-tile byte load
// beyond 64 bits.
struct IdOverflow {
  std::string message() const;
  friend bool operator==(const IdOverflow&, const IdOverflow&) = default;
};
QUELM_RECORD(IdOverflow, ())

struct Layout {
  mid::LayoutError error;
  std::string message() const;
  friend bool operator==(const Layout&, const Layout&) = default;
};
QUELM_TUPLE(Layout, (error))

struct Storage {
  storage::StorageError error;
  std::string message() const;
  friend bool operator==(const Storage&, const Storage&) = default;
};
QUELM_TUPLE(Storage, (error))

}  // namespace low_lowering_error

// Each alternative has one fixed message (display()); the debug form names the alternative and its
// fields.
using LowLoweringError =
    std::variant<low_lowering_error::EmptyTileGroup, low_lowering_error::TileCountMismatch,
                 low_lowering_error::UnknownValue, low_lowering_error::ResultArity,
                 low_lowering_error::MissingOperatorPlan, low_lowering_error::InvalidOperatorPlan,
                 low_lowering_error::MissingConversionPlan, low_lowering_error::InvalidConversionPlan,
                 low_lowering_error::InvalidRepeat, low_lowering_error::RepeatRequiresInPlace,
                 low_lowering_error::InvalidIteratedBlocks, low_lowering_error::IdOverflow, low_lowering_error::Layout,
                 low_lowering_error::Storage>;

}  // namespace quelm::low
