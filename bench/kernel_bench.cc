// The kernel build plan of a 1472-tile program of many GEMM keys and row counts, and the
// materialisation of kernel runs whose operands are large windows of their shards.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "quelm/kernel/build_plan.h"
#include "quelm/kernel/materialize.h"
#include "quelm/kernel/testing/runs.h"

namespace {

namespace kernel = quelm::kernel;
namespace low = quelm::low;
namespace mid = quelm::mid;
using namespace quelm::kernel::testing;  // NOLINT(google-build-using-namespace)

// Every tile runs `runs_per_tile` GEMMs over 36 keys (two precisions, three inner blocks, three
// column counts, two weight loads for F16) in both modes; row counts vary by tile, 64 in all. Runs
// of one key and mode share their metadata, as the tile lowering's do.
low::LowProgram gemm_program(std::uint32_t runs_per_tile) {
  std::vector<low::KernelRun> prototypes;
  for (const bool f16 : {true, false}) {
    for (const std::uint32_t inner : {16u, 32u, 64u}) {
      for (const std::uint32_t columns : {32u, 64u, 128u}) {
        for (const auto weights : {mid::GemmWeightLoad::Standard, mid::GemmWeightLoad::Interleaved}) {
          if (!f16 && weights == mid::GemmWeightLoad::Interleaved) continue;
          for (const auto mode : {mid::GemmKernelMode::Initialize, mid::GemmKernelMode::Accumulate}) {
            prototypes.push_back(gemm_run(gemm_spec(mode, columns, inner, weights, f16 ? F16 : F32), 8));
          }
        }
      }
    }
  }
  ProgramBuilder builder(1472);
  for (std::uint16_t tile = 0; tile < 1472; ++tile) {
    for (std::uint32_t i = 0; i < runs_per_tile; ++i) {
      low::KernelRun run = prototypes[(tile + i) % prototypes.size()];
      const std::uint32_t rows = 8 * (1 + (tile * 7 + i) % 64);
      run.inputs[0].views[0].extents[0].logical_end = rows;
      run.inputs[0].views[0].extents[0].physical_end = rows;
      run.output.extents[0].logical_end = rows;
      run.output.extents[0].physical_end = rows;
      builder.kernel(tile, std::move(run));
    }
  }
  return builder.program();
}

void BM_FromProgram(benchmark::State& state) {
  const low::LowProgram program = gemm_program(static_cast<std::uint32_t>(state.range(0)));
  std::size_t compilations = 0;
  for (auto _ : state) {
    auto plan = kernel::KernelBuildPlan::from_program(program);
    if (!plan) {
      state.SkipWithError("from_program failed");
      return;
    }
    compilations = plan->compilations.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["runs"] = static_cast<double>(program.kernel_runs.size());
  state.counters["compilations"] = static_cast<double>(compilations);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(program.kernel_runs.size()));
}
BENCHMARK(BM_FromProgram)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

// A GELU over rows [0, rows) of a 4096 x 256 row-major F16 shard, into the same window of a second
// one: each operand is one contiguous run found by mapping every element of its view.
void BM_MaterializeWindow(benchmark::State& state) {
  const auto rows = static_cast<std::uint32_t>(state.range(0));
  const low::ShardView input{low::LowShardId{0}, {{0, 0, rows, rows}, {1, 0, 256, 256}}};
  const low::ShardView output{low::LowShardId{1}, {{0, 0, rows, rows}, {1, 0, 256, 256}}};
  const std::vector<low::LowShard> shards = {shard_of(view(0, {4096, 256})), shard_of(view(1, {4096, 256}))};
  const low::KernelRun run =
      quelm::kernel::testing::run(mid::tile_kernel_spec::Gelu{}, uniform_requirements(1, F16), {input}, output);
  ProgramBuilder builder(1);
  builder.kernel(0, run);
  const auto plan = kernel::KernelBuildPlan::from_program(builder.program());
  const kernel::ShardAddresses addresses = {{low::LowShardId{0}, 0x60000}, {low::LowShardId{1}, 0x90000}};
  for (auto _ : state) {
    auto step = kernel::materialize_kernel_run(run, shards, addresses, *plan, {});
    if (!step) {
      state.SkipWithError("materialisation failed");
      return;
    }
    benchmark::DoNotOptimize(step);
  }
  state.SetItemsProcessed(state.iterations() * 2 * rows * 256);
}
BENCHMARK(BM_MaterializeWindow)->Arg(64)->Arg(1024)->Arg(4095)->Unit(benchmark::kMicrosecond);

}  // namespace
