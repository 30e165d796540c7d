// Why the tile memory map refused a reservation or a request. Shown by its debug form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "quelm/support/debug.h"

namespace quelm::memory {

namespace memory_layout_error {

// An empty or inverted fixed range; a request of zero bytes, with an alignment or end alignment that
// is not a power of two, or with lower not below upper; alignment arithmetic passing 32 bits.
struct Invalid {
  std::string name;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
QUELM_TUPLE(Invalid, (name))

// A fixed range that no single free range contains.
struct Overlap {
  std::string name;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const Overlap&, const Overlap&) = default;
};
QUELM_RECORD(Overlap, (name, start, end))

// No free range can hold the request.
struct OutOfMemory {
  std::string name;
  std::uint32_t bytes = 0;
  friend bool operator==(const OutOfMemory&, const OutOfMemory&) = default;
};
QUELM_RECORD(OutOfMemory, (name, bytes))

// Free ranges handed to a new map that are empty or inverted, or overlap one another: the index of the
// first range that is empty or inverted or overlaps one before it.
struct InvalidFreeRange {
  std::size_t index = 0;
  friend bool operator==(const InvalidFreeRange&, const InvalidFreeRange&) = default;
};
QUELM_TUPLE(InvalidFreeRange, (index))

}  // namespace memory_layout_error

using MemoryLayoutError = std::variant<memory_layout_error::Invalid, memory_layout_error::Overlap,
                                       memory_layout_error::OutOfMemory, memory_layout_error::InvalidFreeRange>;

}  // namespace quelm::memory
