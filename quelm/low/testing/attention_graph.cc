/*
 * Builds a planned graph holding one flash attention over F16 query, key and value with an F32
 * result, plus the blocked-attention dispatch the planner gives that shape. attention_dispatch
 * pads widths to multiples of 16 and cuts keys into 64-row blocks, and attention_graph derives the
 * operand layouts from the same block and partition counts. Without `deferred` the operands are
 * graph inputs. With it, each operand is the result of a split-heads operation over its own
 * projection input, and the attention's plan claims those results as deferred inputs.
 */
#include "quelm/low/testing/attention_graph.h"

#include <algorithm>
#include <string>
#include <utility>

#include "quelm/low/testing/mid_graph_builder.h"
#include "quelm/support/arith.h"

namespace quelm::low::testing {
namespace {

// The attention's operation source, also returned as attention_source; the split-heads operations
// take sources 0 to 2, so this one stays apart from them.
constexpr std::uint32_t kAttentionSource = 7;

mid::TensorType f16(graph::TensorShape shape, mid::Layout layout) {
  return mid::TensorType{std::move(shape), mid::TensorFormat{mid::precision::F16{}, std::move(layout)}};
}

// Count of 64-row key blocks, matching key_block_rows in the dispatch: 100 key rows give
// div_ceil(100, 64) = 2.
std::uint16_t key_blocks(const AttentionShape& shape) {
  return static_cast<std::uint16_t>(div_ceil(shape.deferred ? shape.rows : shape.key_rows, 64u));
}

}  // namespace

mid::operator_dispatch::BlockedAttention attention_dispatch(const AttentionShape& shape) {
  // Widths are padded to multiples of 16, so a head width of 40 becomes 48; the query-key GEMM
  // then runs 48 deep over one 64-column key block, and the probability-value GEMM runs 64 deep.
  const std::uint32_t query_width = saturating_round_up(shape.head_width, 16u);
  const std::uint32_t value_width = saturating_round_up(shape.deferred ? shape.head_width : shape.value_width, 16u);
  const auto gemm = [](std::uint32_t inner, std::uint32_t columns) {
    return mid::tile_kernel_spec::Gemm{mid::precision::F16{},
                                       mid::AccumulationPrecision::F32,
                                       mid::GemmKernelMode::Initialize,
                                       mid::GemmWeightLoad::Standard,
                                       inner,
                                       columns};
  };
  // Each query partition takes div_ceil(rows, query_partitions) rows, so 100 rows in 3 partitions
  // give 34.
  return mid::operator_dispatch::BlockedAttention{
      .query_key = gemm(query_width, 64),
      .probability_value = gemm(64, value_width),
      .query_block_rows = div_ceil<std::uint32_t>(shape.rows, shape.query_partitions),
      .key_block_rows = 64,
      .padded_query_dimension = query_width,
      .padded_value_dimension = value_width};
}

AttentionGraph attention_graph(const AttentionShape& shape) {
  // The operands put batch and heads on one leading axis, and the layouts take its count as 16
  // bits.
  const std::uint32_t split = shape.batch * shape.heads;
  const auto split16 = static_cast<std::uint16_t>(split);
  const std::uint16_t blocks = key_blocks(shape);
  const std::uint32_t key_rows = shape.deferred ? shape.rows : shape.key_rows;
  const std::uint32_t value_width = shape.deferred ? shape.head_width : shape.value_width;
  const mid::TensorType query_type =
      f16({split, shape.rows, shape.head_width}, mid::Layout::attention_query(split16, shape.query_partitions));
  const mid::TensorType key_type =
      f16({split, key_rows, shape.head_width}, mid::Layout::attention_key(split16, blocks));
  const mid::TensorType value_type =
      f16({split, key_rows, value_width}, mid::Layout::attention_block_major_key_value(split16, blocks));
  const mid::TensorType result_type{
      {split, shape.rows, value_width},
      mid::TensorFormat{mid::precision::F32{}, mid::Layout::attention_output(split16, shape.query_partitions)}};

  AttentionGraph built;
  // Tiles must cover both the query parts and the key blocks of every (batch, head): batch 2,
  // heads 4, 2 partitions and 3 key blocks give max(16, 24) = 24.
  built.tiles = std::max<std::uint16_t>(static_cast<std::uint16_t>(split16 * shape.query_partitions),
                                        static_cast<std::uint16_t>(split16 * blocks));
  GraphBuilder graph;
  const mid::DeferredTransform transform = mid::deferred_transform::SplitLastAxisIntoLeading{shape.heads};
  // One entry per attention input, in query, key, value order; entries stay empty when the
  // operands are plain inputs.
  std::vector<std::optional<mid::DeferredInputPlan>> claimed;
  if (shape.deferred) {
    built.tiles = std::max(built.tiles, shape.projection_tiles);
    const mid::TensorType projection_type =
        f16({shape.batch, shape.rows, shape.heads * shape.head_width},
            mid::Layout::amp_output_grid(64, shape.projection_tiles, shape.projection_tiles, 1, false));
    const std::array<mid::TensorType, 3> split_types{query_type, key_type, value_type};
    std::array<mid::MidValueId, 3> splits{};
    // All inputs and values are made before any operation, so their ids interleave: projection i
    // and its split take value ids 2i and 2i + 1.
    for (std::size_t i = 0; i < 3; ++i) {
      built.projections[i] = graph.input("projection." + std::to_string(i), projection_type);
      splits[i] = graph.value(split_types[i]);
    }
    for (std::size_t i = 0; i < 3; ++i) {
      mid::MidOperation operation =
          graph.split_heads(static_cast<std::uint32_t>(i), built.projections[i], splits[i], shape.heads);
      // The split's output is marked deferred under the same transform that the attention records
      // for this input.
      operation.operator_plan->deferred_output = mid::DeferredOutputPlan{0, transform, 0};
      graph.append(std::move(operation));
      claimed.push_back(mid::DeferredInputPlan{splits[i], built.projections[i], transform});
    }
    built.query = splits[0];
    built.key = splits[1];
    built.value = splits[2];
  } else {
    built.query = graph.input("query", query_type);
    built.key = graph.input("key", key_type);
    built.value = graph.input("value", value_type);
    // Three empty entries, the same as the default the builder gives a three-input operator.
    claimed.resize(3);
  }
  built.result = graph.value(result_type);
  const mid::mid_operator::FlashAttention op{
      graph::AttentionOptions{false, graph::attention_scale::InverseSqrtQueryWidth{}}, mid::AccumulationPrecision::F32};
  mid::MidOperation attention = graph.operator_operation(kAttentionSource, op, attention_dispatch(shape),
                                                         {built.query, built.key, built.value}, {built.result});
  attention.operator_plan->deferred_inputs = std::move(claimed);
  graph.append(std::move(attention)).outputs({built.result});
  built.attention_source = kAttentionSource;
  built.graph = std::move(graph.graph());
  return built;
}

}  // namespace quelm::low::testing
