#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "quelm/emit.h"
#include "quelm/support/assert.h"
#include "quelm/testing/tile_steps.h"

namespace {

using namespace quelm::testing;

const quelm::SymbolTable kSymbols{
    {"tarsk_static_worker_barrier", 0x50000},
    {"tarsk_static_complete", 0x50004},
    {"tarsk_static_patch_word", 0x50014},
    {"tarsk_static_sample_cycle", 0x50010},
    {"gemm", 0x51000},
};

// Code from 1 MiB; exchange programs below it, patch tables from 2 MiB.
const quelm::CodegenOptions kOptions{std::nullopt, std::nullopt, 0x100000, 1};

// Emits `program` once per iteration; reports words per second and code bytes per step.
void run(benchmark::State& state, const quelm::TileProgram& program, std::size_t steps) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto generated = quelm::emit(program, kSymbols, {}, kOptions);
    QUELM_ASSERT(generated.has_value());
    bytes = generated->bytes.size();
    benchmark::DoNotOptimize(generated);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bytes / 4));
  state.counters["code_bytes_per_step"] = static_cast<double>(bytes) / static_cast<double>(steps);
}

// Kernel calls with three inputs, two arguments and addresses that need the long setzi now and then.
void BM_EmitComputeSteps(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  quelm::TileProgram program{{}, 0};
  for (std::uint32_t i = 0; i < count; ++i) {
    auto call = compute("gemm", {absolute(0x60000 + 64 * i), absolute(0x90000 + 64 * i), absolute(0x1000 + 4 * i)},
                        {64, i % 512}, absolute(0xC0000 + 32 * i));
    if (i % 64 == 0) call.cycle_sample_before = i;
    program.steps.emplace_back().kind = std::move(call);
  }
  run(state, program, count);
}
BENCHMARK(BM_EmitComputeSteps)->Arg(4096)->Arg(16384);

// One repeat whose body runs many active exchanges, each with a per-iteration patch, and a kernel
// call on repeat-relative operands between them.
void BM_EmitPatchedRepeat(benchmark::State& state) {
  const auto exchanges = static_cast<std::uint32_t>(state.range(0));
  constexpr std::uint32_t kCount = 64;
  std::vector<quelm::TileStep> body;
  for (std::uint32_t i = 0; i < exchanges; ++i) {
    auto step = exchange({0x60000000, 0x60000000, drovan::RETURN_INSTRUCTION}, 0x20000 + 16 * i, true, 0x70000);
    step.patches.push_back({std::vector<std::uint32_t>(kCount, i), 0x200000 + 0x100 * i, 1});
    body.emplace_back().kind = std::move(step);
    body.emplace_back().kind = compute("gemm", {relative(0), relative(1, 0x100)}, {8}, relative(0, 0x800));
  }
  quelm::TileProgram program{steps(repeat({{0x90000, 256}, {0xA0000, 512}}, std::move(body), kCount)), 0};
  run(state, program, 2 * static_cast<std::size_t>(exchanges));
}
BENCHMARK(BM_EmitPatchedRepeat)->Arg(512)->Arg(2048);

}  // namespace
