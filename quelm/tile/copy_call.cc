/*
 * Picks the runtime copy routine and its scalar arguments for one same-tile copy. A strided
 * pattern is checked against the strided routine only. Any other copy is sorted by byte count and
 * alignment into the six-worker, word or halfword routine.
 */
#include "quelm/tile/copy_call.h"

#include <variant>

#include "quelm/support/arith.h"

namespace quelm::tile {

namespace {

// The six workers of tarsk_copy_u64 each take this many 8-byte words at least.
constexpr std::uint32_t COPY_WORKERS = 6;

std::optional<CopyCall> strided_call(const low::copy_pattern::Strided& pattern, std::uint32_t bytes) {
  // A single row, or rows not made of whole 8-byte words, fit no routine.
  if (pattern.count < 2 || pattern.block_bytes == 0 || pattern.block_bytes % 8 != 0) return std::nullopt;
  const std::optional<std::uint32_t> total = checked_mul<std::uint32_t>(pattern.count, pattern.block_bytes);
  // An overflowing product gives no total, which then never equals bytes.
  if (total != bytes) return std::nullopt;
  return CopyCall{"tarsk_copy_strided_u64",
                  {pattern.block_bytes / 8, pattern.count, pattern.source_stride, pattern.destination_stride}};
}

std::optional<CopyCall> contiguous_call(std::uint32_t bytes) {
  if (bytes >= 8 * COPY_WORKERS && bytes % 8 == 0) {
    // For 16384 bytes: 16384 / 48 = 341 words per worker, and 2048 words mod 6 = 2 left over.
    return CopyCall{"tarsk_copy_u64", {bytes / (8 * COPY_WORKERS), (bytes / 8) % COPY_WORKERS}};
  }
  if (bytes == 0 || bytes % 2 != 0) return std::nullopt;
  // 6 bytes leave 2 over a multiple of 4, so the copy is three halfwords.
  if (bytes % 4 == 2) return CopyCall{"tarsk_static_copy_u16", {bytes / 2}};
  return CopyCall{"tarsk_static_copy_u32", {bytes / 4}};
}

}  // namespace

std::optional<CopyCall> local_copy_call(const low::LocalCopy& copy) {
  if (const auto* strided = std::get_if<low::copy_pattern::Strided>(&copy.pattern)) {
    return strided_call(*strided, copy.bytes);
  }
  return contiguous_call(copy.bytes);
}

}  // namespace quelm::tile
