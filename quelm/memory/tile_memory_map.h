// A first-fit map of one tile's address space: fixed reservations at given addresses and requests
// bounded to an address window, each remembered under a name.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "quelm/memory/address_range.h"
#include "quelm/memory/error.h"
#include "quelm/support/debug.h"

namespace quelm::memory {

// One granted reservation or allocation.
struct TileMemoryAllocation {
  std::string name;
  // The bytes asked for.
  AddressRange range;
  // The bytes taken out of the free list: `range`, extended by the request's tail and end alignment.
  AddressRange reserved;
  friend bool operator==(const TileMemoryAllocation&, const TileMemoryAllocation&) = default;
};
QUELM_RECORD(TileMemoryAllocation, (name, range, reserved))

struct TileMemoryRequest {
  std::string name;
  // The start is at least `lower`; the end of the reserved range is at most `upper`.
  std::uint32_t lower = 0;
  std::uint32_t upper = 0;
  std::uint32_t bytes = 0;
  // The start is a multiple of it (a power of two).
  std::uint32_t alignment = 1;
  // The end of the reserved range is a multiple of it (a power of two).
  std::uint32_t end_alignment = 1;
  // Bytes reserved behind the data before the end is aligned.
  std::uint32_t tail_bytes = 0;
  friend bool operator==(const TileMemoryRequest&, const TileMemoryRequest&) = default;
};
QUELM_RECORD(TileMemoryRequest, (name, lower, upper, bytes, alignment, end_alignment, tail_bytes))

// Free ranges are never merged: a fixed range across two touching free ranges is refused. A refused
// call leaves the map unchanged.
class TileMemoryMap {
 public:
  // The free ranges as given (the map does not sort them until its first split), no allocations.
  // InvalidFreeRange when a range is empty or inverted or overlaps another: the map would grant
  // such bytes twice. Touching ranges are fine.
  [[nodiscard]] static std::expected<TileMemoryMap, MemoryLayoutError> create(std::vector<AddressRange> free);

  // Takes exactly [start, end) out of the first free range that contains it.
  [[nodiscard]] std::expected<TileMemoryAllocation, MemoryLayoutError> reserve(std::string name, std::uint32_t start,
                                                                               std::uint32_t end);

  // The first free range, in list order, that holds the aligned start, the bytes, the tail and the
  // aligned end inside the request's window.
  [[nodiscard]] std::expected<TileMemoryAllocation, MemoryLayoutError> allocate(const TileMemoryRequest& request);

  // Sorted by start (stably) once a reservation has split a range.
  const std::vector<AddressRange>& free() const { return free_; }
  // Every granted reservation and allocation, in grant order.
  const std::vector<TileMemoryAllocation>& allocations() const { return allocations_; }

 private:
  explicit TileMemoryMap(std::vector<AddressRange> free) : free_(std::move(free)) {}

  std::vector<AddressRange> free_;
  std::vector<TileMemoryAllocation> allocations_;
};

}  // namespace quelm::memory
