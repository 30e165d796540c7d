// The named layouts the planner offers for GEMM grids, blocked attention and block-major weight
// storage. Each lists its tilings in the order that sets the natural strides and part numbering.
#include <optional>
#include <utility>
#include <vector>

#include "quelm/mid_types/layout.h"
#include "quelm/support/arith.h"

namespace quelm::mid {
namespace {

using tensor_axis::FromEnd;

// Builds a tiling on FromEnd(from_end) whose block size is also its padding multiple, so
// padded_shape rounds the axis up to whole blocks under Zero or refuses a partial block under
// Reject; for example extent 70 with block 16 becomes (70 / 16 + 1) * 16 = 80.
AxisTiling tile(std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block, Padding padding,
                std::optional<std::uint16_t> tile_stride) {
  return AxisTiling{FromEnd{from_end}, partitions, block, block, padding, tile_stride};
}

// Only assembles the value; tile counts, strides and axis ranges are first checked when
// padded_shape is called.
Layout make(ElementOrder order, std::uint16_t tile_count, std::uint16_t replicas, std::vector<AxisTiling> axes,
            MemoryClass memory_class) {
  return Layout{std::move(order), TensorTiling{tile_count, replicas, std::move(axes)}, memory_class};
}

// Tile t holds batch part t mod B and row part (t / B) mod R; the last axis stays whole.
Layout attention_rows_layout(ElementOrder order, std::uint16_t batch_partitions, std::uint16_t row_partitions) {
  // The tile count saturates at the 16-bit maximum; padded_shape then sees the 32-bit product of
  // partitions differ and reports TileCountMismatch. With B = 2 and R = 3, tile 5 holds batch part
  // 5 mod 2 = 1 and row part (5 / 2) mod 3 = 2. The last axis is padded to a multiple of 16, so 72
  // becomes 80.
  return make(std::move(order), saturating_mul<std::uint16_t>(batch_partitions, row_partitions), 1,
              {tile(2, row_partitions, 1, Padding::Reject, batch_partitions),
               tile(3, batch_partitions, 1, Padding::Reject, 1), tile(1, 1, 16, Padding::Zero, std::nullopt)},
              MemoryClass::Ipu21Standard);
}

// As the query rows, with the key rows cut in whole blocks of 64.
Layout attention_key_layout(ElementOrder order, std::uint16_t batch_partitions, std::uint16_t row_partitions) {
  // Here the batch tiling comes first with stride 1 and the rows use stride B; a key length of 100
  // is zero-padded to 128.
  return make(
      std::move(order), saturating_mul<std::uint16_t>(batch_partitions, row_partitions), 1,
      {tile(3, batch_partitions, 1, Padding::Reject, 1), tile(2, row_partitions, 64, Padding::Zero, batch_partitions),
       tile(1, 1, 16, Padding::Zero, std::nullopt)},
      MemoryClass::Ipu21Standard);
}

// A row x column grid over `tile_count` tiles; `columns_from_end` names the axis holding the
// columns (the transposed storages hold them second-last).
Layout grid_layout(AmpMatrixRole role, std::uint16_t columns_from_end, std::uint32_t column_block,
                   std::uint16_t tile_count, std::uint16_t row_partitions, std::uint16_t column_partitions,
                   bool rows_fastest) {
  // The rows take whichever of the last two axes the columns do not.
  const std::uint16_t rows_from_end = columns_from_end == 1 ? 2 : 1;
  // With rows_fastest, rows step every tile and columns every R tiles; otherwise columns step
  // every tile and rows every C tiles. With R = 2, C = 3 and rows_fastest, tile 4 holds row part 0
  // and column part 2. The row multiple of 1 means rows are never padded or refused.
  return make(
      element_order::Amp{role}, tile_count, 1,
      {tile(columns_from_end, column_partitions, column_block, Padding::Zero,
            rows_fastest ? row_partitions : std::uint16_t{1}),
       tile(rows_from_end, row_partitions, 1, Padding::Reject, rows_fastest ? std::uint16_t{1} : column_partitions)},
      MemoryClass::Ipu21Interleaved);
}

// The inner axis cut into whole `inner_block` blocks, then the rows, both at natural strides.
Layout parallel_grid_layout(AmpMatrixRole role, std::uint16_t inner_from_end, std::uint16_t inner_block,
                            std::uint16_t tile_count, std::uint16_t row_partitions, std::uint16_t replicas,
                            std::uint16_t inner_partitions) {
  // Same choice of the row axis as grid_layout.
  const std::uint16_t rows_from_end = inner_from_end == 1 ? 2 : 1;
  // Absent strides give the inner axis stride `replicas` and the rows stride replicas *
  // inner_partitions; with 2 replicas, 3 inner and 4 row parts, tile 13 holds inner part (13 / 2)
  // mod 3 = 0 and row part (13 / 6) mod 4 = 2, and padded_shape expects tile_count 24.
  return make(element_order::Amp{role}, tile_count, replicas,
              {tile(inner_from_end, inner_partitions, inner_block, Padding::Zero, std::nullopt),
               tile(rows_from_end, row_partitions, 1, Padding::Reject, std::nullopt)},
              MemoryClass::Ipu21Standard);
}

// Column parts on consecutive tiles, row parts at the natural stride. A tile count that does not
// fit 16 bits becomes 0, which padded_shape refuses as an empty tile group.
Layout block_major_storage(BlockMajorOrder order, std::uint16_t columns_from_end, std::uint16_t row_block,
                           std::uint32_t column_block, std::uint16_t column_partitions, std::uint16_t row_partitions,
                           std::uint16_t replicas, MemoryClass memory_class) {
  const std::uint16_t rows_from_end = columns_from_end == 1 ? 2 : 1;
  // Multiplied in 32 bits before narrowing, so 256 x 256 = 65536 is caught instead of wrapping.
  const auto grid = checked_cast<std::uint16_t>(std::uint32_t{column_partitions} * row_partitions);
  const auto tiles = grid ? checked_cast<std::uint16_t>(std::uint32_t{*grid} * replicas) : std::nullopt;
  // The rows' natural stride is replicas * column_partitions; with 2 columns, 3 rows and 2
  // replicas, tile 5 holds column part 1 and row part (5 / 4) mod 3 = 1, and tiles 0 to 3 repeat
  // each column twice for the replicas.
  return make(element_order::BlockMajor{std::move(order)}, tiles.value_or(0), replicas,
              {tile(columns_from_end, column_partitions, column_block, Padding::Zero, 1),
               tile(rows_from_end, row_partitions, row_block, Padding::Zero, std::nullopt)},
              memory_class);
}

}  // namespace

Layout Layout::attention_query(std::uint16_t batch_partitions, std::uint16_t row_partitions) {
  // Queries are numbered for the matrix engine's left operand, attention outputs plainly
  // row-major; both share the same tiling.
  return attention_rows_layout(element_order::Amp{AmpMatrixRole::Left}, batch_partitions, row_partitions);
}

Layout Layout::attention_output(std::uint16_t batch_partitions, std::uint16_t row_partitions) {
  return attention_rows_layout(element_order::RowMajor{}, batch_partitions, row_partitions);
}

Layout Layout::attention_key(std::uint16_t batch_partitions, std::uint16_t row_partitions) {
  // The key rows are read as the engine's transposed right operand.
  return attention_key_layout(element_order::Amp{AmpMatrixRole::TransposedRight}, batch_partitions, row_partitions);
}

Layout Layout::attention_block_major_key_value(std::uint16_t batch_partitions, std::uint16_t row_partitions) {
  // The 64-row block order matches the 64-element blocks the key rows are cut into.
  return attention_key_layout(element_order::BlockMajor{block_major_order::Matrix{64, 16}}, batch_partitions,
                              row_partitions);
}

// The special case below ignores rows_fastest, and its tilings are listed rows first without
// strides, so it compares unequal to what grid_layout would build for the same arguments.
Layout Layout::amp_output_grid(std::uint32_t column_block, std::uint16_t tile_count, std::uint16_t row_partitions,
                               std::uint16_t column_partitions, bool rows_fastest) {
  // Rows spread over all tiles with whole 64-column rows: the plain row split, without strides.
  if (column_block == 64 && column_partitions == 1 && tile_count == row_partitions) {
    return make(
        element_order::Amp{AmpMatrixRole::Output}, tile_count, 1,
        {tile(2, row_partitions, 1, Padding::Reject, std::nullopt), tile(1, 1, 64, Padding::Zero, std::nullopt)},
        MemoryClass::Ipu21Interleaved);
  }
  // Columns sit on the last axis.
  return grid_layout(AmpMatrixRole::Output, 1, column_block, tile_count, row_partitions, column_partitions,
                     rows_fastest);
}

Layout Layout::amp_transposed_output_grid(std::uint32_t column_block, std::uint16_t tile_count,
                                          std::uint16_t row_partitions, std::uint16_t column_partitions,
                                          bool rows_fastest) {
  // Columns sit on the second-last axis, rows on the last.
  return grid_layout(AmpMatrixRole::TransposedOutput, 2, column_block, tile_count, row_partitions, column_partitions,
                     rows_fastest);
}

Layout Layout::amp_transposed_left_result_grid(std::uint32_t column_block, std::uint16_t tile_count,
                                               std::uint16_t row_partitions, std::uint16_t column_partitions,
                                               bool rows_fastest) {
  // Same axes as the transposed output, numbered for the transposed left operand.
  return grid_layout(AmpMatrixRole::TransposedLeft, 2, column_block, tile_count, row_partitions, column_partitions,
                     rows_fastest);
}

Layout Layout::amp_left_parallel_grid(std::uint16_t inner_block, std::uint16_t tile_count, std::uint16_t row_partitions,
                                      std::uint16_t replicas, std::uint16_t inner_partitions) {
  // The inner axis is the last one.
  return parallel_grid_layout(AmpMatrixRole::Left, 1, inner_block, tile_count, row_partitions, replicas,
                              inner_partitions);
}

Layout Layout::amp_transposed_left_parallel_grid(std::uint16_t inner_block, std::uint16_t tile_count,
                                                 std::uint16_t row_partitions, std::uint16_t replicas,
                                                 std::uint16_t inner_partitions) {
  // The inner axis is the second-last one.
  return parallel_grid_layout(AmpMatrixRole::TransposedLeft, 2, inner_block, tile_count, row_partitions, replicas,
                              inner_partitions);
}

Layout Layout::block_major_matrix_storage(std::uint16_t row_block, std::uint32_t column_block,
                                          std::uint16_t column_partitions, std::uint16_t row_partitions,
                                          std::uint16_t replicas, MemoryClass memory_class) {
  // row_block serves both as the block order's row block and as the row tiling's block, while the
  // order's column block stays 16 whatever column_block is.
  return block_major_storage(block_major_order::Matrix{row_block, 16}, 1, row_block, column_block, column_partitions,
                             row_partitions, replicas, memory_class);
}

Layout Layout::transposed_block_major_matrix_storage(std::uint16_t row_block, std::uint32_t column_block,
                                                     std::uint16_t column_partitions, std::uint16_t row_partitions,
                                                     std::uint16_t replicas, MemoryClass memory_class) {
  // As above with the columns on the second-last axis and the transposed block numbering.
  return block_major_storage(block_major_order::TransposedMatrix{row_block, 16}, 2, row_block, column_block,
                             column_partitions, row_partitions, replicas, memory_class);
}

}  // namespace quelm::mid
