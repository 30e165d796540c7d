/*
 * Assigns addresses to one tile's storage roots. place_tile first rejects a root that belongs to
 * two iterated groups of the tile. It then places the interleaved class through an arena over
 * interleaved memory, and the standard class through a second arena over the standard ranges plus
 * the interleaved memory above the first arena's high-water mark. For each class, class_requests
 * turns groups and remaining touched roots into requests sorted by lifetime, and
 * allocate_tile_class gives every member shard of each root its address. allocation_bytes sizes a
 * root as the largest member plus tail.
 */
#include "quelm/place/tile_job.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "quelm/low/extents.h"
#include "quelm/place/arena.h"
#include "quelm/place/place.h"
#include "quelm/support/arith.h"
#include "quelm/support/log.h"
#include "quelm/support/try.h"

namespace quelm::place {

namespace {

using low::LowProgram;
using mid::MemoryClass;

mid::MemoryClass class_of(const low::LowShard& shard) { return shard.tensor_type.format.layout.memory_class; }

// One contiguous allocation: a single root at offset 0, or the roots of an iterated group at
// multiples of its stride.
struct AllocationRequest {
  // Null for a single root.
  const IteratedGroup* group = nullptr;
  // The single root, or the group's first root.
  std::uint32_t root = 0;
  // first and last bound the span during which the bytes must stay reserved. A group's span is the
  // union of its touched roots' spans, and stays 0..0 when none is touched.
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  // For a group, this is stride_bytes times the number of roots.
  std::uint32_t bytes = 0;
  std::uint32_t alignment = 0;
};

// The root's requirement alignment, raised to its class's memory element when it needs elements of
// its own.
std::uint32_t root_alignment(const LowProgram& program, const StorageRoots& roots, std::uint32_t root) {
  const StorageRequirement& requirement = roots.requirements[root];
  if (!requirement.memory_element) return requirement.alignment;
  // The class is read from the root's first member.
  return std::max(requirement.alignment, element_bytes(class_of(program.shards[roots.members(root).front()])));
}

std::expected<std::optional<AllocationRequest>, PlacementError> group_request(const LowProgram& program,
                                                                              const StorageRoots& roots,
                                                                              const IteratedGroup& group,
                                                                              MemoryClass memory_class) {
  // A group's class is taken from its first shard; a group of the other class yields nullopt and
  // is left to that class's pass.
  if (class_of(program.shards[group.shards.front().index()]) != memory_class) return std::nullopt;
  AllocationRequest request;
  request.group = &group;
  // root is only read to log the tensor type if allocation fails.
  request.root = roots.root_of[group.shards.front().index()];
  request.alignment = group.alignment;
  // The group takes the strictest alignment of itself and all its roots. For example, a group
  // alignment of 8 with a root needing 16 gives 16.
  for (const low::LowShardId shard : group.shards) {
    request.alignment = std::max(request.alignment, root_alignment(program, roots, roots.root_of[shard.index()]));
  }
  // Roots sit one stride apart, so each root must fit within one stride; otherwise they would
  // overlap and the request fails with IteratedStride.
  for (const low::LowShardId shard : group.shards) {
    const std::uint32_t root = roots.root_of[shard.index()];
    QUELM_TRY(const std::uint32_t bytes, allocation_bytes(program, roots.members(root), roots.requirements[root]));
    if (bytes > group.stride_bytes) return std::unexpected(placement_error::IteratedStride{});
  }
  // The product is formed in 64 bits. A total that does not fit 32 bits, such as stride 0x80000000
  // times 2, fails with Overflow.
  const auto bytes = checked_cast<std::uint32_t>(std::uint64_t{group.stride_bytes} * group.shards.size());
  if (!bytes) return std::unexpected(placement_error::Overflow{});
  request.bytes = *bytes;
  std::optional<ShardLifetime> span;
  for (std::size_t i = 0; i < group.shards.size(); ++i) {
    const ShardLifetime& lifetime = roots.lifetimes[roots.root_of[group.shards[i].index()]];
    if (!lifetime.touched) continue;
    // Endpoints are ordered per lifetime before joining, so a lifetime with first above last still
    // widens the span correctly.
    const std::uint32_t low = std::min(lifetime.first, lifetime.last);
    const std::uint32_t high = std::max(lifetime.first, lifetime.last);
    span = span ? ShardLifetime{std::min(span->first, low), std::max(span->last, high), true}
                : ShardLifetime{low, high, true};
  }
  if (span) {
    request.first = span->first;
    request.last = span->last;
  }
  return request;
}

// Every allocation the tile's storage of one class needs, in the order they reach the arena.
std::expected<std::vector<AllocationRequest>, PlacementError> class_requests(const LowProgram& program,
                                                                             const StorageRoots& roots,
                                                                             std::size_t tile, MemoryClass memory_class,
                                                                             const std::set<std::uint32_t>& iterated) {
  std::vector<AllocationRequest> requests;
  // Groups come first, then single roots. Roots covered by a group are skipped, and untouched
  // roots get no allocation at all.
  for (const std::uint32_t group : roots.tile_groups[tile]) {
    QUELM_TRY(std::optional<AllocationRequest> request,
              group_request(program, roots, roots.groups[group], memory_class));
    if (request) requests.push_back(std::move(*request));
  }
  for (const std::uint32_t root : roots.tile_roots[tile]) {
    if (class_of(program.shards[roots.members(root).front()]) != memory_class) continue;
    if (iterated.contains(root) || !roots.lifetimes[root].touched) continue;
    QUELM_TRY(const std::uint32_t bytes, allocation_bytes(program, roots.members(root), roots.requirements[root]));
    requests.push_back({.group = nullptr,
                        .root = root,
                        .first = roots.lifetimes[root].first,
                        .last = roots.lifetimes[root].last,
                        .bytes = bytes,
                        .alignment = std::max(root_alignment(program, roots, root), 4u)});
  }
  // Sorting is by (first, last). Being stable, requests with equal spans keep the
  // groups-before-roots order, so a group and a root both spanning 0..5 keep that order.
  std::ranges::stable_sort(requests, {}, [](const AllocationRequest& r) { return std::pair(r.first, r.last); });
  return requests;
}

// Places the tile's storage roots of one class through the arena into `addresses`.
std::expected<void, PlacementError> allocate_tile_class(
    const LowProgram& program, const StorageRoots& roots, std::uint16_t tile, MemoryClass memory_class,
    const std::set<std::uint32_t>& iterated, Arena& arena,
    std::vector<std::pair<low::LowShardId, std::uint32_t>>& addresses) {
  QUELM_TRY(const std::vector<AllocationRequest> requests,
            class_requests(program, roots, tile, memory_class, iterated));
  for (const AllocationRequest& request : requests) {
    // The arena receives the lifetime span along with the size and alignment.
    const std::optional<std::uint32_t> start =
        arena.allocate(request.bytes, request.alignment, request.first, request.last);
    // On failure, the arena's free and active state is logged and the error reports only this
    // request's size.
    if (!start) {
      log::event(log::kPlace, log::Level::Error, "tile allocation does not fit", log::field("tile", tile),
                 log::field("class", memory_class), log::field("bytes", request.bytes),
                 log::field("alignment", request.alignment), log::field("first", request.first),
                 log::field("last", request.last), log::field("free", arena.free_ranges()),
                 log::field("active", arena.active()),
                 log::field("tensor_type", program.shards[roots.members(request.root).front()].tensor_type));
      return std::unexpected(placement_error::OutOfMemory{tile, memory_class, request.bytes});
    }
    // All members of a root share one address, start plus offset, checked for 32-bit overflow.
    const auto place_root = [&](std::uint32_t root, std::uint32_t offset) -> std::expected<void, PlacementError> {
      const auto address = checked_add(*start, offset);
      if (!address) return std::unexpected(placement_error::Overflow{});
      for (const std::uint32_t member : roots.members(root)) addresses.emplace_back(low::LowShardId{member}, *address);
      return {};
    };
    if (request.group == nullptr) {
      QUELM_TRY_VOID(place_root(request.root, 0));
      continue;
    }
    // Offsets stay below the request's bytes, which fit 32 bits.
    for (std::size_t i = 0; i < request.group->shards.size(); ++i) {
      QUELM_TRY_VOID(place_root(roots.root_of[request.group->shards[i].index()],
                                static_cast<std::uint32_t>(i * request.group->stride_bytes)));
    }
  }
  return {};
}

// The parts of the regions, region by region, that none of the allocated ranges touched.
std::vector<AddressRange> unused_ranges(const std::vector<AddressRange>& regions, std::vector<AddressRange> allocated) {
  // Sorted ranges are merged when they overlap or touch. For example, 0..16, 16..32 and 40..48
  // become 0..32 and 40..48.
  std::ranges::sort(allocated);
  std::vector<AddressRange> merged;
  for (const AddressRange& range : allocated) {
    if (!merged.empty() && range.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, range.end);
    } else {
      merged.push_back(range);
    }
  }
  std::vector<AddressRange> unused;
  for (const AddressRange& region : regions) {
    // A cursor walks each region. Merged ranges outside it are skipped, each gap before a range is
    // emitted, and a range reaching the region end finishes it. For example, region 0..64 with
    // 8..16 and 32..40 gives 0..8, 16..32 and 40..64.
    std::uint32_t cursor = region.start;
    bool finished = false;
    for (const AddressRange& range : merged) {
      if (range.start >= region.end || range.end <= cursor) continue;
      if (cursor < range.start) unused.push_back({cursor, range.start});
      if (range.end >= region.end) {
        finished = true;
        break;
      }
      cursor = range.end;
    }
    if (!finished && cursor < region.end) unused.push_back({cursor, region.end});
  }
  return unused;
}

}  // namespace

std::uint32_t element_bytes(MemoryClass memory_class) {
  // Only the two IPU21 classes are handled; any other value reaches the unreachable check.
  switch (memory_class) {
    case MemoryClass::Ipu21Standard:
      return IPU21_STANDARD_ELEMENT_BYTES;
    case MemoryClass::Ipu21Interleaved:
      return IPU21_INTERLEAVED_ELEMENT_BYTES;
  }
  QUELM_UNREACHABLE("memory class {}", static_cast<int>(memory_class));
}

std::expected<std::uint32_t, PlacementError> allocation_bytes(const LowProgram& program,
                                                              std::span<const std::uint32_t> members,
                                                              const StorageRequirement& requirement) {
  // An empty member list is reported as Overflow.
  if (members.empty()) return std::unexpected(placement_error::Overflow{});
  std::uint32_t bytes = 0;
  for (const std::uint32_t member : members) {
    // Members share one address, so the root needs its largest member's storage plus the tail, not
    // the sum.
    auto storage = low::shard_storage_bytes(program.shards[member]);
    if (!storage) return std::unexpected(placement_error::Storage{std::move(storage).error()});
    const auto with_tail = checked_add(*storage, requirement.access_tail_bytes);
    if (!with_tail) return std::unexpected(placement_error::Overflow{});
    bytes = std::max(bytes, *with_tail);
  }
  // With a 16-byte element, storage 100 plus tail 4 gives 104, which rounds up to 112.
  if (!requirement.memory_element) return bytes;
  const std::uint32_t element = element_bytes(class_of(program.shards[members.front()]));
  const auto whole = memory::align_up(bytes, element);
  if (!whole) return std::unexpected(placement_error::Overflow{});
  return *whole;
}

std::expected<TilePlacement, PlacementError> place_tile(const LowProgram& program, const StorageRoots& roots,
                                                        std::span<const AddressRange> standard_ranges,
                                                        std::size_t tile_index) {
  // The tile index must fit 16 bits.
  const auto tile = checked_cast<std::uint16_t>(tile_index);
  if (!tile) return std::unexpected(placement_error::Overflow{});

  std::set<std::uint32_t> iterated;
  for (const std::uint32_t group : roots.tile_groups[*tile]) {
    for (const low::LowShardId shard : roots.groups[group].shards) {
      // A root found in two groups would be placed twice at different offsets, so this fails with
      // IteratedOverlap. The set also keeps group roots out of the single-root requests.
      if (!iterated.insert(roots.root_of[shard.index()]).second) {
        return std::unexpected(placement_error::IteratedOverlap{});
      }
    }
  }

  TilePlacement placement;
  placement.tile = *tile;
  // The interleaved class is placed first because the standard arena's spill region depends on its
  // high-water mark.
  Arena interleaved({{IPU21_INTERLEAVED_MEMORY_BASE, IPU21_INTERLEAVED_REGION_LIMIT}}, true);
  QUELM_TRY_VOID(allocate_tile_class(program, roots, *tile, MemoryClass::Ipu21Interleaved, iterated, interleaved,
                                     placement.addresses));

  // Standard storage may use the interleaved memory above the interleaved class's high-water mark,
  // in whole interleaved elements.
  const std::uint32_t high_water = interleaved.maximum_cursor();
  // High-water marks above this bound fail as Overflow before rounding, and the rounded value on
  // the next line is dereferenced without a check.
  if (high_water > 0xFFFF8000u) return std::unexpected(placement_error::Overflow{});
  const std::uint32_t spill_start = *memory::align_up(high_water, IPU21_INTERLEAVED_ELEMENT_BYTES);
  // The reported size is the rounded high-water mark measured from the interleaved base.
  if (spill_start > IPU21_INTERLEAVED_REGION_LIMIT) {
    return std::unexpected(placement_error::OutOfMemory{*tile, MemoryClass::Ipu21Interleaved,
                                                        spill_start - IPU21_INTERLEAVED_MEMORY_BASE});
  }

  std::vector<AddressRange> regions(standard_ranges.begin(), standard_ranges.end());
  // The spill region follows the standard ranges and is empty when spill_start equals the limit.
  regions.push_back({spill_start, IPU21_INTERLEAVED_REGION_LIMIT});
  Arena standard(std::move(regions), false);
  QUELM_TRY_VOID(
      allocate_tile_class(program, roots, *tile, MemoryClass::Ipu21Standard, iterated, standard, placement.addresses));
  // The free ranges come from the standard arena's regions, so they include unused spill memory.
  placement.free_standard_ranges = unused_ranges(standard.regions(), standard.allocated());
  return placement;
}

}  // namespace quelm::place
