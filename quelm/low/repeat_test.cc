// Repeat lowering: one structured repeat run per tile, carried storage shared in place.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quelm/low/lower.h"
#include "quelm/low/testing/mid_graph_builder.h"
#include "quelm/low/testing/program_invariants.h"
#include "quelm/mid/testing/builders.h"

namespace quelm::low {
namespace {

using mid::MidValueId;
using mid::builders::flat;
using mid::builders::from_end;
using mid::builders::row_major;
using mid::builders::tensor;
using testing::GraphBuilder;
namespace e = low_lowering_error;

// Lets the body's output reuse the storage of its input 0, which is the carried argument in the
// add built below.
const mid::OutputAliasing kInPlace = mid::output_aliasing::MayAliasInputs{{0}};

// A 4x8 tensor whose row-major layout spreads rows over `tiles` tiles. That count is separate from
// the lowering's tile count: lowering rows_over(2) on three tiles leaves tile 2 with no shards.
mid::TensorType rows_over(std::uint16_t tiles) { return tensor({4, 8}, row_major(tiles, 1, {from_end(2, tiles)})); }

// A repeat carrying one value through `count` additions of the elements of one sequence:
// y = carried + element, yielded as the next carried value.
struct AccumulatingRepeat {
  // Makes one element input per iteration, named parameter.0 up to parameter.<count-1>, and passes
  // `parameters` to each of them. With count 0 the iterated sequence is empty.
  explicit AccumulatingRepeat(std::uint32_t count, mid::TensorType type = rows_over(2),
                              mid::TensorType element_type = rows_over(2), bool parameters = false)
      : count(count) {
    carried = builder.input("carried", type);
    for (std::uint32_t i = 0; i < count; ++i) {
      elements.push_back(builder.input("parameter." + std::to_string(i), element_type, parameters));
    }
    // These are the body-region values: `argument` takes the carried value and `element` takes the
    // current element on each iteration, the add writes `yielded`, and `result` is the repeat's
    // output.
    argument = builder.value(type);
    element = builder.value(element_type);
    yielded = builder.value(type);
    result = builder.value(type);
    body.arguments = {argument, element};
    body.yields = {yielded};
    // The add reads argument as input 0 and element as input 1. Without the in-place aliasing set
    // on the next line, lowering refuses the repeat with RepeatRequiresInPlace{0}.
    body.operations = {builder.add(std::nullopt, argument, element, yielded)};
    body.operations[0].operator_plan->requirements.output_aliasing = kInPlace;
  }

  mid::MidOperation repeat() const {
    // Operation id 4 is the id that the checkpoint and provenance checks expect. The elements form
    // the one iterated sequence.
    return testing::repeat_operation(4, count, {carried}, {}, {elements}, {result}, body);
  }
  // Replaces every graph operation with the repeat and marks `result` as the graph output before
  // lowering. Calling it again installs a fresh copy of the current body.
  std::expected<LowProgram, LowLoweringError> lower(std::uint16_t tiles) {
    builder.graph().operations = {repeat()};
    builder.outputs({result});
    return lower_to_tiles(builder.graph(), testing::low_config(tiles, true));
  }

  // The number of iterations, which is also the number of element inputs.
  std::uint32_t count;
  GraphBuilder builder;
  MidValueId carried;
  std::vector<MidValueId> elements;
  MidValueId argument;
  MidValueId element;
  MidValueId yielded;
  MidValueId result;
  mid::MidRegion body;
};

// The value's shard on the tile.
LowShardId shard_on(const LowProgram& program, MidValueId value, std::uint16_t tile) {
  // Returns the first shard of the first matching LowValue that lies on the tile. If there is
  // none, it records a non-fatal failure and returns a default id so the test can go on.
  for (const LowValue& held : program.values) {
    if (held.value != value) continue;
    for (const LowShardId id : held.shards) {
      if (program.shards[id.index()].tile == tile) return id;
    }
  }
  ADD_FAILURE() << "no shard of " << debug(value) << " on tile " << tile;
  return {};
}

TEST(RepeatTest, EveryTileRunsTheRepeatOnceOverItsOwnShards) {
  AccumulatingRepeat accumulate(3);
  // The body's reader asks 16-byte alignment and an 8-byte access tail of the element.
  accumulate.body.operations[0].operator_plan->requirements.inputs[1].alignment = 16;
  accumulate.body.operations[0].operator_plan->requirements.inputs[1].access_tail_bytes = 8;
  // The values are laid out over two tiles but lowered on three.
  const auto program = accumulate.lower(3);
  ASSERT_TRUE(program) << debug(program.error());
  EXPECT_EQ(testing::program_invariant_violations(*program), std::vector<std::string>{});
  // There is one RepeatRun per tile, in tile order, so each tile's Repeat{tile} work item picks
  // out its own run.
  ASSERT_EQ(program->repeats.size(), 3u);
  for (std::uint16_t tile = 0; tile < 3; ++tile) {
    // The repeat, then its checkpoint.
    EXPECT_EQ(program->tiles[tile].items,
              (std::vector<TileWorkItem>{work_item::Repeat{tile}, work_item::Checkpoint{graph::OperationId{4}, 0}}));
    const RepeatRun& run = program->repeats[tile];
    EXPECT_EQ(run.count, 3u);
    EXPECT_EQ(run.provenance, (WorkProvenance{graph::OperationId{4}, accumulate.result, work_reason::Repeat{}}));
    EXPECT_EQ(run.body.tile, tile);
    if (tile == 2) {
      // The values lie on tiles 0 and 1: tile 2 repeats nothing, but still holds the run.
      EXPECT_TRUE(run.carried.empty() && run.iterated.empty() && run.body.items.empty());
      continue;
    }
    // The shards of the carried input, argument, yield and result on this tile.
    const LowShardId input = shard_on(*program, accumulate.carried, tile);
    const LowShardId argument = shard_on(*program, accumulate.argument, tile);
    const LowShardId yielded = shard_on(*program, accumulate.yielded, tile);
    const LowShardId result = shard_on(*program, accumulate.result, tile);
    EXPECT_EQ(run.carried, (std::vector<RepeatCarried>{RepeatCarried{input, argument, yielded, result}}));
    // The argument aliases the carried input, the yield may write over the argument, and the
    // result aliases the input. Together they give one storage per tile that every iteration
    // updates in place.
    EXPECT_EQ(program->shards[argument.index()].definition, ShardDefinition(shard_definition::Alias{input}));
    EXPECT_EQ(program->shards[yielded.index()].definition, ShardDefinition(shard_definition::WritableAlias{argument}));
    EXPECT_EQ(program->shards[result.index()].definition, ShardDefinition(shard_definition::Alias{input}));

    // This tile's shard of each element, in sequence order.
    std::vector<LowShardId> elements;
    for (const MidValueId value : accumulate.elements) elements.push_back(shard_on(*program, value, tile));
    // 2 rows of 8 F16 elements and the tail: 40 bytes, rounded up to 48.
    EXPECT_EQ(
        run.iterated,
        (std::vector<RepeatIterated>{RepeatIterated{elements, shard_on(*program, accumulate.element, tile), 48, 16}}));
    // The body holds a single kernel, and it writes straight into the yielded shard, which is the
    // carried storage.
    ASSERT_EQ(run.body.items.size(), 1u);
    const KernelRun& kernel = program->kernel_runs.at(std::get<work_item::Kernel>(run.body.items[0]).index);
    EXPECT_EQ(kernel.output.shard, yielded);
  }
}

TEST(RepeatTest, CarriedValuesShareStorageWhenYieldedInPlaceOrAfterTheirLastUse) {
  const struct {
    std::string name;
    std::function<void(AccumulatingRepeat&)> body;
    std::optional<LowLoweringError> error;
    bool writable;
  } cases[] = {
      {"an in-place addition", [](AccumulatingRepeat&) {}, std::nullopt, true},
      {"the argument yielded unchanged", [](AccumulatingRepeat& r) { r.body.yields = {r.argument}; }, std::nullopt,
       false},
      {"a fresh result after the argument's last use",
       [](AccumulatingRepeat& r) {
         // The add now writes a fresh intermediate, and the gelu writes the yield only after the
         // argument's last read. The yield can still take the argument's storage, so `writable` is
         // true.
         const MidValueId sum = r.builder.value(r.builder.type(r.yielded));
         r.body.operations = {r.builder.add(std::nullopt, r.argument, r.element, sum),
                              r.builder.gelu(std::nullopt, sum, r.yielded)};
       },
       std::nullopt, true},
      {"a fresh result of an operation reading the argument",
       [](AccumulatingRepeat& r) {
         // An add that reads the argument but must not alias it leaves no way for carried value 0
         // to stay in place.
         r.body.operations[0].operator_plan->requirements.output_aliasing = mid::output_aliasing::Fresh{};
       },
       e::RepeatRequiresInPlace{0}, false},
      {"the argument read after the fresh result",
       [](AccumulatingRepeat& r) {
         // A third operation reads the argument after the gelu has written the yield. Sharing
         // storage would overwrite the argument before that read, so lowering refuses it.
         const MidValueId sum = r.builder.value(r.builder.type(r.yielded));
         const MidValueId late = r.builder.value(r.builder.type(r.yielded));
         r.body.operations = {r.builder.add(std::nullopt, r.argument, r.element, sum),
                              r.builder.gelu(std::nullopt, sum, r.yielded),
                              r.builder.gelu(std::nullopt, r.argument, late)};
       },
       e::RepeatRequiresInPlace{0}, false},
      {"a yield nothing produces",
       [](AccumulatingRepeat& r) { r.body.yields = {r.builder.value(r.builder.type(r.yielded))}; },
       e::RepeatRequiresInPlace{0}, false},
  };
  // Each case starts from a fresh two-element repeat lowered on two tiles. Only the body is
  // changed.
  for (const auto& c : cases) {
    AccumulatingRepeat accumulate(2);
    c.body(accumulate);
    const auto program = accumulate.lower(2);
    if (c.error) {
      EXPECT_EQ(program, std::unexpected(*c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(program) << c.name << ": " << debug(program.error());
    EXPECT_EQ(testing::program_invariant_violations(*program), std::vector<std::string>{}) << c.name;
    for (const RepeatRun& run : program->repeats) {
      ASSERT_EQ(run.carried.size(), 1u) << c.name;
      const RepeatCarried& carried = run.carried[0];
      // The yield gets its own writable alias shard only when something writes it. When the
      // argument itself is yielded, the two shards are the same and the definition is not a
      // WritableAlias.
      EXPECT_EQ(carried.yielded != carried.argument, c.writable) << c.name;
      const ShardDefinition& yielded = program->shards[carried.yielded.index()].definition;
      EXPECT_EQ(yielded == ShardDefinition(shard_definition::WritableAlias{carried.argument}), c.writable) << c.name;
    }
  }
}

TEST(RepeatTest, InconsistentRepeatsAreRefused) {
  const struct {
    std::string name;
    std::function<void(mid::MidOperation&, mid::MidRepeat&)> change;
    LowLoweringError error;
  } cases[] = {
      {"an extra input", [](mid::MidOperation& o, mid::MidRepeat&) { o.inputs.push_back(o.inputs[0]); },
       e::InvalidRepeat{}},
      {"no result", [](mid::MidOperation& o, mid::MidRepeat&) { o.results.clear(); }, e::InvalidRepeat{}},
      {"a missing argument", [](mid::MidOperation&, mid::MidRepeat& r) { r.body.arguments.pop_back(); },
       e::InvalidRepeat{}},
      {"an extra yield", [](mid::MidOperation&, mid::MidRepeat& r) { r.body.yields.push_back(r.body.yields[0]); },
       e::InvalidRepeat{}},
      {"a short sequence", [](mid::MidOperation&, mid::MidRepeat& r) { r.iterated_inputs[0].pop_back(); },
       e::InvalidRepeat{}},
      {"an argument without shards",
       [](mid::MidOperation&, mid::MidRepeat& r) { r.body.arguments[1] = MidValueId{99}; },
       e::UnknownValue{MidValueId{99}}},
  };
  for (const auto& c : cases) {
    AccumulatingRepeat accumulate(2);
    // Each case changes a copy of the repeat operation, or its MidRepeat, before it is put into
    // the graph. No outputs are marked here.
    mid::MidOperation operation = accumulate.repeat();
    auto& repeat = std::get<mid::mid_operation_kind::Repeat>(operation.kind).repeat;
    c.change(operation, repeat);
    accumulate.builder.graph().operations = {operation};
    // Value 99 was never created, so the argument it replaces has no shards.
    EXPECT_EQ(lower_to_tiles(accumulate.builder.graph(), testing::low_config(2)), std::unexpected(c.error)) << c.name;
  }
}

TEST(RepeatTest, AnIteratedInputWithoutElementsHasNoStride) {
  // With count 0 the sequence has no elements, so no block or stride can be derived for sequence
  // 0.
  AccumulatingRepeat accumulate(0);
  EXPECT_EQ(accumulate.lower(2), std::unexpected(LowLoweringError(e::InvalidIteratedBlocks{0})));
}

// Placement lays a sequence's elements out in one strided block on the repeat's tile: an element
// found only on another tile cannot be part of it. Parameters in storage classes of their own turn
// apart: the second element lands on tile 1 while the body reads tile 0.
TEST(RepeatTest, ElementsOnOtherTilesThanTheBodysShardAreRefused) {
  const mid::TensorType one_tile = tensor({4, 8}, row_major(1, 1, {}));
  AccumulatingRepeat accumulate(2, one_tile, one_tile, true);
  // The element inputs are parameters laid out on one tile, but the lowering uses two tiles.
  const auto program = accumulate.lower(2);
  EXPECT_EQ(program, std::unexpected(LowLoweringError(e::InvalidIteratedBlocks{0})));
}

// The body addresses one storage per argument and tile: an argument with several shards on a
// tile (a flat layout cuts a tile's run at row boundaries) cannot be repeated.
TEST(RepeatTest, ArgumentsWithSeveralShardsOnATileAreRefused) {
  // On a single tile, `rows` gives one shard per value, while `cut` splits the value at row
  // boundaries into several shards on that tile.
  const mid::TensorType rows = tensor({4, 8}, row_major(1, 1, {}));
  const mid::TensorType cut = tensor({4, 8}, flat(1, 8));
  const struct {
    std::string name;
    mid::TensorType carried;
    mid::TensorType element;
    bool invariant;
  } cases[] = {{"carried", cut, rows, false}, {"element", rows, cut, false}, {"invariant", rows, rows, true}};
  for (const auto& c : cases) {
    AccumulatingRepeat accumulate(2, c.carried, c.element);
    // The body here reads only the carried argument. The cut element is still refused even though
    // nothing reads it.
    if (c.element == cut || c.invariant) {
      // The body reads the carried value only.
      accumulate.body.operations = {accumulate.builder.gelu(std::nullopt, accumulate.argument, accumulate.yielded)};
      accumulate.body.operations[0].operator_plan->requirements.output_aliasing = kInPlace;
    }
    mid::MidOperation repeat = accumulate.repeat();
    if (c.invariant) {
      // Adds one invariant input. Its body argument is inserted after the carried argument and
      // before the element argument, and the value itself is appended to the operation's inputs.
      const MidValueId bias = accumulate.builder.input("bias", cut);
      const MidValueId bias_argument = accumulate.builder.value(cut);
      auto& body = std::get<mid::mid_operation_kind::Repeat>(repeat.kind).repeat;
      body.invariant_inputs = 1;
      body.body.arguments.insert(body.body.arguments.begin() + 1, bias_argument);
      repeat.inputs.push_back(bias);
    }
    accumulate.builder.graph().operations = {repeat};
    // One tile, so every shard of a cut value lands on tile 0.
    const auto program = lower_to_tiles(accumulate.builder.graph(), testing::low_config(1));
    EXPECT_EQ(program, std::unexpected(LowLoweringError(e::InvalidRepeat{})))
        << c.name << ": " << (program ? "lowered" : debug(program.error()));
  }
}

// One yield shard cannot take the storage of two carried arguments.
TEST(RepeatTest, TwoCarriedValuesCannotYieldOneValue) {
  GraphBuilder builder;
  const mid::TensorType type = rows_over(2);
  const MidValueId first = builder.input("first", type);
  const MidValueId second = builder.input("second", type);
  const MidValueId a0 = builder.value(type);
  const MidValueId a1 = builder.value(type);
  const MidValueId sum = builder.value(type);
  const MidValueId r0 = builder.value(type);
  const MidValueId r1 = builder.value(type);
  mid::MidOperation add = builder.add(std::nullopt, a0, a1, sum);
  // The add may alias either input, so both carried arguments are offered the storage of `sum`.
  add.operator_plan->requirements.output_aliasing = mid::output_aliasing::MayAliasInputs{{0, 1}};
  const mid::MidRegion body{
      .arguments = {a0, a1}, .operations = {add}, .yields = {sum, sum}, .estimated_cycles = 0, .peak_memory = {}};
  // Operation 0 has two carried values, no other inputs and no iterated sequences, and runs two
  // iterations. Both yields are `sum`, so the second carried value cannot get storage of its own,
  // which gives error index 1.
  builder.append(testing::repeat_operation(0, 2, {first, second}, {}, {}, {r0, r1}, body)).outputs({r0, r1});
  EXPECT_EQ(lower_to_tiles(builder.graph(), testing::low_config(2)),
            std::unexpected(LowLoweringError(e::RepeatRequiresInPlace{1})));
}

}  // namespace
}  // namespace quelm::low
