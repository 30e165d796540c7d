// Scenario checks of the graph builder's shape inference.
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "quelm/graph/graph.h"
#include "quelm/testing/check.h"

namespace quelm::graph::tests {
namespace {

using quelm::testing::require;
using quelm::testing::seed_word;
using quelm::testing::WyRand;

// Two batch prefixes and their broadcast: in every position the extents are (m, m, m),
// (1, m, m) or (m, 1, m).
struct BatchTriple {
  // left and right are the two operands' batch axes and expected is their broadcast; all three
  // have the same rank.
  TensorShape left;
  TensorShape right;
  TensorShape expected;
};

// Per axis, draws an extent m and a choice: 1 puts 1 on the left, 2 puts 1 on the right, 0 keeps m
// on both, and expected is always m. For example, m 5 with choice 1 gives left 1, right 5,
// expected 5. A drawn rank of 0 yields empty prefixes, covering unbatched operands.
BatchTriple broadcast_batch(WyRand& rng) {
  BatchTriple batch;
  const std::uint64_t rank = rng.wide_range(0, 4);
  for (std::uint64_t position = 0; position < rank; ++position) {
    const std::uint32_t m = rng.range(1, 128);
    const std::uint32_t choice = rng.range(0, 2);
    batch.left.push_back(choice == 1 ? 1 : m);
    batch.right.push_back(choice == 2 ? 1 : m);
    batch.expected.push_back(m);
  }
  return batch;
}

// Appends the two matrix axes after the batch prefix, which is taken by value so the caller's
// prefix is untouched: [2, 1] with 3 and 4 gives [2, 1, 3, 4].
TensorShape followed_by(TensorShape batch, std::uint32_t rows, std::uint32_t columns) {
  batch.push_back(rows);
  batch.push_back(columns);
  return batch;
}

}  // namespace

// Query takes the left batch prefix while key and value take the right. Key's last axis equals the
// query width and value shares key's rows, so the expected result is the broadcast prefix followed
// by query rows and value width.
QUELM_CHECK(randomized_attention_preserves_query_and_value_axes) {
  quelm::testing::for_each_case(seed_word("attn"), 256, [](WyRand& rng, std::uint64_t case_number) {
    const BatchTriple batch = broadcast_batch(rng);
    const std::uint32_t query_rows = rng.range(1, 128);
    const std::uint32_t key_rows = rng.range(1, 128);
    const std::uint32_t query_width = rng.range(1, 128);
    const std::uint32_t value_width = rng.range(1, 128);

    ComputeGraph graph;
    const ValueId q = require(graph.input("q", false, followed_by(batch.left, query_rows, query_width)));
    const ValueId k = require(graph.input("k", false, followed_by(batch.right, key_rows, query_width)));
    const ValueId v = require(graph.input("v", false, followed_by(batch.right, key_rows, value_width)));

    const bool causal = rng.coin();
    AttentionScale scale = attention_scale::InverseSqrtQueryWidth{};
    // In half the cases the scale is an explicit float stored as its bits, 0.01 added to the drawn
    // float.
    if (!rng.coin()) scale = attention_scale::ValueBits{std::bit_cast<std::uint32_t>(0.01f + rng.unit_float())};

    // Neither the causal flag nor the scale choice may change the inferred shape.
    const ValueId result = require(graph.flash_attention_with_options(q, k, v, AttentionOptions{causal, scale}));
    QASSERT_EQ(graph.shape(result), std::optional(followed_by(batch.expected, query_rows, value_width)),
               "random case {}", case_number);
  });
}

// The projection's last axis is heads × head_width, at most 32 × 128. Splitting moves heads into
// the first axis: [2, 3, 20] with 4 heads becomes [8, 3, 5], 120 elements either way.
QUELM_CHECK(randomized_split_heads_preserves_every_projection_element) {
  quelm::testing::for_each_case(seed_word("split_hd"), 256, [](WyRand& rng, std::uint64_t) {
    const std::uint32_t batch = rng.range(1, 8);
    const std::uint32_t rows = rng.range(1, 256);
    const std::uint32_t heads = rng.range(1, 32);
    const std::uint32_t head_width = rng.range(1, 128);

    ComputeGraph graph;
    const TensorShape projection_shape{batch, rows, heads * head_width};
    const ValueId projection = require(graph.input("projection", false, projection_shape));
    const ValueId result =
        require(graph.inferred_result(operation_kind::SplitHeads{SplitHeadsOptions{heads}}, {projection}));
    const std::optional<TensorShape> shape = graph.shape(result);
    QASSERT(shape.has_value());

    QASSERT_EQ(*shape, (TensorShape{batch * heads, rows, head_width}));
    QASSERT_EQ(element_count(*shape), element_count(projection_shape));
  });
}

// q, k and v are all [4, 8], so the scale is the only thing that can cause the refusal checked
// below.
QUELM_CHECK(randomized_attention_rejects_nonpositive_or_nonfinite_scales) {
  quelm::testing::for_each_case(seed_word("scal"), 256, [](WyRand& rng, std::uint64_t case_number) {
    float scale = 0.0f;
    // The four cases are zero, the negation of a drawn unit float, and two fixed bit patterns.
    switch (rng.range(0, 3)) {
      case 0:
        scale = 0.0f;
        break;
      case 1:
        scale = -rng.unit_float();
        break;
      case 2:
        scale = std::bit_cast<float>(std::uint32_t{0x7F800000});
        break;
      default:
        scale = std::bit_cast<float>(std::uint32_t{0x7FC00000});
        break;
    }

    ComputeGraph graph;
    const ValueId q = require(graph.input("q", false, {4, 8}));
    const ValueId k = require(graph.input("k", false, {4, 8}));
    const ValueId v = require(graph.input("v", false, {4, 8}));
    const bool causal = rng.coin();

    const auto result = graph.flash_attention_with_options(
        q, k, v, AttentionOptions{causal, attention_scale::ValueBits{std::bit_cast<std::uint32_t>(scale)}});
    QASSERT_MSG(!result.has_value(), "random case {}, scale {}", case_number, scale);
  });
}

// A set transpose flag stores that operand with its last two axes swapped. After transposition the
// left operand is then always rows × inner and the right inner × columns, giving the broadcast
// prefix followed by rows × columns.
QUELM_CHECK(randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch) {
  quelm::testing::for_each_case(seed_word("jemm"), 256, [](WyRand& rng, std::uint64_t case_number) {
    const BatchTriple batch = broadcast_batch(rng);
    const std::uint32_t rows = rng.range(1, 128);
    const std::uint32_t inner = rng.range(1, 128);
    const std::uint32_t columns = rng.range(1, 128);
    const bool transpose_left = rng.coin();
    const bool transpose_right = rng.coin();

    ComputeGraph graph;
    const ValueId left = require(graph.input(
        "left", false, transpose_left ? followed_by(batch.left, inner, rows) : followed_by(batch.left, rows, inner)));
    // The right operand is marked as a parameter; inference receives only the kind, the input ids
    // and `shapes`, so the flag cannot affect the result.
    const ValueId right = require(graph.input(
        "right", true,
        transpose_right ? followed_by(batch.right, columns, inner) : followed_by(batch.right, inner, columns)));
    const ValueId result = require(
        graph.inferred_result(operation_kind::Gemm{GemmOptions{transpose_left, transpose_right}}, {left, right}));
    QASSERT_EQ(graph.shape(result), std::optional(followed_by(batch.expected, rows, columns)), "random case {}",
               case_number);
  });
}

}  // namespace quelm::graph::tests
