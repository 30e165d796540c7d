// Spreading the bytes of parameter owner groups over the tiles: each group is turned as a whole by
// the rotation that least raises the largest per-tile load so far.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quelm::low {

class OwnerGroupBalancer {
 public:
  // One shard of a group: its tile before rotation and its bytes.
  struct Placement {
    std::uint16_t tile = 0;
    std::uint64_t bytes = 0;
  };

  // All loads 0; tile_count is at least 1.
  explicit OwnerGroupBalancer(std::uint16_t tile_count);

  // The rotation r in [0, tile count) for which adding every placement's bytes at tile
  // (tile + r) mod tile count (saturating) leaves the smallest largest load; the smaller r on ties.
  // Changes nothing.
  std::uint16_t choose_rotation(std::span<const Placement> placements) const;

  // Adds bytes to a tile's load; false, and nothing changes, when the load would pass 64 bits.
  [[nodiscard]] bool add(std::uint16_t tile, std::uint64_t bytes);

  std::span<const std::uint64_t> loads() const { return loads_; }

 private:
  std::vector<std::uint64_t> loads_;
};

}  // namespace quelm::low
