/*
 * Turns two ordered lists of byte spans into tile copies. zip walks both lists in step and cuts
 * them into segments, each lying inside one source span and one destination span.
 * append_byte_span_copies then scans the segments in order and folds each run of equal-length
 * segments with fixed positive strides into one strided or contiguous copy of at most
 * kCoalescedCopyLimit bytes. append_span_copies and append_logical_span_copies differ only in
 * which storage function turns a shard view into spans before the same folding step. Span lookup
 * failures become Storage errors, and unequal totals become InvalidConversionPlan.
 */
#include "quelm/low/copies.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include "quelm/support/assert.h"
#include "quelm/support/try.h"

namespace quelm::low {
namespace {

// A piece of the copy that lies within one source span and one destination span.
struct Segment {
  // Offsets are absolute within the shard, already including the span's own offset; bytes is the
  // length shared by both sides.
  std::uint32_t source = 0;
  std::uint32_t destination = 0;
  std::uint32_t bytes = 0;
};

std::uint32_t span_position(const storage::ByteSpan& span, std::uint32_t position) {
  // The sum is taken in 64 bits so that an offset past 32 bits reaches the assert instead of
  // wrapping to a small offset.
  const std::uint64_t offset = std::uint64_t{span.offset} + position;
  QUELM_ASSERT(offset <= std::numeric_limits<std::uint32_t>::max(), "byte span at {} of {} bytes passes 32 bits",
               span.offset, span.bytes);
  return static_cast<std::uint32_t>(offset);
}

// Segments in copy order; none when the totals differ. Spans of no bytes hold nothing to pair.
std::optional<std::vector<Segment>> zip(std::span<const storage::ByteSpan> source,
                                        std::span<const storage::ByteSpan> destination) {
  std::vector<Segment> segments;
  std::size_t i = 0;
  std::size_t j = 0;
  std::uint32_t source_position = 0;
  std::uint32_t destination_position = 0;
  // Zero-byte spans are skipped at the start and after every advance, so no segment of zero bytes
  // is ever produced.
  const auto skip_empty = [](std::span<const storage::ByteSpan> spans, std::size_t& index) {
    while (index < spans.size() && spans[index].bytes == 0) ++index;
  };
  skip_empty(source, i);
  skip_empty(destination, j);
  while (i < source.size() && j < destination.size()) {
    // Each segment takes what is left of the shorter current span. For source {0,24},{40,8} and
    // destination {100,8},{200,24}: min(24,8)=8 gives (0,100,8); then min(16,24)=16 gives
    // (8,200,16); then min(8,8) gives (40,216,8).
    const std::uint32_t bytes =
        std::min(source[i].bytes - source_position, destination[j].bytes - destination_position);
    segments.push_back(
        Segment{span_position(source[i], source_position), span_position(destination[j], destination_position), bytes});
    source_position += bytes;
    destination_position += bytes;
    // Both spans can end on the same segment, so both checks run on every pass rather than one or
    // the other.
    if (source_position == source[i].bytes) {
      ++i;
      source_position = 0;
      skip_empty(source, i);
    }
    if (destination_position == destination[j].bytes) {
      ++j;
      destination_position = 0;
      skip_empty(destination, j);
    }
  }
  // A leftover span on either side means the totals differ, and the partial segments are dropped.
  // Two empty lists give no segments and succeed.
  if (i < source.size() || j < destination.size()) return std::nullopt;
  return segments;
}

LocalCopy contiguous(LowShardId source, LowShardId destination, const Segment& segment) {
  return LocalCopy{.pattern = copy_pattern::Contiguous{},
                   .source = source,
                   .source_offset = segment.source,
                   .destination = destination,
                   .destination_offset = segment.destination,
                   .bytes = segment.bytes};
}

std::expected<std::vector<storage::ByteSpan>, LowLoweringError> spans_of(
    std::span<const LowShard> shards, const ShardView& view,
    std::expected<std::vector<storage::ByteSpan>, storage::StorageError> (*spans)(const LowShard&, const ShardView&)) {
  // The view's shard id is used directly as an index into `shards`.
  QUELM_ASSERT(view.shard.index() < shards.size(), "shard {} does not exist ({} shards)", view.shard.value,
               shards.size());
  auto result = spans(shards[view.shard.index()], view);
  if (!result) return std::unexpected(low_lowering_error::Storage{result.error()});
  return std::move(*result);
}

}  // namespace

std::expected<void, LowLoweringError> append_byte_span_copies(LowShardId source, LowShardId destination,
                                                              std::uint16_t tile,
                                                              std::span<const storage::ByteSpan> source_spans,
                                                              std::span<const storage::ByteSpan> destination_spans,
                                                              CopyList& copies) {
  // Zipping finishes before anything is pushed, so a mismatch leaves `copies` unchanged.
  const auto zipped = zip(source_spans, destination_spans);
  if (!zipped) return std::unexpected(low_lowering_error::InvalidConversionPlan{});
  const std::vector<Segment>& segments = *zipped;

  std::size_t k = 0;
  while (k < segments.size()) {
    const Segment& first = segments[k];
    const std::uint32_t block = first.bytes;
    // A run needs a non-zero multiple-of-8 block, a next segment of the same length, and offsets
    // that strictly increase on both sides. Strictly increasing offsets keep the unsigned strides
    // below positive.
    const bool starts_run = k + 1 < segments.size() && block != 0 && block % 8 == 0 && segments[k + 1].bytes == block &&
                            segments[k + 1].source > first.source && segments[k + 1].destination > first.destination;
    if (!starts_run) {
      copies.push_back(TileCopy{tile, contiguous(source, destination, first)});
      ++k;
      continue;
    }
    const std::uint32_t source_stride = segments[k + 1].source - first.source;
    const std::uint32_t destination_stride = segments[k + 1].destination - first.destination;
    std::size_t count = 2;
    // Each later segment must match the block and repeat both strides. The ordering checks come
    // before the subtractions so that a backward step cannot wrap around to a value equal to the
    // stride.
    while (k + count < segments.size()) {
      const Segment& next = segments[k + count];
      const Segment& previous = segments[k + count - 1];
      if (next.bytes != block || next.source < previous.source || next.destination < previous.destination ||
          next.source - previous.source != source_stride ||
          next.destination - previous.destination != destination_stride) {
        break;
      }
      ++count;
    }
    // The product is taken in 64 bits. 64 segments of 8 bytes give 512 and fold into one copy; 65
    // give 520 and stay separate.
    const std::uint64_t total = std::uint64_t{block} * count;
    if (total <= kCoalescedCopyLimit) {
      CopyPattern pattern = copy_pattern::Contiguous{};
      // When both strides equal the block, the run is one unbroken stretch on each side. For
      // example, regular(8,8,16,8) into {32,64} becomes contiguous(16,32,64).
      if (source_stride != block || destination_stride != block) {
        pattern = copy_pattern::Strided{static_cast<std::uint32_t>(count), block, source_stride, destination_stride};
      }
      copies.push_back(TileCopy{tile, LocalCopy{.pattern = pattern,
                                                .source = source,
                                                .source_offset = first.source,
                                                .destination = destination,
                                                .destination_offset = first.destination,
                                                .bytes = static_cast<std::uint32_t>(total)}});
    } else {
      // An oversized run is not split into smaller folded runs; each of its segments becomes its
      // own contiguous copy.
      for (std::size_t index = k; index < k + count; ++index) {
        copies.push_back(TileCopy{tile, contiguous(source, destination, segments[index])});
      }
    }
    k += count;
  }
  return {};
}

std::expected<void, LowLoweringError> append_span_copies(std::span<const LowShard> shards, const ShardView& source,
                                                         const ShardView& destination, std::uint16_t tile,
                                                         CopyList& copies) {
  // Source spans are fetched before destination spans, and a storage error from either comes back
  // wrapped as Storage.
  QUELM_TRY(const auto source_spans, spans_of(shards, source, &storage::view_byte_spans));
  QUELM_TRY(const auto destination_spans, spans_of(shards, destination, &storage::view_byte_spans));
  return append_byte_span_copies(source.shard, destination.shard, tile, source_spans, destination_spans, copies);
}

std::expected<void, LowLoweringError> append_logical_span_copies(std::span<const LowShard> shards,
                                                                 const ShardView& source, const ShardView& destination,
                                                                 std::uint16_t tile, CopyList& copies) {
  QUELM_TRY(const auto source_spans, spans_of(shards, source, &storage::logical_view_byte_spans));
  QUELM_TRY(const auto destination_spans, spans_of(shards, destination, &storage::logical_view_byte_spans));
  return append_byte_span_copies(source.shard, destination.shard, tile, source_spans, destination_spans, copies);
}

}  // namespace quelm::low
