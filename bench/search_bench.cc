// The plan search on a transformer-style block and on a repeat over several layers, at 64 and 1472
// tiles and beam widths 1, 16 and 64. Besides the time per search, each benchmark reports from one
// extra, untimed search: the plan expansions per step, the plan-cache hit rate, and the hit rate of
// the conversion-cost memo.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "quelm/cost/ipu21_cost_model.h"
#include "quelm/cost/memoized_cost_model.h"
#include "quelm/graph/graph.h"
#include "quelm/mid/beam_search.h"
#include "quelm/mid/catalogue.h"
#include "quelm/mid/config.h"
#include "quelm/mid/lower.h"
#include "quelm/support/log.h"

namespace {

using quelm::graph::ComputeGraph;
using quelm::graph::ValueId;
namespace graph = quelm::graph;
namespace mid = quelm::mid;

constexpr std::uint32_t kRows = 256;
constexpr std::uint32_t kWidth = 256;
constexpr std::uint32_t kHeads = 4;
constexpr std::uint32_t kLayers = 4;

template <class T>
T must(std::expected<T, graph::GraphError> result) {
  if (!result) throw std::runtime_error(quelm::debug(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

ValueId gemm(ComputeGraph& g, ValueId left, ValueId right) {
  return must(g.inferred_result(graph::operation_kind::Gemm{{false, false}}, {left, right}));
}

// QKV projections, split heads, flash attention, output projection, residual add, GELU MLP and a
// second residual add.
ComputeGraph transformer_block() {
  ComputeGraph g;
  const ValueId x = must(g.input("x", false, {1, kRows, kWidth}));
  std::vector<ValueId> heads;
  for (const char* name : {"wq", "wk", "wv"}) {
    const ValueId weight = must(g.parameter(name, kWidth, kWidth));
    heads.push_back(must(g.inferred_result(graph::operation_kind::SplitHeads{{kHeads}}, {gemm(g, x, weight)})));
  }
  const ValueId attention = must(g.flash_attention_with_options(
      heads[0], heads[1], heads[2], {false, graph::attention_scale::InverseSqrtQueryWidth{}}));
  const ValueId projected = gemm(g, attention, must(g.parameter("wo", kWidth / kHeads, kWidth)));
  const ValueId residual = must(g.inferred_result(graph::operation_kind::Add{{}}, {projected, x}));
  const ValueId hidden = gemm(g, residual, must(g.parameter("w1", kWidth, 4 * kWidth)));
  const ValueId activated = must(g.inferred_result(graph::operation_kind::Gelu{}, {hidden}));
  const ValueId mlp = gemm(g, activated, must(g.parameter("w2", 4 * kWidth, kWidth)));
  must(g.set_outputs(std::vector<ValueId>{must(g.inferred_result(graph::operation_kind::Add{{}}, {mlp, residual}))}));
  return g;
}

// A GELU MLP layer with its residual, repeated over a sequence of per-layer weights.
ComputeGraph repeated_layers() {
  ComputeGraph g;
  const ValueId x = must(g.input("x", false, {kRows, kWidth}));
  std::vector<ValueId> up, down;
  for (std::uint32_t layer = 0; layer < kLayers; ++layer) {
    up.push_back(must(g.parameter(fmt::format("w1.{}", layer), kWidth, 4 * kWidth)));
    down.push_back(must(g.parameter(fmt::format("w2.{}", layer), 4 * kWidth, kWidth)));
  }
  const auto ups = must(g.value_sequence("w1", up));
  const auto downs = must(g.value_sequence("w2", down));
  const auto results = must(
      g.repeat(kLayers, {x}, {ups, downs}, [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments) {
        const ValueId state = arguments.carried.at(0);
        auto step = [&](graph::OperationKind kind, std::initializer_list<ValueId> in) {
          return must(body.inferred_result(std::move(kind), in));
        };
        const ValueId hidden = step(graph::operation_kind::Gemm{{false, false}}, {state, arguments.iterated.at(0)});
        const ValueId activated = step(graph::operation_kind::Gelu{}, {hidden});
        const ValueId out = step(graph::operation_kind::Gemm{{false, false}}, {activated, arguments.iterated.at(1)});
        return graph::RepeatBodyResult(std::vector<ValueId>{step(graph::operation_kind::Add{{}}, {out, state})});
      }));
  must(g.set_outputs(results));
  return g;
}

// The pipeline's configuration with every graph input entered explicitly, row-major over all tiles.
mid::PipelineConfig configuration(const ComputeGraph& g, std::uint16_t tiles, std::uint64_t width) {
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

// Counts the plan search's events: expansions (one costed plan each), steps and plan-cache use.
class EventCounter final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::uint64_t expansions = 0, steps = 0, plan_sets = 0, plan_hits = 0;

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    const std::string_view text(message.payload.data(), message.payload.size());
    if (text.find("costed operator plan") != std::string_view::npos) ++expansions;
    if (text.find("retained planning beam") == std::string_view::npos) return;
    ++steps;
    plan_sets += field(text, "generated_plan_sets=");
    plan_hits += field(text, "plan_cache_hits=");
  }
  void flush_() override {}

 private:
  static std::uint64_t field(std::string_view text, std::string_view name) {
    const auto at = text.find(name);
    return at == std::string_view::npos ? 0 : std::stoull(std::string(text.substr(at + name.size())));
  }
};

// Forwards to another model, counting conversion-cost requests.
class CountingCost final : public quelm::cost::CostModel {
 public:
  explicit CountingCost(const CostModel& inner) : inner_(inner) {}
  mutable std::atomic<std::uint64_t> rearrangements{0};

  std::uint64_t operator_cycles(const mid::MidOperator& op, const mid::OperatorDispatch& dispatch,
                                const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> inputs,
                                const mid::TensorType& output) const override {
    return inner_.operator_cycles(op, dispatch, requirements, inputs, output);
  }
  quelm::cost::ExchangeFootprint operator_exchange_footprint(const mid::OperatorDispatch& dispatch,
                                                             std::span<const mid::TensorType> inputs,
                                                             const mid::TensorType& output) const override {
    return inner_.operator_exchange_footprint(dispatch, inputs, output);
  }
  quelm::cost::RearrangementCost rearrangement_cost(const graph::TensorShape& shape, const mid::Precision& precision,
                                                    mid::ConversionStrategy strategy, const mid::Layout& source,
                                                    const mid::Layout& target) const override {
    ++rearrangements;
    return inner_.rearrangement_cost(shape, precision, strategy, source, target);
  }
  std::uint64_t deferred_input_cycles(const mid::DeferredTransform& transform, const mid::TensorType& source_type,
                                      const mid::TensorType& target_type, const mid::TensorType& required_type,
                                      const mid::OperatorDispatch& consumer_dispatch,
                                      std::uint64_t unfused_cycles) const override {
    return inner_.deferred_input_cycles(transform, source_type, target_type, required_type, consumer_dispatch,
                                        unfused_cycles);
  }
  std::uint64_t precision_cast_cycles(const mid::TensorType& source, const mid::Precision& target) const override {
    return inner_.precision_cast_cycles(source, target);
  }

 private:
  const CostModel& inner_;
};

// One untimed search with the events counted and the conversion memo observed from both sides.
void report_search_counters(benchmark::State& state, const ComputeGraph& g, const mid::PipelineConfig& config) {
  auto counter = std::make_shared<EventCounter>();
  auto logger = std::make_shared<spdlog::logger>(std::string(quelm::log::kMid), counter);
  logger->set_level(spdlog::level::trace);
  spdlog::register_logger(logger);

  const quelm::cost::Ipu21CostModel device;
  const CountingCost computed(device);
  const quelm::cost::MemoizedCostModel memo(computed, config.tile_count);
  const CountingCost requested(memo);
  mid::LoweringState lowering;
  mid::ValueMap values;
  for (const graph::GraphInput& input : g.inputs) {
    const mid::MidValueId id = lowering.next_id();
    lowering.append(mid::MidValue{mid::TensorType{input.shape, config.input_formats.at(input.value)}, id.value,
                                  input.value, id.value});
    if (input.parameter) lowering.parameter_values.insert(id);
    values[input.value] = id;
  }
  const auto planned = mid::lower_operations(g.operations, g.outputs, values, g.shapes, g, config, requested, lowering,
                                             mid::RegionPlanningConstraints{});
  spdlog::drop(std::string(quelm::log::kMid));
  if (!planned) {
    state.SkipWithError(quelm::display(planned.error()).c_str());
    return;
  }
  const auto steps = static_cast<double>(counter->steps);
  state.counters["steps"] = steps;
  state.counters["expansions_per_step"] = static_cast<double>(counter->expansions) / steps;
  state.counters["plan_cache_hit_rate"] =
      static_cast<double>(counter->plan_hits) / static_cast<double>(counter->plan_hits + counter->plan_sets);
  const double requests = static_cast<double>(requested.rearrangements.load());
  state.counters["memo_hit_rate"] =
      requests == 0 ? 0.0 : (requests - static_cast<double>(computed.rearrangements.load())) / requests;
}

void run(benchmark::State& state, const ComputeGraph& g) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  const mid::PipelineConfig config = configuration(g, tiles, static_cast<std::uint64_t>(state.range(1)));
  const quelm::cost::Ipu21CostModel device;
  for (auto _ : state) {
    auto planned = mid::lower(g, config, device);
    if (!planned) {
      state.SkipWithError(quelm::display(planned.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(planned->estimated_cycles);
  }
  report_search_counters(state, g, config);
}

void BM_TransformerBlock(benchmark::State& state) { run(state, transformer_block()); }
void BM_RepeatedLayers(benchmark::State& state) { run(state, repeated_layers()); }

BENCHMARK(BM_TransformerBlock)
    ->ArgsProduct({{64, 1472}, {1, 16, 64}})
    ->ArgNames({"tiles", "width"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RepeatedLayers)
    ->ArgsProduct({{64, 1472}, {1, 16, 64}})
    ->ArgNames({"tiles", "width"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
