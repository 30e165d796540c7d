// Same-tile byte copies between two views: the views' byte spans zipped into segments, and regular
// runs of segments folded into one strided or contiguous copy.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quelm/low/error.h"
#include "quelm/low_shard/shard.h"
#include "quelm/low/work.h"
#include "quelm/storage/spans.h"
#include "quelm/support/debug.h"

namespace quelm::low {

// A copy to be entered on a tile's work list.
struct TileCopy {
  std::uint16_t tile = 0;
  LocalCopy copy;
  friend bool operator==(const TileCopy&, const TileCopy&) = default;
};
QUELM_RECORD(TileCopy, (tile, copy))

// Copies in the order they must run.
using CopyList = std::vector<TileCopy>;

// Runs of segments folded into one copy move at most this many bytes.
inline constexpr std::uint32_t kCoalescedCopyLimit = 512;

// Copies the source spans' bytes, in order, into the destination spans' bytes, in order, adding the
// copies to `copies` with `tile`. Runs of at least two segments of one length (a non-zero multiple
// of 8) whose offsets advance by fixed positive strides become one copy when they move at most
// kCoalescedCopyLimit bytes. InvalidConversionPlan, adding nothing, when the totals differ.
[[nodiscard]] std::expected<void, LowLoweringError> append_byte_span_copies(
    LowShardId source, LowShardId destination, std::uint16_t tile, std::span<const storage::ByteSpan> source_spans,
    std::span<const storage::ByteSpan> destination_spans, CopyList& copies);

// Copies the source view into the destination view pairing their bytes in storage order.
// `shards` is indexed by shard id; both views name shards in it.
[[nodiscard]] std::expected<void, LowLoweringError> append_span_copies(std::span<const LowShard> shards,
                                                                       const ShardView& source,
                                                                       const ShardView& destination, std::uint16_t tile,
                                                                       CopyList& copies);

// The same, pairing the views' elements in logical row-major order, so that shards storing their
// elements in different orders still match element for element.
[[nodiscard]] std::expected<void, LowLoweringError> append_logical_span_copies(std::span<const LowShard> shards,
                                                                               const ShardView& source,
                                                                               const ShardView& destination,
                                                                               std::uint16_t tile, CopyList& copies);

}  // namespace quelm::low
