// The sizes the kernel conventions read off a view: padded lengths (physical_end - start) and
// their products. An extent whose end lies before its start has no length, and a product that
// passes 32 bits has no value; callers turn either into their own error. Internal to the module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "quelm/low_shard/shard.h"
#include "quelm/support/arith.h"

namespace quelm::kernel {

inline std::optional<std::uint32_t> padded_length(const low::ShardExtent& extent) {
  return checked_sub(extent.physical_end, extent.start);
}

inline std::optional<std::uint32_t> logical_length(const low::ShardExtent& extent) {
  return checked_sub(extent.logical_end, extent.start);
}

inline std::optional<std::vector<std::uint32_t>> padded_lengths(std::span<const low::ShardExtent> extents) {
  std::vector<std::uint32_t> lengths;
  lengths.reserve(extents.size());
  for (const low::ShardExtent& extent : extents) {
    const std::optional<std::uint32_t> length = padded_length(extent);
    if (!length) return std::nullopt;
    lengths.push_back(*length);
  }
  return lengths;
}

// The product of the padded lengths, leaving out the extent at `skip`; 1 for no extents.
inline std::optional<std::uint32_t> padded_product(std::span<const low::ShardExtent> extents,
                                                   std::size_t skip = std::numeric_limits<std::size_t>::max()) {
  std::uint32_t product = 1;
  for (std::size_t i = 0; i < extents.size(); ++i) {
    if (i == skip) continue;
    const std::optional<std::uint32_t> length = padded_length(extents[i]);
    if (!length) return std::nullopt;
    const std::optional<std::uint32_t> next = checked_mul(product, *length);
    if (!next) return std::nullopt;
    product = *next;
  }
  return product;
}

}  // namespace quelm::kernel
