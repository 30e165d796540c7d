// The graphs the plan-search benchmark plans, and the configuration it plans them with.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quelm/graph/graph.h"
#include "quelm/graph/testing/builders.h"
#include "quelm/mid/testing/configurations.h"
#include "quelm/mid_types/config.h"

namespace quelm::bench {

using graph::builders::attention;
using graph::builders::gemm;
using graph::builders::must;
using graph::builders::step;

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
  const graph::ValueId projected = graph::builders::self_attention(g, x, shape.width, shape.heads);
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
  const auto weights = graph::builders::layer_weight_sequences(
      g, kLayers, {{"w1", shape.width, shape.hidden}, {"w2", shape.hidden, shape.width}});
  const auto results =
      must(g.repeat(kLayers, {x}, weights, [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments) {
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
  return mid::builders::rows_over_tiles(g, tiles, width);
}

}  // namespace quelm::bench
