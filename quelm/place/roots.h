// What placement works out for the whole program before the tiles are placed: storage roots (the
// sets of shards that share bytes), the iterated groups of repeats, each root's requirement and
// lifetime. The tile jobs share these records read-only.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quelm/low/program.h"
#include "quelm/low_shard/shard.h"
#include "quelm/place/error.h"
#include "quelm/support/debug.h"

namespace quelm::place {

// Sets of shard indices. The representative of a union is the first argument's representative;
// there is no union by rank, so find compresses paths and never recurses.
class DisjointSets {
 public:
  explicit DisjointSets(std::size_t count);
  std::uint32_t find(std::uint32_t shard);
  void unite(std::uint32_t a, std::uint32_t b);

 private:
  std::vector<std::uint32_t> parent_;
};

// What a shard's storage (then a root's) must provide.
struct StorageRequirement {
  std::uint32_t alignment = 0;
  // Bytes behind the data that a kernel may read.
  std::uint32_t access_tail_bytes = 0;
  // The storage occupies memory elements of its own.
  bool memory_element = false;
  friend bool operator==(const StorageRequirement&, const StorageRequirement&) = default;
};
QUELM_RECORD(StorageRequirement, (alignment, access_tail_bytes, memory_element))

// The first and last step of a tile's work at which a shard (or a root) is used.
struct ShardLifetime {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool touched = false;
  void touch(std::uint32_t step);
  friend bool operator==(const ShardLifetime&, const ShardLifetime&) = default;
};
QUELM_RECORD(ShardLifetime, (first, last, touched))

// The shards of one iterated input of one repeat on one tile, one per iteration: placed one after
// another at multiples of the stride.
struct IteratedGroup {
  std::vector<low::LowShardId> shards;
  std::uint32_t stride_bytes = 0;
  std::uint32_t alignment = 0;
  std::uint16_t tile = 0;
  friend bool operator==(const IteratedGroup&, const IteratedGroup&) = default;
};
QUELM_RECORD(IteratedGroup, (shards, stride_bytes, alignment, tile))

// Per-root tables are indexed by the root's shard index; entries of shards that are not roots are
// left empty.
struct StorageRoots {
  // Per shard: its root.
  std::vector<std::uint32_t> root_of;
  // The members of root r, ascending (the smallest first), are
  // member_shards[member_start[r] .. member_start[r + 1]); empty for a shard that is no root.
  std::vector<std::uint32_t> member_start;
  std::vector<std::uint32_t> member_shards;
  std::vector<StorageRequirement> requirements;
  std::vector<ShardLifetime> lifetimes;
  // In the order the work lists name them.
  std::vector<IteratedGroup> groups;
  // Per tile of the program: its roots (the first member lies on it) in ascending order, and the
  // positions in `groups` of its groups.
  std::vector<std::vector<std::uint32_t>> tile_roots;
  std::vector<std::vector<std::uint32_t>> tile_groups;

  std::span<const std::uint32_t> members(std::uint32_t root) const {
    return std::span(member_shards).subspan(member_start[root], member_start[root + 1] - member_start[root]);
  }
};

// Builds the records in order: alias roots, repeat constraints, requirements, root members, root
// consistency, lifetimes. The first error ends the call.
[[nodiscard]] std::expected<StorageRoots, PlacementError> storage_roots(const low::LowProgram& program);

}  // namespace quelm::place
