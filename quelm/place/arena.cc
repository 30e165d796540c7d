/*
 * Each allocate call first releases the allocations that have expired, then scores every free
 * range for the aligned request. It splits the winning range into the allocation plus any padding
 * in front and space behind, and records the allocation in active_, allocated_ and the cursor.
 * release appends the freed range, then rebuilds the free list sorted and merged, so the list only
 * becomes sorted once a release or split has happened.
 */
#include "quelm/place/arena.h"

#include <algorithm>
#include <bit>
#include <tuple>
#include <utility>

#include "quelm/support/arith.h"
#include "quelm/support/assert.h"

namespace quelm::place {

Arena::Arena(std::vector<AddressRange> regions, bool lowest_address_first)
    : regions_(std::move(regions)), free_(regions_), lowest_address_first_(lowest_address_first) {
  QUELM_ASSERT(!regions_.empty(), "an arena needs at least one region");
  maximum_cursor_ = regions_.front().start;
}

void Arena::release(const ActiveAllocation& allocation) {
  free_.push_back({allocation.start, allocation.start + allocation.size});
  // Sorting puts touching ranges next to each other, which matters because the merge only compares
  // each range with the last merged one.
  std::ranges::sort(free_);
  std::vector<AddressRange> merged;
  merged.reserve(free_.size());
  for (const AddressRange& range : free_) {
    if (!merged.empty() && merged.back().end == range.start) {
      merged.back().end = range.end;
    } else {
      merged.push_back(range);
    }
  }
  free_ = std::move(merged);
}

std::optional<std::uint32_t> Arena::allocate(std::uint32_t size, std::uint32_t alignment, std::uint32_t now,
                                             std::uint32_t until) {
  // Released in allocation order; the ones that stay keep their order.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < active_.size(); ++i) {
    // The test is strictly before: an allocation used up to step now is still live at now.
    if (active_[i].until < now) {
      release(active_[i]);
    } else {
      active_[kept++] = active_[i];
    }
  }
  active_.resize(kept);

  if (free_.empty()) return std::nullopt;
  if (alignment == 0) alignment = 1;
  if (!std::has_single_bit(alignment)) return std::nullopt;

  // Lowest address first ranks by (start, slack), best fit by (slack, start); the list position
  // breaks what remains.
  using Key = std::tuple<std::uint32_t, std::uint32_t, std::size_t>;
  std::optional<Key> best;
  for (std::size_t i = 0; i < free_.size(); ++i) {
    const AddressRange range = free_[i];
    const auto start = memory::align_up(range.start, alignment);
    // align_up and checked_add give nothing past 32 bits, which drops the range as a candidate.
    const auto end = start ? checked_add(*start, size) : std::nullopt;
    if (!end || *end > range.end) continue;
    const std::uint32_t slack = range.end - *end;
    const Key key = lowest_address_first_ ? Key{*start, slack, i} : Key{slack, *start, i};
    if (!best || key < *best) best = key;
  }
  if (!best) return std::nullopt;

  const std::size_t chosen = std::get<2>(*best);
  const AddressRange range = free_[chosen];
  // The aligned start sits first in the key when lowest address first, and second under best fit.
  const std::uint32_t start = lowest_address_first_ ? std::get<0>(*best) : std::get<1>(*best);
  const std::uint32_t end = start + size;
  free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(chosen));
  // The padding in front and the space behind become free ranges of their own; a zero size still
  // leaves the range split at start.
  if (range.start < start) free_.push_back({range.start, start});
  if (end < range.end) free_.push_back({end, range.end});
  if (free_.size() >= 2) std::ranges::sort(free_);

  active_.push_back({until, start, size});
  allocated_.push_back({start, end});
  maximum_cursor_ = std::max(maximum_cursor_, end);
  return start;
}

}  // namespace quelm::place
