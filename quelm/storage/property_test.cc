// Exhaustive properties over small storages: for every element order, AMP role and precision the
// forward mapping is a bijection that physical_coordinates inverts, and the byte spans of any
// valid view are exactly the bytes of its elements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <numeric>
#include <string>
#include <vector>

#include "quelm/storage/mapping.h"
#include "quelm/storage/spans.h"
#include "quelm/storage/testing/test_fixtures.h"
#include "quelm/testing/wyrand.h"

namespace quelm::storage {
namespace {

using fixtures::render;
using fixtures::tensor_type;
using fixtures::whole_shard;
using mid::AmpMatrixRole;
using mid::block_major_order::Matrix;
using mid::block_major_order::TransposedMatrix;
using Spans = std::vector<ByteSpan>;
using Result = std::expected<Spans, StorageError>;

// One element order with the granularity its matrix extents need (rows, columns), and the column
// tiling of a block-major layout (block 0: none).
struct OrderCase {
  mid::ElementOrder order;
  std::uint32_t row_step;
  std::uint32_t column_step;
  // Column block of the AxisTiling that make_type adds and the step of the panel windows views_of
  // builds; 0 for the row-major and AMP cases, which get no tiling.
  std::uint32_t panel_block = 0;
};

// Builds the six fixed row-major and AMP cases, with steps in units of h (the tests pass
// elements_per_32_bytes of the precision), then block-major cases from row blocks h and 2h, column
// blocks 1, 3 and 16 and panel blocks 0, 16 and 32, each as Matrix and TransposedMatrix.
std::vector<OrderCase> order_cases(std::uint32_t h) {
  std::vector<OrderCase> cases = {
      {mid::element_order::RowMajor{}, 1, 1},
      {mid::element_order::Amp{AmpMatrixRole::Left}, 1, h},
      {mid::element_order::Amp{AmpMatrixRole::TransposedLeft}, h, 1},
      {mid::element_order::Amp{AmpMatrixRole::TransposedRight}, 16, h},
      {mid::element_order::Amp{AmpMatrixRole::Output}, 1, 16},
      {mid::element_order::Amp{AmpMatrixRole::TransposedOutput}, 16, 1},
  };
  for (const std::uint32_t rb : {h, 2 * h}) {
    for (const std::uint32_t cb : {1u, 3u, 16u}) {
      for (const std::uint32_t q : {0u, 16u, 32u}) {
        if (cb != 16 && q == 32) continue;  // 16 already shows a panel of several or of partial blocks
        const auto r16 = static_cast<std::uint16_t>(rb);
        const auto c16 = static_cast<std::uint16_t>(cb);
        // Column extents hold whole column blocks and, where the panel tiling is set, whole panels.
        const std::uint32_t columns = q == 0 ? cb : std::lcm(cb, q);
        // Worked case: cb = 3, q = 16 gives columns = lcm(3, 16) = 48, so every shape from
        // shapes_of holds whole 3-column blocks and whole 16-column panels; q = 0 leaves columns =
        // cb.
        cases.push_back({mid::element_order::BlockMajor{Matrix{r16, c16}}, rb, columns, q});
        // The transposed form keeps its row blocks on the last axis, so its steps swap: rows step
        // by the column granularity and columns by rb.
        cases.push_back({mid::element_order::BlockMajor{TransposedMatrix{r16, c16}}, columns, rb, q});
      }
    }
  }
  return cases;
}

// Puts the panel tiling on FromEnd 1 for Matrix and FromEnd 2 for TransposedMatrix, the axis
// block_major_panel in spans.cc looks up, so panel windows can take the panel path; transposed
// stays false for other orders.
mid::TensorType make_type(const OrderCase& order_case, const mid::Precision& precision, graph::TensorShape shape) {
  std::vector<mid::AxisTiling> axes;
  if (order_case.panel_block != 0) {
    const bool transposed =
        std::holds_alternative<mid::element_order::BlockMajor>(order_case.order) &&
        std::holds_alternative<TransposedMatrix>(std::get<mid::element_order::BlockMajor>(order_case.order).order);
    axes.push_back(mid::AxisTiling{mid::tensor_axis::FromEnd{static_cast<std::uint16_t>(transposed ? 2 : 1)}, 1,
                                   order_case.panel_block, order_case.panel_block, mid::Padding::Zero, 1});
  }
  return tensor_type(std::move(shape), precision, order_case.order, std::move(axes));
}

// The storage shapes of an order: one and two row and column steps (1 and 3 for a step of 1),
// alone and under one leading axis; the smallest matrix also under two.
std::vector<graph::TensorShape> shapes_of(const OrderCase& order_case) {
  const auto sizes = [](std::uint32_t step) { return std::vector<std::uint32_t>{step, step == 1 ? 3 : 2 * step}; };
  std::vector<graph::TensorShape> shapes;
  // No leading axis or one of 2, each with two row and two column sizes, gives eight shapes of
  // rank 2 and 3.
  for (const graph::TensorShape& leading : {graph::TensorShape{}, graph::TensorShape{2}}) {
    for (const std::uint32_t rows : sizes(order_case.row_step)) {
      for (const std::uint32_t columns : sizes(order_case.column_step)) {
        graph::TensorShape shape = leading;
        shape.push_back(rows);
        shape.push_back(columns);
        shapes.push_back(std::move(shape));
      }
    }
  }
  // Leading axes 3 and 2 add six matrices of one step each, checking offsets across several
  // leading indices.
  shapes.push_back({3, 2, order_case.row_step, order_case.column_step});
  return shapes;
}

std::uint64_t element_count(const graph::TensorShape& shape) {
  // Rank 0 gives 1, the single element of a scalar.
  return std::accumulate(shape.begin(), shape.end(), std::uint64_t{1}, std::multiplies<>());
}

// Advances row-major coordinates inside [first, first + lengths); false after the last.
bool advance(std::vector<std::uint32_t>& coordinates, const std::vector<std::uint32_t>& first,
             const std::vector<std::uint32_t>& lengths) {
  // Steps like an odometer from the last axis; on carry an axis resets to first and the one above
  // is bumped. With first {0, 0} and lengths {2, 3}, {0, 2} becomes {1, 0}, and {1, 2} resets to
  // {0, 0} and returns false. At rank 0 the loop is empty, so a do-while caller visits exactly one
  // element.
  for (std::size_t axis = coordinates.size(); axis-- > 0;) {
    if (++coordinates[axis] < first[axis] + lengths[axis]) return true;
    coordinates[axis] = first[axis];
  }
  return false;
}

// Maps every element of the view one by one, as the byte spans are defined.
Result reference_spans(const low::LowShard& shard, const low::ShardView& view, bool storage_order) {
  // The same window as window_of in spans.cc: the shard's stored lengths, and the view's start and
  // length relative to the shard's start.
  std::vector<std::uint32_t> dims, first, lengths;
  for (std::size_t axis = 0; axis < shard.extents.size(); ++axis) {
    dims.push_back(shard.extents[axis].physical_end - shard.extents[axis].start);
    first.push_back(view.extents[axis].start - shard.extents[axis].start);
    lengths.push_back(view.extents[axis].physical_end - view.extents[axis].start);
  }
  // An empty axis means no element; without this return the do-while would still map the first
  // coordinates once.
  if (std::ranges::find(lengths, 0u) != lengths.end()) return Spans{};
  const std::uint32_t e = mid::element_bytes(shard.tensor_type.format.precision);
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> coordinates = first;
  do {
    const auto index = physical_index(shard.tensor_type, dims, coordinates);
    // Mapping errors pass through, so the reference expects the same error the span functions
    // report for a refused layout.
    if (!index) return std::unexpected(index.error());
    offsets.push_back(static_cast<std::uint32_t>(*index * e));
  } while (advance(coordinates, first, lengths));
  // Sorting gives the ascending order of view_byte_spans; unsorted keeps the view's row-major
  // order of logical_view_byte_spans.
  if (storage_order) std::ranges::sort(offsets);
  Spans spans;
  for (const std::uint32_t offset : offsets) {
    // Only an offset starting where the last span ends extends it: with e = 4, offsets 0, 4, 8
    // give {0, 12}, while 0, 8, 4 give three spans since 8 + 4 is not 4.
    if (!spans.empty() && spans.back().offset + spans.back().bytes == offset) {
      spans.back().bytes += e;
    } else {
      spans.push_back({offset, e});
    }
  }
  return spans;
}

// Whole views, whole block-row panel windows where the layout has a panel tiling, and random
// windows.
std::vector<low::ShardView> views_of(const low::LowShard& shard, const OrderCase& order_case,
                                     quelm::testing::WyRand& rng) {
  const std::size_t rank = shard.extents.size();
  // The whole view equals the shard's extents, so it exercises the whole-shard path.
  std::vector<low::ShardView> views = {low::ShardView{shard.id, shard.extents}};
  if (const auto* block_major = std::get_if<mid::element_order::BlockMajor>(&order_case.order);
      block_major && order_case.panel_block != 0) {
    const bool transposed = std::holds_alternative<TransposedMatrix>(block_major->order);
    const std::size_t row_axis = transposed ? rank - 1 : rank - 2;
    const std::size_t column_axis = transposed ? rank - 2 : rank - 1;
    const std::uint32_t rb = std::visit([](const auto& o) -> std::uint32_t { return o.row_block; }, block_major->order);
    const std::uint32_t q = order_case.panel_block;
    // Panels are counted from physical_end as though the column extent starts at 0; with 48
    // columns and q = 16 there are 3, giving 6 begin-end windows per rb-row strip.
    const std::uint32_t panels = shard.extents[column_axis].physical_end / q;
    for (std::uint32_t row = 0; row < shard.extents[row_axis].physical_end; row += rb) {
      for (std::uint32_t begin = 0; begin < panels; ++begin) {
        for (std::uint32_t end = begin + 1; end <= panels; ++end) {
          low::ShardView view{shard.id, shard.extents};
          view.extents[row_axis].start = row;
          // Matching logical and physical ends keep each window exactly rb rows over whole panels,
          // the form block_major_panel accepts.
          view.extents[row_axis].logical_end = view.extents[row_axis].physical_end = row + rb;
          view.extents[column_axis].start = begin * q;
          view.extents[column_axis].logical_end = view.extents[column_axis].physical_end = end * q;
          views.push_back(std::move(view));
        }
      }
    }
  }
  // The generator is shared across all shards, so changing order_cases or shapes_of changes the
  // windows every later shard gets. Each extent draws start, then physical_end, then logical_end,
  // each with the value before as its lower bound, to keep the order validate requires.
  for (int i = 0; i < 24; ++i) {
    low::ShardView view{shard.id, shard.extents};
    for (low::ShardExtent& extent : view.extents) {
      extent.start = rng.range(0, extent.physical_end);
      extent.physical_end = rng.range(extent.start, extent.physical_end);
      extent.logical_end = rng.range(extent.start, extent.physical_end);
    }
    views.push_back(std::move(view));
  }
  return views;
}

std::string describe(const mid::TensorType& type) { return debug(type.shape) + " " + debug(type.format); }

// Each index must exist, be below the element count and not repeat, so the indices cover [0,
// count) exactly once; physical_coordinates must map each back to its coordinates.
TEST(StoragePropertyTest, PhysicalCoordinatesInvertPhysicalIndexOverTheWholeStorage) {
  const mid::Precision precisions[] = {mid::precision::F8F143{}, mid::precision::F16{}, mid::precision::F32{}};
  for (const mid::Precision& precision : precisions) {
    for (const OrderCase& order_case : order_cases(mid::elements_per_32_bytes(precision))) {
      for (const graph::TensorShape& shape : shapes_of(order_case)) {
        const mid::TensorType type = make_type(order_case, precision, shape);
        const std::uint64_t count = element_count(shape);
        std::vector<bool> seen(count, false);
        // Zeros serve both as the start and as advance's first, with the shape itself as the
        // lengths.
        const std::vector<std::uint32_t> zeros(shape.size(), 0);
        std::vector<std::uint32_t> coordinates = zeros;
        do {
          const auto index = physical_index(type, shape, coordinates);
          ASSERT_TRUE(index.has_value()) << describe(type) << " at " << debug(coordinates) << ": " << render(index);
          ASSERT_LT(*index, count) << describe(type) << " at " << debug(coordinates);
          ASSERT_FALSE(seen[*index]) << describe(type) << ": index " << *index << " twice";
          seen[*index] = true;
          const auto back = physical_coordinates(type, shape, *index);
          ASSERT_TRUE(back.has_value() && *back == coordinates)
              << describe(type) << " index " << *index << " of " << debug(coordinates) << ": " << render(back);
        } while (advance(coordinates, zeros, shape));
      }
    }
  }
}

TEST(StoragePropertyTest, ByteSpansCoverExactlyTheViewsElements) {
  // A fixed seed keeps the random windows the same on every run.
  quelm::testing::WyRand rng(0x5350414E53);
  const mid::Precision precisions[] = {mid::precision::F8F143{}, mid::precision::F16{}, mid::precision::F32{}};
  for (const mid::Precision& precision : precisions) {
    const std::uint32_t e = mid::element_bytes(precision);
    for (const OrderCase& order_case : order_cases(mid::elements_per_32_bytes(precision))) {
      for (const graph::TensorShape& shape : shapes_of(order_case)) {
        const low::LowShard shard = whole_shard(make_type(order_case, precision, shape));
        for (const low::ShardView& view : views_of(shard, order_case, rng)) {
          const auto where = [&] { return describe(shard.tensor_type) + " view " + debug(view.extents); };
          std::uint64_t count = 1;
          // Counts up to physical_end, padding included, as reference_spans and the span functions
          // do.
          for (const low::ShardExtent& extent : view.extents) count *= extent.physical_end - extent.start;

          const Result spans = view_byte_spans(shard, view);
          const Result expected = reference_spans(shard, view, true);
          ASSERT_TRUE(spans == expected) << where() << "\n  spans: " << render(spans)
                                         << "\n  expected: " << render(expected);
          std::uint64_t total = 0;
          for (std::size_t i = 0; i < spans->size(); ++i) {
            total += (*spans)[i].bytes;
            // Maximal runs in storage order: each ends strictly before the next begins.
            if (i > 0) {
              ASSERT_GT((*spans)[i].offset, (*spans)[i - 1].offset + (*spans)[i - 1].bytes) << where();
            }
          }
          // The total must equal the view's elements times their size, so no element is dropped or
          // counted twice.
          ASSERT_EQ(total, count * e) << where();

          const Result logical = logical_view_byte_spans(shard, view);
          // The logical spans are compared with the unsorted reference, in the view's own
          // row-major order.
          const Result expected_logical = reference_spans(shard, view, false);
          ASSERT_TRUE(logical == expected_logical)
              << where() << "\n  spans: " << render(logical) << "\n  expected: " << render(expected_logical);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quelm::storage
