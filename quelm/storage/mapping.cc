/*
 * Converts between a tensor element's coordinates and its position in a shard's contiguous
 * storage, in both directions, for row-major, block-major and AMP element orders. physical_index
 * and physical_coordinates split the storage extents into leading batch axes and a trailing rows x
 * columns matrix. They number the batch in 64 bits and hand the matrix part to the per-order
 * functions, which work in U32 arithmetic and report any step past 32 bits as Overflow. Each
 * forward matrix function has an inverse that runs the same block-shape test, so both refuse a
 * shape with the same error. AMP Left and Output fold the leading axes into the row count instead
 * of batching whole matrices.
 */
#include "quelm/storage/mapping.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "quelm/storage/checked32.h"
#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/try.h"

namespace quelm::storage {
namespace {

using mid::AmpMatrixRole;
namespace block_major_order = mid::block_major_order;
namespace element_order = mid::element_order;

using detail::U32;

// Turns a U32 result into the returned form: a set overflow flag becomes Overflow, otherwise the
// plain value is returned.
[[nodiscard]] std::expected<std::uint32_t, StorageError> finish(U32 result) {
  if (result.overflow) return std::unexpected(storage_error::Overflow{});
  return result.get();
}

// Pair form: if either component overflowed, the whole pair is refused, so a caller never gets one
// good coordinate beside a wrapped one.
[[nodiscard]] std::expected<MatrixCoordinates, StorageError> finish(U32 row, U32 column) {
  if (row.overflow || column.overflow) return std::unexpected(storage_error::Overflow{});
  return MatrixCoordinates{row.get(), column.get()};
}

// The AMP output numbering stores the 16 columns of a group in the order 0, 1, 8, 9, 2, 3, ...:
// column position p goes to slot kOutputSlot[p], and slot s holds column kOutputColumn[s].
constexpr std::array<std::uint32_t, 16> kOutputSlot = {0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15};
// The two tables are inverse permutations, kOutputColumn[kOutputSlot[p]] == p. For example,
// position 2 goes to slot 4 and slot 4 holds column 2, which lets amp_matrix_coordinates undo
// amp_matrix_index.
constexpr std::array<std::uint32_t, 16> kOutputColumn = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};

U32 output_slot(U32 position) { return kOutputSlot[position.value % 16]; }
U32 output_column(U32 slot) { return kOutputColumn[slot.value % 16]; }

std::unexpected<StorageError> invalid_view() { return std::unexpected<StorageError>(storage_error::InvalidView{}); }

// The AMP block tests shared by the mapping and its inverse.
[[nodiscard]] std::optional<StorageError> amp_block_fault(AmpMatrixRole role, std::uint32_t h, std::uint32_t rows,
                                                          std::uint32_t columns) {
  // h is the number of elements in 32 bytes for the precision. The transposed Left and Output
  // roles test the other extent but report the untransposed role. TransposedRight needs whole 16 x
  // h tiles and reports InvalidView instead of an AmpBlock.
  switch (role) {
    case AmpMatrixRole::Left:
      if (columns % h != 0) return storage_error::AmpBlock{AmpMatrixRole::Left};
      break;
    case AmpMatrixRole::TransposedLeft:
      if (rows % h != 0) return storage_error::AmpBlock{AmpMatrixRole::Left};
      break;
    case AmpMatrixRole::TransposedRight:
      if (rows % 16 != 0 || columns % h != 0) return storage_error::InvalidView{};
      break;
    case AmpMatrixRole::Output:
      if (columns % 16 != 0) return storage_error::AmpBlock{AmpMatrixRole::Output};
      break;
    case AmpMatrixRole::TransposedOutput:
      if (rows % 16 != 0) return storage_error::AmpBlock{AmpMatrixRole::Output};
      break;
  }
  return std::nullopt;
}

// Row and column blocks of a block-major order; the transposed order numbers the transposed
// matrix with the same blocks and reports its faults as the Matrix order.
struct Blocks {
  // Always stored in the Matrix form, so a fault names the same order for either variant.
  block_major_order::Matrix matrix;
  // Set for TransposedMatrix; the callers then swap rows with columns before numbering and swap
  // the resulting pair back.
  bool transposed = false;
};

// The block sizes are copied unchanged, so TransposedMatrix{16, 16} on a 32 x 48 matrix is checked
// as Matrix{16, 16} on 48 x 32.
Blocks blocks_of(const mid::BlockMajorOrder& order) {
  if (const auto* t = std::get_if<block_major_order::TransposedMatrix>(&order)) {
    return {block_major_order::Matrix{t->row_block, t->column_block}, true};
  }
  return {std::get<block_major_order::Matrix>(order), false};
}

bool block_shape_fits(const block_major_order::Matrix& blocks, std::uint32_t h, std::uint32_t rows,
                      std::uint32_t columns) {
  const std::uint32_t rb = blocks.row_block;
  const std::uint32_t cb = blocks.column_block;
  // Zero blocks are refused first so the modulo tests never divide by zero. rb % h == 0 makes each
  // block a whole number of h-row strips; cb gets no such test, so Matrix{16, 3} is accepted.
  return rb != 0 && cb != 0 && rows % rb == 0 && columns % cb == 0 && rb % h == 0;
}

std::uint32_t h_of(const mid::Precision& precision) { return mid::elements_per_32_bytes(precision); }

// The row-major (mixed-radix) number of the coordinates, each tested against its extent, in 64
// bits: the whole index of a row-major tensor, the batch number of the leading axes of a matrix.
[[nodiscard]] std::expected<std::uint64_t, StorageError> row_major_number(std::span<const std::uint32_t> dims,
                                                                          std::span<const std::uint32_t> coordinates) {
  // One Horner step per axis: dims {2, 3, 4} with coordinates {1, 2, 3} give ((1 x 3) + 2) x 4 + 3
  // = 23. Empty dims give 0.
  std::uint64_t number = 0;
  for (std::size_t axis = 0; axis < dims.size(); ++axis) {
    // Each coordinate is tested against its own extent, so a coordinate past its extent cannot
    // carry into the next axis.
    if (coordinates[axis] >= dims[axis]) return invalid_view();
    const auto scaled = checked_mul<std::uint64_t>(number, dims[axis]);
    const auto next = scaled ? checked_add<std::uint64_t>(*scaled, coordinates[axis]) : std::nullopt;
    if (!next) return std::unexpected(storage_error::Overflow{});
    number = *next;
  }
  return number;
}

// b x (rows x columns) + m in 64 bits.
[[nodiscard]] std::expected<std::uint64_t, StorageError> batched(std::uint64_t batch, std::uint32_t rows,
                                                                 std::uint32_t columns, std::uint32_t matrix_index) {
  // rows x columns of two 32-bit values always fits 64 bits, so only the multiply by the batch and
  // the add are checked.
  const auto offset = checked_mul<std::uint64_t>(batch, std::uint64_t{rows} * columns);
  const auto index = offset ? checked_add<std::uint64_t>(*offset, matrix_index) : std::nullopt;
  if (!index) return std::unexpected(storage_error::Overflow{});
  return *index;
}

// Writes the leading coordinates of batch number `batch`, innermost leading axis first. The
// extents are not zero.
void spread_batch(std::uint64_t batch, std::span<const std::uint32_t> leading, std::vector<std::uint32_t>& out) {
  // Peels the innermost axis first, undoing row_major_number: 23 over {2, 3, 4} gives 23 % 4 = 3,
  // then 5 % 3 = 2, then 1 % 2 = 1, which is {1, 2, 3}. A zero extent would divide by zero, so the
  // callers test has_zero first.
  for (std::size_t axis = leading.size(); axis-- > 0;) {
    out[axis] = static_cast<std::uint32_t>(batch % leading[axis]);
    batch /= leading[axis];
  }
}

bool has_zero(std::span<const std::uint32_t> extents) {
  for (const std::uint32_t extent : extents) {
    if (extent == 0) return true;
  }
  return false;
}

}  // namespace

std::expected<std::uint32_t, StorageError> amp_matrix_index(AmpMatrixRole role, const mid::Precision& precision,
                                                            std::uint32_t rows, std::uint32_t columns,
                                                            std::uint32_t row, std::uint32_t column) {
  // Coordinates are tested before the block shape, so an out-of-range coordinate is InvalidView
  // whatever the shape.
  if (row >= rows || column >= columns) return invalid_view();
  const std::uint32_t h_value = h_of(precision);
  if (auto fault = amp_block_fault(role, h_value, rows, columns)) return std::unexpected(std::move(*fault));
  // Every operand is a U32, so any product or sum that passes 32 bits ends as Overflow. R x h
  // overflows on its own even when the panel number c / h is 0.
  const U32 h = h_value, R = rows, C = columns, r = row, c = column, sixteen = 16u;
  switch (role) {
    case AmpMatrixRole::Left:
      // Left stores panels of h columns, each holding all R rows of h elements. F16 (h = 16), 4 x
      // 32 at (1, 17): panel 1 starts at 64, plus 1 x 16 + 1, giving 81.
      return finish((c / h) * (R * h) + r * h + c % h);
    case AmpMatrixRole::TransposedLeft:
      return finish((r / h) * (C * h) + c * h + r % h);
    case AmpMatrixRole::TransposedRight:
      // TransposedRight numbers 16 x h tiles row-major, and each tile is row-major inside. F32 (h
      // = 8), 32 x 16 at (17, 9): tile 1 x 2 + 1 = 3, so 3 x 128 + 1 x 8 + 1 = 393.
      return finish(((r / sixteen) * (C / h) + c / h) * (sixteen * h) + (r % sixteen) * h + c % h);
    case AmpMatrixRole::Output:
      // Output stores groups of 16 columns, each holding all R rows, with a row's 16 columns
      // permuted by output_slot. 2 x 32 at (1, 31) gives 32 + 16 + 15 = 63 for any precision.
      return finish((c / sixteen) * (R * sixteen) + r * sixteen + output_slot(c % sixteen));
    case AmpMatrixRole::TransposedOutput:
      return finish((r / sixteen) * (C * sixteen) + c * sixteen + output_slot(r % sixteen));
  }
  QUELM_UNREACHABLE("unknown AMP role");
}

std::expected<MatrixCoordinates, StorageError> amp_matrix_coordinates(AmpMatrixRole role,
                                                                      const mid::Precision& precision,
                                                                      std::uint32_t rows, std::uint32_t columns,
                                                                      std::uint32_t index) {
  // No index lies in an empty matrix; refusing it here also keeps the divisions below nonzero.
  if (rows == 0 || columns == 0) return invalid_view();
  const std::uint32_t h_value = h_of(precision);
  // This is the same fault test as the forward mapping, so a shape the index refuses is refused
  // here with the same error.
  if (auto fault = amp_block_fault(role, h_value, rows, columns)) return std::unexpected(std::move(*fault));
  const U32 h = h_value, R = rows, C = columns, i = index, sixteen = 16u;
  switch (role) {
    case AmpMatrixRole::Left: {
      const U32 p = R * h;
      // p, the element count of one panel, is refused before it becomes a divisor; 0x10000000 rows
      // x 16 passes 32 bits.
      if (p.overflow) break;
      const U32 g = i % p;
      // Index 81 for F16 4 x 32: p = 64 and g = 17, so row 17 / 16 = 1 and column 1 x 16 + 1 = 17,
      // undoing the forward example.
      return finish(g / h, (i / p) * h + g % h);
    }
    case AmpMatrixRole::TransposedLeft: {
      const U32 p = C * h;
      if (p.overflow) break;
      const U32 g = i % p;
      return finish((i / p) * h + g % h, g / h);
    }
    case AmpMatrixRole::TransposedRight: {
      // t is the tile, w the offset inside it and n the tiles per tile row. Nonzero columns that
      // are a multiple of h keep n at least 1. Index 393 for F32 32 x 16: t = 3, w = 9, n = 2,
      // giving (17, 9).
      const U32 t = i / (sixteen * h), w = i % (sixteen * h), n = C / h;
      return finish((t / n) * sixteen + w / h, (t % n) * h + w % h);
    }
    case AmpMatrixRole::Output: {
      const U32 p = R * sixteen;
      if (p.overflow) break;
      const U32 g = i % p;
      // Index 2 for 2 x 16: p = 32 and g = 2, so row 0 and column output_column(2) = 8.
      return finish(g / sixteen, (i / p) * sixteen + output_column(g % sixteen));
    }
    case AmpMatrixRole::TransposedOutput: {
      const U32 p = C * sixteen;
      if (p.overflow) break;
      const U32 g = i % p;
      return finish((i / p) * sixteen + output_column(g % sixteen), g / sixteen);
    }
  }
  // Reached only when a p above overflowed and its case broke out of the switch.
  return std::unexpected(storage_error::Overflow{});
}

std::expected<std::uint32_t, StorageError> block_major_matrix_index(const mid::BlockMajorOrder& order,
                                                                    const mid::Precision& precision, std::uint32_t rows,
                                                                    std::uint32_t columns, std::uint32_t row,
                                                                    std::uint32_t column) {
  const auto [blocks, transposed] = blocks_of(order);
  // Swapping both extents and coordinates numbers the transposed matrix with the Matrix formula.
  if (transposed) {
    std::swap(rows, columns);
    std::swap(row, column);
  }
  const std::uint32_t h_value = h_of(precision);
  // Unlike the AMP mappings, an out-of-range coordinate reports the block fault, not InvalidView.
  if (row >= rows || column >= columns || !block_shape_fits(blocks, h_value, rows, columns)) {
    return std::unexpected(storage_error::BlockMajorBlock{blocks});
  }
  const U32 h = h_value, C = columns, r = row, c = column, rb = std::uint32_t{blocks.row_block},
            cb = std::uint32_t{blocks.column_block};
  // Blocks are row-major, each split into rb / h strips of h rows; a strip stores its cb columns
  // one after another, h elements each. Matrix{16, 16}, F16, 32 x 32 at (17, 3): block 1 x 2 + 0 =
  // 2 and strip 0, so 2 x 256 + 3 x 16 + 1 = 561.
  return finish((((r / rb) * (C / cb) + c / cb) * (rb / h) + (r % rb) / h) * (cb * h) + (c % cb) * h + r % h);
}

std::expected<MatrixCoordinates, StorageError> block_major_matrix_coordinates(const mid::BlockMajorOrder& order,
                                                                              const mid::Precision& precision,
                                                                              std::uint32_t rows, std::uint32_t columns,
                                                                              std::uint32_t index) {
  const auto [blocks, transposed] = blocks_of(order);
  // Only the extents swap, because the index already numbers the transposed matrix; the pair is
  // swapped back at the return.
  if (transposed) std::swap(rows, columns);
  const std::uint32_t h_value = h_of(precision);
  // An empty matrix holds no index (and would make the block-row width below zero).
  if (rows == 0 || columns == 0 || !block_shape_fits(blocks, h_value, rows, columns)) {
    return std::unexpected(storage_error::BlockMajorBlock{blocks});
  }
  const U32 h = h_value, C = columns, i = index, rb = std::uint32_t{blocks.row_block},
            cb = std::uint32_t{blocks.column_block};
  const U32 strips = rb / h;
  // s is the strip number, w the offset inside it and n the strips in one row of blocks. The
  // checked shape and nonzero extents make n at least 1.
  const U32 s = i / (cb * h), w = i % (cb * h), n = (C / cb) * strips;
  // n is refused before it becomes a divisor. Matrix{0xFFF0, 1} with 0xFFFFFFFF columns under F16
  // needs 0xFFFFFFFF x 0xFFF strips.
  if (n.overflow) return std::unexpected(storage_error::Overflow{});
  const U32 m = s % n;
  // Index 561 for Matrix{16, 16}, F16, 32 x 32: s = 2, w = 49, n = 2 and m = 0, so row 16 + 0 + 1
  // = 17 and column 49 / 16 = 3.
  const U32 r = (s / n) * rb + (m % strips) * h + w % h;
  const U32 c = (m / strips) * cb + w / h;
  return transposed ? finish(c, r) : finish(r, c);
}

std::expected<std::uint64_t, StorageError> physical_index(const mid::TensorType& type,
                                                          std::span<const std::uint32_t> dims,
                                                          std::span<const std::uint32_t> coordinates) {
  QUELM_ASSERT(dims.size() == coordinates.size(), "{} coordinates for {} storage extents", coordinates.size(),
               dims.size());
  const auto& order = type.format.layout.order;
  const auto& precision = type.format.precision;
  // Row-major numbers every axis alike, so no rank test applies and rank 0 yields 0.
  if (std::holds_alternative<element_order::RowMajor>(order)) return row_major_number(dims, coordinates);

  const std::size_t rank = dims.size();
  if (rank < 2) return std::unexpected(storage_error::MatrixRank{});
  const std::size_t lead = rank - 2;
  // The batch number also tests each leading coordinate against its extent.
  QUELM_TRY(const std::uint64_t batch, row_major_number(dims.first(lead), coordinates.first(lead)));
  const std::uint32_t rows = dims[lead], columns = dims[lead + 1];
  const std::uint32_t row = coordinates[lead], column = coordinates[lead + 1];

  if (const auto* block_major = std::get_if<element_order::BlockMajor>(&order)) {
    QUELM_TRY(const std::uint32_t matrix,
              block_major_matrix_index(block_major->order, precision, rows, columns, row, column));
    // Each matrix of a batch is stored whole after the previous ones: {2, 32, 32} at (1, 17, 3) is
    // 1 x 1024 + 561.
    return batched(batch, rows, columns, matrix);
  }

  const AmpMatrixRole role = std::get<element_order::Amp>(order).role;
  // Left panels and Output column groups hold every row of the storage, so one batch's matrix is
  // not contiguous; these roles number the leading axes as extra rows instead.
  if (role == AmpMatrixRole::Left || role == AmpMatrixRole::Output) {
    // The leading axes fold into the rows. Folding alone would let a row past its extent land on
    // the next batch's rows, so the row is tested against its own extent first.
    if (row >= rows) return invalid_view();
    U32 leading = 1u;
    for (std::size_t axis = 0; axis < lead; ++axis) leading = leading * U32(dims[axis]);
    const U32 folded_rows = U32(rows) * leading;
    // F16 {2, 4, 32} at (1, 2, 5): folded row 1 x 4 + 2 = 6 of 8 rows, so Left gives 6 x 16 + 5 =
    // 101.
    const U32 folded_row = U32(batch, false) * U32(rows) + U32(row);
    if (folded_rows.overflow || folded_row.overflow) return std::unexpected(storage_error::Overflow{});
    return amp_matrix_index(role, precision, folded_rows.get(), columns, folded_row.get(), column);
  }
  // The other AMP roles keep each matrix contiguous, so they are batched like block-major.
  QUELM_TRY(const std::uint32_t matrix, amp_matrix_index(role, precision, rows, columns, row, column));
  return batched(batch, rows, columns, matrix);
}

std::expected<std::vector<std::uint32_t>, StorageError> physical_coordinates(const mid::TensorType& type,
                                                                             std::span<const std::uint32_t> dims,
                                                                             std::uint64_t index) {
  const auto& order = type.format.layout.order;
  const auto& precision = type.format.precision;
  const std::size_t rank = dims.size();
  std::vector<std::uint32_t> coordinates(rank);

  // An empty axis holds no element: the forward mapping refuses every coordinate on it.
  if (std::holds_alternative<element_order::RowMajor>(order)) {
    if (has_zero(dims)) return invalid_view();
    // For rank 0, has_zero finds nothing and spread_batch writes nothing, so the result is the
    // empty coordinate list.
    spread_batch(index, dims, coordinates);
    return coordinates;
  }

  if (rank < 2) return std::unexpected(storage_error::MatrixRank{});
  const std::size_t lead = rank - 2;
  const auto leading = dims.first(lead);
  // A zero leading extent is refused here, before spread_batch divides by it. Zero rows or columns
  // are left to the matrix inverses.
  if (has_zero(leading)) return invalid_view();
  const std::uint32_t rows = dims[lead], columns = dims[lead + 1];

  const auto* amp = std::get_if<element_order::Amp>(&order);
  if (amp && (amp->role == AmpMatrixRole::Left || amp->role == AmpMatrixRole::Output)) {
    U32 folded = U32(rows);
    for (const std::uint32_t extent : leading) folded = folded * U32(extent);
    // The folded matrix is numbered in 32 bits, so an index of 2^32 or more is Overflow.
    const auto narrow_index = checked_cast<std::uint32_t>(index);
    if (folded.overflow || !narrow_index) return std::unexpected(storage_error::Overflow{});
    // Zero rows make folded zero, which amp_matrix_coordinates refuses before matrix.first / rows
    // below could divide by zero.
    QUELM_TRY(const MatrixCoordinates matrix,
              amp_matrix_coordinates(amp->role, precision, folded.get(), columns, *narrow_index));
    // Splits the folded row back: index 101 in F16 {2, 4, 32} is folded row 6, so batch 6 / 4 = 1
    // and row 6 % 4 = 2.
    spread_batch(matrix.first / rows, leading, coordinates);
    coordinates[lead] = matrix.first % rows;
    coordinates[lead + 1] = matrix.second;
    return coordinates;
  }

  const std::uint64_t matrix_elements = std::uint64_t{rows} * columns;
  // An empty matrix reaches the matrix inverse, which names the fault of its order.
  const std::uint64_t matrix_index = matrix_elements == 0 ? 0 : index % matrix_elements;
  // rows x columns can exceed 2^32, so the index within the matrix may not narrow; that case is
  // Overflow.
  const auto narrow_index = checked_cast<std::uint32_t>(matrix_index);
  if (!narrow_index) return std::unexpected(storage_error::Overflow{});
  QUELM_TRY(const MatrixCoordinates matrix,
            amp ? amp_matrix_coordinates(amp->role, precision, rows, columns, *narrow_index)
                : block_major_matrix_coordinates(std::get<element_order::BlockMajor>(order).order, precision, rows,
                                                 columns, *narrow_index));
  // matrix_elements is nonzero here because both matrix inverses refuse empty extents. Index 1585
  // in {2, 32, 32} is batch 1 with matrix index 561, giving (1, 17, 3).
  spread_batch(index / matrix_elements, leading, coordinates);
  coordinates[lead] = matrix.first;
  coordinates[lead + 1] = matrix.second;
  return coordinates;
}

}  // namespace quelm::storage
