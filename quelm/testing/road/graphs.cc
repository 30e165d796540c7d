#include "quelm/testing/road/graphs.h"

#include <fmt/format.h>

#include <initializer_list>
#include <utility>

#include "quelm/mid_types/catalogue.h"
#include "quelm/support/assert.h"
#include "quelm/support/debug.h"

namespace quelm::road {

namespace {

template <class T>
T must(std::expected<T, graph::GraphError> result) {
  QUELM_ASSERT(result.has_value(), "road graph refused: {}", debug(result.error()));
  return std::move(*result);
}

void must(std::expected<void, graph::GraphError> result) {
  QUELM_ASSERT(result.has_value(), "road graph refused: {}", debug(result.error()));
}

template <class Builder>
graph::ValueId step(Builder& builder, graph::OperationKind kind, std::initializer_list<graph::ValueId> inputs) {
  return must(builder.inferred_result(std::move(kind), inputs));
}

template <class Builder>
graph::ValueId gemm(Builder& builder, graph::ValueId left, graph::ValueId right) {
  return step(builder, graph::operation_kind::Gemm{{false, false}}, {left, right});
}

template <class Builder>
graph::ValueId mlp(Builder& builder, graph::ValueId x, graph::ValueId up, graph::ValueId down) {
  return gemm(builder, step(builder, graph::operation_kind::Gelu{}, {gemm(builder, x, up)}), down);
}

// The plan-search configuration with every graph input entered in F16, its rows (the second axis
// from the end) split over all tiles.
RoadGraph finish(std::string name, graph::ComputeGraph g, std::uint16_t tiles) {
  mid::PipelineConfig config;
  config.operator_candidates = mid::default_operator_candidates(tiles);
  config.search_width = 64;
  config.standard_reservation_bytes = 49152;
  config.tile_memory_limit_bytes = 588064;
  config.tile_count = tiles;
  config.shape_aware_candidates = true;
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
  return RoadGraph{std::move(name), std::move(g), std::move(config)};
}

}  // namespace

RoadGraph gemm_chain(std::uint16_t tiles, const LayerShape& shape) {
  graph::ComputeGraph g;
  graph::ValueId value = must(g.input("x", false, {shape.tokens, shape.width}));
  for (int k = 0; k < 3; ++k)
    value = gemm(g, value, must(g.parameter(fmt::format("w{}", k), shape.width, shape.width)));
  must(g.set_outputs(std::vector<graph::ValueId>{value}));
  return finish("gemm_chain", std::move(g), tiles);
}

RoadGraph gelu_mlp(std::uint16_t tiles, const LayerShape& shape) {
  graph::ComputeGraph g;
  const graph::ValueId x = must(g.input("x", false, {shape.tokens, shape.width}));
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
  const graph::ValueId first = step(g, graph::operation_kind::Add{{}}, {mlp(g, x, up, down), x});
  const graph::ValueId up2 = must(g.parameter("w3", shape.width, shape.hidden));
  const graph::ValueId down2 = must(g.parameter("w4", shape.hidden, shape.width));
  must(g.set_outputs(
      std::vector<graph::ValueId>{step(g, graph::operation_kind::Add{{}}, {mlp(g, first, up2, down2), first})}));
  return finish("residual_mlp", std::move(g), tiles);
}

RoadGraph attention_block(std::uint16_t tiles, const LayerShape& shape) {
  graph::ComputeGraph g;
  const graph::ValueId x = must(g.input("x", false, {1, shape.tokens, shape.width}));
  std::vector<graph::ValueId> heads;
  for (const char* name : {"wq", "wk", "wv"}) {
    const graph::ValueId weight = must(g.parameter(name, shape.width, shape.width));
    heads.push_back(step(g, graph::operation_kind::SplitHeads{{shape.heads}}, {gemm(g, x, weight)}));
  }
  const graph::ValueId attended =
      step(g, graph::operation_kind::FlashAttention{{false, graph::attention_scale::InverseSqrtQueryWidth{}}},
           {heads[0], heads[1], heads[2]});
  const graph::ValueId out = gemm(g, attended, must(g.parameter("wo", shape.width / shape.heads, shape.width)));
  must(g.set_outputs(std::vector<graph::ValueId>{out}));
  return finish("attention_block", std::move(g), tiles);
}

RoadGraph repeated_mlp(std::uint16_t tiles, const LayerShape& shape, std::uint32_t layers) {
  graph::ComputeGraph g;
  const graph::ValueId x = must(g.input("x", false, {shape.tokens, shape.width}));
  std::vector<graph::ValueId> up, down;
  for (std::uint32_t layer = 0; layer < layers; ++layer) {
    up.push_back(must(g.parameter(fmt::format("w1.{}", layer), shape.width, shape.hidden)));
    down.push_back(must(g.parameter(fmt::format("w2.{}", layer), shape.hidden, shape.width)));
  }
  const auto ups = must(g.value_sequence("w1", up));
  const auto downs = must(g.value_sequence("w2", down));
  const auto results =
      must(g.repeat(layers, {x}, {ups, downs}, [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments) {
        return graph::RepeatBodyResult(std::vector<graph::ValueId>{
            mlp(body, arguments.carried.at(0), arguments.iterated.at(0), arguments.iterated.at(1))});
      }));
  must(g.set_outputs(results));
  return finish("repeated_mlp", std::move(g), tiles);
}

}  // namespace quelm::road
