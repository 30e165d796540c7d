// Transformer-style graphs driven down the whole road, each stage's output checked by a verifier
// written apart from that stage, and the road run in pools of several sizes to show it gives the
// same words.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quelm/emit.h"
#include "quelm/testing/road/graphs.h"
#include "quelm/testing/road/road.h"
#include "quelm/testing/road/verifiers.h"

namespace quelm::road {
namespace {

struct RoadCase {
  std::string name;
  std::function<RoadGraph()> graph;
  // Where the road must stop: Done, or KernelPlan for a program running a kernel the build plan
  // has no implementation of yet.
  Stage stops = Stage::Done;
  // The kernel the build plan refuses, as its error shows it; empty for Done.
  std::string refused;
};

// The flash attention gives F32 and the output projection reads F16: the planner casts between
// them, a kernel the build plan does not have yet.
constexpr const char* kAttentionCast = "Unavailable(Cast { from: F32, to: F16 })";

std::vector<RoadCase> cases_at(std::uint16_t tiles, const LayerShape& shape) {
  return {
      {"gemm_chain", [=] { return gemm_chain(tiles, shape); }, Stage::Done, ""},
      {"gelu_mlp", [=] { return gelu_mlp(tiles, shape); }, Stage::Done, ""},
      {"residual_mlp", [=] { return residual_mlp(tiles, shape); }, Stage::KernelPlan, "Unavailable(Add"},
      {"attention_block", [=] { return attention_block(tiles, shape); }, Stage::KernelPlan, kAttentionCast},
      {"repeated_mlp", [=] { return repeated_mlp(tiles, shape, 3); }, Stage::Done, ""},
  };
}

constexpr LayerShape kSmall{64, 64, 2, 128};
// One token row per tile: the whole device.
constexpr LayerShape kDevice{1472, 64, 2, 128};

// ctest and gtest show a case by its name, not as the raw bytes of its record.
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class EndToEnd : public ::testing::TestWithParam<RoadCase> {};

void expect_no_faults(const Faults& faults, const char* verifier) {
  EXPECT_TRUE(faults.empty()) << verifier << ": " << faults.size() << " faults, first: " << faults.front();
}

TEST_P(EndToEnd, reaches_its_stage_and_every_verifier_passes) {
  const RoadGraph g = GetParam().graph();
  const std::unique_ptr<Road> road = run_road(g.graph, g.config);
  ASSERT_EQ(road->stopped, GetParam().stops) << road->error;
  if (road->stopped == Stage::KernelPlan) {
    EXPECT_NE(road->error.find(GetParam().refused), std::string::npos) << road->error;
  }
  ASSERT_TRUE(road->exchanges.has_value());
  expect_no_faults(verify_phase_items(*road->program), "phase items");
  expect_no_faults(verify_placement(*road->program, *road->placement), "placement");
  expect_no_faults(verify_exchanges(*road->program, *road->exchanges), "exchanges");
  if (road->stopped != Stage::Done) return;
  ASSERT_EQ(road->generated.size(), road->tiles.size());
  expect_no_faults(verify_symbols(*road->plan, road->tiles), "symbols");
  expect_no_faults(verify_idle_tiles(road->tiles, road->program_tiles()), "idle tiles");
  expect_no_faults(verify_rows(*road->program, *road->placement, *road->exchanges, road->tiles, road->generated,
                               RoadOptions{}.code_base),
                   "rows");
}

// The words and rows of every tile, compared tile by tile; the first difference.
std::optional<std::string> first_difference(const std::vector<GeneratedProgram>& a,
                                            const std::vector<GeneratedProgram>& b) {
  if (a.size() != b.size()) return fmt::format("{} tiles against {}", a.size(), b.size());
  for (std::size_t tile = 0; tile < a.size(); ++tile) {
    if (a[tile].bytes != b[tile].bytes) return fmt::format("tile {}: code differs", tile);
    if (a[tile].exchange_rows != b[tile].exchange_rows) return fmt::format("tile {}: rows differ", tile);
  }
  return std::nullopt;
}

std::unique_ptr<Road> road_in_arena(int threads, const RoadGraph& g) {
  tbb::task_arena arena(threads);
  return arena.execute([&] { return run_road(g.graph, g.config); });
}

TEST_P(EndToEnd, gives_the_same_words_on_1_2_and_8_threads) {
  if (GetParam().stops != Stage::Done) GTEST_SKIP() << "stops before emission";
  const RoadGraph g = GetParam().graph();
  const std::unique_ptr<Road> one = road_in_arena(1, g);
  ASSERT_EQ(one->stopped, Stage::Done) << one->error;
  for (int threads : {2, 8}) {
    const std::unique_ptr<Road> other = road_in_arena(threads, g);
    EXPECT_EQ(first_difference(one->generated, other->generated), std::nullopt) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(tiles_16, EndToEnd, ::testing::ValuesIn(cases_at(16, kSmall)),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(tiles_1472, EndToEnd, ::testing::ValuesIn(cases_at(1472, kDevice)),
                         [](const auto& info) { return info.param.name; });

// Each verifier finds its fault in a hand-broken copy of a good road.
class BrokenRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    graph_ = std::make_unique<RoadGraph>(gemm_chain(16, kSmall));
    road_ = run_road(graph_->graph, graph_->config);
  }
  static void TearDownTestSuite() {
    road_.reset();
    graph_.reset();
  }
  void SetUp() override { ASSERT_EQ(road_->stopped, Stage::Done) << road_->error; }
  static std::unique_ptr<RoadGraph> graph_;
  static std::unique_ptr<Road> road_;
};
std::unique_ptr<RoadGraph> BrokenRoad::graph_;
std::unique_ptr<Road> BrokenRoad::road_;

TEST_F(BrokenRoad, a_missing_exchange_item_is_found) {
  low::LowProgram program = *road_->program;
  auto& items = program.tiles.at(1).items;
  const auto exchange = std::ranges::find_if(
      items, [](const auto& item) { return std::holds_alternative<low::work_item::Exchange>(item); });
  ASSERT_NE(exchange, items.end());
  items.erase(exchange);
  EXPECT_EQ(verify_phase_items(program).size(), 1u);
}

TEST_F(BrokenRoad, overlapping_live_shards_are_found) {
  // The output of the first kernel on tile 0 moved onto its first input.
  const low::LowProgram& program = *road_->program;
  place::Placement placement = *road_->placement;
  const low::KernelRun* run = nullptr;
  for (const low::KernelRun& r : program.kernel_runs) {
    if (program.shards.at(r.output.shard.index()).tile == 0) {
      run = &r;
      break;
    }
  }
  ASSERT_NE(run, nullptr);
  placement.addresses.at(run->output.shard) = placement.addresses.at(run->inputs.at(0).views.at(0).shard);
  EXPECT_FALSE(verify_placement(program, placement).empty());
}

TEST_F(BrokenRoad, a_truncated_exchange_program_is_found) {
  exchange::LoweredExchanges exchanges = *road_->exchanges;
  bool cut = false;
  for (auto& phase : exchanges.phases) {
    for (auto& words : phase.programs) {
      if (words.size() > 1 && !cut) {
        words.pop_back();
        cut = true;
      }
    }
  }
  ASSERT_TRUE(cut);
  EXPECT_FALSE(verify_exchanges(*road_->program, exchanges).empty());
}

TEST_F(BrokenRoad, a_missing_symbol_is_found_and_refused_by_emission) {
  kernel::KernelBuildPlan plan = *road_->plan;
  std::string missing;
  for (auto& compilation : plan.compilations) {
    if (!compilation.symbols.empty() && missing.empty()) {
      missing = compilation.symbols.front();
      compilation.symbols.erase(compilation.symbols.begin());
    }
  }
  ASSERT_FALSE(missing.empty());
  EXPECT_FALSE(verify_symbols(plan, road_->tiles).empty());
  SymbolTable symbols = road_->symbols;
  symbols.erase(missing);
  const bool refused = std::ranges::any_of(road_->tiles, [&](const TileProgram& tile) {
    return !emit(tile, symbols, HostProgram{}, CodegenOptions{std::nullopt, std::nullopt, RoadOptions{}.code_base, 1});
  });
  EXPECT_TRUE(refused);
}

// Moves the first offset of the first setup patch of some tile one word on, in every step sharing
// its offsets table (emission refuses two tables at one address); returns the tile.
std::optional<std::size_t> shift_a_setup_offset(std::vector<TileProgram>& tiles) {
  for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
    std::optional<std::uint32_t> table;
    for (TileStep& step : tiles[tile].steps) {
      auto* exchange = std::get_if<tile_step::Exchange>(&step.kind);
      if (exchange == nullptr || !exchange->setup) continue;
      if (!table) table = exchange->setup->offsets_address;
      if (exchange->setup->offsets_address == *table) exchange->setup->offsets.front() += 4;
    }
    if (table) return tile;
  }
  return std::nullopt;
}

TEST_F(BrokenRoad, a_wrong_setup_offset_is_found_on_replay) {
  std::vector<TileProgram> tiles = road_->tiles;
  std::vector<GeneratedProgram> generated = road_->generated;
  const auto verify = [&] {
    return verify_rows(*road_->program, *road_->placement, *road_->exchanges, tiles, generated,
                       RoadOptions{}.code_base);
  };
  ASSERT_TRUE(verify().empty());
  const std::optional<std::size_t> tile = shift_a_setup_offset(tiles);
  ASSERT_TRUE(tile.has_value());
  const CodegenOptions codegen{std::nullopt, std::nullopt, RoadOptions{}.code_base, 1};
  generated[*tile] = emit(tiles[*tile], road_->symbols, HostProgram{}, codegen).value();
  EXPECT_FALSE(verify().empty());
}

TEST_F(BrokenRoad, a_row_over_placed_data_is_found) {
  place::Placement placement = *road_->placement;
  const std::uint32_t row = road_->generated.front().exchange_rows.front().address;
  for (auto& [shard, address] : placement.addresses) {
    if (road_->program->shards.at(shard.index()).tile == 0) {
      address = row;
      break;
    }
  }
  EXPECT_FALSE(verify_rows(*road_->program, placement, *road_->exchanges, road_->tiles, road_->generated,
                           RoadOptions{}.code_base)
                   .empty());
}

TEST_F(BrokenRoad, an_idle_tile_that_computes_is_found) {
  std::vector<TileProgram> tiles = road_->tiles;
  tiles.back().steps.push_back(TileStep{tile_step::Compute{.symbol = "tarsk_copy_u64",
                                                           .inputs = {tile_operand::Absolute{0x60000}},
                                                           .arguments = {1, 0},
                                                           .output = tile_operand::Absolute{0x60100},
                                                           .cycle_sample_before = std::nullopt,
                                                           .cycle_sample_after = std::nullopt}});
  EXPECT_FALSE(verify_idle_tiles(tiles, road_->program_tiles()).empty());
}

TEST_F(BrokenRoad, two_runs_one_byte_apart_differ) {
  std::vector<GeneratedProgram> other = road_->generated;
  other.back().bytes.back() ^= 1;
  EXPECT_NE(first_difference(road_->generated, other), std::nullopt);
}

}  // namespace
}  // namespace quelm::road
