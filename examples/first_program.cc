// A first program: a GELU MLP planned for 16 tiles and taken through every stage to each tile's
// instruction words, printing what each stage made.
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "drovan/topology.h"
#include "quelm/cost/ipu21_cost_model.h"
#include "quelm/emit.h"
#include "quelm/exchange/lower.h"
#include "quelm/kernel/build_plan.h"
#include "quelm/low/lower.h"
#include "quelm/mid/lower.h"
#include "quelm/place/place.h"
#include "quelm/tile/lowering.h"

using namespace quelm;

// Every stage returns its result or its error; this program stops at the first error.
template <class T, class E>
T must(std::expected<T, E> result, const char* stage) {
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", stage, debug(result.error()).c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

int main() {
  constexpr std::uint16_t kTiles = 16;
  graph::ComputeGraph g;  // x [64, 64] -> GEMM w1 [64, 128] -> GELU -> GEMM w2 [128, 64]
  const graph::ValueId x = must(g.input("x", false, {64, 64}), "graph");
  const graph::ValueId w1 = must(g.parameter("w1", 64, 128), "graph");
  const graph::ValueId w2 = must(g.parameter("w2", 128, 64), "graph");
  const graph::ValueId h = must(g.inferred_result(graph::operation_kind::Gemm{}, {x, w1}), "graph");
  const graph::ValueId a = must(g.inferred_result(graph::operation_kind::Gelu{}, {h}), "graph");
  must(g.set_outputs({must(g.inferred_result(graph::operation_kind::Gemm{}, {a, w2}), "graph")}), "graph");

  mid::PipelineConfig config;  // the device's limits; every input in F16, its layout left to the planner
  config.operator_candidates = mid::default_operator_candidates(kTiles);
  config.search_width = 64;
  config.standard_reservation_bytes = 49152;
  config.tile_memory_limit_bytes = 588064;
  config.tile_count = kTiles;
  for (const graph::ValueId input : {x, w1, w2}) config.automatic_inputs[input] = mid::precision::F16{};

  const mid::MidGraph planned = must(mid::lower(g, config, cost::Ipu21CostModel()), "plan search");
  std::printf("plan search: %zu operations, %llu cycles estimated\n", planned.operations.size(),
              static_cast<unsigned long long>(planned.estimated_cycles));
  const low::LowProgram program = must(low::lower_to_tiles(planned, config), "tile lowering");
  std::printf("tile lowering: %zu shards, %zu kernel runs, %zu exchange phases\n", program.shards.size(),
              program.kernel_runs.size(), program.exchange_phases.size());
  const place::Placement placement = must(place::place(program), "placement");
  std::printf("placement: %zu shards placed\n", placement.addresses.size());
  const kernel::KernelBuildPlan kernels = must(kernel::KernelBuildPlan::from_program(program), "kernel build plan");
  std::printf("kernel build plan: %zu compilations\n", kernels.compilations.size());
  const exchange::LoweredExchanges exchanges =
      must(exchange::lower_exchanges(program, placement, drovan::Topology::c600(), false), "exchange scheduling");
  std::printf("exchange scheduling: %zu phases\n", exchanges.phases.size());
  // Each tile's exchange rows from 0x4D000, below its data.
  const tile::TileProgramLowering lowering =
      must(tile::TileProgramLowering::create(program, placement, kernels, exchanges.phases, 0x4D000, kTiles, false),
           "tile programs");

  // The kernels (the build plan's list) and the tile runtime's routines are built and linked outside
  // quelm, and that link gives each symbol its address. Here they get stand-in addresses.
  SymbolTable symbols;
  const auto add = [&](std::string_view symbol) { symbols.emplace(symbol, 0x1000 + 16 * symbols.size()); };
  for (const std::string& symbol : kernels.retained_symbols()) add(symbol);
  for (const char* routine :
       {"tarsk_static_complete", "tarsk_static_worker_barrier", "tarsk_static_patch_row", "tarsk_static_patch_word",
        "tarsk_static_sample_cycle", "tarsk_static_host_run", "tarsk_static_repeat_call", "tarsk_static_copy_u16",
        "tarsk_static_copy_u32", "tarsk_copy_u64", "tarsk_copy_strided_u64"})
    add(routine);

  // Each tile's code from 0x10000, below its exchange rows.
  const CodegenOptions options{.code_base = 0x10000, .invocation_count = 1};
  std::size_t steps = 0, bytes = 0, rows = 0;
  for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
    const TileProgram program_of_tile = must(lowering.lower_tile(tile), "tile programs");
    const GeneratedProgram code = must(emit(program_of_tile, symbols, HostProgram(), options), "emission");
    steps += program_of_tile.steps.size();
    bytes += code.bytes.size();
    rows += code.exchange_rows.size();
  }
  std::printf("tile programs: %zu steps on %u tiles\nemission: %zu instruction bytes, %zu exchange rows\n", steps,
              kTiles, bytes, rows);
}
