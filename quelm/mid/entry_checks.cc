/*
 * Validates a lowering request before planning. check_lowering_request runs the graph structure
 * check, then passes each graph input that has an explicit format to check_input_format. That
 * check first asks the layout for its padded shape and accepts flat and row-major layouts on that
 * alone. For other element orders it derives the shard lengths of the last two axes from their
 * tile plans and tests every row/column pair with order_fits. The first failure found is returned.
 */
#include "quelm/mid/entry_checks.h"

#include <optional>
#include <set>
#include <variant>

#include "quelm/estimate/shard.h"
#include "quelm/graph/structure.h"

namespace quelm::mid {

namespace {

using Fault = std::unexpected<InputFormatFault>;

// The stored lengths of the shards along one axis: whole blocks of a partition, which gets either
// blocks / partitions blocks or one more.
std::set<std::uint32_t> shard_lengths(const estimate::AxisPlan& plan) {
  // Example: 3 blocks over 2 partitions give per_partition 1 and extra 1, so with 16-element
  // blocks the lengths are {16, 32}; 6 blocks of 8 over 2 give extra 0 and only {24}.
  const std::uint64_t per_partition = plan.blocks / plan.partitions;
  const std::uint64_t extra = plan.blocks % plan.partitions;
  std::set<std::uint32_t> lengths;
  // The remainder is always below partitions, so the base length is always present; it is 0 when
  // there are fewer blocks than partitions, an empty shard that order_fits accepts.
  if (extra < plan.partitions) lengths.insert(static_cast<std::uint32_t>(per_partition * plan.block_size));
  if (extra > 0) lengths.insert(static_cast<std::uint32_t>((per_partition + 1) * plan.block_size));
  return lengths;
}

// Whether the order can number a rows x columns shard matrix: the block rules of the storage
// numberings. An empty shard holds nothing to number.
bool order_fits(const ElementOrder& order, const Precision& precision, std::uint32_t rows, std::uint32_t columns) {
  if (rows == 0 || columns == 0) return true;
  const std::uint32_t h = elements_per_32_bytes(precision);
  struct Visitor {
    std::uint32_t h;
    std::uint32_t rows;
    std::uint32_t columns;
    bool operator()(const element_order::RowMajor&) const { return true; }
    bool operator()(const element_order::BlockMajor& block_major) const {
      // The transposed order numbers the transposed matrix with the same blocks.
      const bool transposed = std::holds_alternative<block_major_order::TransposedMatrix>(block_major.order);
      const auto [rb, cb] = std::visit(
          [](const auto& blocks) {
            return std::pair<std::uint32_t, std::uint32_t>(blocks.row_block, blocks.column_block);
          },
          block_major.order);
      const std::uint32_t r = transposed ? columns : rows;
      const std::uint32_t c = transposed ? rows : columns;
      // Zero block sizes are refused before the modulo, so no division by 0 happens; Matrix{0, 0}
      // on 4 x 8 fails, while Matrix{16, 16} on 32 x 32 passes when 16 is a multiple of h.
      return rb != 0 && cb != 0 && r % rb == 0 && c % cb == 0 && rb % h == 0;
    }
    bool operator()(const element_order::Amp& amp) const {
      // Each role constrains only the dimensions it names, so Left accepts any row count, e.g. 3 x
      // 16 when 16 is a multiple of h.
      switch (amp.role) {
        case AmpMatrixRole::Left:
          return columns % h == 0;
        case AmpMatrixRole::TransposedLeft:
          return rows % h == 0;
        case AmpMatrixRole::TransposedRight:
          return rows % 16 == 0 && columns % h == 0;
        case AmpMatrixRole::Output:
          return columns % 16 == 0;
        case AmpMatrixRole::TransposedOutput:
          return rows % 16 == 0;
      }
      return false;
    }
  };
  return std::visit(Visitor{h, rows, columns}, order);
}

}  // namespace

std::expected<void, InputFormatFault> check_input_format(const graph::TensorShape& shape, const TensorFormat& format) {
  const Layout& layout = format.layout;
  if (const auto padded = layout.padded_shape(shape); !padded) return Fault(input_format_fault::Layout{padded.error()});
  if (is_flat(layout.tiling) || std::holds_alternative<element_order::RowMajor>(layout.order)) return {};
  const std::size_t rank = shape.size();
  // A block order numbers the matrix of the last two axes, so rank below 2 is refused before rank
  // - 2 and rank - 1 are computed.
  if (rank < 2) return Fault(input_format_fault::MatrixRank{layout.order, rank});

  const TensorType type{shape, format};
  const std::optional<estimate::AxisPlan> row_plan = estimate::tile_axis_plan(type, rank - 2);
  const std::optional<estimate::AxisPlan> column_plan = estimate::tile_axis_plan(type, rank - 1);
  // The padded shape fits, so both axes have a plan.
  if (!row_plan || !column_plan) return {};
  // Every pairing of the at most two row lengths with the at most two column lengths is tested in
  // ascending order; e.g. 48 rows in blocks of 8 over two tiles give only 24-row shards, which
  // TransposedRight refuses since 24 is not a multiple of 16.
  for (const std::uint32_t rows : shard_lengths(*row_plan)) {
    for (const std::uint32_t columns : shard_lengths(*column_plan)) {
      if (!order_fits(layout.order, format.precision, rows, columns)) {
        return Fault(input_format_fault::OrderBlocks{layout.order, rows, columns});
      }
    }
  }
  return {};
}

std::expected<void, LoweringError> check_lowering_request(const graph::ComputeGraph& graph,
                                                          const PipelineConfig& config) {
  // Structure is checked first, so a malformed graph is reported before any input format;
  // UnknownValue keeps its own lowering error, every other fault becomes MalformedGraph.
  if (const auto structure = graph::check_structure(graph); !structure) {
    if (const auto* unknown = std::get_if<graph::graph_fault::UnknownValue>(&structure.error())) {
      return std::unexpected(lowering_error::UnknownValue{unknown->value});
    }
    return std::unexpected(lowering_error::MalformedGraph{structure.error()});
  }
  for (const graph::GraphInput& input : graph.inputs) {
    const auto format = config.input_formats.find(input.value);
    // Inputs without an explicit format are not checked here; the first failing input, in graph
    // input order, ends the check with its value.
    if (format == config.input_formats.end()) continue;
    if (const auto checked = check_input_format(input.shape, format->second); !checked) {
      return std::unexpected(lowering_error::InvalidInputFormat{input.value, checked.error()});
    }
  }
  return {};
}

}  // namespace quelm::mid
