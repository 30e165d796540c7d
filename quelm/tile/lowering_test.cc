/*
 * Tests TileProgramLowering against a two-tile fixture whose expected steps are built with the
 * same row layout, kernel materialisation and copy routine that the lowering uses, so each
 * expectation names resolved addresses directly. The tests cover a program tile and idle tiles
 * that mirror tile 0's exchanges. They also cover the execution-tile bound, the exchange code
 * limit and its overlap with placed data, and the repeat and work-item errors raised by
 * lower_tile. The remaining tests cover the program rules refused by create, and lowering from
 * several threads. Each case starts from a fresh Fixture, changes one thing, then calls create and
 * lower_tile.
 */
#include "quelm/tile/lowering.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "drovan/words.h"
#include "quelm/kernel/materialize.h"
#include "quelm/kernel/testing/runs.h"
#include "quelm/support/tile_memory.h"
#include "quelm/tile/rows.h"
#include "quelm/tile/testing/phases.h"

namespace quelm::tile {
namespace {

using exchange::ExchangeRowPatch;
using exchange::PhysicalExchangePhase;
using low::LowShardId;
using testing::IDLE_PROGRAM;
using testing::phase;
namespace error = tile_lowering_error;

// The fixture's rows start here, and its data at 0x60000 and up lies above them;
// EXCHANGE_CODE_LIMIT minus START sizes the longest row that still fits.
constexpr std::uint32_t START = 0x4D000;

// A two-tile program. Tile 0: phase 0, a copy and a GELU of shard 0 into shard 1, a checkpoint, and a
// repeat of three iterations over shards 3 to 5 (body shard 6) whose body runs phase 1 and a GELU
// of the current element into shard 7. Tile 1: phase 0, the checkpoint and a repeat running phase 1
// three times. Every shard holds 32 F16 elements (64 bytes).
struct Fixture {
  low::LowProgram program;
  place::Placement placement;
  kernel::KernelBuildPlan plan;
  std::vector<PhysicalExchangePhase> phases;

  Fixture() {
    program.tile_count = 2;
    for (std::uint32_t id = 0; id < 8; ++id) {
      low::LowShard shard = kernel::testing::shard_of(kernel::testing::view(id, {32}));
      // Shard 2 is the only tile-1 shard and shares address 0x60000 with shard 0 on tile 0, since
      // addresses are per tile.
      shard.tile = id == 2 ? 1 : 0;
      program.shards.push_back(shard);
    }
    // Shards 3 to 5 lie 64 bytes apart, matching the repeat's stride, and body shard 6 sits at
    // shard 3's address; shard 1 at 0x60040 follows shard 0's 64 bytes.
    placement.addresses = {{LowShardId{0}, 0x60000}, {LowShardId{1}, 0x60040}, {LowShardId{2}, 0x60000},
                           {LowShardId{3}, 0x61000}, {LowShardId{4}, 0x61040}, {LowShardId{5}, 0x61080},
                           {LowShardId{6}, 0x61000}, {LowShardId{7}, 0x62000}};
    // Copies 56 bytes from the start of shard 0 to byte 8 of shard 1, ending at shard 1's last
    // byte (8 + 56 = 64); the expected step writes to 0x60040 + 8 = 0x60048.
    program.local_copies.push_back(low::LocalCopy{.pattern = low::copy_pattern::Contiguous{},
                                                  .source = LowShardId{0},
                                                  .source_offset = 0,
                                                  .destination = LowShardId{1},
                                                  .destination_offset = 8,
                                                  .bytes = 56});
    // Run 1 reads body shard 6, so inside the repeat it is materialised with the repeat pointer in
    // place of shard 6's address.
    program.kernel_runs = {gelu(0, 1), gelu(6, 7)};
    const low::WorkProvenance provenance{std::nullopt, std::nullopt, low::work_reason::Repeat{}};
    // Three iterations over shards 3, 4 and 5, each seen by the body through shard 6; the body's
    // phase 1 row carries tile 0's repeat patch.
    program.repeats.push_back(
        low::RepeatRun{.carried = {},
                       .invariant = {},
                       .iterated = {low::RepeatIterated{.shards = {LowShardId{3}, LowShardId{4}, LowShardId{5}},
                                                        .body_shard = LowShardId{6},
                                                        .stride_bytes = 64,
                                                        .alignment = 8}},
                       .body = {.items = {low::work_item::Exchange{{1}}, low::work_item::Kernel{1}}, .tile = 0},
                       .provenance = provenance,
                       .count = 3});
    // Tile 1's repeat has no iterated storage, so its Repeat step has no pointers.
    program.repeats.push_back(low::RepeatRun{.carried = {},
                                             .invariant = {},
                                             .iterated = {},
                                             .body = {.items = {low::work_item::Exchange{{1}}}, .tile = 1},
                                             .provenance = provenance,
                                             .count = 3});
    // Both tiles reach this checkpoint, and idle tiles copy it too; it lowers to Checkpoint{.id =
    // 7, .breakpoint = 1}.
    const low::work_item::Checkpoint checkpoint{.operation = {7}, .breakpoint = 1};
    program.tiles = {{.items = {low::work_item::Exchange{{0}}, low::work_item::LocalCopy{0}, low::work_item::Kernel{0},
                                checkpoint, low::work_item::Repeat{0}},
                      .tile = 0},
                     {.items = {low::work_item::Exchange{{0}}, checkpoint, low::work_item::Repeat{1}}, .tile = 1}};
    // Built from the program as it stands here; cases that change the program afterwards keep this
    // plan.
    plan = kernel::KernelBuildPlan::from_program(program).value();
    // Phase 0 gives each tile its own program; phase 1 gives tile 1 the idle program and tile 0
    // one repeat patch at word offset 1 with one value for each of the three iterations.
    phases = {phase(0, {program_words(0), program_words(1)}),
              phase(1, {program_words(2), IDLE_PROGRAM}, {{ExchangeRowPatch{1, {10, 11, 12}}}})};
  }

  static low::KernelRun gelu(std::uint32_t input, std::uint32_t output) {
    return kernel::testing::run(mid::tile_kernel_spec::Gelu{},
                                kernel::testing::uniform_requirements(1, kernel::testing::F16),
                                {kernel::testing::view(input, {32})}, kernel::testing::view(output, {32}));
  }

  static testing::Program program_words(std::uint32_t n) { return testing::program(0x100 + n, 0x200 + n, n + 1); }

  // Three execution tiles by default, so tile 2 is the one idle tile, and diagnostics off, so no
  // row is checked against the data it moves.
  TileResult<TileProgramLowering> lowering(std::uint16_t execution_tiles = 3, std::uint32_t start = START) const {
    return TileProgramLowering::create(program, placement, plan, phases, start, execution_tiles, false);
  }

  // The expected Compute step comes from materialize_kernel_run itself, so these tests check which
  // run and which pointers the lowering passes on, not the kernel's operands.
  tile_step::Compute kernel_step(std::uint32_t run, const kernel::RepeatPointers& pointers = {}) const {
    return kernel::materialize_kernel_run(program.kernel_runs[run], program.shards, placement.addresses, plan, pointers)
        .value();
  }
};

// The Exchange step expected for a placed row. Patches are kept only when the caller asks, which
// is for the phase 1 row inside tile 0's repeat.
TileStep exchange_step(const PlacedExchange& row, bool with_patches) {
  return TileStep{tile_step::Exchange{.program = row.program,
                                      .address = row.address,
                                      .patches = with_patches ? row.patches : std::vector<ExchangePatch>{},
                                      .setup = row.setup,
                                      .cycle_sample_before = std::nullopt,
                                      .cycle_sample_after = std::nullopt,
                                      .incoming_base = row.incoming_base,
                                      .active = row.active}};
}

// Every expected repeat runs three times, as both fixture repeats do.
TileStep repeat_step(std::vector<tile_step::RepeatPointer> pointers, std::vector<TileStep> body) {
  return TileStep{tile_step::Repeat{std::move(pointers), std::move(body), std::nullopt, std::nullopt, 3}};
}

const TileStep CHECKPOINT{tile_step::Checkpoint{.id = 7, .breakpoint = 1}};

TEST(TileProgramLoweringTest, ProgramTileResolvesEveryAddress) {
  const Fixture fixture;
  const TileProgramLowering lowering = fixture.lowering().value();
  // The expected rows are tile 0's of the two program tiles, laid out from START.
  const ExchangeRowLayout rows = layout_exchange_rows(fixture.phases, 0, 2, START, false).value();
  const PlacedExchange& phase0 = rows.phases.at({0});
  const PlacedExchange& phase1 = rows.phases.at({1});
  // Phase 1's row must carry the repeat patch, or with_patches would not be exercised.
  ASSERT_FALSE(phase1.patches.empty());

  // Shard 6 is reached through repeat pointer 0 at offset 0.
  const kernel::RepeatPointers pointers = {{LowShardId{6}, tile_operand::RepeatRelative{0, 0}}};
  // The copy reads 0x60000 and writes 0x60048; the repeat's one pointer starts at shard 3's
  // 0x61000 and steps 64 bytes an iteration.
  const TileProgram expected{.steps = {exchange_step(phase0, false),
                                       TileStep{tile_step::Compute{"tarsk_copy_u64",
                                                                   {tile_operand::Absolute{0x60000}},
                                                                   {1, 1},
                                                                   tile_operand::Absolute{0x60048},
                                                                   std::nullopt,
                                                                   std::nullopt}},
                                       TileStep{fixture.kernel_step(0)}, CHECKPOINT,
                                       repeat_step({{0x61000, 64}}, {exchange_step(phase1, true),
                                                                     TileStep{fixture.kernel_step(1, pointers)}})},
                             .tile = 0};
  EXPECT_EQ(lowering.lower_tile(0), TileResult<TileProgram>(expected));
}

TEST(TileProgramLoweringTest, IdleTileFollowsTileZeroThroughTheExchanges) {
  const Fixture fixture;
  const TileProgramLowering lowering = fixture.lowering(4).value();
  // The idle row is the return instruction alone, inactive, with no patches or setup. Both phases'
  // idle rows share one row at START, so every idle exchange step names it.
  const PlacedExchange idle{.program = {drovan::RETURN_INSTRUCTION},
                            .address = START,
                            .patches = {},
                            .setup = std::nullopt,
                            .incoming_base = 0,
                            .active = false};
  // From tile 0's Exchange, LocalCopy, Kernel, Checkpoint and Repeat, the idle tile keeps the
  // exchange, the checkpoint and the repeat, whose body keeps only its exchange and which gets no
  // pointers.
  const TileProgram expected{
      .steps = {exchange_step(idle, false), CHECKPOINT, repeat_step({}, {exchange_step(idle, false)})}, .tile = 3};
  EXPECT_EQ(lowering.lower_tile(3), TileResult<TileProgram>(expected));
}

TEST(TileProgramLoweringTest, IdleTileOfAPlainProgramGetsOneInactiveExchangePerPhase) {
  Fixture fixture;
  // Two exchanges with a kernel between them; tile 2, idle under the default three execution
  // tiles, drops the kernel.
  fixture.program.tiles[0].items = {low::work_item::Exchange{{0}}, low::work_item::Kernel{0},
                                    low::work_item::Exchange{{1}}};
  const TileProgram idle = fixture.lowering().value().lower_tile(2).value();
  ASSERT_EQ(idle.steps.size(), 2u);
  for (const TileStep& step : idle.steps) {
    const auto* exchange = std::get_if<tile_step::Exchange>(&step.kind);
    ASSERT_NE(exchange, nullptr);
    EXPECT_FALSE(exchange->active);
  }
}

TEST(TileProgramLoweringTest, ExecutionTiles) {
  const Fixture fixture;
  EXPECT_TRUE(fixture.lowering(2).has_value());
  // One execution tile for a two-tile program: the error gives the tiles needed, 2, and the tiles
  // given, 1.
  EXPECT_EQ(fixture.lowering(1).error(), TileLoweringError(error::MissingExecutionTiles{2, 1}));
  const TileProgramLowering lowering = fixture.lowering(3).value();
  // Lowering tile 3 needs four execution tiles.
  EXPECT_EQ(lowering.lower_tile(3).error(), TileLoweringError(error::MissingExecutionTiles{4, 3}));
  // For tile 65535 the count needed is reported as 65535, the largest a std::uint16_t holds.
  EXPECT_EQ(lowering.lower_tile(65535).error(), TileLoweringError(error::MissingExecutionTiles{65535, 3}));
}

TEST(TileProgramLoweringTest, ExchangeCodeMemoryEndsBeforeInterleavedMemoryAndData) {
  // Tile 0 runs the return row in phase 0 and a row of `words` words of its own in phase 1.
  const auto with_row_words = [](std::uint32_t words) {
    Fixture fixture;
    // words - 1 delay words and a return make a row of exactly `words` words.
    testing::Program long_program(words - 1, drovan::delay_word(1));
    long_program.push_back(drovan::RETURN_INSTRUCTION);
    // Both tiles run the idle program in phase 0; only tile 0 runs the long row, in phase 1.
    fixture.phases = {phase(0, {IDLE_PROGRAM, IDLE_PROGRAM}), phase(1, {long_program, IDLE_PROGRAM})};
    // The data out of the rows' way.
    for (auto& [shard, address] : fixture.placement.addresses) address += 0x40000;
    return fixture;
  };
  // The return row at START, the long row 8 bytes on, ending at the limit exactly.
  const std::uint32_t fitting = (EXCHANGE_CODE_LIMIT - START - 8) / 4;
  const TileResult<TileProgramLowering> accepted = with_row_words(fitting).lowering();
  ASSERT_TRUE(accepted.has_value()) << debug(accepted.error());
  EXPECT_EQ(accepted->exchange_code_end(), EXCHANGE_CODE_LIMIT);
  // One word more ends the rows at 0x80004; the error gives the rows' start, their end and the
  // limit.
  EXPECT_EQ(with_row_words(fitting + 1).lowering().error(),
            TileLoweringError(error::ExchangeCodeMemory{START, EXCHANGE_CODE_LIMIT + 4, EXCHANGE_CODE_LIMIT}));

  // Data in the way: a shard of tile 0 that begins inside its rows, or ends inside them.
  const std::uint32_t row_end = layout_exchange_rows(Fixture().phases, 0, 2, START, false).value().end;
  Fixture inside;
  // Shard 7 starts inside the rows, so the first shared byte is its own start.
  inside.placement.addresses[LowShardId{7}] = START + 0x10;
  EXPECT_EQ(inside.lowering().error(), TileLoweringError(error::ExchangeCodeMemory{START, row_end, START + 0x10}));
  Fixture overlapping_start;
  // Shard 7 from START - 0x20 covers 64 bytes up to START + 0x20, so the first shared byte is
  // START itself.
  overlapping_start.placement.addresses[LowShardId{7}] = START - 0x20;
  EXPECT_EQ(overlapping_start.lowering().error(), TileLoweringError(error::ExchangeCodeMemory{START, row_end, START}));
  // Data right behind the rows, below them, or behind another tile's shorter rows is no conflict.
  Fixture behind;
  behind.placement.addresses[LowShardId{7}] = row_end;
  // Shard 5's 64 bytes end exactly at START: they touch the rows but share no byte.
  behind.placement.addresses[LowShardId{5}] = START - 0x40;
  // Tile 1's rows end at START + 0x14, so tile 1's shard 2 at START + 0x18 lies behind them,
  // although it is inside tile 0's rows.
  ASSERT_EQ(layout_exchange_rows(behind.phases, 1, 2, START, false).value().end, START + 0x14);
  behind.placement.addresses[LowShardId{2}] = START + 0x18;
  EXPECT_TRUE(behind.lowering().has_value());
}

// A change to the fixture and the error it gives tile 0.
struct ErrorCase {
  std::string name;
  void (*change)(Fixture&);
  TileLoweringError error;
};

// Each change leaves the context buildable; tile 0 then fails with the case's error, and an idle
// tile, when asked, still lowers.
void expect_tile_zero_errors(std::span<const ErrorCase> cases, bool idle_tile_lowers) {
  for (const ErrorCase& c : cases) {
    Fixture fixture;
    c.change(fixture);
    const TileResult<TileProgramLowering> lowering = fixture.lowering();
    ASSERT_TRUE(lowering.has_value()) << c.name;
    // The context is built for every case, so each error here comes from lowering tile 0 alone.
    EXPECT_EQ(lowering->lower_tile(0), TileResult<TileProgram>(std::unexpected(c.error))) << c.name;
    // Tile 2 is idle under the default three execution tiles.
    if (idle_tile_lowers) {
      EXPECT_TRUE(lowering->lower_tile(2).has_value()) << c.name;
    }
  }
}

TEST(TileProgramLoweringTest, RepeatsAndTheirErrors) {
  // Shard 4 moved to 0x61044 is off the stride. A stride of 0xFFFFFFFC takes the third element
  // past 32 bits and is reported as Overflow. A repeat in another repeat's body is NestedRepeat
  // here, while a repeat in its own body is refused by create.
  const ErrorCase cases[] = {
      {"an iterated shard one word off", [](Fixture& f) { f.placement.addresses[LowShardId{4}] += 4; },
       error::InvalidRepeat{}},
      {"an unplaced iterated shard", [](Fixture& f) { f.placement.addresses.erase(LowShardId{5}); },
       error::InvalidRepeat{}},
      {"no iterated shards", [](Fixture& f) { f.program.repeats[0].iterated[0].shards.clear(); },
       error::InvalidRepeat{}},
      {"a stride that is not whole words",
       [](Fixture& f) {
         // 66 is not a multiple of 4; shards 4 and 5 move to 0x61042 and 0x61084, so the addresses
         // follow the stride and only its size is wrong.
         f.program.repeats[0].iterated[0].stride_bytes = 66;
         f.placement.addresses[LowShardId{4}] = 0x61042;
         f.placement.addresses[LowShardId{5}] = 0x61084;
       },
       error::InvalidRepeat{}},
      {"a patch without a value per iteration", [](Fixture& f) { f.phases[1].repeat_patches[0][0].values.pop_back(); },
       error::InvalidRepeat{}},
      {"iterated storage past 32 bits", [](Fixture& f) { f.program.repeats[0].iterated[0].stride_bytes = 0xFFFFFFFC; },
       error::Overflow{}},
      {"a repeat in a repeat body",
       [](Fixture& f) { f.program.repeats[0].body.items.push_back(low::work_item::Repeat{1}); }, error::NestedRepeat{}},
      {"a halfword copy into the iterated element",
       [](Fixture& f) {
         // The 6-byte copy into shard 6 at offset 8 now sits in the repeat body as well as in tile
         // 0's list; the error names tile 0, the copy's offsets and its size.
         f.program.local_copies[0].destination = LowShardId{6};
         f.program.local_copies[0].bytes = 6;
         f.program.repeats[0].body.items.push_back(low::work_item::LocalCopy{0});
       },
       error::InvalidLocalCopy{0, LowShardId{0}, 0, LowShardId{6}, 8, 6}},
  };
  // Idle tiles examine neither the iterated storage nor the patches.
  expect_tile_zero_errors(cases, true);
}

// A copy in a repeat body from or into the iterated element reaches the current iteration's element
// through the repeat pointer, as a kernel does; the copy's other end stays absolute.
TEST(TileProgramLoweringTest, ACopyOfTheIteratedElementFollowsTheRepeatPointer) {
  // The copy becomes the repeat body's only item, and tile 0's list keeps only phase 0 and the
  // repeat, so the repeat is step 1.
  const auto body_copy = [](Fixture& f, LowShardId source, LowShardId destination) {
    f.program.local_copies[0].source = source;
    f.program.local_copies[0].destination = destination;
    f.program.repeats[0].body.items = {low::work_item::LocalCopy{0}};
    f.program.tiles[0].items = {low::work_item::Exchange{{0}}, low::work_item::Repeat{0}};
  };
  const auto copy_step = [](TileOperand source, TileOperand destination) {
    return TileStep{tile_step::Compute{"tarsk_copy_u64", {source}, {1, 1}, destination, std::nullopt, std::nullopt}};
  };
  struct Case {
    const char* name;
    LowShardId source, destination;
    TileStep step;
  };
  // From the element: source RepeatRelative{0, 0}, destination shard 7 plus 8 = 0x62008. Into it:
  // source 0x62000, destination pointer 0 plus offset 8.
  const Case cases[] = {
      {"from the element", LowShardId{6}, LowShardId{7},
       copy_step(tile_operand::RepeatRelative{0, 0}, tile_operand::Absolute{0x62008})},
      {"into the element", LowShardId{7}, LowShardId{6},
       copy_step(tile_operand::Absolute{0x62000}, tile_operand::RepeatRelative{0, 8})},
  };
  for (const Case& c : cases) {
    Fixture fixture;
    body_copy(fixture, c.source, c.destination);
    const TileResult<TileProgram> program = fixture.lowering().value().lower_tile(0);
    ASSERT_TRUE(program.has_value()) << c.name << ": " << debug(program.error());
    const auto& repeat = std::get<tile_step::Repeat>(program->steps.at(1).kind);
    EXPECT_EQ(repeat.body, std::vector<TileStep>{c.step}) << c.name;
  }
}

TEST(TileProgramLoweringTest, WorkItemErrors) {
  // The error's first field here is 1, the copy source shard's tile, which the first two cases
  // move to tile 1.
  const error::InvalidLocalCopy copy{1, LowShardId{0}, 0, LowShardId{1}, 8, 56};
  const ErrorCase cases[] = {
      {"an unplaced copy source: the source shard's tile",
       [](Fixture& f) {
         // With shard 0 unplaced, the copy has no source address.
         f.program.shards[0].tile = 1;
         f.placement.addresses.erase(LowShardId{0});
       },
       copy},
      {"a copy destination past 32 bits",
       [](Fixture& f) {
         // 0x60040 + 0xFFFFFFF8 passes 32 bits; the error keeps the offset as given.
         f.program.shards[0].tile = 1;
         f.program.local_copies[0].destination_offset = 0xFFFFFFF8;
       },
       error::InvalidLocalCopy{1, LowShardId{0}, 0, LowShardId{1}, 0xFFFFFFF8, 56}},
      {"a copy no routine fits: the work list's tile", [](Fixture& f) { f.program.local_copies[0].bytes = 7; },
       error::InvalidLocalCopy{0, LowShardId{0}, 0, LowShardId{1}, 8, 7}},
      {"a phase without rows", [](Fixture& f) { f.program.tiles[0].items.push_back(low::work_item::Exchange{{2}}); },
       error::UnknownExchange{}},
      {"a kernel run that cannot be materialised", [](Fixture& f) { f.placement.addresses.erase(LowShardId{7}); },
       error::Kernel{kernel::kernel_materialization_error::UnplacedShard{LowShardId{7}}}},
  };
  expect_tile_zero_errors(cases, false);
}

// A program that breaks a rule the tile code rests on is refused when the context is built, before
// any tile is lowered or emitted, and nothing handed in changes.
TEST(TileProgramLoweringTest, CreationRefusesProgramsThatBreakTheirOwnRules) {
  // IPU21_INTERLEAVED_REGION_LIMIT - 32 leaves half of shard 7's 64 bytes past the end. With tile
  // count 0, both the work lists and the shard tiles are out of range, and the work-list rule is
  // the one reported.
  const ErrorCase cases[] = {
      {"a kernel output shard on tile 0xFFFF", [](Fixture& f) { f.program.shards[1].tile = 0xFFFF; },
       error::InvalidProgram{"a shard on a tile beyond the tile count"}},
      {"a placed address of 0x7FFF0000", [](Fixture& f) { f.placement.addresses[LowShardId{7}] = 0x7FFF0000; },
       error::InvalidProgram{"a placed shard past the end of tile memory"}},
      {"a shard whose bytes run past the tile's memory",
       [](Fixture& f) { f.placement.addresses[LowShardId{7}] = IPU21_INTERLEAVED_REGION_LIMIT - 32; },
       error::InvalidProgram{"a placed shard past the end of tile memory"}},
      {"tile count 0 with the work lists and shards of two tiles", [](Fixture& f) { f.program.tile_count = 0; },
       error::InvalidProgram{"a work list beyond the tile count"}},
      {"a program tile without a work list", [](Fixture& f) { f.program.tile_count = 3; },
       error::InvalidProgram{"a program tile without a work list"}},
      {"a work item index out of range",
       [](Fixture& f) { f.program.tiles[0].items.push_back(low::work_item::Kernel{9}); },
       error::InvalidProgram{"work item index out of range"}},
      // An idle tile, which follows tile 0's list, would follow it forever.
      {"a repeat inside its own body",
       [](Fixture& f) { f.program.repeats[0].body.items.push_back(low::work_item::Repeat{0}); },
       error::InvalidProgram{"repeat inside its own body"}},
  };
  for (const ErrorCase& c : cases) {
    Fixture fixture;
    c.change(fixture);
    // A copy taken before create, to show that the refused call left the program, placement, plan
    // and phases as they were.
    const Fixture handed = fixture;
    const TileResult<TileProgramLowering> lowering = fixture.lowering();
    ASSERT_FALSE(lowering.has_value()) << c.name;
    EXPECT_EQ(lowering.error(), c.error) << c.name;
    EXPECT_EQ(fixture.program, handed.program) << c.name;
    EXPECT_EQ(fixture.placement, handed.placement) << c.name;
    EXPECT_EQ(fixture.plan, handed.plan) << c.name;
    EXPECT_EQ(fixture.phases, handed.phases) << c.name;
  }

  // The bound is the end of tile memory for the standard class too, which may lie above the
  // interleaved memory's base.
  Fixture at_the_end;
  // Shard 7's 64 bytes end exactly at the limit; this is accepted, and tile 0 still lowers with
  // its kernel writing there.
  at_the_end.placement.addresses[LowShardId{7}] = IPU21_INTERLEAVED_REGION_LIMIT - 64;
  const TileResult<TileProgramLowering> lowering = at_the_end.lowering();
  ASSERT_TRUE(lowering.has_value()) << debug(lowering.error());
  EXPECT_TRUE(lowering->lower_tile(0).has_value());
}

TEST(TileProgramLoweringTest, TilesLoweredConcurrentlyMatchTilesLoweredInOrder) {
  Fixture fixture;
  // Rows differing per tile and phase, shared across phases of some tiles.
  quelm::testing::WyRand rng(0x74696C6573);
  constexpr std::uint16_t tiles = 48;
  fixture.program.tile_count = tiles;
  // Tiles 2 to 47 take tile 1's work list, and every list then ends with phase 2.
  for (std::uint16_t t = 2; t < tiles; ++t) fixture.program.tiles.push_back(fixture.program.tiles[1]);
  for (low::TileWorkList& list : fixture.program.tiles) list.items.push_back(low::work_item::Exchange{{2}});
  // Three random phases of three iterations each replace the fixture's.
  fixture.phases = testing::random_phases(rng, tiles, 3, 3);
  // Only tile 0 keeps repeat patches in phase 1, as in the fixture.
  for (std::uint16_t t = 1; t < tiles; ++t) fixture.phases[1].repeat_patches[t].clear();
  // Sixteen idle tiles beyond the 48 program tiles.
  const TileProgramLowering lowering = fixture.lowering(tiles + 16).value();

  std::vector<TileResult<TileProgram>> in_order;
  for (std::uint16_t t = 0; t < lowering.execution_tiles(); ++t) in_order.push_back(lowering.lower_tile(t));
  // Every slot starts as an Overflow error, so a tile that no worker lowered would not match.
  std::vector<TileResult<TileProgram>> concurrent(in_order.size(), std::unexpected(error::Overflow{}));
  std::vector<std::thread> threads;
  // Eight workers take every eighth tile, so each slot is written by exactly one thread.
  for (std::size_t worker = 0; worker < 8; ++worker) {
    threads.emplace_back([&, worker] {
      for (std::size_t t = worker; t < concurrent.size(); t += 8) {
        concurrent[t] = lowering.lower_tile(static_cast<std::uint16_t>(t));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(concurrent, in_order);
  for (const auto& result : in_order) EXPECT_TRUE(result.has_value()) << debug(result.error());
}

}  // namespace
}  // namespace quelm::tile
