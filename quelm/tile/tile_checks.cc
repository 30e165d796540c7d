// Scenario checks of tile-program lowering: the copy routine of a local copy never starts a worker
// without work, and randomly sized matrix products run through the whole pipeline to tile programs
// in which every program tile computes and ends its exchange programs properly, and every idle
// execution tile only passes through the exchanges.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "drovan/topology.h"
#include "drovan/words.h"
#include "quelm/exchange/lower.h"
#include "quelm/kernel/build_plan.h"
#include "quelm/low/lower.h"
#include "quelm/mid/testing/check_support.h"
#include "quelm/mid/testing/gemm_case.h"
#include "quelm/place/place.h"
#include "quelm/testing/check.h"
#include "quelm/tile/copy_call.h"
#include "quelm/tile/lowering.h"

namespace quelm::tile::tests {
namespace {

using quelm::testing::fail_check;
using quelm::testing::require;
using quelm::testing::seed_word;
using quelm::testing::WyRand;

}  // namespace

QUELM_CHECK(randomized_local_copy_calls_never_launch_zero_work_workers) {
  quelm::testing::for_each_case(seed_word("copy"), 1000, [](WyRand& rng, std::uint64_t) {
    const std::uint32_t bytes = 4 * rng.range(1, 4096);
    const low::LocalCopy copy{.pattern = low::copy_pattern::Contiguous{},
                              .source = low::LowShardId{0},
                              .source_offset = 0,
                              .destination = low::LowShardId{1},
                              .destination_offset = 0,
                              .bytes = bytes};
    const std::optional<CopyCall> call = local_copy_call(copy);
    if (!call) fail_check("absent optional: no copy routine");
    if (call->symbol == "tarsk_copy_u64") {
      if (call->arguments.size() != 2) fail_check("index out of range: the six-worker copy takes two arguments");
      QASSERT(call->arguments[0] != 0);
      QASSERT_EQ(48 * call->arguments[0] + 8 * call->arguments[1], bytes);
      QASSERT(call->arguments[1] < 6);
    } else {
      QASSERT_EQ(call->symbol, std::string_view("tarsk_static_copy_u32"));
      QASSERT_EQ(call->arguments, std::vector<std::uint32_t>{bytes / 4});
    }
  });
}

// Planned, lowered and placed GEMMs become tile programs: every program tile computes and ends each
// exchange with the return word; execution tiles beyond the program only take part, inactive, in
// every exchange.
QUELM_CHECK(randomized_gemms_finalize_to_address_resolved_tile_programs) {
  quelm::testing::for_each_case(seed_word("tile"), 32, [](WyRand& rng, std::uint64_t) {
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range(0, 3));
    const std::uint32_t row_multiple = rng.range(1, 8);
    const std::uint32_t columns = 64 * rng.range(1, 2);

    mid::checks::GemmCase c = mid::checks::gemm_case(tiles, row_multiple, columns);
    c.config = std::move(c.config).with_active_tile_counts(tiles);

    const mid::MidGraph mid_graph = require(mid::checks::lower_on_standard_road(c.graph, c.config));
    const low::LowProgram program = require(low::lower_to_tiles(mid_graph, c.config));
    const place::Placement placement = require(place::place(program));
    const kernel::KernelBuildPlan plan = require(kernel::KernelBuildPlan::from_program(program));
    const std::vector<exchange::PhysicalExchangePhase> phases =
        require(exchange::lower_exchanges(program, placement, drovan::Topology::c600(), false)).phases;

    const auto execution_tiles = static_cast<std::uint16_t>(tiles + rng.range(1, 4));
    const TileProgramLowering lowering =
        require(TileProgramLowering::create(program, placement, plan, phases, 0x4D000, execution_tiles, false));

    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      const TileProgram tile_program = require(lowering.lower_tile(tile));
      QASSERT(std::ranges::any_of(tile_program.steps, [](const TileStep& step) {
        return std::holds_alternative<tile_step::Compute>(step.kind);
      }));
      for (const TileStep& step : tile_program.steps) {
        const auto* exchange = std::get_if<tile_step::Exchange>(&step.kind);
        if (exchange == nullptr) continue;
        const std::optional<std::uint32_t> last =
            exchange->program.empty() ? std::nullopt : std::optional(exchange->program.back());
        QASSERT_EQ(last, std::optional(drovan::RETURN_INSTRUCTION));
      }
    }
    for (std::uint16_t tile = tiles; tile < execution_tiles; ++tile) {
      const TileProgram idle = require(lowering.lower_tile(tile));
      QASSERT_EQ(idle.steps.size(), phases.size());
      QASSERT(std::ranges::all_of(idle.steps, [](const TileStep& step) {
        const auto* exchange = std::get_if<tile_step::Exchange>(&step.kind);
        return exchange != nullptr && !exchange->active;
      }));
    }
  });
}

}  // namespace quelm::tile::tests
