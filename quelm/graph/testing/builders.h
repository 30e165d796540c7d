// Short forms for building graphs and repeat bodies in tests and benchmarks: a refused call stops
// the process with the graph's error.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quelm/graph/graph.h"
#include "quelm/support/assert.h"
#include "quelm/support/debug.h"

namespace quelm::graph::builders {

template <class T>
T must(std::expected<T, GraphError> result) {
  QUELM_ASSERT(result.has_value(), "hand-built graph refused: {}", debug(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Appends one operation whose result shape is inferred, to a graph or a repeat body.
template <class Builder>
ValueId step(Builder& builder, OperationKind kind, std::initializer_list<ValueId> inputs) {
  return must(builder.inferred_result(std::move(kind), inputs));
}

template <class Builder>
ValueId gemm(Builder& builder, ValueId left, ValueId right) {
  return step(builder, operation_kind::Gemm{{false, false}}, {left, right});
}

// Non-causal flash attention scaled by one over the square root of the query width.
template <class Builder>
ValueId attention(Builder& builder, ValueId query, ValueId key, ValueId value) {
  return step(builder, operation_kind::FlashAttention{{false, attention_scale::InverseSqrtQueryWidth{}}},
              {query, key, value});
}

// Self-attention of `x` [1, tokens, width]: Q, K and V projections by the parameters "wq", "wk" and
// "wv" (width by width), each split into `heads` heads, flash attention, and the projection of its
// result by "wo" (width / heads by width).
inline ValueId self_attention(ComputeGraph& g, ValueId x, std::uint32_t width, std::uint32_t heads) {
  std::vector<ValueId> projected;
  for (const char* name : {"wq", "wk", "wv"}) {
    const ValueId weight = must(g.parameter(name, width, width));
    projected.push_back(step(g, operation_kind::SplitHeads{{heads}}, {gemm(g, x, weight)}));
  }
  const ValueId attended = attention(g, projected[0], projected[1], projected[2]);
  return gemm(g, attended, must(g.parameter("wo", width / heads, width)));
}

// One weight of a layer: its name and its rows and columns.
struct LayerWeight {
  std::string_view name;
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
};

// Per-layer weights for a repeat over `layers` layers: for each layer, each weight as a parameter
// "<name>.<layer>", in the order given; then one sequence per weight, named after it.
inline std::vector<ValueSequenceId> layer_weight_sequences(ComputeGraph& g, std::uint32_t layers,
                                                           std::initializer_list<LayerWeight> weights) {
  std::vector<std::vector<ValueId>> per_weight(weights.size());
  for (std::uint32_t layer = 0; layer < layers; ++layer) {
    std::size_t w = 0;
    for (const LayerWeight& weight : weights) {
      per_weight[w++].push_back(
          must(g.parameter(fmt::format("{}.{}", weight.name, layer), weight.rows, weight.columns)));
    }
  }
  std::vector<ValueSequenceId> sequences;
  std::size_t w = 0;
  for (const LayerWeight& weight : weights) sequences.push_back(must(g.value_sequence(weight.name, per_weight[w++])));
  return sequences;
}

}  // namespace quelm::graph::builders
