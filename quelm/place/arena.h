// Addresses for one memory class of one tile, over requests that each carry a lifetime: an
// allocation's bytes return to the free list when a later request starts strictly after its last
// use. This is how placement reuses the storage of dead shards.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quelm/memory/address_range.h"
#include "quelm/support/debug.h"

namespace quelm::place {

using memory::AddressRange;

// An allocation not yet released.
struct ActiveAllocation {
  // The last step at which it is used.
  std::uint32_t until = 0;
  std::uint32_t start = 0;
  // As requested, without the alignment padding in front: exactly these bytes return on release.
  std::uint32_t size = 0;
  friend bool operator==(const ActiveAllocation&, const ActiveAllocation&) = default;
};
QUELM_RECORD(ActiveAllocation, (until, start, size))

class Arena {
 public:
  // The regions are the half-open ranges the arena hands out, in this order; there must be at least
  // one. Lowest address first picks the lowest aligned start; otherwise the range that leaves the
  // least space behind the allocation wins (best fit).
  Arena(std::vector<AddressRange> regions, bool lowest_address_first);

  // Reserves `size` bytes at a multiple of `alignment` (0 counts as 1) for steps `now` to `until`
  // inclusive. First releases every allocation whose `until` lies before `now`, also when the call
  // then fails. Nothing when no free range holds the request or the alignment is not a power of two.
  [[nodiscard]] std::optional<std::uint32_t> allocate(std::uint32_t size, std::uint32_t alignment, std::uint32_t now,
                                                      std::uint32_t until);

  // The highest end ever handed out; the first region's start while nothing was.
  std::uint32_t maximum_cursor() const { return maximum_cursor_; }

  const std::vector<AddressRange>& regions() const { return regions_; }
  // As given until the first release or split, then sorted by (start, end). Only exactly adjacent
  // ranges merge, and only on release.
  const std::vector<AddressRange>& free_ranges() const { return free_; }
  // In allocation order.
  const std::vector<ActiveAllocation>& active() const { return active_; }
  // Every range ever handed out, in allocation order; releases keep them.
  const std::vector<AddressRange>& allocated() const { return allocated_; }

 private:
  void release(const ActiveAllocation& allocation);

  std::vector<AddressRange> regions_;
  std::vector<AddressRange> free_;
  std::vector<ActiveAllocation> active_;
  std::vector<AddressRange> allocated_;
  std::uint32_t maximum_cursor_ = 0;
  bool lowest_address_first_ = false;
};

}  // namespace quelm::place
