/*
 * Keeps one tile's free address ranges as an unmerged list, hands out pieces of it and records
 * each grant. create checks that the given ranges are nonempty and pairwise disjoint. reserve
 * carves an exact range out of the free range that holds it. allocate works out an aligned, tailed
 * range against each free range in turn, hands the first fit to reserve and then narrows the
 * recorded range to the data bytes. Every refusal returns before free_ or allocations_ change.
 */
#include "quelm/memory/tile_memory_map.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

#include "quelm/support/arith.h"
#include "quelm/support/try.h"

namespace quelm::memory {

std::expected<TileMemoryMap, MemoryLayoutError> TileMemoryMap::create(std::vector<AddressRange> free) {
  // The ranges before the one examined, by start; apart from each other, so only the neighbours
  // of a new range can overlap it.
  std::map<std::uint32_t, std::uint32_t> earlier;
  for (std::size_t i = 0; i < free.size(); ++i) {
    const AddressRange range = free[i];
    const auto refuse = [&] { return std::unexpected(memory_layout_error::InvalidFreeRange{i}); };
    if (range.start >= range.end) return refuse();
    // lower_bound gives the first earlier range starting at or after this start, which overlaps if
    // it starts before this end; the range before it overlaps if it ends past this start. For
    // example, with [0x3000, 0x4000) and [0x1000, 0x1100) already seen, [0x0F00, 0x3001) meets
    // 0x1000 < 0x3001 and is refused as index 2.
    const auto next = earlier.lower_bound(range.start);
    if (next != earlier.end() && next->first < range.end) return refuse();
    if (next != earlier.begin() && std::prev(next)->second > range.start) return refuse();
    earlier.emplace_hint(next, range.start, range.end);
  }
  return TileMemoryMap(std::move(free));
}

std::expected<TileMemoryAllocation, MemoryLayoutError> TileMemoryMap::reserve(std::string name, std::uint32_t start,
                                                                              std::uint32_t end) {
  if (start >= end) return std::unexpected(memory_layout_error::Invalid{std::move(name)});
  const auto holder =
      std::ranges::find_if(free_, [&](const AddressRange& r) { return r.start <= start && end <= r.end; });
  if (holder == free_.end()) return std::unexpected(memory_layout_error::Overlap{std::move(name), start, end});
  const AddressRange taken = *holder;
  // Erasing the holder and pushing its nonempty front and back pieces leaves the list out of
  // order, so it is stably re-sorted by start whenever two or more ranges remain.
  free_.erase(holder);
  if (taken.start < start) free_.push_back({taken.start, start});
  if (end < taken.end) free_.push_back({end, taken.end});
  if (free_.size() >= 2) {
    std::ranges::stable_sort(free_, {}, &AddressRange::start);
  }
  allocations_.push_back({std::move(name), {start, end}, {start, end}});
  return allocations_.back();
}

std::expected<TileMemoryAllocation, MemoryLayoutError> TileMemoryMap::allocate(const TileMemoryRequest& request) {
  const auto invalid = [&] { return std::unexpected(memory_layout_error::Invalid{request.name}); };
  if (request.bytes == 0 || !std::has_single_bit(request.alignment) || !std::has_single_bit(request.end_alignment) ||
      request.lower >= request.upper) {
    return invalid();
  }
  // A snapshot: a successful reservation reorders the list.
  const std::vector<AddressRange> candidates = free_;
  for (const AddressRange& range : candidates) {
    // An alignment that overflows refuses the whole request, while an overflowing data or tail end
    // only skips this range.
    const auto start = align_up(std::max(range.start, request.lower), request.alignment);
    if (!start) return invalid();
    const auto data_end = checked_add(*start, request.bytes);
    const auto tail_end = data_end ? checked_add(*data_end, request.tail_bytes) : std::nullopt;
    if (!tail_end) continue;
    const auto end = align_up(*tail_end, request.end_alignment);
    if (!end) return invalid();
    // Worked case: range [0x100, 0x400), 0x10 bytes, alignment 4, tail 8 and end alignment 0x40
    // give start 0x100, data end 0x110, tail end 0x118 and end 0x140. That end fits under both
    // upper and the range's end.
    if (*end > std::min(request.upper, range.end)) continue;
    QUELM_TRY(TileMemoryAllocation allocation, reserve(request.name, *start, *end));
    // reserve recorded the tailed, aligned range in both fields, so range is cut back to the data
    // bytes, both in the list and in the returned copy.
    allocations_.back().range = {*start, *data_end};
    allocation.range = allocations_.back().range;
    return allocation;
  }
  return std::unexpected(memory_layout_error::OutOfMemory{request.name, request.bytes});
}

}  // namespace quelm::memory
