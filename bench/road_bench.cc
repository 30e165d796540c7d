// Compile time of the whole road, stage by stage, for the GELU MLP, the attention block and the
// repeated MLP at 16 and 1472 tiles on 1 and 8 threads. Counters: seconds per stage (mean over the iterations; a stage
// the road does not reach is absent), the stage it stopped at, and the process's peak resident set.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "quelm/support/assert.h"
#include "quelm/support/debug.h"
#include "quelm/testing/road/graphs.h"
#include "quelm/testing/road/road.h"

namespace {

namespace road = quelm::road;

enum class Graph { GeluMlp, Attention, Repeat };

road::RoadGraph make(Graph graph, std::uint16_t tiles) {
  const road::LayerShape shape{tiles, 64, 2, 128};
  switch (graph) {
    case Graph::GeluMlp:
      return road::gelu_mlp(tiles, shape);
    case Graph::Attention:
      return road::attention_block(tiles, shape);
    case Graph::Repeat:
      return road::repeated_mlp(tiles, shape, 3);
  }
  QUELM_UNREACHABLE("a graph the benchmark does not know");
}

// The peak resident set of the whole process so far, in MiB: it only grows, so a run's figure
// holds the larger runs before it too.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_Road(benchmark::State& state, Graph graph) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  const auto threads = static_cast<int>(state.range(1));
  const road::RoadGraph g = make(graph, tiles);
  tbb::task_arena arena(threads);
  std::map<road::Stage, double> seconds;
  road::Stage stopped = road::Stage::Done;
  for (auto _ : state) {
    const std::unique_ptr<road::Road> r = arena.execute([&] { return road::run_road(g.graph, g.config); });
    for (const road::StageTime& t : r->times) seconds[t.stage] += std::chrono::duration<double>(t.time).count();
    stopped = r->stopped;
    benchmark::DoNotOptimize(r.get());
  }
  for (const auto& [stage, total] : seconds) {
    state.counters[quelm::debug(stage)] = benchmark::Counter(total / static_cast<double>(state.iterations()));
  }
  state.counters["stopped_at"] = static_cast<double>(stopped);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.SetLabel("stopped at " + quelm::debug(stopped));
}

void road_args(benchmark::internal::Benchmark* b) {
  for (std::int64_t tiles : {16, 1472}) {
    for (std::int64_t threads : {1, 8}) b->Args({tiles, threads});
  }
  b->ArgNames({"tiles", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_CAPTURE(BM_Road, gelu_mlp, Graph::GeluMlp)->Apply(road_args);
BENCHMARK_CAPTURE(BM_Road, attention_block, Graph::Attention)->Apply(road_args);
BENCHMARK_CAPTURE(BM_Road, repeated_mlp, Graph::Repeat)->Apply(road_args);

}  // namespace
