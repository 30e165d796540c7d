// Why placement could not give every shard an address. Shown by its debug form.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "quelm/mid_types/layout.h"
#include "quelm/storage/error.h"
#include "quelm/support/debug.h"

namespace quelm::place {

namespace placement_error {

// A member shard whose byte size does not fit 32 bits.
struct Storage {
  storage::StorageError error;
  friend bool operator==(const Storage&, const Storage&) = default;
};
QUELM_TUPLE(Storage, (error))

// An alias, a repeat's carried or invariant shard, or an iterated shard that names no shard: the
// index named.
struct InvalidAlias {
  std::uint32_t shard = 0;
  friend bool operator==(const InvalidAlias&, const InvalidAlias&) = default;
};
QUELM_TUPLE(InvalidAlias, (shard))

// Shards that must share storage lie on different tiles or in different memory classes, or an
// iterated shard lies off the tile of the work list that holds its repeat.
struct IncompatibleAlias {
  friend bool operator==(const IncompatibleAlias&, const IncompatibleAlias&) = default;
};
QUELM_RECORD(IncompatibleAlias, ())

// On one tile, two iterated groups (or two shards of one group) share a storage root.
struct IteratedOverlap {
  friend bool operator==(const IteratedOverlap&, const IteratedOverlap&) = default;
};
QUELM_RECORD(IteratedOverlap, ())

// An iterated input without shards, or with a shard whose storage needs more than its stride.
struct IteratedStride {
  friend bool operator==(const IteratedStride&, const IteratedStride&) = default;
};
QUELM_RECORD(IteratedStride, ())

// The requests of one memory class on one tile do not fit: the bytes of the request that failed.
struct OutOfMemory {
  std::uint16_t tile = 0;
  mid::MemoryClass class_ = mid::MemoryClass::Ipu21Standard;
  std::uint32_t bytes = 0;
  friend bool operator==(const OutOfMemory&, const OutOfMemory&) = default;
};
QUELM_RECORD(OutOfMemory, (tile, class_, bytes))

// Address or size arithmetic past 32 bits.
struct Overflow {
  friend bool operator==(const Overflow&, const Overflow&) = default;
};
QUELM_RECORD(Overflow, ())

// A program that breaks the low program's own rules where placement depends on them: a work item,
// shard or phase index out of range, or a shard on a tile beyond the tile count. `what` names the
// rule.
struct InvalidProgram {
  std::string_view what;
  friend bool operator==(const InvalidProgram&, const InvalidProgram&) = default;
};
QUELM_TUPLE(InvalidProgram, (what))

// Standard ranges handed to placement that are inverted, pass the start of interleaved memory or
// overlap one another: the index of the first offending range.
struct InvalidStandardRange {
  std::uint32_t index = 0;
  friend bool operator==(const InvalidStandardRange&, const InvalidStandardRange&) = default;
};
QUELM_TUPLE(InvalidStandardRange, (index))

}  // namespace placement_error

using PlacementError =
    std::variant<placement_error::Storage, placement_error::InvalidAlias, placement_error::IncompatibleAlias,
                 placement_error::IteratedOverlap, placement_error::IteratedStride, placement_error::OutOfMemory,
                 placement_error::Overflow, placement_error::InvalidProgram, placement_error::InvalidStandardRange>;

}  // namespace quelm::place
