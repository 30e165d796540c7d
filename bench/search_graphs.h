// The graphs the plan-search benchmark plans, and the configuration it plans them with.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quelm/graph/graph.h"
#include "quelm/mid_types/catalogue.h"
#include "quelm/mid_types/config.h"
#include "quelm/support/debug.h"

namespace quelm::bench {

template <class T>
T must(std::expected<T, graph::GraphError> result) {
  if (!result) throw std::runtime_error(debug(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Appends one inferred operation to a graph or a repeat body.
template <class Builder>
graph::ValueId step(Builder& builder, graph::OperationKind kind, std::initializer_list<graph::ValueId> inputs) {
  return must(builder.inferred_result(std::move(kind), inputs));
}

template <class Builder>
graph::ValueId gemm(Builder& builder, graph::ValueId left, graph::ValueId right) {
  return step(builder, graph::operation_kind::Gemm{{false, false}}, {left, right});
}

template <class Builder>
graph::ValueId attention(Builder& builder, graph::ValueId query, graph::ValueId key, graph::ValueId value) {
  return step(builder, graph::operation_kind::FlashAttention{{false, graph::attention_scale::InverseSqrtQueryWidth{}}},
              {query, key, value});
}

// The extents of one transformer layer.
struct LayerShape {
  std::uint32_t tokens = 256;
  std::uint32_t width = 256;
  std::uint32_t heads = 4;
  std::uint32_t hidden = 1024;
};

// The block the benchmark started with, and the size of one layer of a BERT-base-like model.
inline constexpr LayerShape kSmallBlock{256, 256, 4, 1024};
inline LayerShape base_layer(std::uint32_t tokens) { return LayerShape{tokens, 768, 12, 3072}; }

// QKV projections, split heads, flash attention, output projection, residual add, GELU MLP and a
// second residual add: 13 operations.
inline graph::ComputeGraph transformer_block(const LayerShape& shape) {
  graph::ComputeGraph g;
  const graph::ValueId x = must(g.input("x", false, {1, shape.tokens, shape.width}));
  std::vector<graph::ValueId> heads;
  for (const char* name : {"wq", "wk", "wv"}) {
    const graph::ValueId weight = must(g.parameter(name, shape.width, shape.width));
    heads.push_back(step(g, graph::operation_kind::SplitHeads{{shape.heads}}, {gemm(g, x, weight)}));
  }
  const graph::ValueId attended = attention(g, heads[0], heads[1], heads[2]);
  const graph::ValueId projected = gemm(g, attended, must(g.parameter("wo", shape.width / shape.heads, shape.width)));
  const graph::ValueId residual = step(g, graph::operation_kind::Add{{}}, {projected, x});
  const graph::ValueId hidden = gemm(g, residual, must(g.parameter("w1", shape.width, shape.hidden)));
  const graph::ValueId activated = step(g, graph::operation_kind::Gelu{}, {hidden});
  const graph::ValueId mlp = gemm(g, activated, must(g.parameter("w2", shape.hidden, shape.width)));
  must(g.set_outputs(std::vector<graph::ValueId>{step(g, graph::operation_kind::Add{{}}, {mlp, residual})}));
  return g;
}

// A GELU MLP layer with its residual, repeated over a sequence of per-layer weights.
inline graph::ComputeGraph repeated_layers() {
  constexpr std::uint32_t kLayers = 4;
  const LayerShape shape = kSmallBlock;
  graph::ComputeGraph g;
  const graph::ValueId x = must(g.input("x", false, {shape.tokens, shape.width}));
  std::vector<graph::ValueId> up, down;
  for (std::uint32_t layer = 0; layer < kLayers; ++layer) {
    up.push_back(must(g.parameter(fmt::format("w1.{}", layer), shape.width, shape.hidden)));
    down.push_back(must(g.parameter(fmt::format("w2.{}", layer), shape.hidden, shape.width)));
  }
  const auto ups = must(g.value_sequence("w1", up));
  const auto downs = must(g.value_sequence("w2", down));
  const auto results = must(
      g.repeat(kLayers, {x}, {ups, downs}, [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments) {
        const graph::ValueId state = arguments.carried.at(0);
        const graph::ValueId hidden = gemm(body, state, arguments.iterated.at(0));
        const graph::ValueId activated = step(body, graph::operation_kind::Gelu{}, {hidden});
        const graph::ValueId out = gemm(body, activated, arguments.iterated.at(1));
        return graph::RepeatBodyResult(
            std::vector<graph::ValueId>{step(body, graph::operation_kind::Add{{}}, {out, state})});
      }));
  must(g.set_outputs(results));
  return g;
}

// `length` GELUs one after another on a 128 x 768 activation.
inline graph::ComputeGraph gelu_chain(std::uint32_t length) {
  graph::ComputeGraph g;
  graph::ValueId value = must(g.input("x", false, {128, 768}));
  for (std::uint32_t k = 0; k < length; ++k) value = step(g, graph::operation_kind::Gelu{}, {value});
  must(g.set_outputs(std::vector<graph::ValueId>{value}));
  return g;
}

// The weights of one per-head layer, in the order `per_head_layer` reads them: per head its query,
// key, value and output projections, then the two MLP weights.
inline std::vector<std::pair<std::uint32_t, std::uint32_t>> per_head_weight_shapes(const LayerShape& shape) {
  const std::uint32_t head = shape.width / shape.heads;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> shapes;
  for (std::uint32_t h = 0; h < shape.heads; ++h) {
    for (int k = 0; k < 3; ++k) shapes.emplace_back(shape.width, head);
    shapes.emplace_back(head, shape.width);
  }
  shapes.emplace_back(shape.width, shape.hidden);
  shapes.emplace_back(shape.hidden, shape.width);
  return shapes;
}

// One layer written with a GEMM per head and projection: per head Q, K, V, attention and output
// projection, the heads summed, the residual, and the GELU MLP with its residual (76 operations for
// 12 heads).
template <class Builder>
graph::ValueId per_head_layer(Builder& builder, const LayerShape& shape, graph::ValueId x,
                              const std::vector<graph::ValueId>& weights) {
  std::size_t next = 0;
  graph::ValueId sum{};
  for (std::uint32_t h = 0; h < shape.heads; ++h) {
    const graph::ValueId q = gemm(builder, x, weights[next++]);
    const graph::ValueId k = gemm(builder, x, weights[next++]);
    const graph::ValueId v = gemm(builder, x, weights[next++]);
    const graph::ValueId out = gemm(builder, attention(builder, q, k, v), weights[next++]);
    sum = h == 0 ? out : step(builder, graph::operation_kind::Add{{}}, {sum, out});
  }
  const graph::ValueId residual = step(builder, graph::operation_kind::Add{{}}, {sum, x});
  const graph::ValueId hidden = gemm(builder, residual, weights[next++]);
  const graph::ValueId activated = step(builder, graph::operation_kind::Gelu{}, {hidden});
  const graph::ValueId mlp = gemm(builder, activated, weights[next++]);
  return step(builder, graph::operation_kind::Add{{}}, {mlp, residual});
}

// `layers` per-head layers: one layer plainly when `layers` is 0, else a repeat of that many over
// sequences of per-layer weights.
inline graph::ComputeGraph per_head_layers(const LayerShape& shape, std::uint32_t layers) {
  graph::ComputeGraph g;
  const graph::ValueId x = must(g.input("x", false, {1, shape.tokens, shape.width}));
  const auto weight_shapes = per_head_weight_shapes(shape);
  if (layers == 0) {
    std::vector<graph::ValueId> weights;
    for (std::size_t w = 0; w < weight_shapes.size(); ++w) {
      weights.push_back(must(g.parameter(fmt::format("w{}", w), weight_shapes[w].first, weight_shapes[w].second)));
    }
    must(g.set_outputs(std::vector<graph::ValueId>{per_head_layer(g, shape, x, weights)}));
    return g;
  }
  std::vector<graph::ValueSequenceId> sequences;
  for (std::size_t w = 0; w < weight_shapes.size(); ++w) {
    std::vector<graph::ValueId> per_layer;
    for (std::uint32_t layer = 0; layer < layers; ++layer) {
      per_layer.push_back(
          must(g.parameter(fmt::format("w{}.{}", w, layer), weight_shapes[w].first, weight_shapes[w].second)));
    }
    sequences.push_back(must(g.value_sequence(fmt::format("w{}", w), per_layer)));
  }
  const auto results =
      must(g.repeat(layers, {x}, sequences, [&](graph::RegionBuilder& body, const graph::RepeatArguments& arguments) {
        return graph::RepeatBodyResult(
            std::vector<graph::ValueId>{per_head_layer(body, shape, arguments.carried.at(0), arguments.iterated)});
      }));
  must(g.set_outputs(results));
  return g;
}

// The pipeline's configuration with every graph input entered explicitly, row-major over all tiles.
inline mid::PipelineConfig configuration(const graph::ComputeGraph& g, std::uint16_t tiles, std::uint64_t width) {
  mid::PipelineConfig config;
  config.operator_candidates = mid::default_operator_candidates(tiles);
  config.search_width = width;
  config.standard_reservation_bytes = 49152;
  config.tile_memory_limit_bytes = 588064;
  config.tile_count = tiles;
  config.dispatch_slice_mode = 1;
  for (const graph::GraphInput& input : g.inputs) {
    config.input_formats[input.value] = mid::TensorFormat{
        mid::precision::F16{},
        mid::Layout{mid::element_order::RowMajor{},
                    mid::TensorTiling{
                        tiles,
                        1,
                        {mid::AxisTiling{mid::tensor_axis::FromEnd{2}, tiles, 1, 1, mid::Padding::Zero, std::nullopt}}},
                    mid::MemoryClass::Ipu21Standard}};
  }
  return config;
}

}  // namespace quelm::bench
