/*
 * Builds a storage variant of a blocked GEMM candidate for one block-major matrix operand. It
 * counts the operand's row and column blocks, then tries every (rows, columns) tile grid within
 * the configured tile count. Grids are ranked by the blocks on the busiest tile, then by more
 * tiles, then fewer column parts, then fewer row parts. The result is a copy of the candidate
 * whose operand layout is laid out again on the winning grid.
 */
#include "quelm/mid/parameter_storage.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include "quelm/support/arith.h"

namespace quelm::mid {

std::vector<OperatorCandidate> independent_parameter_storage(const OperatorCandidate& candidate,
                                                             std::span<const TensorType> inputs,
                                                             std::size_t operand_index, const PipelineConfig& config) {
  const auto* dispatch = std::get_if<operator_dispatch::BlockedGemm>(&candidate.dispatch);
  if (!dispatch || operand_index >= candidate.inputs.size() || operand_index >= inputs.size()) return {};
  const OperandRequirement& requirement = candidate.inputs[operand_index];
  const auto* block_major = std::get_if<element_order::BlockMajor>(&requirement.format.layout.order);
  const auto* matrix = block_major ? std::get_if<block_major_order::Matrix>(&block_major->order) : nullptr;
  const graph::TensorShape& shape = inputs[operand_index].shape;
  if (!matrix || shape.size() < 2 || dispatch->output_column_block < 64) return {};
  // Layouts never carry a zero row block; one that does gets no variant.
  const std::uint16_t row_block = matrix->row_block;
  if (row_block == 0) return {};

  const std::uint32_t ocb = dispatch->output_column_block;
  const std::uint32_t row_blocks = div_ceil<std::uint32_t>(shape[shape.size() - 2], row_block);
  const std::uint32_t column_blocks = div_ceil<std::uint32_t>(shape[shape.size() - 1], ocb);
  const std::uint32_t tiles = config.tile_count;

  using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
  std::optional<Key> best;
  // Example: 512 x 128 weights in 64 blocks on 4 tiles give 8 x 2 blocks. The grids (4, 1) and (2,
  // 2) both key (4, ~4, ...), and j = 1 beats j = 2. Zero tiles or zero row blocks leave the range
  // empty, so best stays unset.
  for (std::uint32_t i = 1; i <= std::min(tiles, row_blocks); ++i) {
    const std::uint32_t rows_per_tile = div_ceil(row_blocks, i);
    for (std::uint32_t j = 1; j <= std::min(column_blocks, tiles / i); ++j) {
      // Tuples compare left to right, and ~(i * j) makes a larger tile product sort lower.
      const Key key{saturating_mul(rows_per_tile, div_ceil(column_blocks, j)), ~(i * j), j, i};
      if (!best || key < *best) best = key;
    }
  }
  if (!best) return {};
  const auto rows = static_cast<std::uint16_t>(std::get<3>(*best));
  const auto columns = static_cast<std::uint16_t>(std::get<2>(*best));

  OperatorCandidate variant = candidate;
  Layout& layout = variant.inputs[operand_index].format.layout;
  layout = Layout::block_major_matrix_storage(row_block, ocb, columns, rows, 1, layout.memory_class);
  return {std::move(variant)};
}

}  // namespace quelm::mid
