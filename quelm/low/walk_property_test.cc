// Random chains of retiles, pointwise operators and repeats over random tilings lower to programs
// that keep every invariant (kernel and copy views on their list's tile among them) and transfer
// only into storage of their own.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quelm/low/lower.h"
#include "quelm/low/testing/mid_graph_builder.h"
#include "quelm/low/testing/program_invariants.h"
#include "quelm/mid/testing/builders.h"

namespace quelm::low {
namespace {

using mid::MidValueId;
using mid::builders::from_end;
using mid::builders::row_major;
using mid::builders::tensor;
using testing::GraphBuilder;

// Every draw, including the tilings, comes from one seeded Mersenne Twister stream, so a round's
// whole graph depends on the order of the draws as well as on the seed.
class RandomWalk {
 public:
  // Seeding with the round number lets any failing round be rebuilt by itself.
  explicit RandomWalk(std::uint32_t seed) : rng_(seed) {}

  // Both bounds are inclusive.
  std::uint32_t draw(std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng_);
  }
  // For `most` of at least 1, bit_width(most) - 1 is the index of its highest set bit, so the
  // result is a power of two no larger than `most`. For example, most = 6 gives bit_width 3,
  // draw(0, 2), and a result of 1, 2 or 4.
  std::uint16_t parts(std::uint16_t most) {
    return static_cast<std::uint16_t>(1u << draw(0, std::bit_width(most) - 1u));
  }

  // A tiling of at most `tiles` tiles: whole, split by rows, by columns or both, or replicated;
  // with `whole_rows`, only tilings that keep rows whole (a broadcast row must be read from one
  // shard).
  mid::Layout layout(std::uint16_t tiles, bool whole_rows = false) {
    // Because q is drawn from at most tiles / p, the product p * q never exceeds `tiles`. For
    // example, tiles = 8 and p = 2 leave q in {1, 2, 4}.
    const std::uint16_t p = parts(tiles);
    const std::uint16_t q = parts(static_cast<std::uint16_t>(tiles / p));
    // These are the case numbers below that never split the from_end(1) axis, so with `whole_rows`
    // no tiling partitions the columns.
    const std::uint32_t kinds[] = {0, 1, 4, 5};
    // Without `whole_rows`, all six cases can be drawn. With it, a draw of 0 to 3 indexes `kinds`.
    switch (whole_rows ? kinds[draw(0, 3)] : draw(0, 5)) {
      case 0:
        return row_major(1, 1, {});
      case 1:
        return row_major(p, 1, {from_end(2, p)});
      case 2:
        return row_major(p, 1, {from_end(1, p)});
      case 3:
        return row_major(static_cast<std::uint16_t>(p * q), 1, {from_end(2, p), from_end(1, q)});
      case 4:
        return row_major(p, p, {});
      default:
        return row_major(static_cast<std::uint16_t>(p * q), q, {from_end(2, p)});
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(WalkPropertyTest, RandomChainsLowerToWellFormedResidentWork) {
  for (std::uint32_t round = 0; round < 150; ++round) {
    RandomWalk walk(round);
    // Here `tiles` is 1, 2, 4 or 8, rows are 8, 16 or 24, and columns are 16, 32 or 48. Every
    // power-of-two split of at most 8 parts therefore divides both extents exactly.
    const auto tiles = static_cast<std::uint16_t>(1u << walk.draw(0, 3));
    const std::uint32_t rows = 8 * walk.draw(1, 3);
    const std::uint32_t columns = 16 * walk.draw(1, 3);
    GraphBuilder builder;
    MidValueId current = builder.input("x", tensor({rows, columns}, walk.layout(tiles)));
    std::string trace;
    // Each round runs one to five steps. `trace` collects the step names so a failure message
    // shows the chain that produced it.
    const std::uint32_t steps = walk.draw(1, 5);
    for (std::uint32_t step = 0; step < steps; ++step) {
      // Every operation appended in this step takes the step number as its source.
      const auto source = std::optional<std::uint32_t>(step);
      // The type is read before the step, so the GELU, add and repeat results below keep the
      // current value's shape and tiling.
      const mid::TensorType type = builder.type(current);
      switch (walk.draw(0, 3)) {
        case 0: {
          // A fair coin chooses between the staged and the direct conversion strategy.
          const bool staged = walk.draw(0, 1) == 0;
          // A retile keeps the rows × columns shape and draws a fresh tiling, which may equal the
          // old one.
          const MidValueId next = builder.derived(current, tensor({rows, columns}, walk.layout(tiles)));
          builder.append(builder.conversion(
              current, next,
              staged ? mid::ConversionStrategy::StageLogicalThenTransform : mid::ConversionStrategy::DirectRetile,
              mid::OperandMaterialization::Complete, false, source));
          trace += "retile ";
          current = next;
          break;
        }
        case 1: {
          const MidValueId next = builder.value(type);
          builder.append(builder.gelu(source, current, next));
          trace += "gelu ";
          current = next;
          break;
        }
        case 2: {
          // Each add step makes its own one-row bias input, drawn from the row-keeping tilings
          // only.
          const MidValueId bias = builder.input("bias", tensor({1, columns}, walk.layout(tiles, true)));
          const MidValueId next = builder.value(type);
          builder.append(builder.add(source, bias, current, next));
          trace += "add ";
          current = next;
          break;
        }
        default: {
          // Each repeat runs one to four iterations, with one fresh input per iteration, all of
          // the current value's type.
          const std::uint32_t count = walk.draw(1, 4);
          std::vector<MidValueId> elements;
          for (std::uint32_t i = 0; i < count; ++i) elements.push_back(builder.input("element", type));
          // These are the body's own values: the carried argument, the per-iteration element, the
          // body's sum, and then the repeat's result.
          const MidValueId argument = builder.value(type);
          const MidValueId element = builder.value(type);
          const MidValueId yielded = builder.value(type);
          const MidValueId result = builder.value(type);
          // The body add has no source. Its output may alias input 0, the carried argument, so the
          // sum can be written into the carried storage.
          mid::MidOperation add = builder.add(std::nullopt, argument, element, yielded);
          add.operator_plan->requirements.output_aliasing = mid::output_aliasing::MayAliasInputs{{0}};
          // The current value enters as the carried value, and `elements` forms the sequence that
          // the body's `element` argument steps through.
          builder.append(testing::repeat_operation(source, count, {current}, {}, {elements}, {result},
                                                   mid::MidRegion{.arguments = {argument, element},
                                                                  .operations = {add},
                                                                  .yields = {yielded},
                                                                  .estimated_cycles = 0,
                                                                  .peak_memory = {}}));
          trace += "repeat ";
          current = result;
          break;
        }
      }
    }
    // The last value of the chain is the graph's only output.
    builder.outputs({current});

    // One further draw sets the configuration's boolean, so the seed fixes that too.
    const auto program = lower_to_tiles(builder.graph(), testing::low_config(tiles, walk.draw(0, 1) == 0));
    // Lowering must succeed. On failure, the round and the trace identify the chain that broke it.
    ASSERT_TRUE(program) << "round " << round << " (" << trace << "): " << debug(program.error());
    // An empty list means no invariant is violated.
    EXPECT_EQ(testing::program_invariant_violations(*program), std::vector<std::string>{})
        << "round " << round << " (" << trace << ")";
    for (const ExchangePhase& phase : program->exchange_phases) {
      for (const LogicalExchange& transfer : phase.transfers) {
        for (const ShardView& destination : transfer.destinations) {
          // Using `.at` makes a destination naming a shard outside the program throw instead of
          // reading past the list.
          const ShardDefinition& definition = program->shards.at(destination.shard.index()).definition;
          // An exchange destination must be none of Alias, WritableAlias or Unmaterialized.
          EXPECT_FALSE(std::holds_alternative<shard_definition::Alias>(definition) ||
                       std::holds_alternative<shard_definition::WritableAlias>(definition) ||
                       std::holds_alternative<shard_definition::Unmaterialized>(definition))
              << "round " << round << " (" << trace << "): " << debug(definition);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quelm::low
