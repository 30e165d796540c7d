/*
 * Checks broadcast and infer_shape against tables of worked cases, each giving input shapes and
 * either the expected shape or the exact InvalidShape text. A helper records the shapes under
 * consecutive ValueIds before calling infer_shape. Several rows carry two faults at once, which
 * fixes which refusal wins. The messages are compared as exact text, so any change to a refusal
 * text breaks these tables.
 */
#include "quelm/graph/shape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

namespace quelm::graph {
namespace {

const OperationKind kGemm = operation_kind::Gemm{};
// With transpose_left the left operand's last two axes read as [inner, rows], so {8, 4} times {8,
// 5} gives {4, 5}; transpose_right does the same for the right operand.
const OperationKind kGemmTL = operation_kind::Gemm{{.transpose_left = true, .transpose_right = false}};
const OperationKind kGemmTR = operation_kind::Gemm{{.transpose_left = false, .transpose_right = true}};
const OperationKind kGelu = operation_kind::Gelu{};
const OperationKind kAdd = operation_kind::Add{};

OperationKind split(std::uint32_t heads) { return operation_kind::SplitHeads{{heads}}; }
OperationKind attention(AttentionScale scale, bool causal = false) {
  return operation_kind::FlashAttention{{causal, scale}};
}
// The scale is given as a raw 32-bit pattern, so the rows below can reach the exact edge values
// their names state.
OperationKind attention_bits(std::uint32_t bits) { return attention(attention_scale::ValueBits{bits}); }

// Spelled out as text rather than taken from kWrongInputArity, so these tests also fail if that
// constant's text changes.
const char* const kArity = "wrong input arity";
const char* const kGemmRank = "GEMM inputs must have rank at least two";
const char* const kGemmInner = "GEMM inner dimensions do not match";
const char* const kSplitRank = "split_heads requires nonzero heads and [batch, rows, channels] input";
const char* const kSplitDivisible = "split_heads channels must be divisible by heads";
const char* const kSplitOverflow = "split_heads stream count overflow";
const char* const kAttentionRank = "FlashAttention inputs must have rank at least two";
const char* const kAttentionDims = "FlashAttention head or sequence dimensions do not match";
const char* const kScale = "attention scale must be finite and positive";

// The refusal text of a broadcast clash, left extent first: clash(2, 3) reads "dimensions 2 and 3
// cannot be broadcast".
std::string clash(std::uint32_t left, std::uint32_t right) {
  return "dimensions " + std::to_string(left) + " and " + std::to_string(right) + " cannot be broadcast";
}

// One table cell for either outcome: the implicit constructors turn a shape into a value and any
// message into an InvalidShape refusal, so rows can mix both.
struct Outcome {
  std::expected<TensorShape, GraphError> value;
  Outcome(TensorShape shape) : value(std::move(shape)) {}  // NOLINT: tables read better without wrapping
  Outcome(std::string message) : value(std::unexpected(GraphError(graph_error::InvalidShape{std::move(message)}))) {}
  // Needed besides the std::string constructor: a string literal reaching Outcome through
  // std::string would take two user-defined conversions, which copy-initialization of a table cell
  // does not allow.
  Outcome(const char* message) : Outcome(std::string(message)) {}
};

// Input i of a case is ValueId(i) with the i-th shape.
std::expected<TensorShape, GraphError> infer(const OperationKind& kind, const std::vector<TensorShape>& shapes) {
  std::map<ValueId, TensorShape> recorded;
  std::vector<ValueId> inputs;
  // An empty list gives no inputs at all, which is how the rows without inputs reach the arity
  // refusal.
  for (std::uint32_t i = 0; i < shapes.size(); ++i) {
    inputs.push_back(ValueId{i});
    recorded.emplace(ValueId{i}, shapes[i]);
  }
  return infer_shape(kind, inputs, recorded);
}

// Worked example: {2, 1, 7} with {5, 1} pairs 7 with 1, 1 with 5, and 2 with a missing extent,
// giving {2, 5, 7}. In {2, 5, 3} against {4, 6, 3} both outer pairs clash, and the expected text
// names 2 and 4.
TEST(BroadcastTest, AlignsAtTheInnermostExtentAndNamesTheOutermostClash) {
  struct Case {
    TensorShape left, right;
    Outcome expected;
  };
  const Case cases[] = {
      {{4, 1}, {3}, TensorShape{4, 3}},
      {{}, {5}, TensorShape{5}},
      {{}, {}, TensorShape{}},
      {{0}, {1}, TensorShape{1}},
      {{1}, {0}, TensorShape{1}},
      {{0}, {0}, TensorShape{0}},
      {{2, 1, 7}, {5, 1}, TensorShape{2, 5, 7}},
      {{2, 3}, {3, 3}, clash(2, 3)},
      {{2, 5, 3}, {4, 6, 3}, clash(2, 4)},
      {{0}, {2}, clash(0, 2)},
      {{0xFFFFFFFF}, {1}, TensorShape{0xFFFFFFFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug(c.left) + " with " + debug(c.right));
    EXPECT_EQ(broadcast(c.left, c.right), c.expected.value);
  }
}

// Split example: {2, 16, 64} over 4 heads gives {8, 16, 16}, the batch times 4 and the channels
// divided by 4. For overflow, 2147483648 times 2 heads needs 2^32 streams, past the uint32 range,
// while 0xFFFFFFFF times 1 fits. In the GEMM precedence row, inner extents 8 and 7 win over the 2
// and 3 batch clash.
TEST(InferShapeTest, WorkedExamplesAndMessagePrecedence) {
  // Shared by the rows showing that a dimension mismatch wins over a bad scale, while a bad scale
  // wins over a batch clash.
  const auto nan = attention_bits(0x7FC00000);
  struct Case {
    const char* name;
    OperationKind kind;
    std::vector<TensorShape> inputs;
    Outcome expected;
  };
  // Attention rows: batches {2, 1}, {1, 3} and {1, 1} broadcast to {2, 3}, rows come from the
  // query and width from the value, giving {2, 3, 128, 32}. The two clash rows show that key and
  // value batches meet first and the query then meets their result: 7 against 1 and 5 becomes 7
  // against 5.
  const Case cases[] = {
      // GEMM: batch broadcasts, transposes swap the matrix axes, inner before batch.
      {"gemm broadcasts batch", kGemm, {{2, 1, 4, 8}, {3, 8, 5}}, TensorShape{2, 3, 4, 5}},
      {"gemm transposed left", kGemmTL, {{8, 4}, {8, 5}}, TensorShape{4, 5}},
      {"gemm transposed right", kGemmTR, {{4, 8}, {5, 8}}, TensorShape{4, 5}},
      {"gemm rank one", kGemm, {{8}, {8, 5}}, kGemmRank},
      {"gemm right rank one", kGemm, {{4, 8}, {8}}, kGemmRank},
      {"gemm single input", kGemm, {{4, 8}}, kArity},
      {"gemm inner before batch", kGemm, {{2, 4, 8}, {3, 7, 5}}, kGemmInner},
      {"gemm batch clash", kGemm, {{2, 4, 8}, {3, 8, 5}}, clash(2, 3)},
      {"gemm ignores a third input", kGemm, {{4, 8}, {8, 5}, {}}, TensorShape{4, 5}},
      // Add broadcasts the whole shapes.
      {"add", kAdd, {{4, 1}, {3}}, TensorShape{4, 3}},
      {"add scalar", kAdd, {{}, {5}}, TensorShape{5}},
      {"add zero against one", kAdd, {{0}, {1}}, TensorShape{1}},
      {"add clash", kAdd, {{2, 3}, {3, 3}}, clash(2, 3)},
      {"add outermost clash", kAdd, {{2, 5, 3}, {4, 6, 3}}, clash(2, 4)},
      {"add single input", kAdd, {{2}}, kArity},
      // SplitHeads.
      {"split heads", split(4), {{2, 16, 64}}, TensorShape{8, 16, 16}},
      {"split one head", split(1), {{2, 16, 64}}, TensorShape{2, 16, 64}},
      {"split indivisible", split(4), {{2, 16, 30}}, kSplitDivisible},
      {"split zero heads", split(0), {{2, 16, 64}}, kSplitRank},
      {"split rank two", split(4), {{16, 64}}, kSplitRank},
      {"split zero heads before divisibility", split(0), {{2, 16, 30}}, kSplitRank},
      {"split overflow", split(2), {{2147483648u, 1, 2}}, kSplitOverflow},
      {"split largest stream count", split(1), {{0xFFFFFFFFu, 1, 2}}, TensorShape{0xFFFFFFFFu, 1, 2}},
      {"split divisibility before overflow", split(2), {{2147483648u, 1, 3}}, kSplitDivisible},
      {"split without input", split(2), {}, kArity},
      // FlashAttention.
      {"attention broadcasts three batches",
       attention(attention_scale::InverseSqrtQueryWidth{}),
       {{2, 1, 128, 64}, {1, 3, 256, 64}, {1, 1, 256, 32}},
       TensorShape{2, 3, 128, 32}},
      {"attention causal",
       attention(attention_scale::InverseSqrtQueryWidth{}, true),
       {{4, 8}, {6, 8}, {6, 2}},
       TensorShape{4, 2}},
      {"attention two inputs", attention_bits(0x3F800000), {{4, 8}, {4, 8}}, kArity},
      {"attention rank one", attention_bits(0x3F800000), {{4, 8}, {8}, {4, 8}}, kAttentionRank},
      {"attention widths", attention_bits(0x3F800000), {{4, 8}, {4, 7}, {4, 8}}, kAttentionDims},
      {"attention key value rows", attention_bits(0x3F800000), {{4, 8}, {5, 8}, {4, 8}}, kAttentionDims},
      {"attention dimensions before scale", nan, {{4, 8}, {4, 7}, {4, 8}}, kAttentionDims},
      {"attention scale zero", attention_bits(0x00000000), {{4, 8}, {4, 8}, {4, 8}}, kScale},
      {"attention scale negative zero", attention_bits(0x80000000), {{4, 8}, {4, 8}, {4, 8}}, kScale},
      {"attention scale minus one", attention_bits(0xBF800000), {{4, 8}, {4, 8}, {4, 8}}, kScale},
      {"attention scale infinity", attention_bits(0x7F800000), {{4, 8}, {4, 8}, {4, 8}}, kScale},
      {"attention scale NaN", nan, {{4, 8}, {4, 8}, {4, 8}}, kScale},
      {"attention smallest subnormal scale", attention_bits(0x00000001), {{4, 8}, {4, 8}, {4, 8}}, TensorShape{4, 8}},
      {"attention largest finite scale", attention_bits(0x7F7FFFFF), {{4, 8}, {4, 8}, {4, 8}}, TensorShape{4, 8}},
      {"attention scale before batch", nan, {{2, 4, 8}, {3, 4, 8}, {3, 4, 8}}, kScale},
      {"attention key value clash names the key first",
       attention_bits(0x3F800000),
       {{4, 8}, {2, 4, 8}, {5, 4, 8}},
       clash(2, 5)},
      {"attention query clash names the query first",
       attention_bits(0x3F800000),
       {{7, 4, 8}, {1, 4, 8}, {5, 4, 8}},
       clash(7, 5)},
      // Gelu and Repeat.
      {"gelu without input", kGelu, {}, kArity},
      {"gelu ignores a second input", kGelu, {{3, 0, 7}, {9}}, TensorShape{3, 0, 7}},
      {"gelu of a scalar", kGelu, {{}}, TensorShape{}},
      {"repeat", operation_kind::Repeat{}, {{4, 8}}, "repeat result shapes are defined by carried values"},
      {"repeat without inputs", operation_kind::Repeat{}, {}, "repeat result shapes are defined by carried values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(infer(c.kind, c.inputs), c.expected.value);
  }
}

// A value without a recorded shape counts as a missing input: only ValueId 0 has a shape, so Add
// finds one of its two inputs and gives the arity text.
TEST(InferShapeTest, AnInputWithoutARecordedShapeIsMissing) {
  const std::map<ValueId, TensorShape> shapes{{ValueId{0}, {4, 8}}};
  const ValueId inputs[] = {ValueId{0}, ValueId{1}};
  EXPECT_EQ(infer_shape(kAdd, inputs, shapes), std::unexpected(GraphError(graph_error::InvalidShape{kArity})));
}

}  // namespace
}  // namespace quelm::graph
