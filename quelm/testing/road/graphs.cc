/*
 * Builds the small transformer-style compute graphs the road runs, each bundled with the pipeline
 * configuration it is planned under. Each public builder declares an input `x` of `tokens` by
 * `width` (the attention block adds a leading dimension of 1) and its weight parameters. It then
 * wires them through the shared `gemm`/`step` helpers, sets the outputs, and passes the graph to
 * `finish`. `finish` derives a rows-over-tiles configuration from the finished graph and switches
 * on shape-aware candidates. The MLP wiring lives in one template so that both a whole graph and a
 * repeat body can use it.
 */
#include "quelm/testing/road/graphs.h"

#include <fmt/format.h>

#include <utility>

#include "quelm/graph/testing/builders.h"
#include "quelm/mid/testing/configurations.h"

namespace quelm::road {

namespace {

using graph::builders::gemm;
using graph::builders::must;
using graph::builders::step;

// Templated so the same wiring serves a `ComputeGraph` and, in `repeated_mlp`, a repeat body's
// `RegionBuilder`.
template <class Builder>
graph::ValueId mlp(Builder& builder, graph::ValueId x, graph::ValueId up, graph::ValueId down) {
  // Computes gemm(GELU(gemm(x, up)), down); the inner gemm runs first, and its result is the
  // single argument of the GELU step.
  return gemm(builder, step(builder, graph::operation_kind::Gelu{}, {gemm(builder, x, up)}), down);
}

// Every graph input entered in F16, its rows split over all tiles; shape-aware candidates.
RoadGraph finish(std::string name, graph::ComputeGraph g, std::uint16_t tiles) {
  // The configuration is derived from the finished graph, so it must be built before `g` is moved
  // into the `RoadGraph` below.
  mid::PipelineConfig config = mid::builders::rows_over_tiles(g, tiles, 64);
  config.shape_aware_candidates = true;
  return RoadGraph{std::move(name), std::move(g), std::move(config)};
}

}  // namespace

RoadGraph gemm_chain(std::uint16_t tiles, const LayerShape& shape) {
  graph::ComputeGraph g;
  // Every weight is `width` by `width`, so each gemm keeps `tokens` by `width`. The loop applies
  // three of them, named w0, w1 and w2, each feeding on the last result.
  graph::ValueId value = must(g.input("x", false, {shape.tokens, shape.width}));
  for (int k = 0; k < 3; ++k)
    value = gemm(g, value, must(g.parameter(fmt::format("w{}", k), shape.width, shape.width)));
  must(g.set_outputs(std::vector<graph::ValueId>{value}));
  return finish("gemm_chain", std::move(g), tiles);
}

RoadGraph gelu_mlp(std::uint16_t tiles, const LayerShape& shape) {
  graph::ComputeGraph g;
  const graph::ValueId x = must(g.input("x", false, {shape.tokens, shape.width}));
  // `up` widens rows to `hidden` and `down` narrows them back, so the MLP output has the input's
  // shape.
  const graph::ValueId up = must(g.parameter("w1", shape.width, shape.hidden));
  const graph::ValueId down = must(g.parameter("w2", shape.hidden, shape.width));
  must(g.set_outputs(std::vector<graph::ValueId>{mlp(g, x, up, down)}));
  return finish("gelu_mlp", std::move(g), tiles);
}

RoadGraph residual_mlp(std::uint16_t tiles, const LayerShape& shape) {
  graph::ComputeGraph g;
  const graph::ValueId x = must(g.input("x", false, {shape.tokens, shape.width}));
  const graph::ValueId up = must(g.parameter("w1", shape.width, shape.hidden));
  const graph::ValueId down = must(g.parameter("w2", shape.hidden, shape.width));
  // The add needs the MLP output and `x` to share `tokens` by `width`, which the up/down shapes
  // guarantee.
  const graph::ValueId first = step(g, graph::operation_kind::Add{{}}, {mlp(g, x, up, down), x});
  // The second block has its own weights and reads `first`, so its residual add is taken around
  // the first block's sum rather than the original `x`.
  const graph::ValueId up2 = must(g.parameter("w3", shape.width, shape.hidden));
  const graph::ValueId down2 = must(g.parameter("w4", shape.hidden, shape.width));
  must(g.set_outputs(
      std::vector<graph::ValueId>{step(g, graph::operation_kind::Add{{}}, {mlp(g, first, up2, down2), first})}));
  return finish("residual_mlp", std::move(g), tiles);
}

RoadGraph attention_block(std::uint16_t tiles, const LayerShape& shape) {
  graph::ComputeGraph g;
  // Unlike the other graphs, the input carries a leading batch dimension of 1.
  const graph::ValueId x = must(g.input("x", false, {1, shape.tokens, shape.width}));
  const graph::ValueId out = graph::builders::self_attention(g, x, shape.width, shape.heads);
  must(g.set_outputs(std::vector<graph::ValueId>{out}));
  return finish("attention_block", std::move(g), tiles);
}

RoadGraph repeated_mlp(std::uint16_t tiles, const LayerShape& shape, std::uint32_t layers) {
  graph::ComputeGraph g;
  const graph::ValueId x = must(g.input("x", false, {shape.tokens, shape.width}));
  // One iterated weight sequence per named weight, in the order listed, across `layers` layers.
  const auto weights = graph::builders::layer_weight_sequences(
      g, layers, {{"w1", shape.width, shape.hidden}, {"w2", shape.hidden, shape.width}});
  const auto results =
      must(g.repeat(layers, {x}, weights, [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments) {
        return graph::RepeatBodyResult(std::vector<graph::ValueId>{
            mlp(body, arguments.carried.at(0), arguments.iterated.at(0), arguments.iterated.at(1))});
      }));
  must(g.set_outputs(results));
  return finish("repeated_mlp", std::move(g), tiles);
}

}  // namespace quelm::road
