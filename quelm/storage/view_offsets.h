// The byte offsets of every element of a shard window, for the general byte-span paths. Internal
// to the storage module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quelm/mid_types/layout.h"
#include "quelm/storage/error.h"
#include "quelm/storage/spans.h"

namespace quelm::storage::detail {

// Every element order numbers a storage block so that an element's index is a sum of one term per
// axis, the term of coordinate x on axis a being the index of the element with x on axis a and 0
// on every other axis (row-major is mixed-radix; the matrix orders split into a row part and a
// column part; the batch is mixed-radix over the leading axes, also where AMP folds it into the
// rows). A window's offsets therefore come from one small table per axis, computed with
// physical_index, instead of one mapping call per element.
class ViewOffsets {
 public:
  // `dims`: the shard's stored lengths; `first` and `lengths`: the window's first coordinates and
  // lengths per axis, inside dims, with at least one element. Fails as mapping every element in
  // row-major order would: with the first element's error (every fault that does not depend on
  // the coordinates), or with Overflow when some element's byte offset passes 32 bits.
  [[nodiscard]] static std::expected<ViewOffsets, StorageError> build(const mid::TensorType& type,
                                                                      std::span<const std::uint32_t> dims,
                                                                      std::span<const std::uint32_t> first,
                                                                      std::span<const std::uint32_t> lengths);

  // The smallest and largest byte offset of the window's elements.
  std::uint32_t min() const { return min_; }
  std::uint32_t max() const { return max_; }

  // Calls visit(offset) for every element in row-major order (last axis fastest).
  template <class Visit>
  void for_each(Visit&& visit) const;

 private:
  // Per axis, the byte term of each window position; axis a's terms start at begin_[a].
  std::vector<std::uint32_t> terms_;
  std::vector<std::size_t> begin_;
  std::vector<std::uint32_t> lengths_;
  std::uint32_t min_ = 0;
  std::uint32_t max_ = 0;
};

// The window's bytes sorted by offset and merged into maximal runs. `count` is the element count,
// with count x element_bytes below 2^32.
std::vector<ByteSpan> storage_ordered_spans(const ViewOffsets& offsets, std::uint64_t count,
                                            std::uint32_t element_bytes);

// The window's bytes in row-major element order, merging an element into the previous span when
// it follows it directly in storage.
std::vector<ByteSpan> element_ordered_spans(const ViewOffsets& offsets, std::uint32_t element_bytes);

template <class Visit>
void ViewOffsets::for_each(Visit&& visit) const {
  const std::size_t rank = lengths_.size();
  if (rank == 0) {
    visit(std::uint32_t{0});
    return;
  }
  const std::size_t last = rank - 1;
  const std::uint32_t* inner = terms_.data() + begin_[last];
  const std::uint32_t inner_length = lengths_[last];
  // The position on each outer axis, and per axis a the sum of the terms of the axes before a.
  std::vector<std::uint32_t> position(rank, 0);
  std::vector<std::uint32_t> base(rank, 0);
  for (std::size_t axis = 1; axis < rank; ++axis) base[axis] = base[axis - 1] + terms_[begin_[axis - 1]];
  for (;;) {
    const std::uint32_t row_base = base[last];
    for (std::uint32_t i = 0; i < inner_length; ++i) visit(row_base + inner[i]);
    std::size_t axis = last;
    for (;;) {
      if (axis == 0) return;
      --axis;
      if (++position[axis] < lengths_[axis]) break;
      position[axis] = 0;
    }
    for (std::size_t next = axis + 1; next <= last; ++next) {
      base[next] = base[next - 1] + terms_[begin_[next - 1] + position[next - 1]];
    }
  }
}

}  // namespace quelm::storage::detail
