#include "quelm/storage/view_offsets.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include "quelm/storage/mapping.h"
#include "quelm/support/assert.h"
#include "quelm/support/try.h"

namespace quelm::storage::detail {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Below this many storage slots per view element a bitmap over the offset range is cheaper than
// sorting the offsets.
constexpr std::uint64_t kDenseSlotsPerElement = 32;

// Offsets are multiples of the element size, so slots count elements from the smallest offset.
std::vector<ByteSpan> spans_from_bitmap(const ViewOffsets& offsets, std::uint64_t slots, unsigned shift) {
  std::vector<std::uint64_t> bits((slots + 63) / 64);
  const std::uint32_t base = offsets.min();
  offsets.for_each([&](std::uint32_t offset) {
    const std::uint64_t slot = (offset - base) >> shift;
    std::uint64_t& word = bits[slot >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
    QUELM_ASSERT((word & bit) == 0, "two view elements share byte offset {}", offset);
    word |= bit;
  });

  std::vector<ByteSpan> spans;
  const auto emit = [&](std::uint64_t begin, std::uint64_t end) {
    spans.push_back(ByteSpan{static_cast<std::uint32_t>(base + (begin << shift)),
                             static_cast<std::uint32_t>((end - begin) << shift)});
  };
  bool open = false;
  std::uint64_t run_begin = 0;
  for (std::size_t k = 0; k < bits.size(); ++k) {
    const std::uint64_t word = bits[k];
    const std::uint64_t origin = std::uint64_t{k} * 64;
    unsigned position = 0;  // the bits below it are consumed
    while (position < 64) {
      const std::uint64_t above = ~std::uint64_t{0} << position;
      const std::uint64_t candidates = (open ? ~word : word) & above;
      if (candidates == 0) break;
      position = static_cast<unsigned>(std::countr_zero(candidates));
      if (open) {
        emit(run_begin, origin + position);
      } else {
        run_begin = origin + position;
      }
      open = !open;
    }
  }
  if (open) emit(run_begin, slots);
  return spans;
}

// LSD radix sort, one byte of the distance from `min` per pass.
void radix_sort(std::vector<std::uint32_t>& keys, std::uint32_t min, std::uint32_t max) {
  std::vector<std::uint32_t> buffer(keys.size());
  const auto width = static_cast<unsigned>(std::bit_width(max - min));
  for (unsigned shift = 0; shift < width; shift += 8) {
    std::array<std::size_t, 257> start{};
    for (const std::uint32_t key : keys) ++start[(((key - min) >> shift) & 0xFF) + 1];
    for (std::size_t digit = 1; digit < start.size(); ++digit) start[digit] += start[digit - 1];
    for (const std::uint32_t key : keys) buffer[start[((key - min) >> shift) & 0xFF]++] = key;
    keys.swap(buffer);
  }
}

std::vector<ByteSpan> spans_from_sorting(const ViewOffsets& offsets, std::uint64_t count, std::uint32_t element_bytes) {
  std::vector<std::uint32_t> sorted;
  sorted.reserve(count);
  offsets.for_each([&](std::uint32_t offset) { sorted.push_back(offset); });
  // Row-major orders and many windows come out sorted already.
  if (!std::ranges::is_sorted(sorted)) radix_sort(sorted, offsets.min(), offsets.max());

  std::vector<ByteSpan> spans;
  for (const std::uint32_t offset : sorted) {
    if (!spans.empty()) {
      ByteSpan& last = spans.back();
      const std::uint64_t end = std::uint64_t{last.offset} + last.bytes;
      QUELM_ASSERT(offset >= end, "two view elements share byte offset {}", offset);
      if (offset == end) {
        last.bytes += element_bytes;
        continue;
      }
    }
    spans.push_back(ByteSpan{offset, element_bytes});
  }
  return spans;
}

}  // namespace

std::expected<ViewOffsets, StorageError> ViewOffsets::build(const mid::TensorType& type,
                                                            std::span<const std::uint32_t> dims,
                                                            std::span<const std::uint32_t> first,
                                                            std::span<const std::uint32_t> lengths) {
  // The faults that do not depend on the coordinates are the same for every element: the first
  // element reports them. What remains can only be an offset past 32 bits.
  std::vector<std::uint32_t> coordinates(first.begin(), first.end());
  QUELM_TRY_VOID(physical_index(type, dims, coordinates));

  const std::uint32_t element_bytes = mid::element_bytes(type.format.precision);
  ViewOffsets offsets;
  offsets.lengths_.assign(lengths.begin(), lengths.end());
  std::uint64_t min_sum = 0;
  std::uint64_t max_sum = 0;
  std::ranges::fill(coordinates, 0u);
  for (std::size_t axis = 0; axis < dims.size(); ++axis) {
    offsets.begin_.push_back(offsets.terms_.size());
    std::uint64_t lowest = kU32Max;
    std::uint64_t highest = 0;
    for (std::uint32_t position = 0; position < lengths[axis]; ++position) {
      coordinates[axis] = first[axis] + position;
      QUELM_TRY(const std::uint64_t index, physical_index(type, dims, coordinates));
      // Every element at this position lies at least this far into the storage.
      if (index > kU32Max / element_bytes) return std::unexpected(storage_error::Overflow{});
      const auto term = static_cast<std::uint32_t>(index * element_bytes);
      offsets.terms_.push_back(term);
      lowest = std::min<std::uint64_t>(lowest, term);
      highest = std::max<std::uint64_t>(highest, term);
    }
    coordinates[axis] = 0;
    min_sum += lowest;
    max_sum += highest;
  }
  // The window holds the element that takes the largest term on every axis.
  if (max_sum > kU32Max) return std::unexpected(storage_error::Overflow{});
  offsets.min_ = static_cast<std::uint32_t>(min_sum);
  offsets.max_ = static_cast<std::uint32_t>(max_sum);
  return offsets;
}

std::vector<ByteSpan> storage_ordered_spans(const ViewOffsets& offsets, std::uint64_t count,
                                            std::uint32_t element_bytes) {
  const auto shift = static_cast<unsigned>(std::countr_zero(element_bytes));
  const std::uint64_t slots = ((offsets.max() - offsets.min()) >> shift) + 1;
  if (slots <= kDenseSlotsPerElement * count) return spans_from_bitmap(offsets, slots, shift);
  return spans_from_sorting(offsets, count, element_bytes);
}

std::vector<ByteSpan> element_ordered_spans(const ViewOffsets& offsets, std::uint32_t element_bytes) {
  // Element order can give one span per element; counting them first (enumeration is cheap)
  // allocates the result once instead of growing it.
  std::size_t span_count = 0;
  std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t run_bytes = 0;
  offsets.for_each([&](std::uint32_t offset) {
    if (end == offset && run_bytes + element_bytes <= kU32Max) {
      run_bytes += element_bytes;
    } else {
      ++span_count;
      run_bytes = element_bytes;
    }
    end = std::uint64_t{offset} + element_bytes;
  });
  std::vector<ByteSpan> spans;
  spans.reserve(span_count);
  offsets.for_each([&](std::uint32_t offset) {
    if (!spans.empty()) {
      ByteSpan& last = spans.back();
      if (std::uint64_t{last.offset} + last.bytes == offset && std::uint64_t{last.bytes} + element_bytes <= kU32Max) {
        last.bytes += element_bytes;
        return;
      }
    }
    spans.push_back(ByteSpan{offset, element_bytes});
  });
  return spans;
}

}  // namespace quelm::storage::detail
