// The byte ranges a view of a shard occupies in the shard's contiguous storage.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "quelm/low_shard/shard.h"
#include "quelm/storage/error.h"
#include "quelm/support/debug.h"

namespace quelm::storage {

// Bytes from the start of a shard's storage.
struct ByteSpan {
  std::uint32_t offset = 0;
  std::uint32_t bytes = 0;
  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};
QUELM_RECORD(ByteSpan, (offset, bytes))

// The view's bytes in ascending offset order, merged into maximal runs. A whole shard and a
// block-major panel window are answered without visiting their elements.
[[nodiscard]] std::expected<std::vector<ByteSpan>, StorageError> view_byte_spans(const low::LowShard& shard,
                                                                                 const low::ShardView& view);

// The view's bytes in its own row-major element order (every stored position, padding included),
// merged only where consecutive elements are adjacent in storage.
[[nodiscard]] std::expected<std::vector<ByteSpan>, StorageError> logical_view_byte_spans(const low::LowShard& shard,
                                                                                         const low::ShardView& view);

}  // namespace quelm::storage
