// The whole road of one request, for the end-to-end tests and the compile-time benchmark: a graph
// is planned, lowered to tiles, placed, given its kernel build plan and its exchanges, lowered to
// tile programs and emitted, tile by tile. Every result and the time of every stage are kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quelm/exchange/records.h"
#include "quelm/graph/graph.h"
#include "quelm/kernel/build_plan.h"
#include "quelm/low/program.h"
#include "quelm/mid_types/config.h"
#include "quelm/mid/lowering_state.h"
#include "quelm/place/place.h"
#include "quelm/support/debug.h"
#include "quelm/tile/lowering.h"
#include "quelm/tile_program.h"

namespace quelm::road {

// The stages in road order; `Done` when every tile reached emitted words.
enum class Stage { Plan, Low, Place, KernelPlan, Exchange, TileLowering, Emit, Done };
QUELM_ENUM(Stage, Plan, Low, Place, KernelPlan, Exchange, TileLowering, Emit, Done)

struct RoadOptions {
  // Where the exchange rows start; the code lies below them, the placed data above them.
  std::uint32_t exchange_code_start = 0x4D000;
  std::uint32_t code_base = 0x10000;
  // Execution tiles beyond the program's own, which only take part in the exchanges.
  std::uint16_t idle_tiles = 2;
};

// Where the road's symbol table puts runtime routines and kernels: one 16-byte slot each from here,
// clear of the code, the rows and the data.
inline constexpr std::uint32_t kSymbolBase = 0x1000;
inline constexpr std::uint32_t kSymbolSlot = 16;

// The routines emitted code calls itself, and the copy routines tile lowering calls for local
// copies.
const std::vector<std::string>& runtime_routines();
const std::vector<std::string>& copy_routines();

struct StageTime {
  Stage stage = Stage::Plan;
  std::chrono::nanoseconds time{};
};

// Everything the road made. The tile lowering borrows the program, placement, plan and phases kept
// here, so a Road stays where it was made.
struct Road {
  Road() = default;
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  std::optional<mid::MidGraph> mid;
  std::optional<low::LowProgram> program;
  std::optional<place::Placement> placement;
  std::optional<kernel::KernelBuildPlan> plan;
  std::optional<exchange::LoweredExchanges> exchanges;
  std::optional<tile::TileProgramLowering> lowering;
  // One per execution tile, tile order.
  std::vector<TileProgram> tiles;
  std::vector<GeneratedProgram> generated;
  SymbolTable symbols;
  // The stage that failed and its error in debug form; Done and empty when nothing failed.
  Stage stopped = Stage::Done;
  std::string error;
  std::vector<StageTime> times;
  // How many tiles run the program; the rest of `tiles` are idle.
  std::uint16_t program_tiles() const;
};

// Runs the road as far as it goes; whatever pool arena the caller is in runs its parallel steps.
std::unique_ptr<Road> run_road(const graph::ComputeGraph& graph, const mid::PipelineConfig& config,
                               const RoadOptions& options = {});

// The road's table for a plan: the runtime and copy routines and every retained symbol of the plan,
// each at its own slot.
SymbolTable road_symbols(const kernel::KernelBuildPlan& plan);

}  // namespace quelm::road
