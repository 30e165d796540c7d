// The plan search on the benchmark graphs (bench/search_graphs.h): a small transformer-style block
// and a repeat over several small layers at 64 and 1472 tiles and beam widths 1, 16 and 64; one
// BERT-base-sized layer at 128 and 512 tokens; GELU chains of growing length; a layer written with
// a GEMM per head and a repeat of three such layers. Besides the time per search, each benchmark
// reports the time per step and the plan expansions per second of the timed searches, and from one
// extra, untimed search: the plan expansions per step, the plan-cache hit rate, and the hit rate of
// the conversion-cost memo. The `threads` argument caps the worker pool (0: as many as the machine
// has).
#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <tbb/global_control.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/search_graphs.h"
#include "quelm/cost/ipu21_cost_model.h"
#include "quelm/cost/memoized_cost_model.h"
#include "quelm/mid/beam_search.h"
#include "quelm/mid/lower.h"
#include "quelm/support/log.h"

namespace {

using quelm::graph::ComputeGraph;
namespace graph = quelm::graph;
namespace mid = quelm::mid;
namespace qb = quelm::bench;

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

// One untimed search with the events counted and the conversion memo observed from both sides; the
// time per step and the expansions per second are those of the timed searches (`seconds` each).
void report_search_counters(benchmark::State& state, const ComputeGraph& g, const mid::PipelineConfig& config,
                            double seconds) {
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
  const auto expansions = static_cast<double>(counter->expansions);
  state.counters["steps"] = steps;
  state.counters["ms_per_step"] = 1e3 * seconds / steps;
  state.counters["expansions_per_step"] = expansions / steps;
  state.counters["expansions_per_s"] = expansions / seconds;
  state.counters["plan_cache_hit_rate"] =
      static_cast<double>(counter->plan_hits) / static_cast<double>(counter->plan_hits + counter->plan_sets);
  const double requests = static_cast<double>(requested.rearrangements.load());
  state.counters["memo_hit_rate"] =
      requests == 0 ? 0.0 : (requests - static_cast<double>(computed.rearrangements.load())) / requests;
}

// Plans `g` on `tiles` tiles at beam width `width` with at most `threads` workers (0: no cap).
void run(benchmark::State& state, const ComputeGraph& g, std::int64_t tiles, std::int64_t width, std::int64_t threads) {
  std::optional<tbb::global_control> cap;
  if (threads > 0) {
    cap.emplace(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  }
  const mid::PipelineConfig config =
      qb::configuration(g, static_cast<std::uint16_t>(tiles), static_cast<std::uint64_t>(width));
  const quelm::cost::Ipu21CostModel device;
  double seconds = 0;
  std::int64_t searches = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto planned = mid::lower(g, config, device);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++searches;
    if (!planned) {
      state.SkipWithError(quelm::display(planned.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(planned->estimated_cycles);
  }
  report_search_counters(state, g, config, seconds / static_cast<double>(searches));
}

void BM_TransformerBlock(benchmark::State& state) {
  run(state, qb::transformer_block(qb::kSmallBlock), state.range(0), state.range(1), 0);
}
void BM_RepeatedLayers(benchmark::State& state) {
  run(state, qb::repeated_layers(), state.range(0), state.range(1), 0);
}
// A BERT-base-sized layer (768 wide, 12 heads, MLP 3072) on 1472 tiles.
void BM_BaseLayer(benchmark::State& state) {
  run(state, qb::transformer_block(qb::base_layer(static_cast<std::uint32_t>(state.range(0)))), 1472, state.range(1),
      state.range(2));
}
// On 64 tiles at width 16: the time per step should not grow with the chain's length.
void BM_GeluChain(benchmark::State& state) {
  run(state, qb::gelu_chain(static_cast<std::uint32_t>(state.range(0))), 64, 16, state.range(1));
}
// The 128-token base layer with a GEMM per head (76 operations), plainly (layers 0) or as a repeat.
void BM_PerHeadLayers(benchmark::State& state) {
  run(state, qb::per_head_layers(qb::base_layer(128), static_cast<std::uint32_t>(state.range(0))), 1472, state.range(1),
      state.range(2));
}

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
BENCHMARK(BM_BaseLayer)
    ->Args({128, 16, 8})
    ->Args({128, 64, 1})
    ->Args({128, 64, 8})
    ->Args({512, 64, 8})
    ->ArgNames({"tokens", "width", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_GeluChain)
    ->ArgsProduct({{400, 800, 1600}, {8}})
    ->ArgNames({"length", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_PerHeadLayers)
    ->Args({0, 16, 8})
    ->Args({0, 64, 8})
    ->Args({3, 16, 8})
    ->ArgNames({"layers", "width", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
