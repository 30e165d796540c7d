/*
 * Drives one graph through every compilation stage in order: Plan, Low, Place, KernelPlan,
 * Exchange, TileLowering and Emit. Each result is stored in an optional slot of a `Road`, and the
 * time of each stage that runs is recorded. Each stage reads the slots filled by earlier ones, so
 * the first failure ends the road with `stopped` and `error` set. A KernelPlan failure is held
 * back until Exchange has run. The file also fixes the runtime and copy routine lists and the
 * symbol table that gives each routine and retained plan symbol its own address slot.
 */
#include "quelm/testing/road/road.h"

#include <algorithm>
#include <utility>

#include "drovan/topology.h"
#include "quelm/cost/ipu21_cost_model.h"
#include "quelm/emit.h"
#include "quelm/exchange/lower.h"
#include "quelm/low/lower.h"
#include "quelm/mid/lower.h"
#include "quelm/support/parallel.h"
#include "quelm/support/try.h"

namespace quelm::road {

const std::vector<std::string>& runtime_routines() {
  // Built once on first call and returned by reference, so every caller sees the same list in the
  // same order.
  static const std::vector<std::string> routines{
      "tarsk_static_worker_barrier", "tarsk_static_complete",   "tarsk_static_host_run", "tarsk_static_repeat_call",
      "tarsk_static_sample_cycle",   "tarsk_static_patch_word", "tarsk_static_patch_row"};
  return routines;
}

const std::vector<std::string>& copy_routines() {
  static const std::vector<std::string> routines{"tarsk_copy_u64", "tarsk_copy_strided_u64", "tarsk_static_copy_u32",
                                                 "tarsk_static_copy_u16"};
  return routines;
}

SymbolTable road_symbols(const kernel::KernelBuildPlan& plan) {
  SymbolTable symbols;
  const auto add = [&](const std::string& symbol) {
    // The slot follows insertion order: the address is the base plus one slot per symbol already
    // in the table. The first runtime routine lands at 0x1000, and the first copy routine, after
    // the seven runtime routines, at 0x1000 + 16 × 7 = 0x1070.
    symbols.emplace(symbol, kSymbolBase + kSymbolSlot * static_cast<std::uint32_t>(symbols.size()));
  };
  // The runtime routines go in first, then the copy routines, then the plan's symbols; this order
  // fixes every address.
  for (const std::string& symbol : runtime_routines()) add(symbol);
  for (const std::string& symbol : copy_routines()) add(symbol);
  for (const std::string& symbol : plan.retained_symbols()) add(symbol);
  return symbols;
}

// Zero while the Low stage has produced no program.
std::uint16_t Road::program_tiles() const { return program ? program->tile_count : 0; }

namespace {

// Runs one stage, timing it; on failure records the stage and its error and returns false.
template <class Fn>
bool timed(Road& road, Stage stage, Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  auto result = fn();
  // The duration is recorded before the result is checked, so a failing stage still appears in
  // `times`.
  road.times.push_back({stage, std::chrono::steady_clock::now() - start});
  if (result) return true;
  // These overwrite any earlier `stopped` and `error`.
  road.stopped = stage;
  road.error = debug(result.error());
  return false;
}

// Keeps a stage's result in its slot; passes its error on.
template <class T, class E>
std::expected<void, E> into(std::optional<T>& slot, std::expected<T, E> result) {
  // On error the slot stays empty, so later code can tell which stages produced a result.
  if (!result) return std::unexpected(std::move(result.error()));
  slot.emplace(std::move(*result));
  return {};
}

}  // namespace

std::unique_ptr<Road> run_road(const graph::ComputeGraph& graph, const mid::PipelineConfig& config,
                               const RoadOptions& options) {
  // Function-local static: one cost model shared by every call of `run_road`.
  static const cost::Ipu21CostModel device;
  auto road = std::make_unique<Road>();
  Road& r = *road;
  // Each later lambda dereferences slots filled by the stages before it. The early returns ensure
  // those slots hold values when it runs.
  if (!timed(r, Stage::Plan, [&] { return into(r.mid, mid::lower(graph, config, device)); })) return road;
  if (!timed(r, Stage::Low, [&] { return into(r.program, low::lower_to_tiles(*r.mid, config)); })) return road;
  if (!timed(r, Stage::Place, [&] { return into(r.placement, place::place(*r.program)); })) return road;
  // Exchange lowering needs no build plan, so a program the plan refuses still gets its exchanges.
  const bool planned =
      timed(r, Stage::KernelPlan, [&] { return into(r.plan, kernel::KernelBuildPlan::from_program(*r.program)); });
  // Saves the KernelPlan failure, if any, so it can still be reported once Exchange has run; an
  // Exchange failure returns first and takes precedence.
  const Stage plan_stop = r.stopped;
  const std::string plan_error = r.error;
  if (!timed(r, Stage::Exchange, [&] {
        return into(r.exchanges, exchange::lower_exchanges(*r.program, *r.placement, drovan::Topology::c600(), false));
      })) {
    return road;
  }
  // Symbols and tile lowering both read `r.plan`, so the road stops here without a plan.
  if (!planned) {
    r.stopped = plan_stop;
    r.error = plan_error;
    return road;
  }
  r.symbols = road_symbols(*r.plan);
  // Idle tiles are added on top of the program's tiles; for example, 4 program tiles with the
  // default 2 idle tiles give 6 execution tiles.
  const auto execution_tiles = static_cast<std::uint16_t>(r.program->tile_count + options.idle_tiles);
  if (!timed(r, Stage::TileLowering, [&]() -> tile::TileResult<void> {
        QUELM_TRY(tile::TileProgramLowering lowering,
                  tile::TileProgramLowering::create(*r.program, *r.placement, *r.plan, r.exchanges->phases,
                                                    options.exchange_code_start, execution_tiles, false));
        // The lowering is moved into the `Road` before any tile is lowered, so `lower_tile` runs
        // on the instance that lives as long as the road.
        r.lowering.emplace(std::move(lowering));
        // Each execution tile index, idle ones included, is lowered in parallel; `r.tiles` holds
        // the results by index.
        QUELM_TRY(r.tiles, try_parallel_map_index(execution_tiles, [&](std::size_t tile) {
                    return r.lowering->lower_tile(static_cast<std::uint16_t>(tile));
                  }));
        return {};
      })) {
    return road;
  }
  // Emitted code takes no cycle samples and is set up for a single invocation.
  const CodegenOptions codegen{.start_cycle_sample = std::nullopt,
                               .end_cycle_sample = std::nullopt,
                               .code_base = options.code_base,
                               .invocation_count = 1};
  // Emit is the last stage: its result is not checked here, and on success `stopped` stays `Done`.
  timed(r, Stage::Emit, [&]() -> CodegenResult<void> {
    QUELM_TRY(r.generated, try_parallel_map(r.tiles, [&](const TileProgram& program) {
                return emit(program, r.symbols, HostProgram{}, codegen);
              }));
    return {};
  });
  return road;
}

}  // namespace quelm::road
