// Over random hand-built programs of GEMM, GELU and rearrangement runs: the build plan serves every
// run, every call resolves to a symbol the link keeps, and materialisation calls the same symbol; and
// the same programs broken in one place are refused or planned, never stop the process, and are
// left as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "quelm/kernel/build_plan.h"
#include "quelm/kernel/materialize.h"
#include "quelm/kernel/testing/runs.h"
#include "quelm/testing/wyrand.h"

namespace quelm::kernel {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the fixtures are the test's vocabulary
using quelm::testing::WyRand;

// Uniform choice from a non-empty list; an empty list would make the upper bound wrap.
template <class T>
const T& pick(WyRand& rng, const std::vector<T>& choices) {
  return choices[rng.wide_range(0, choices.size() - 1)];
}

// Runs and the shards their views cover whole, shard ids handed out in order; with `repeats`, some
// runs stand in repeat bodies.
class RandomProgram {
 public:
  // Builds one to four tiles, each with up to six items. When `repeats` is set, about one item in
  // four is a repeat of two fresh runs with a count of one to four. Every run gets new whole
  // shards, so no two runs share a shard.
  explicit RandomProgram(WyRand& rng, bool repeats = false)
      : rng_(rng), builder_(static_cast<std::uint16_t>(rng.range(1, 4))) {
    const std::uint16_t tiles = builder_.program().tile_count;
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      const std::uint32_t runs = rng_.range(0, 6);
      for (std::uint32_t i = 0; i < runs; ++i) {
        if (repeats && rng_.range(0, 3) == 0) {
          const std::uint32_t count = rng_.range(1, 4);
          builder_.repeat(tile, {random_run(), random_run()}, count);
        } else {
          builder_.kernel(tile, random_run());
        }
      }
    }
  }

  // The builder adds no shards, so the program's shard list stays as the builder left it; the
  // shards the runs name are kept apart in shards_.
  const low::LowProgram& program() const { return builder_.program(); }
  // Shards in id order, so a shard's id value equals its index here; the first test relies on this
  // when it gives out addresses.
  const std::vector<low::LowShard>& shards() const { return shards_; }

 private:
  // GEMM, GELU and rearrangement are equally likely.
  low::KernelRun random_run() {
    switch (rng_.range(0, 2)) {
      case 0:
        return gemm();
      case 1:
        return gelu();
      default:
        return rearrange();
    }
  }

  // The new shard's id is the current shard count, so ids run 0, 1, 2, … in the order views are
  // made; the shard is built from the view so that the view covers it whole.
  low::ShardView whole(std::vector<low::ShardExtent> extents, mid::Precision precision, mid::Layout layout) {
    low::ShardView result{low::LowShardId{static_cast<std::uint32_t>(shards_.size())}, std::move(extents)};
    shards_.push_back(shard_of(result, std::move(precision), std::move(layout)));
    return result;
  }

  // Calls view() only for its extents; the shard id 0 it carries is replaced by the fresh id.
  low::ShardView whole(const std::vector<std::uint32_t>& lengths, mid::Precision precision,
                       mid::Layout layout = untiled_layout()) {
    return whole(view(0, lengths).extents, std::move(precision), std::move(layout));
  }

  // Interleaved weight loading is drawn only for F16; F32 runs always use standard loading.
  low::KernelRun gemm() {
    const bool f16 = rng_.coin();
    const mid::Precision precision = f16 ? F16 : F32;
    const auto mode = rng_.coin() ? mid::GemmKernelMode::Initialize : mid::GemmKernelMode::Accumulate;
    const auto weights = f16 && rng_.coin() ? mid::GemmWeightLoad::Interleaved : mid::GemmWeightLoad::Standard;
    const std::uint32_t inner = pick(rng_, std::vector<std::uint32_t>{16, 32, 64});
    const std::uint32_t columns = pick(rng_, std::vector<std::uint32_t>{32, 64, 128});
    const std::uint32_t rows = rng_.range(1, 40);
    const bool transposed = rng_.coin();
    const mid::Layout output_layout =
        transposed ? amp_layout(mid::AmpMatrixRole::TransposedOutput) : amp_layout(mid::AmpMatrixRole::Output);
    const low::ShardView left = whole({rows, inner}, precision);
    const low::ShardView right = whole({inner, columns}, precision);
    // A transposed output swaps the shape to columns by rows; either way the output shard is F32.
    const low::ShardView output =
        transposed ? whole({columns, rows}, F32, output_layout) : whole({rows, columns}, F32, output_layout);
    // The output requirement takes the run's multiply precision together with the output layout.
    return run(
        gemm_spec(mode, columns, inner, weights, precision),
        operator_requirements({requirement(precision), requirement(precision)}, requirement(precision, output_layout)),
        {left, right}, output);
  }

  low::KernelRun gelu() {
    // The second axis is always even, from 2 to 32.
    const std::vector<std::uint32_t> lengths = {rng_.range(1, 8), 2 * rng_.range(1, 16)};
    return run(mid::tile_kernel_spec::Gelu{}, uniform_requirements(1, F16), {whole(lengths, F16)}, whole(lengths, F16));
  }

  low::KernelRun rearrange() {
    const mid::Layout to = pick(rng_, std::vector<mid::Layout>{
                                          amp_layout(mid::AmpMatrixRole::Left),
                                          amp_layout(mid::AmpMatrixRole::TransposedRight),
                                          block_major_layout(64, 16),
                                          block_major_layout(32, 8),
                                      });
    const std::uint32_t physical_rows = pick(rng_, std::vector<std::uint32_t>{16, 32, 64});
    const std::uint32_t physical_columns = pick(rng_, std::vector<std::uint32_t>{16, 32});
    // Fields are axis, start, logical end and physical end: the logical end is drawn from 1 up to
    // the physical end, so the output may use only part of its shard.
    const low::ShardExtent rows{0, 0, rng_.range(1, physical_rows), physical_rows};
    const low::ShardExtent columns{1, 0, rng_.range(1, physical_columns), physical_columns};
    // The input is a whole row-major shard of the full physical size; the output shard's tensor
    // takes the physical ends from the output extents.
    const low::ShardView input = whole({physical_rows, physical_columns}, F16);
    const low::ShardView output = whole({rows, columns}, F16, to);
    return run(mid::tile_kernel_spec::Rearrange{untiled_layout(), to},
               conversion_requirements(requirement(F16), requirement(F16, to)), {input}, output);
  }

  // Held by reference, so the program must not outlive the generator it was built from.
  WyRand& rng_;
  ProgramBuilder builder_;
  std::vector<low::LowShard> shards_;
};

// 300 random programs without repeats, each built from the shared generator, so each iteration
// sees a different program.
TEST(KernelPropertyTest, EveryCallResolvesToARetainedSymbolAndMaterialises) {
  WyRand rng(0x6B65726E656C);
  for (int iteration = 0; iteration < 300; ++iteration) {
    const RandomProgram random(rng);
    const low::LowProgram& program = random.program();
    // Every generated program must be planned, and planning the same program twice must give an
    // equal result.
    const KernelAbiResult<KernelBuildPlan> plan = KernelBuildPlan::from_program(program);
    ASSERT_TRUE(plan.has_value()) << iteration << ": " << debug(plan.error());
    EXPECT_EQ(KernelBuildPlan::from_program(program), plan) << iteration;
    // Copied into a vector so that std::ranges::find can search it.
    const std::vector<std::string> retained(plan->retained_symbols().begin(), plan->retained_symbols().end());

    ShardAddresses addresses;
    // Gives each shard a distinct address 0x1000 bytes apart; shard 2, for instance, gets 0x62000.
    for (const low::LowShard& shard : random.shards()) addresses.emplace(shard.id, 0x60000 + 0x1000 * shard.id.value);
    for (const low::KernelRun& kernel_run : program.kernel_runs) {
      // Every run must resolve to a call whose symbol is among those the plan keeps.
      const KernelAbiResult<KernelCall> call = plan->call(kernel_run);
      ASSERT_TRUE(call.has_value()) << iteration << ": " << debug(call.error()) << " for " << debug(kernel_run);
      EXPECT_NE(std::ranges::find(retained, call->symbol), retained.end()) << iteration << ": " << call->symbol;
      // Materialising must choose the same symbol and arguments as the plan's call, and keep one
      // input per operand of the run.
      const auto step = materialize_kernel_run(kernel_run, random.shards(), addresses, *plan, {});
      ASSERT_TRUE(step.has_value()) << iteration << ": " << debug(step.error());
      EXPECT_EQ(step->symbol, call->symbol);
      EXPECT_EQ(step->arguments, call->arguments);
      EXPECT_EQ(step->inputs.size(), kernel_run.inputs.size());
    }
  }
}

// A work list of the program: a tile's, or a repeat's body.
low::TileWorkList& random_list(WyRand& rng, low::LowProgram& program) {
  // Tile lists come first, then repeat bodies; with 2 tiles and 3 repeats, index 3 gives the body
  // of repeats[1].
  const std::size_t lists = program.tiles.size() + program.repeats.size();
  const std::size_t index = rng.wide_range(0, lists - 1);
  return index < program.tiles.size() ? program.tiles[index] : program.repeats[index - program.tiles.size()].body;
}

// Mostly near the end of a list of `size`, sometimes far past it.
std::uint32_t random_index(WyRand& rng, std::size_t size) {
  // About one draw in eight goes far out: either the largest 32-bit value or anything up to 2^20.
  if (rng.range(0, 7) == 0) return rng.coin() ? std::numeric_limits<std::uint32_t>::max() : rng.range(0, 1u << 20);
  // Otherwise indices run from 0 to two past the end, so most are valid or just out of range.
  return rng.range(0, static_cast<std::uint32_t>(size) + 2);
}

low::TileWorkItem random_item(WyRand& rng, const low::LowProgram& program) {
  // Five kinds of item, equally likely.
  switch (rng.range(0, 4)) {
    case 0:
      // Exchange indices are drawn as if there were no phases, so they are small or far out.
      return low::work_item::Exchange{low::ExchangePhaseId{random_index(rng, 0)}};
    case 1:
      return low::work_item::LocalCopy{random_index(rng, program.local_copies.size())};
    case 2:
      return low::work_item::Kernel{random_index(rng, program.kernel_runs.size())};
    case 3:
      return low::work_item::Repeat{random_index(rng, program.repeats.size())};
    default:
      // A checkpoint for one of ten operation ids.
      return low::work_item::Checkpoint{graph::OperationId{rng.range(0, 9)}, 0};
  }
}

std::uint32_t random_extent_value(WyRand& rng) {
  static constexpr std::uint32_t kValues[] = {0, 1, 3, 7, 8, 16, 64, 65, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF};
  // A fixed set of values, from zero up to the largest 32-bit value, so a bound can become empty,
  // exceed the other bounds or reach the 32-bit limit.
  return kValues[rng.range(0, std::size(kValues) - 1)];
}

// Changes one thing of the program: an item, a list, a record list, a run's metadata, operands or
// output, a repeat's count or a tile number. True when the change breaks a rule the build plan
// checks before anything else: the program must then be refused with InvalidProgram.
bool mutate(WyRand& rng, low::LowProgram& program) {
  std::vector<low::KernelRun>& runs = program.kernel_runs;
  // Twelve kinds of change: cases 0 to 10 and the default.
  switch (rng.range(0, 11)) {
    case 0: {  // an item replaced, perhaps by one naming no record
      low::TileWorkList& list = random_list(rng, program);
      if (list.items.empty()) return false;
      list.items[rng.wide_range(0, list.items.size() - 1)] = random_item(rng, program);
      // Not marked broken: the test then only asks that the answer is deterministic and the
      // program is left as it was.
      return false;
    }
    case 1: {  // an item appended to a tile's list, which the walk always meets
      if (program.tiles.empty()) return false;
      low::TileWorkList& list = program.tiles[rng.wide_range(0, program.tiles.size() - 1)];
      list.items.push_back(random_item(rng, program));
      // Broken exactly when the appended item names a copy, run or repeat past its list; exchange
      // and checkpoint items are never marked broken.
      return std::visit(
          [&](const auto& item) {
            using Item = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<Item, low::work_item::LocalCopy>) {
              return item.index >= program.local_copies.size();
            } else if constexpr (std::is_same_v<Item, low::work_item::Kernel>) {
              return item.index >= runs.size();
            } else if constexpr (std::is_same_v<Item, low::work_item::Repeat>) {
              return item.index >= program.repeats.size();
            } else {
              return false;
            }
          },
          list.items.back());
    }
    case 2: {  // an item dropped
      low::TileWorkList& list = random_list(rng, program);
      // Dropping an item from a list that is already empty changes nothing.
      if (!list.items.empty())
        list.items.erase(list.items.begin() + static_cast<std::ptrdiff_t>(rng.wide_range(0, list.items.size() - 1)));
      return false;
    }
    case 3: {  // a record list emptied: every record is named by an item the walk meets
      const bool repeats = rng.coin();
      const bool named = repeats ? !program.repeats.empty() : !runs.empty();
      if (repeats) {
        program.repeats.clear();
      } else {
        runs.clear();
      }
      // Broken only when the cleared list had records, because items still name them; clearing an
      // empty list changes nothing.
      return named;
    }
    case 4: {  // a repeat in the body of a repeat, perhaps its own
      if (program.repeats.empty()) return false;
      const std::size_t outer = rng.wide_range(0, program.repeats.size() - 1);
      const std::size_t inner = rng.coin() ? outer : rng.wide_range(0, program.repeats.size() - 1);
      program.repeats[outer].body.items.push_back(low::work_item::Repeat{static_cast<std::uint32_t>(inner)});
      // A repeat that contains itself is marked broken; a repeat inside a different repeat is left
      // for the plan to decide.
      return inner == outer;
    }
    case 5:  // a run without metadata
      if (runs.empty()) return false;
      // A run without metadata must always be refused.
      runs[rng.wide_range(0, runs.size() - 1)].metadata = nullptr;
      return true;
    case 6:  // a run with another run's kernel and requirements
      if (runs.empty()) return false;
      // The source may be the same run, which leaves the program unchanged.
      runs[rng.wide_range(0, runs.size() - 1)].metadata = runs[rng.wide_range(0, runs.size() - 1)].metadata;
      return false;
    case 7: {  // an operand dropped, doubled, emptied or split
      if (runs.empty()) return false;
      low::KernelRun& run = runs[rng.wide_range(0, runs.size() - 1)];
      // With no inputs, or one time in four, the output's view becomes a new input.
      if (run.inputs.empty() || rng.range(0, 3) == 0) {
        run.inputs.push_back(low::KernelOperand{{run.output}});
        return false;
      }
      low::KernelOperand& input = run.inputs[rng.wide_range(0, run.inputs.size() - 1)];
      switch (rng.range(0, 2)) {
        case 0:
          // Removes the last input, whichever one was picked.
          run.inputs.pop_back();
          break;
        case 1:
          input.views.clear();
          break;
        default:
          // Gives the chosen input a second view, the output's.
          input.views.push_back(run.output);
          break;
      }
      return false;
    }
    case 8: {  // an output extent dropped, or one of its bounds changed
      if (runs.empty()) return false;
      std::vector<low::ShardExtent>& extents = runs[rng.wide_range(0, runs.size() - 1)].output.extents;
      if (extents.empty() || rng.range(0, 3) == 0) {
        // Drops the last output extent, or does nothing when there are none.
        if (!extents.empty()) extents.pop_back();
        return false;
      }
      low::ShardExtent& extent = extents[rng.wide_range(0, extents.size() - 1)];
      std::uint32_t* bounds[] = {&extent.start, &extent.logical_end, &extent.physical_end};
      *bounds[rng.range(0, 2)] = random_extent_value(rng);
      return false;
    }
    case 9:  // a repeat's count
      if (!program.repeats.empty())
        program.repeats[rng.wide_range(0, program.repeats.size() - 1)].count = rng.range(0, 3);
      return false;
    case 10:  // the tile count
      // Any 16-bit tile count, which may disagree with the number of tile lists.
      program.tile_count = static_cast<std::uint16_t>(rng.range(0, 0xFFFF));
      return false;
    default:  // a list's tile
      // The list keeps its items but may name a tile the program does not have.
      random_list(rng, program).tile = static_cast<std::uint16_t>(rng.range(0, 0xFFFF));
      return false;
  }
}

// 2000 programs with repeats, each changed in one place.
TEST(KernelPropertyTest, ProgramsBrokenInOnePlaceAreRefusedOrPlannedAndLeftUnchanged) {
  WyRand rng(quelm::testing::seed_word("mutate"));
  for (int trial = 0; trial < 2000; ++trial) {
    // Copied out before the temporary RandomProgram and its builder are destroyed at the end of
    // the statement.
    low::LowProgram program = RandomProgram(rng, true).program();
    // Every generated program must be valid before the change, so a refusal after it comes from
    // the change.
    ASSERT_TRUE(KernelBuildPlan::from_program(program).has_value()) << trial;
    const bool broken = mutate(rng, program);
    // The snapshot is taken after the change, so it shows that planning itself leaves the program
    // as it was handed in.
    const low::LowProgram handed = program;
    const KernelAbiResult<KernelBuildPlan> plan = KernelBuildPlan::from_program(program);
    EXPECT_EQ(program, handed) << trial;
    EXPECT_EQ(KernelBuildPlan::from_program(program), plan) << trial;
    // When the change breaks a rule the plan checks first, planning must fail with InvalidProgram
    // and not any other error.
    if (broken) {
      ASSERT_FALSE(plan.has_value()) << trial;
      EXPECT_TRUE(std::holds_alternative<kernel_abi_error::InvalidProgram>(plan.error()))
          << trial << ": " << debug(plan.error());
    }
  }
}

}  // namespace
}  // namespace quelm::kernel
