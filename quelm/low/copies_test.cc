/*
 * Tests append_byte_span_copies on hand-built span lists. A table of cases checks the exact copies
 * for folded strided and contiguous runs and for runs broken by length, stride or falling offsets.
 * One test shows that a run past 512 bytes stays segment by segment, and another that unequal
 * totals leave the list untouched. A randomized test replays the produced copies on byte arrays
 * and compares the result with a plain byte-by-byte copy through the spans. All helpers use fixed
 * shard ids and tile 7.
 */
#include "quelm/low/copies.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace quelm::low {
namespace {

using storage::ByteSpan;
using Spans = std::vector<ByteSpan>;

constexpr LowShardId kSource{3};
constexpr LowShardId kDestination{5};

// `count` spans of `bytes` bytes, the first at `offset`, `stride` apart.
Spans regular(std::uint32_t count, std::uint32_t bytes, std::uint32_t offset, std::uint32_t stride) {
  Spans spans;
  // Span k starts at offset + k * stride, so a stride equal to `bytes` gives adjacent spans.
  for (std::uint32_t k = 0; k < count; ++k) spans.push_back(ByteSpan{offset + k * stride, bytes});
  return spans;
}

LocalCopy contiguous(std::uint32_t source_offset, std::uint32_t destination_offset, std::uint32_t bytes) {
  return LocalCopy{copy_pattern::Contiguous{}, kSource, source_offset, kDestination, destination_offset, bytes};
}

CopyList copies_of(const Spans& source, const Spans& destination) {
  CopyList copies;
  const auto result = append_byte_span_copies(kSource, kDestination, 7, source, destination, copies);
  // gtest streams the message only on failure, so error() is read only when the result holds an
  // error.
  EXPECT_TRUE(result) << debug(result.error());
  for (const TileCopy& copy : copies) EXPECT_EQ(copy.tile, 7);
  return copies;
}

std::vector<LocalCopy> records(const CopyList& copies) {
  std::vector<LocalCopy> out;
  for (const TileCopy& copy : copies) out.push_back(copy.copy);
  return out;
}

TEST(SpanCopiesTest, RegularSegmentRunsBecomeOneCopyUpTo512Bytes) {
  // Strided is written as {count, block, source stride, destination stride}. In "a stride change
  // ends the run", the source offsets step by 16, 16, 24, 24, so the first three fold with stride
  // 16 and 56 and 80 fold with stride 24. The 12-byte case fails the multiple-of-8 rule, and the
  // falling case fails the rule that offsets must increase.
  const struct {
    std::string name;
    Spans source;
    Spans destination;
    std::vector<LocalCopy> expected;
  } cases[] = {
      {"gathered rows",
       regular(8, 8, 0, 64),
       {ByteSpan{0, 64}},
       {LocalCopy{copy_pattern::Strided{8, 8, 64, 8}, kSource, 0, kDestination, 0, 64}}},
      {"both strides equal the block", regular(8, 8, 16, 8), {ByteSpan{32, 64}}, {contiguous(16, 32, 64)}},
      {"64 segments fill 512 bytes",
       regular(64, 8, 0, 16),
       {ByteSpan{0, 512}},
       {LocalCopy{copy_pattern::Strided{64, 8, 16, 8}, kSource, 0, kDestination, 0, 512}}},
      {"one segment", {ByteSpan{4, 20}}, {ByteSpan{100, 20}}, {contiguous(4, 100, 20)}},
      {"12-byte segments",
       regular(3, 12, 0, 24),
       {ByteSpan{0, 36}},
       {contiguous(0, 0, 12), contiguous(24, 12, 12), contiguous(48, 24, 12)}},
      {"offsets falling back",
       {ByteSpan{64, 8}, ByteSpan{0, 8}},
       {ByteSpan{0, 16}},
       {contiguous(64, 0, 8), contiguous(0, 8, 8)}},
      {"a stride change ends the run",
       {ByteSpan{0, 8}, ByteSpan{16, 8}, ByteSpan{32, 8}, ByteSpan{56, 8}, ByteSpan{80, 8}},
       {ByteSpan{0, 40}},
       {LocalCopy{copy_pattern::Strided{3, 8, 16, 8}, kSource, 0, kDestination, 0, 24},
        LocalCopy{copy_pattern::Strided{2, 8, 24, 8}, kSource, 56, kDestination, 24, 16}}},
      {"a length change ends the run",
       {ByteSpan{0, 8}, ByteSpan{16, 8}, ByteSpan{32, 16}},
       {ByteSpan{0, 32}},
       {LocalCopy{copy_pattern::Strided{2, 8, 16, 8}, kSource, 0, kDestination, 0, 16}, contiguous(32, 16, 16)}},
      {"spans split on both sides",
       {ByteSpan{0, 24}, ByteSpan{40, 8}},
       {ByteSpan{100, 8}, ByteSpan{200, 24}},
       {contiguous(0, 100, 8), contiguous(8, 200, 16), contiguous(40, 216, 8)}},
      {"nothing to copy", {}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(records(copies_of(c.source, c.destination)), c.expected) << c.name;
  }
}

TEST(SpanCopiesTest, RunsBeyond512BytesStaySegmentBySegment) {
  // 65 blocks of 8 bytes total 520, above the 512 limit, so copy k is contiguous from 16k to 8k.
  const CopyList copies = copies_of(regular(65, 8, 0, 16), {ByteSpan{0, 520}});
  ASSERT_EQ(copies.size(), 65u);
  for (std::uint32_t k = 0; k < 65; ++k) EXPECT_EQ(copies[k].copy, contiguous(16 * k, 8 * k, 8)) << k;
}

TEST(SpanCopiesTest, UnequalTotalsAddNothing) {
  const struct {
    std::string name;
    Spans source;
    Spans destination;
  } cases[] = {
      {"16 against 24 bytes", {ByteSpan{0, 16}}, {ByteSpan{0, 24}}},
      {"24 against 16 bytes", {ByteSpan{0, 8}, ByteSpan{8, 16}}, {ByteSpan{0, 16}}},
      {"an empty side", {}, {ByteSpan{0, 8}}},
  };
  for (const auto& c : cases) {
    // The list starts with one unrelated copy to show that a failing call appends nothing and
    // removes nothing.
    CopyList copies{TileCopy{1, contiguous(0, 0, 4)}};
    EXPECT_EQ(append_byte_span_copies(kSource, kDestination, 7, c.source, c.destination, copies),
              std::unexpected(LowLoweringError(low_lowering_error::InvalidConversionPlan{})))
        << c.name;
    EXPECT_EQ(copies.size(), 1u) << c.name;
  }
}

// Random spans at random gaps, with lengths mostly multiples of 8 so that runs form; or, half of
// the time, one length and one gap throughout (adjacent or not), so that long runs form.
Spans random_spans(std::mt19937& rng, std::uint32_t total) {
  const auto draw = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
  };
  // Half of the lists use one length (8 or 16) and one gap (0 or 8) throughout.
  const bool regular_list = draw(0, 1) == 0;
  const std::uint32_t regular_bytes = 8 * draw(1, 2);
  const std::uint32_t regular_gap = 8 * draw(0, 1);
  Spans spans;
  std::uint32_t offset = draw(0, 16);
  while (total > 0) {
    const std::uint32_t choice = draw(0, 9);
    // Otherwise, choices 0 to 6 give 8, 16 or 24 bytes, and choices 7 to 9 give 8, 9 or 10 bytes,
    // so odd lengths that cannot fold also appear.
    std::uint32_t bytes = regular_list ? regular_bytes : choice < 7 ? 8 * (1 + choice % 3) : 1 + choice;
    // The last span is trimmed so that the lengths add up to exactly `total`.
    bytes = std::min(bytes, total);
    spans.push_back(ByteSpan{offset, bytes});
    total -= bytes;
    // Three times in four the gap is 8; otherwise it is drawn from 0 to 24.
    offset += bytes + (regular_list ? regular_gap : draw(0, 3) != 0 ? 8 : draw(0, 24));
  }
  return spans;
}

// Taking the last span as the end relies on the offsets rising, which random_spans and the fixed
// cases guarantee.
std::uint32_t end_of(const Spans& spans) { return spans.empty() ? 0 : spans.back().offset + spans.back().bytes; }

bool within_one_span(const Spans& spans, std::uint32_t offset, std::uint32_t bytes) {
  return std::ranges::any_of(
      spans, [&](const ByteSpan& span) { return offset >= span.offset && offset + bytes <= span.offset + span.bytes; });
}

// Running the copies on byte arrays gives the bytes of copying the source spans' bytes, in order,
// into the destination spans' bytes; a copy over 512 bytes is never made of several segments.
TEST(SpanCopiesTest, CopiesMoveTheBytesOfASegmentBySegmentCopy) {
  // A fixed seed makes a failing round reproducible by its number.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 2000; ++round) {
    // Every fourth round allows up to 1200 bytes, so that runs can pass the 512-byte limit.
    const std::uint32_t total = std::uniform_int_distribution<std::uint32_t>(1, round % 4 == 0 ? 1200 : 200)(rng);
    const Spans source = random_spans(rng, total);
    const Spans destination = random_spans(rng, total);

    std::vector<std::uint8_t> from(end_of(source));
    // The bytes count up from 1 and wrap every 256, so a byte moved to the wrong place usually
    // shows up.
    std::iota(from.begin(), from.end(), std::uint8_t{1});
    std::vector<std::uint8_t> expected(end_of(destination), 0);
    // The reference result is built by concatenating the source spans' bytes and dealing them out
    // over the destination spans in order.
    std::vector<std::uint8_t> sequence;
    for (const ByteSpan& span : source)
      sequence.insert(sequence.end(), &from[span.offset], &from[span.offset] + span.bytes);
    std::size_t next = 0;
    for (const ByteSpan& span : destination) {
      for (std::uint32_t k = 0; k < span.bytes; ++k) expected[span.offset + k] = sequence[next++];
    }

    const CopyList copies = copies_of(source, destination);
    std::vector<std::uint8_t> actual(end_of(destination), 0);
    std::uint64_t moved = 0;
    for (const TileCopy& tile_copy : copies) {
      const LocalCopy& copy = tile_copy.copy;
      EXPECT_EQ(copy.source, kSource);
      EXPECT_EQ(copy.destination, kDestination);
      moved += copy.bytes;
      // A strided copy is replayed block by block using its two strides.
      if (const auto* strided = std::get_if<copy_pattern::Strided>(&copy.pattern)) {
        ASSERT_LE(copy.bytes, kCoalescedCopyLimit) << "round " << round;
        ASSERT_EQ(copy.bytes, strided->count * strided->block_bytes);
        for (std::uint32_t k = 0; k < strided->count; ++k) {
          std::memcpy(&actual[copy.destination_offset + k * strided->destination_stride],
                      &from[copy.source_offset + k * strided->source_stride], strided->block_bytes);
        }
      } else {
        // A contiguous copy over the limit can only come from a single segment, so it must fit
        // inside one span on each side.
        if (copy.bytes > kCoalescedCopyLimit) {
          EXPECT_TRUE(within_one_span(source, copy.source_offset, copy.bytes) &&
                      within_one_span(destination, copy.destination_offset, copy.bytes))
              << "round " << round;
        }
        std::memcpy(&actual[copy.destination_offset], &from[copy.source_offset], copy.bytes);
      }
    }
    // The moved bytes must add up to the total, alongside the byte-for-byte comparison below.
    EXPECT_EQ(moved, total) << "round " << round;
    ASSERT_EQ(actual, expected) << "round " << round;
  }
}

}  // namespace
}  // namespace quelm::low
