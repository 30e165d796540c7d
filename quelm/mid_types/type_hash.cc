/*
 * Feeds a tensor type to a WordHasher: its rank, each extent, one packed format word, and one word
 * per tiled axis.
 */
#include "quelm/mid_types/type_hash.h"

#include <cstdint>

namespace quelm::mid {

void add_words(WordHasher& hasher, const TensorType& type) {
  hasher.add(type.shape.size());
  for (const std::uint32_t extent : type.shape) hasher.add(extent);
  const Layout& layout = type.format.layout;
  // Precision and order indices, memory class, tile count and replicas share one word, at bits 48,
  // 40, 32, 16 and 0.
  hasher.add((std::uint64_t{type.format.precision.index()} << 48) | (std::uint64_t{layout.order.index()} << 40) |
             (static_cast<std::uint64_t>(layout.memory_class) << 32) | (std::uint64_t{layout.tiling.tile_count} << 16) |
             layout.tiling.replicas);
  for (const AxisTiling& axis : layout.tiling.axes) {
    hasher.add((std::uint64_t{axis.axis.index()} << 48) | (std::uint64_t{axis.partitions} << 32) | axis.block_size);
  }
}

}  // namespace quelm::mid
