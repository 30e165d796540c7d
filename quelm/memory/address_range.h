// A half-open range of byte addresses in one tile's memory.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <optional>

#include "quelm/support/assert.h"
#include "quelm/support/debug.h"

namespace quelm::memory {

// The bytes [start, end). Ordered by start, then end.
struct AddressRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const AddressRange&, const AddressRange&) = default;
  friend auto operator<=>(const AddressRange&, const AddressRange&) = default;
};
QUELM_TUPLE(AddressRange, (start, end))

// The smallest multiple of `alignment` (a power of two) not below `value`; nothing when it would pass
// 2^32 - 1.
constexpr std::optional<std::uint32_t> align_up(std::uint32_t value, std::uint32_t alignment) {
  QUELM_ASSERT(std::has_single_bit(alignment), "alignment {} is not a power of two", alignment);
  const std::uint64_t raised = std::uint64_t{value} + alignment - 1;
  if (raised > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(raised & ~std::uint64_t{alignment - 1});
}

}  // namespace quelm::memory
