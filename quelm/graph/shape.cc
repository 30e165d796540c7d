/*
 * Infers the result shape of each non-repeat operation kind from the recorded shapes of its
 * inputs. infer_shape dispatches on the kind to a per-kind rule. Every rule looks its inputs up
 * through one helper that treats an absent input and an unrecorded shape alike, and refuses with
 * InvalidShape instead of asserting. Batch extents of matrix operands are combined by broadcast,
 * which aligns shapes from the right in the NumPy manner, while Add broadcasts whole shapes.
 * input_arity reports each kind's fixed input count, with none for repeats.
 */
#include "quelm/graph/shape.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

#include "quelm/graph/builder_detail.h"

namespace quelm::graph {
namespace {

detail::Refusal<graph_error::InvalidShape> invalid(std::string message) {
  return {graph_error::InvalidShape{std::move(message)}};
}

// Input `index`'s shape, when the operation has that many inputs and the shape is recorded.
const TensorShape* available(std::span<const ValueId> inputs, const std::map<ValueId, TensorShape>& shapes,
                             std::size_t index) {
  // A missing argument and an input whose shape is not recorded both give nullptr, so callers
  // report either one as wrong input arity, as the region tests expect for an unshaped parameter.
  if (index >= inputs.size()) return nullptr;
  const auto found = shapes.find(inputs[index]);
  return found == shapes.end() ? nullptr : &found->second;
}

// All extents but the last two; the caller has checked the rank.
std::span<const std::uint32_t> batch_of(const TensorShape& shape) {
  // With fewer than two extents, size() - 2 would wrap around, so every caller checks the rank
  // before calling this.
  return std::span<const std::uint32_t>(shape).first(shape.size() - 2);
}

TensorShape followed_by(TensorShape batch, std::uint32_t rows, std::uint32_t columns) {
  batch.push_back(rows);
  batch.push_back(columns);
  return batch;
}

[[nodiscard]] std::expected<TensorShape, GraphError> infer_gemm(const GemmOptions& options,
                                                                std::span<const ValueId> inputs,
                                                                const std::map<ValueId, TensorShape>& shapes) {
  const TensorShape* left = available(inputs, shapes, 0);
  const TensorShape* right = available(inputs, shapes, 1);
  if (left == nullptr || right == nullptr) return invalid(kWrongInputArity);
  const std::size_t a = left->size();
  const std::size_t b = right->size();
  if (a < 2 || b < 2) return invalid("GEMM inputs must have rank at least two");
  // A transpose flag swaps the last two extents of its operand.
  const std::size_t tl = options.transpose_left ? 1 : 0;
  const std::size_t tr = options.transpose_right ? 1 : 0;
  // For example, left [2, 4, 8] untransposed gives rows 4 and inner 8, while transpose_left gives
  // rows 8 and inner 4. Right [8, 6] gives inner 8 and columns 6, so the untransposed result is
  // [2, 4, 6] after broadcasting batch [2] with [].
  const std::uint32_t rows = (*left)[a - 2 + tl];
  const std::uint32_t left_inner = (*left)[a - 1 - tl];
  const std::uint32_t right_inner = (*right)[b - 2 + tr];
  const std::uint32_t columns = (*right)[b - 1 - tr];
  if (left_inner != right_inner) return invalid("GEMM inner dimensions do not match");
  // Only the batch extents broadcast; the matrix extents come from the chosen rows and columns.
  auto batch = broadcast(batch_of(*left), batch_of(*right));
  if (!batch) return batch;
  return followed_by(std::move(*batch), rows, columns);
}

[[nodiscard]] std::expected<TensorShape, GraphError> infer_split_heads(const SplitHeadsOptions& options,
                                                                       std::span<const ValueId> inputs,
                                                                       const std::map<ValueId, TensorShape>& shapes) {
  const TensorShape* input = available(inputs, shapes, 0);
  if (input == nullptr) return invalid(kWrongInputArity);
  const std::uint32_t heads = options.heads;
  // Exactly rank three is required, and zero heads is refused here, before it could be used as a
  // divisor below.
  if (input->size() != 3 || heads == 0) {
    return invalid("split_heads requires nonzero heads and [batch, rows, channels] input");
  }
  const std::uint32_t batch = (*input)[0];
  const std::uint32_t rows = (*input)[1];
  const std::uint32_t channels = (*input)[2];
  if (channels % heads != 0) return invalid("split_heads channels must be divisible by heads");
  // The product is taken in 64 bits so it cannot wrap before the range check. For example, [2, 10,
  // 64] with 8 heads gives 16 streams and the shape [16, 10, 8].
  const std::uint64_t streams = std::uint64_t{batch} * heads;
  if (streams > std::numeric_limits<std::uint32_t>::max()) return invalid("split_heads stream count overflow");
  return TensorShape{static_cast<std::uint32_t>(streams), rows, channels / heads};
}

// Accepts exactly the bit patterns of finite floats above zero: positive subnormals up to the
// largest finite value. Zero of either sign, negatives, infinities and NaNs fall outside.
bool is_finite_positive(std::uint32_t bits) { return bits >= 0x00000001u && bits <= 0x7F7FFFFFu; }

[[nodiscard]] std::expected<TensorShape, GraphError> infer_attention(const AttentionOptions& options,
                                                                     std::span<const ValueId> inputs,
                                                                     const std::map<ValueId, TensorShape>& shapes) {
  const TensorShape* query = available(inputs, shapes, 0);
  const TensorShape* key = available(inputs, shapes, 1);
  const TensorShape* value = available(inputs, shapes, 2);
  if (query == nullptr || key == nullptr || value == nullptr) return invalid(kWrongInputArity);
  if (query->size() < 2 || key->size() < 2 || value->size() < 2) {
    return invalid("FlashAttention inputs must have rank at least two");
  }
  // Query and key must share their last extent, and key and value must share their row extent. The
  // value's last extent is free and sets the output width.
  const bool widths_agree = query->back() == key->back();
  const bool rows_agree = (*key)[key->size() - 2] == (*value)[value->size() - 2];
  if (!widths_agree || !rows_agree) return invalid("FlashAttention head or sequence dimensions do not match");
  // Only an explicit scale is checked; the inverse-square-root choice has nothing to validate.
  if (const auto* bits = std::get_if<attention_scale::ValueBits>(&options.scale)) {
    if (!is_finite_positive(bits->bits)) return invalid("attention scale must be finite and positive");
  }
  // Key and value batches are combined first, and the query's batch is then broadcast against that
  // result. A key–value mismatch is therefore reported before one involving the query.
  auto key_value = broadcast(batch_of(*key), batch_of(*value));
  if (!key_value) return key_value;
  auto batch = broadcast(batch_of(*query), *key_value);
  if (!batch) return batch;
  // Output rows follow the query and the width follows the value: query [2, 5, 16], key [2, 7, 16]
  // and value [2, 7, 32] give [2, 5, 32].
  return followed_by(std::move(*batch), (*query)[query->size() - 2], value->back());
}

}  // namespace

std::expected<TensorShape, GraphError> broadcast(std::span<const std::uint32_t> left,
                                                 std::span<const std::uint32_t> right) {
  // The shorter shape is padded on the left with 1s. [3, 1] and [4] become [3, 1] and [1, 4],
  // giving [3, 4], while [3] and [4] are refused.
  const std::size_t rank = std::max(left.size(), right.size());
  const std::size_t left_pad = rank - left.size();
  const std::size_t right_pad = rank - right.size();
  TensorShape result;
  result.reserve(rank);
  for (std::size_t position = 0; position < rank; ++position) {
    const std::uint32_t l = position < left_pad ? 1 : left[position - left_pad];
    const std::uint32_t r = position < right_pad ? 1 : right[position - right_pad];
    if (l != 1 && r != 1 && l != r) return invalid(fmt::format("dimensions {} and {} cannot be broadcast", l, r));
    result.push_back(std::max(l, r));
  }
  return result;
}

// Repeat has no fixed count because its inputs depend on how many values it carries.
std::optional<std::size_t> input_arity(const OperationKind& kind) {
  struct Visitor {
    std::optional<std::size_t> operator()(const operation_kind::Gemm&) const { return 2; }
    std::optional<std::size_t> operator()(const operation_kind::Gelu&) const { return 1; }
    std::optional<std::size_t> operator()(const operation_kind::Add&) const { return 2; }
    std::optional<std::size_t> operator()(const operation_kind::SplitHeads&) const { return 1; }
    std::optional<std::size_t> operator()(const operation_kind::FlashAttention&) const { return 3; }
    std::optional<std::size_t> operator()(const operation_kind::Repeat&) const { return std::nullopt; }
  };
  return std::visit(Visitor{}, kind);
}

std::expected<TensorShape, GraphError> infer_shape(const OperationKind& kind, std::span<const ValueId> inputs,
                                                   const std::map<ValueId, TensorShape>& shapes) {
  struct Visitor {
    std::span<const ValueId> inputs;
    const std::map<ValueId, TensorShape>& shapes;

    std::expected<TensorShape, GraphError> operator()(const operation_kind::Gemm& gemm) const {
      return infer_gemm(gemm.options, inputs, shapes);
    }
    // Gelu is elementwise, so the result has the input's shape unchanged.
    std::expected<TensorShape, GraphError> operator()(const operation_kind::Gelu&) const {
      const TensorShape* input = available(inputs, shapes, 0);
      if (input == nullptr) return invalid(kWrongInputArity);
      return *input;
    }
    std::expected<TensorShape, GraphError> operator()(const operation_kind::Add&) const {
      const TensorShape* left = available(inputs, shapes, 0);
      const TensorShape* right = available(inputs, shapes, 1);
      if (left == nullptr || right == nullptr) return invalid(kWrongInputArity);
      // Unlike Gemm, Add broadcasts the whole shapes, matrix extents included.
      return broadcast(*left, *right);
    }
    std::expected<TensorShape, GraphError> operator()(const operation_kind::SplitHeads& split) const {
      return infer_split_heads(split.options, inputs, shapes);
    }
    std::expected<TensorShape, GraphError> operator()(const operation_kind::FlashAttention& attention) const {
      return infer_attention(attention.options, inputs, shapes);
    }
    std::expected<TensorShape, GraphError> operator()(const operation_kind::Repeat&) const {
      // A repeat's results take the carried values' shapes when it is appended, so this path
      // always refuses.
      return invalid("repeat result shapes are defined by carried values");
    }
  };
  return std::visit(Visitor{inputs, shapes}, kind);
}

}  // namespace quelm::graph
