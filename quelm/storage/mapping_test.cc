/*
 * Table-driven tests for the storage mapping; each case's result and its expected value or error
 * are compared through render. The matrix tables pin worked indices, the fault each order reports,
 * and the exact inputs where a 32-bit step first overflows. The physical tables cover batching,
 * the folding of AMP Left and Output batches into rows, rank refusals and empty axes. The inverse
 * tests replay forward results and check that the inverses refuse the shapes the forward mappings
 * refuse. A separate test fixes the display and debug text of six error kinds.
 */
#include "quelm/storage/mapping.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "quelm/storage/testing/test_fixtures.h"

namespace quelm::storage {
namespace {

using fixtures::error;
using fixtures::render;
using fixtures::tensor_type;
using mid::AmpMatrixRole;
using mid::block_major_order::Matrix;
using mid::block_major_order::TransposedMatrix;
using mid::element_order::Amp;
using mid::element_order::BlockMajor;
using mid::element_order::RowMajor;
using mid::precision::F16;
using mid::precision::F32;
using mid::precision::F8F143;
using Index32 = std::expected<std::uint32_t, StorageError>;
using Index64 = std::expected<std::uint64_t, StorageError>;
using Coordinates = std::expected<std::vector<std::uint32_t>, StorageError>;

constexpr AmpMatrixRole Left = AmpMatrixRole::Left;
constexpr AmpMatrixRole TransposedLeft = AmpMatrixRole::TransposedLeft;
constexpr AmpMatrixRole TransposedRight = AmpMatrixRole::TransposedRight;
constexpr AmpMatrixRole Output = AmpMatrixRole::Output;
constexpr AmpMatrixRole TransposedOutput = AmpMatrixRole::TransposedOutput;

// Field-less errors shared by many cases below.
const StorageError kInvalidView = storage_error::InvalidView{};
const StorageError kOverflow = storage_error::Overflow{};
const StorageError kMatrixRank = storage_error::MatrixRank{};

TEST(StorageErrorTest, MessagesAndDebugForms) {
  struct Case {
    StorageError error;
    std::string message;
    std::string debug_form;
  };
  // A BlockMajorBlock's debug form embeds its order's debug form, as the Matrix{64, 16} case
  // shows.
  const Case cases[] = {
      {storage_error::WrongShard{}, "view does not refer to the supplied shard", "WrongShard"},
      {storage_error::InvalidView{}, "view extents are not a valid subset of the shard", "InvalidView"},
      {storage_error::MatrixRank{}, "matrix storage requires a tensor of rank at least two", "MatrixRank"},
      {storage_error::AmpBlock{Left}, "AMP Left storage dimensions are incompatible with its block shape",
       "AmpBlock { role: Left }"},
      {storage_error::BlockMajorBlock{Matrix{64, 16}},
       "block-major Matrix { row_block: 64, column_block: 16 } storage dimensions are incompatible with its block "
       "shape",
       "BlockMajorBlock { order: Matrix { row_block: 64, column_block: 16 } }"},
      {storage_error::Overflow{}, "tensor storage size overflowed", "Overflow"},
  };
  // Both forms are checked for each error, so a change to either text fails here.
  for (const Case& c : cases) {
    EXPECT_EQ(display(c.error), c.message);
    EXPECT_EQ(debug(c.error), c.debug_form);
  }
}

TEST(AmpMatrixIndexTest, WorkedExamplesFaultsAndOverflowPoints) {
  struct Case {
    AmpMatrixRole role;
    mid::Precision precision;
    std::uint32_t rows, columns, row, column;
    Index32 expected;
  };
  // F16 has h = 16 and F32 has h = 8 elements per 32 bytes, which the expected indices assume.
  // Left F32 with 0x1FFFFFFF rows puts (0, 8) at 0x1FFFFFFF x 8 = 0xFFFFFFF8, and row 1 adds 8,
  // passing 2^32. TransposedRight F32 0x20000000 x 8 at (0x1FFFFFFF, 7): tile 0x1FFFFFF x 128 + 15
  // x 8 + 7 = 0xFFFFFFFF. With 16 columns and column 8, the tile doubles and overflows.
  const Case cases[] = {
      // Left: 32-byte column panels one after another, each holding every row.
      {Left, F16{}, 4, 32, 1, 17, 81},
      {Left, F32{}, 4, 8, 4, 0, error(kInvalidView)},  // the row is tested before the block shape
      {Left, F32{}, 4, 8, 0, 8, error(kInvalidView)},
      {Left, F16{}, 4, 24, 0, 0, error(storage_error::AmpBlock{Left})},
      // Output: column groups of 16 in the order 0, 1, 8, 9, 2, 3, ...; the same for every precision.
      {Output, F16{}, 2, 16, 0, 8, 2},
      {Output, F16{}, 2, 16, 0, 2, 4},
      {Output, F8F143{}, 2, 16, 0, 8, 2},
      {Output, F32{}, 2, 32, 1, 31, 32 + 16 + 15},
      {Output, F32{}, 2, 8, 0, 0, error(storage_error::AmpBlock{Output})},
      // TransposedLeft is Left on the transposed matrix; its fault names Left.
      {TransposedLeft, F16{}, 16, 3, 17 % 16, 2, 2 * 16 + 1},
      {TransposedLeft, F16{}, 32, 3, 17, 2, 3 * 16 + 2 * 16 + 1},
      {TransposedLeft, F16{}, 8, 16, 0, 0, error(storage_error::AmpBlock{Left})},
      // TransposedRight: tiles of 16 rows by h columns in row-major order; its faults are InvalidView.
      {TransposedRight, F32{}, 16, 8, 3, 5, 3 * 8 + 5},
      {TransposedRight, F32{}, 32, 16, 17, 9, (2 + 1) * 128 + 8 + 1},
      {TransposedRight, F32{}, 8, 8, 0, 0, error(kInvalidView)},
      {TransposedRight, F32{}, 16, 12, 0, 0, error(kInvalidView)},
      // TransposedOutput is Output on the transposed matrix; its fault names Output.
      {TransposedOutput, F16{}, 16, 2, 8, 1, 16 + 2},
      {TransposedOutput, F16{}, 8, 2, 0, 0, error(storage_error::AmpBlock{Output})},
      // 32-bit steps: R x h is a product of its own, even when the column panel is 0.
      {Left, F32{}, 0x20000000, 8, 0, 0, error(kOverflow)},
      {Left, F32{}, 0x1FFFFFFF, 16, 0, 8, 0xFFFFFFF8u},
      {Left, F32{}, 0x1FFFFFFF, 16, 1, 8, error(kOverflow)},
      {Output, F16{}, 0x10000000, 16, 0, 0, error(kOverflow)},
      {TransposedRight, F32{}, 0x20000000, 8, 0x1FFFFFFF, 7, 0xFFFFFFFFu},
      {TransposedRight, F32{}, 0x20000000, 16, 0x1FFFFFFF, 8, error(kOverflow)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(amp_matrix_index(c.role, c.precision, c.rows, c.columns, c.row, c.column)), render(c.expected))
        << debug(c.role) << " " << c.rows << "x" << c.columns << " at (" << c.row << ", " << c.column << ")";
  }
}

TEST(BlockMajorMatrixIndexTest, WorkedExamplesFaultsAndOverflowPoints) {
  struct Case {
    mid::BlockMajorOrder order;
    mid::Precision precision;
    std::uint32_t rows, columns, row, column;
    Index32 expected;
  };
  // The fault expected for every failing Matrix{16, 16} or TransposedMatrix{16, 16} case.
  const StorageError fault_16 = storage_error::BlockMajorBlock{Matrix{16, 16}};
  // Matrix{16, 3}, F16, 16 x 6 at (2, 4): block 1 and strip 0 give 1 x 48 + 1 x 16 + 2 = 66. The
  // F8F143 case fails because its h does not divide rb = 16. At 0x10000000 x 32, row 0x7FFFFFF
  // column 31 lands on 0xFFFFFF00 + 15 x 16 + 15 = 0xFFFFFFFF, and row 0x8000000 starts block
  // 0x1000000 x 256 = 2^32.
  const Case cases[] = {
      {Matrix{16, 16}, F16{}, 32, 32, 17, 3, 561},
      {Matrix{64, 16}, F16{}, 64, 64, 63, 17, 1024 + 3 * 256 + 16 + 15},
      {Matrix{16, 3}, F16{}, 16, 6, 2, 4, 3 * 16 + 16 + 2},
      // The transposed order numbers the transposed matrix and reports faults as Matrix.
      {TransposedMatrix{16, 16}, F16{}, 32, 48, 3, 17, 561},
      {TransposedMatrix{16, 16}, F8F143{}, 32, 48, 3, 17, error(fault_16)},
      {TransposedMatrix{16, 16}, F16{}, 32, 48, 32, 0, error(fault_16)},
      {Matrix{8, 16}, F16{}, 16, 16, 0, 0, error(storage_error::BlockMajorBlock{Matrix{8, 16}})},
      // An out-of-range coordinate is a block fault here, not InvalidView.
      {Matrix{16, 16}, F16{}, 32, 32, 32, 0, error(fault_16)},
      {Matrix{16, 16}, F16{}, 32, 32, 0, 32, error(fault_16)},
      {Matrix{16, 16}, F16{}, 24, 32, 0, 0, error(fault_16)},
      {Matrix{16, 16}, F16{}, 32, 24, 0, 0, error(fault_16)},
      {Matrix{0, 16}, F16{}, 32, 32, 0, 0, error(storage_error::BlockMajorBlock{Matrix{0, 16}})},
      {Matrix{16, 0}, F16{}, 32, 32, 0, 0, error(storage_error::BlockMajorBlock{Matrix{16, 0}})},
      // The last element of a 2^32-element matrix fits; the next block row does not.
      {Matrix{16, 16}, F16{}, 0x10000000, 32, 0x7FFFFFF, 31, 0xFFFFFFFFu},
      {Matrix{16, 16}, F16{}, 0x10000000, 32, 0x8000000, 0, error(kOverflow)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(block_major_matrix_index(c.order, c.precision, c.rows, c.columns, c.row, c.column)),
              render(c.expected))
        << debug(c.order) << " " << c.rows << "x" << c.columns << " at (" << c.row << ", " << c.column << ")";
  }
}

TEST(PhysicalIndexTest, OrdersBatchesFaultsAndOverflowPoints) {
  struct Case {
    const char* name;
    mid::ElementOrder order;
    mid::Precision precision;
    std::vector<std::uint32_t> dims, coordinates;
    Index64 expected;
  };
  const std::uint32_t max32 = 0xFFFFFFFF;
  // Row-major {0, max32 - 1, max32 - 1} gives (max32 - 1) x (max32 + 1) = 0xFFFFFFFE00000000. The
  // transposed AMP batch is 2 x 128 + 29 = 285. The Left folded-rows case has 0xFFF0000 rows,
  // whose last row 0xFFEFFFF gives 0xFFEFFFF x 16 + 15. With 0x1000 rows per batch, R x h reaches
  // 2^32. For Output, the folded row count itself reaches 2^32.
  const Case cases[] = {
      {"row-major", RowMajor{}, F16{}, {2, 3, 4}, {1, 2, 3}, 23},
      {"row-major coordinate past its extent", RowMajor{}, F16{}, {2, 3, 4}, {1, 3, 0}, error(kInvalidView)},
      {"row-major rank 0", RowMajor{}, F16{}, {}, {}, 0},
      {"row-major last index below 2^64",
       RowMajor{},
       F16{},
       {max32, max32, max32},
       {0, max32 - 1, max32 - 1},
       0xFFFFFFFE00000000ull},
      {"row-major step past 64 bits", RowMajor{}, F16{}, {max32, max32, max32}, {max32 - 1, 0, 0}, error(kOverflow)},
      {"block-major rank 1", BlockMajor{Matrix{16, 16}}, F16{}, {16}, {0}, error(kMatrixRank)},
      {"AMP rank 1", Amp{TransposedRight}, F16{}, {16}, {0}, error(kMatrixRank)},
      {"AMP rank 0", Amp{Left}, F16{}, {}, {}, error(kMatrixRank)},
      {"block-major batch", BlockMajor{Matrix{16, 16}}, F16{}, {2, 32, 32}, {1, 17, 3}, 1024 + 561},
      {"block-major batch coordinate past its extent",
       BlockMajor{Matrix{16, 16}},
       F16{},
       {2, 32, 32},
       {2, 0, 0},
       error(kInvalidView)},
      {"block-major batch past 64 bits",
       BlockMajor{Matrix{16, 16}},
       F16{},
       {max32, max32, 16, 16},
       {max32 - 1, max32 - 1, 0, 0},
       error(kOverflow)},
      {"transposed AMP batch", Amp{TransposedRight}, F32{}, {3, 16, 8}, {2, 3, 5}, 2 * 128 + 29},
      {"transposed AMP matrix fault",
       Amp{TransposedOutput},
       F32{},
       {3, 8, 16},
       {0, 0, 0},
       error(storage_error::AmpBlock{Output})},
      // Left and Output fold the batch into the rows.
      {"AMP Left folds the batch", Amp{Left}, F16{}, {2, 4, 32}, {1, 2, 5}, 101},
      {"AMP Output folds the batch", Amp{Output}, F16{}, {2, 4, 32}, {1, 2, 8}, 6 * 16 + 2},
      // A row past its extent must not land on the next batch index's rows.
      {"AMP Left row past its extent", Amp{Left}, F16{}, {2, 4, 32}, {0, 4, 5}, error(kInvalidView)},
      {"AMP Output row past its extent", Amp{Output}, F16{}, {2, 4, 32}, {0, 4, 5}, error(kInvalidView)},
      {"AMP Left column past its extent", Amp{Left}, F16{}, {2, 4, 32}, {0, 0, 32}, error(kInvalidView)},
      {"AMP Left batch coordinate past its extent", Amp{Left}, F16{}, {2, 4, 32}, {2, 0, 0}, error(kInvalidView)},
      // The folded rows times h must fit 32 bits.
      {"AMP Left folded rows fit",
       Amp{Left},
       F16{},
       {0x10000, 0xFFF, 16},
       {0xFFFF, 0xFFE, 15},
       0xFFFFFFFFull - 0x100000},
      {"AMP Left folded rows overflow", Amp{Left}, F16{}, {0x10000, 0x1000, 16}, {0, 0, 0}, error(kOverflow)},
      {"AMP Output folded rows past 32 bits", Amp{Output}, F16{}, {0x10000, 0x10000, 16}, {0, 0, 0}, error(kOverflow)},
  };
  for (const Case& c : cases) {
    const mid::TensorType type = tensor_type(c.dims, c.precision, c.order);
    EXPECT_EQ(render(physical_index(type, c.dims, c.coordinates)), render(c.expected)) << c.name;
  }
}

TEST(MatrixCoordinatesTest, InvertsAndRefusesWhatTheIndexRefuses) {
  using Result = std::expected<MatrixCoordinates, StorageError>;
  // Each call inverts a worked index from the forward tables: 2, 81 and 561 come back as the
  // coordinates that produced them.
  EXPECT_EQ(render(amp_matrix_coordinates(Output, F16{}, 2, 16, 2)), render(Result{MatrixCoordinates{0, 8}}));
  EXPECT_EQ(render(amp_matrix_coordinates(Left, F16{}, 4, 32, 81)), render(Result{MatrixCoordinates{1, 17}}));
  EXPECT_EQ(render(block_major_matrix_coordinates(Matrix{16, 16}, F16{}, 32, 32, 561)),
            render(Result{MatrixCoordinates{17, 3}}));
  EXPECT_EQ(render(block_major_matrix_coordinates(TransposedMatrix{16, 16}, F16{}, 32, 48, 561)),
            render(Result{MatrixCoordinates{3, 17}}));

  struct AmpCase {
    AmpMatrixRole role;
    std::uint32_t rows, columns;
    Result expected;
  };
  // Every case asks for index 0 under F16, so each error comes from the shape alone: 4 x 24 is not
  // a multiple of 16 columns, and 8 rows is not a multiple of 16.
  const AmpCase amp_cases[] = {
      {Left, 4, 24, error(storage_error::AmpBlock{Left})},
      {TransposedLeft, 8, 16, error(storage_error::AmpBlock{Left})},
      {TransposedRight, 8, 16, error(kInvalidView)},
      {Output, 4, 8, error(storage_error::AmpBlock{Output})},
      {TransposedOutput, 8, 16, error(storage_error::AmpBlock{Output})},
      // An empty matrix holds no index: refused before any division by its extents.
      {Left, 0, 16, error(kInvalidView)},
      {TransposedLeft, 16, 0, error(kInvalidView)},
      {TransposedRight, 16, 0, error(kInvalidView)},
      {Output, 0, 16, error(kInvalidView)},
      {TransposedOutput, 16, 0, error(kInvalidView)},
      // p = R x h must fit 32 bits.
      {Left, 0x10000000, 16, error(kOverflow)},
      {TransposedOutput, 16, 0x10000000, error(kOverflow)},
  };
  for (const AmpCase& c : amp_cases) {
    EXPECT_EQ(render(amp_matrix_coordinates(c.role, F16{}, c.rows, c.columns, 0)), render(c.expected))
        << debug(c.role) << " " << c.rows << "x" << c.columns;
  }

  struct BlockCase {
    mid::BlockMajorOrder order;
    std::uint32_t rows, columns;
    Result expected;
  };
  // TransposedMatrix{16, 16} on 24 x 16 is checked as 16 x 24, and 24 columns do not fit 16-column
  // blocks. The overflow case needs 0xFFFFFFFF block columns times 0xFFF strips.
  const BlockCase block_cases[] = {
      {Matrix{8, 16}, 16, 16, error(storage_error::BlockMajorBlock{Matrix{8, 16}})},
      {TransposedMatrix{16, 16}, 24, 16, error(storage_error::BlockMajorBlock{Matrix{16, 16}})},
      {Matrix{16, 16}, 16, 0, error(storage_error::BlockMajorBlock{Matrix{16, 16}})},
      {Matrix{16, 16}, 0, 16, error(storage_error::BlockMajorBlock{Matrix{16, 16}})},
      {TransposedMatrix{16, 16}, 0, 16, error(storage_error::BlockMajorBlock{Matrix{16, 16}})},
      // The block-row width (C / cb) x (rb / h) is a 32-bit step.
      {Matrix{0xFFF0, 1}, 0xFFF0, 0xFFFFFFFF, error(kOverflow)},
  };
  for (const BlockCase& c : block_cases) {
    EXPECT_EQ(render(block_major_matrix_coordinates(c.order, F16{}, c.rows, c.columns, 0)), render(c.expected))
        << debug(c.order) << " " << c.rows << "x" << c.columns;
  }
}

TEST(PhysicalCoordinatesTest, RefusesStoragesWithoutElements) {
  struct Case {
    const char* name;
    mid::ElementOrder order;
    std::vector<std::uint32_t> dims;
    std::uint64_t index;
    Coordinates expected;
  };
  // 1585 is the forward index 1024 + 561 of (1, 17, 3), and 101 is the folded Left index of (1, 2,
  // 5). Empty row-major and leading axes give InvalidView, while an empty matrix gives its order's
  // own fault.
  const Case cases[] = {
      {"row-major", RowMajor{}, {2, 3, 4}, 23, std::vector<std::uint32_t>{1, 2, 3}},
      {"row-major rank 0", RowMajor{}, {}, 0, std::vector<std::uint32_t>{}},
      {"AMP Left unfolds the batch", Amp{Left}, {2, 4, 32}, 101, std::vector<std::uint32_t>{1, 2, 5}},
      {"block-major batch", BlockMajor{Matrix{16, 16}}, {2, 32, 32}, 1585, std::vector<std::uint32_t>{1, 17, 3}},
      {"rank 1 matrix order", Amp{Output}, {16}, 0, error(kMatrixRank)},
      // No index lies in an empty storage; the error is the one the forward mapping gives for every
      // coordinate of it, and nothing divides by the empty extent.
      {"row-major empty axis", RowMajor{}, {3, 0, 2}, 0, error(kInvalidView)},
      {"block-major empty batch axis", BlockMajor{Matrix{16, 16}}, {0, 16, 16}, 0, error(kInvalidView)},
      {"block-major no columns",
       BlockMajor{Matrix{16, 16}},
       {2, 16, 0},
       0,
       error(storage_error::BlockMajorBlock{Matrix{16, 16}})},
      {"transposed AMP no columns", Amp{TransposedRight}, {2, 16, 0}, 0, error(kInvalidView)},
      {"AMP Left no rows", Amp{Left}, {2, 0, 16}, 0, error(kInvalidView)},
      {"AMP Left empty batch axis", Amp{Left}, {0, 4, 16}, 0, error(kInvalidView)},
      // Left and Output number their elements in 32 bits.
      {"AMP Left index past 32 bits", Amp{Left}, {2, 4, 32}, 0x100000000ull, error(kOverflow)},
  };
  for (const Case& c : cases) {
    // Every case uses F16, so the matrix mappings run with h = 16.
    const mid::TensorType type = tensor_type(c.dims, F16{}, c.order);
    EXPECT_EQ(render(physical_coordinates(type, c.dims, c.index)), render(c.expected)) << c.name;
  }
}

}  // namespace
}  // namespace quelm::storage
