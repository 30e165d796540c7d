// Throughput of the general byte-span path, which maps every element of a view.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "quelm/storage/spans.h"
#include "quelm/storage/testing/test_fixtures.h"

namespace {

using quelm::storage::fixtures::tensor_type;
using quelm::storage::fixtures::view_of;
using quelm::storage::fixtures::whole_shard;
namespace mid = quelm::mid;
namespace low = quelm::low;

struct Scenario {
  low::LowShard shard;
  low::ShardView view;
  std::uint64_t elements;
};

Scenario scenario(mid::TensorType type, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
  low::LowShard shard = whole_shard(std::move(type));
  low::ShardView view = view_of(shard, ranges);
  std::uint64_t elements = 1;
  for (const auto& [start, end] : ranges) elements *= end - start;
  return {std::move(shard), std::move(view), elements};
}

// A 64 x 4096 column window, off the 16-column groups, of a 64 x 8192 AMP output shard: dense
// offsets, answered through a bitmap.
Scenario amp_output_window() {
  return scenario(tensor_type({64, 8192}, mid::precision::F16{}, mid::element_order::Amp{mid::AmpMatrixRole::Output}),
                  {{0, 64}, {8, 4104}});
}

// Two columns of every row of a 4096 x 4096 transposed-left shard: sparse, unsorted offsets.
Scenario transposed_left_columns() {
  return scenario(
      tensor_type({4096, 4096}, mid::precision::F16{}, mid::element_order::Amp{mid::AmpMatrixRole::TransposedLeft}),
      {{0, 4096}, {0, 2}});
}

// 64 columns of every row of a 4096 x 4096 row-major shard: sparse offsets that come out sorted.
Scenario row_major_columns() {
  return scenario(tensor_type({4096, 4096}, mid::precision::F32{}, mid::element_order::RowMajor{}),
                  {{0, 4096}, {1000, 1064}});
}

template <auto Function>
void run(benchmark::State& state, const Scenario& s) {
  std::size_t spans = 0;
  for (auto _ : state) {
    auto result = Function(s.shard, s.view);
    if (!result) {
      state.SkipWithError("byte spans failed");
      return;
    }
    spans = result->size();
    benchmark::DoNotOptimize(result->data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.elements));
  state.counters["spans"] = static_cast<double>(spans);
  state.counters["views/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["spans/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(spans),
                                                 benchmark::Counter::kIsRate);
}

void BM_ViewByteSpans_AmpOutputColumnWindow(benchmark::State& state) {
  run<quelm::storage::view_byte_spans>(state, amp_output_window());
}
BENCHMARK(BM_ViewByteSpans_AmpOutputColumnWindow);

void BM_LogicalViewByteSpans_AmpOutputColumnWindow(benchmark::State& state) {
  run<quelm::storage::logical_view_byte_spans>(state, amp_output_window());
}
BENCHMARK(BM_LogicalViewByteSpans_AmpOutputColumnWindow);

void BM_ViewByteSpans_TransposedLeftColumns(benchmark::State& state) {
  run<quelm::storage::view_byte_spans>(state, transposed_left_columns());
}
BENCHMARK(BM_ViewByteSpans_TransposedLeftColumns);

void BM_ViewByteSpans_RowMajorColumns(benchmark::State& state) {
  run<quelm::storage::view_byte_spans>(state, row_major_columns());
}
BENCHMARK(BM_ViewByteSpans_RowMajorColumns);

}  // namespace
