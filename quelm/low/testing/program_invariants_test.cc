/*
 * Checks program_invariant_violations on one hand-built two-tile program. Untouched, the program
 * must give no messages. Each table case breaks one invariant in a fresh copy and expects some
 * message to contain a given text. Every case leans on the layout of valid_program, so any change
 * there must be checked against each expected string.
 */
#include "quelm/low/testing/program_invariants.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quelm::low::testing {
namespace {

// A four-element shard whose one extent covers all of it (start 0, logical and physical end 4).
// Callers pass the id that matches its position in the shard list.
LowShard shard(std::uint32_t id, std::uint16_t tile, ShardDefinition definition = shard_definition::Staging{}) {
  return LowShard{.tensor_type = mid::TensorType{{4}, {}},
                  .extents = {ShardExtent{0, 0, 4, 4}},
                  .definition = std::move(definition),
                  .id = LowShardId{id},
                  .tile = tile};
}

// Its extent equals the one shard() gives, so the view covers a whole shard and lies on that
// shard's tile.
ShardView whole(std::uint32_t id) { return ShardView{LowShardId{id}, {ShardExtent{0, 0, 4, 4}}}; }

// Two tiles: phase 0 at the top level, then a repeat on each tile whose body enters phase 1 and runs
// a kernel; a copy on tile 1.
LowProgram valid_program() {
  LowProgram program;
  program.tile_count = 2;
  // Shards 0 and 2 sit on tile 0, and shards 1, 3 and 4 on tile 1. Shard 4 is the Alias that the
  // transfer case writes into.
  program.shards = {shard(0, 0), shard(1, 1), shard(2, 0), shard(3, 1),
                    shard(4, 1, shard_definition::Alias{LowShardId{3}})};
  // Phase 0 is entered in both top-level lists and phase 1 in both first repeat bodies, so each
  // phase has one level and both lists name them in the same order.
  program.exchange_phases = {ExchangePhase{{LogicalExchange{whole(0), {whole(1)}, false}}, {}, ExchangePhaseId{0}},
                             ExchangePhase{{LogicalExchange{whole(1), {whole(0)}, false}}, {}, ExchangePhaseId{1}}};
  // Reads shard 0 and writes shard 2, both on tile 0, and only tile 0's repeat body runs it.
  program.kernel_runs = {KernelRun::create({}, tile_kernel::Planned{mid::tile_kernel_spec::Gelu{}},
                                           {KernelOperand{{whole(0)}}}, whole(2), kernel_requirements::Operator{})};
  program.local_copies = {LocalCopy{copy_pattern::Contiguous{}, LowShardId{1}, 0, LowShardId{3}, 0, 8}};
  const auto body = [](std::uint16_t tile) {
    TileWorkList list{{work_item::Exchange{ExchangePhaseId{1}}}, tile};
    if (tile == 0) list.items.push_back(work_item::Kernel{0});
    return list;
  };
  // Two iterated elements match count 2, and stride 16 is a positive multiple of alignment 8.
  program.repeats = {
      RepeatRun{{}, {}, {RepeatIterated{{LowShardId{0}, LowShardId{2}}, LowShardId{0}, 16, 8}}, body(0), {}, 2},
      RepeatRun{{}, {}, {}, body(1), {}, 2}};
  // Tile 1 runs copy 0, whose shards 1 and 3 are on tile 1, between the top-level phase and its
  // repeat.
  program.tiles = {
      TileWorkList{{work_item::Exchange{ExchangePhaseId{0}}, work_item::Repeat{0}}, 0},
      TileWorkList{{work_item::Exchange{ExchangePhaseId{0}}, work_item::LocalCopy{0}, work_item::Repeat{1}}, 1}};
  program.values = {LowValue{{LowShardId{0}}, mid::MidValueId{0}}};
  program.inputs = {LowInput{"x", {LowShardId{0}}, mid::MidValueId{0}, false}};
  program.outputs = {LowValue{{LowShardId{1}}, mid::MidValueId{1}}};
  return program;
}

TEST(ProgramInvariantsTest, AValidProgramPasses) {
  EXPECT_EQ(program_invariant_violations(valid_program()), std::vector<std::string>{});
}

TEST(ProgramInvariantsTest, EachBrokenInvariantIsReported) {
  const struct {
    std::string name;
    std::function<void(LowProgram&)> corrupt;
    std::string expected;
  } cases[] = {
      {"a shard's own id", [](LowProgram& p) { p.shards[1].id = LowShardId{5}; }, "shard 1 has id 5"},
      {"a tile beyond the count", [](LowProgram& p) { p.shards[1].tile = 2; }, "shard 1 is on tile 2 of 2"},
      {"an alias of nothing", [](LowProgram& p) { p.shards[4].definition = shard_definition::Alias{LowShardId{9}}; },
       "shard 4 aliases missing shard 9"},
      {"a malformed extent", [](LowProgram& p) { p.shards[2].extents[0].logical_end = 5; },
       "shard 2 has a malformed extent"},
      {"a missing phase", [](LowProgram& p) { p.tiles[1].items[0] = work_item::Exchange{ExchangePhaseId{4}}; },
       "missing phase 4 on tile 1"},
      {"a phase on one tile only", [](LowProgram& p) { p.tiles[1].items.erase(p.tiles[1].items.begin()); },
       "tile 1 names phases [] at the top level"},
      {"phases out of order",
       [](LowProgram& p) {
         // The duplicate entry breaks the increasing order of the body's phases.
         p.repeats[0].body.items.insert(p.repeats[0].body.items.begin(), work_item::Exchange{ExchangePhaseId{1}});
       },
       "tile 0 names the phases of repeat 0 of the top level out of order"},
      {"a phase at two levels",
       [](LowProgram& p) {
         // Both top-level lists still agree, so only phase 1's membership of two levels is broken.
         for (auto& list : p.tiles) list.items.push_back(work_item::Exchange{ExchangePhaseId{1}});
       },
       "exchange phase 1 is entered at the top level and at repeat 0 of the top level"},
      {"a phase in no list",
       [](LowProgram& p) {
         p.exchange_phases.push_back(ExchangePhase{{}, {}, ExchangePhaseId{2}});
       },
       "exchange phase 2 is in no work list"},
      {"a kernel view on another tile", [](LowProgram& p) { p.kernel_runs[0].output = whole(1); },
       "kernel run 0 on tile 0 names shard 1 of tile 1 on tile 0"},
      {"a copy across tiles", [](LowProgram& p) { p.local_copies[0].destination = LowShardId{2}; },
       "copy 0 names shard 2 of another tile on tile 1"},
      {"a missing copy", [](LowProgram& p) { p.tiles[1].items[1] = work_item::LocalCopy{3}; },
       "missing copy 3 on tile 1"},
      {"a transfer into an alias", [](LowProgram& p) { p.exchange_phases[0].transfers[0].destinations = {whole(4)}; },
       "a transfer of phase 0 writes Alias shard 4"},
      {"repeated destinations",
       [](LowProgram& p) {
         // Shard 3 before shard 1 breaks the sorted order, while neither destination is an Alias.
         p.exchange_phases[0].transfers[0].destinations = {whole(3), whole(1)};
       },
       "a transfer of phase 0 has unsorted or repeated destinations"},
      {"a repeat body of another tile", [](LowProgram& p) { p.repeats[1].body.tile = 0; },
       "repeat run 1 on tile 1 has a body of tile 0"},
      {"an iterated stride off its alignment", [](LowProgram& p) { p.repeats[0].iterated[0].stride_bytes = 12; },
       "repeat run 0 has stride 12 for alignment 8"},
      {"an iterated input of the wrong length", [](LowProgram& p) { p.repeats[0].count = 3; },
       "repeat run 0 iterates 2 elements for count 3"},
      {"a value without shards", [](LowProgram& p) { p.values[0].shards.clear(); }, "value 0 has no shards"},
      {"an input without shards", [](LowProgram& p) { p.inputs[0].shards.clear(); }, "input x has no shards"},
      {"too few work lists", [](LowProgram& p) { p.tile_count = 3; }, "2 work lists for tile count 3"},
  };
  // A fresh program per case keeps corruptions from adding up.
  for (const auto& c : cases) {
    LowProgram program = valid_program();
    c.corrupt(program);
    const std::vector<std::string> violations = program_invariant_violations(program);
    // A corruption may break several invariants at once, so the test only asks that the intended
    // message be among them.
    EXPECT_TRUE(
        std::ranges::any_of(violations, [&](const std::string& v) { return v.find(c.expected) != std::string::npos; }))
        << c.name << ": " << debug(violations);
  }
}

}  // namespace
}  // namespace quelm::low::testing
