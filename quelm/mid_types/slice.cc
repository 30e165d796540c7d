/*
 * Finds where one slice of a deferred result lies in its source, so a consumer can read it there.
 * map_slice visits the transform and passes the alternative to map_split_slice. Any shape
 * mismatch, out-of-range slice or 32-bit overflow yields none.
 */
#include "quelm/mid_types/slice.h"

#include "quelm/support/arith.h"

namespace quelm::mid {
namespace {

std::optional<DeferredSliceMapping> map_split_slice(const deferred_transform::SplitLastAxisIntoLeading& split,
                                                    const graph::TensorShape& source, const graph::TensorShape& result,
                                                    std::span<const SliceRange> slice) {
  if (source.size() != 3 || result.size() != 3 || slice.size() != 3) return std::nullopt;
  const std::uint32_t parts = split.parts;
  if (parts == 0) return std::nullopt;
  const SliceRange leading = slice[0], rows = slice[1], columns = slice[2];
  // start + 1 wraps to 0 at UINT32_MAX, so without the first test a slice {UINT32_MAX, 0} would
  // pass as a single index.
  if (leading.start == UINT32_MAX || leading.end != leading.start + 1) return std::nullopt;
  if (checked_mul(parts, source[0]) != result[0]) return std::nullopt;
  if (result[1] != source[1]) return std::nullopt;
  if (checked_mul(result[2], parts) != source[2]) return std::nullopt;
  if (leading.end > result[0] || rows.end > result[1] || columns.end > result[2]) return std::nullopt;

  // Leading index b × parts + k splits into batch b and part k; with parts 3 and result [6, 4, 4],
  // leading 4 gives batch 1 and part 1, a shift of 4, so columns [0, 4) read source [4, 8).
  const std::uint32_t batch = leading.start / parts;
  const auto shift = checked_mul(leading.start % parts, result[2]);
  if (!shift) return std::nullopt;
  const auto start = checked_add(columns.start, *shift);
  const auto end = checked_add(columns.end, *shift);
  if (!start || !end) return std::nullopt;
  return DeferredSliceMapping{{{batch, batch + 1}, rows, {*start, *end}}, {1, 2}};
}

}  // namespace

std::optional<DeferredSliceMapping> map_slice(const DeferredTransform& transform, const graph::TensorShape& source,
                                              const graph::TensorShape& result, std::span<const SliceRange> slice) {
  return std::visit([&](const auto& variant) { return map_split_slice(variant, source, result, slice); }, transform);
}

}  // namespace quelm::mid
