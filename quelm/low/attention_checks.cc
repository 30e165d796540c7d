// Scenario check of the plan search's deferred head splits, lowered to tiles: the splits of three
// projections that only an attention reads are never materialised, and the attention that reads
// them stays within a fixed number of exchange phases. It sits with the tile lowering, which it
// needs; it is registered among the plan search's checks.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "quelm/graph/graph.h"
#include "quelm/low/lower.h"
#include "quelm/mid/testing/candidate_test_support.h"
#include "quelm/mid/testing/check_support.h"
#include "quelm/testing/check.h"

namespace quelm::mid::tests {
namespace {

using quelm::testing::require;
using quelm::testing::seed_word;
using quelm::testing::WyRand;

// Checks on random graphs that head splits read only by an attention are deferred into it, and
// that its tile lowering stays within a bounded number of exchange phases. Each case projects one
// input three times, splits each projection into heads and feeds the splits to a flash attention,
// then runs the plan search and inspects the lowered operations, which is_operator picks out by
// operator kind. The mid graph is then lowered to tiles, and the attention's exchange phases are
// counted against a bound that grows with the number of 64-row blocks.
template <class Operator>
bool is_operator(const MidOperation& operation) {
  const auto* kind = std::get_if<mid_operation_kind::Operator>(&operation.kind);
  return kind != nullptr && std::holds_alternative<Operator>(kind->op);
}

}  // namespace

QUELM_CHECK(randomized_single_use_views_are_claimed_by_slice_consumers) {
  // Four cases from a fixed seed word.
  testing::for_each_case(seed_word("deferred"), 4, [](WyRand& rng, std::uint64_t case_number) {
    const std::uint32_t heads = rng.range(2, 6);
    // Head widths are multiples of 16, e.g. 3 heads of 32 give a width of 96.
    const std::uint32_t head_width = 16 * rng.range(1, 4);
    const std::uint32_t row_blocks = rng.range(1, 3);
    const std::uint32_t width = heads * head_width;
    // One tile per head for each 64-row block, e.g. 2 blocks and 3 heads give 6 tiles.
    const auto tiles = static_cast<std::uint16_t>(row_blocks * heads);

    graph::ComputeGraph graph;
    // The sequence length is a whole number of 64-row blocks, so the key length is 64 *
    // row_blocks.
    const graph::ValueId input = require(graph.input("input", false, {1, 64 * row_blocks, width}));
    std::array<graph::ValueId, 3> parameters{};
    std::array<graph::ValueId, 3> slices{};
    for (std::size_t i = 0; i < 3; ++i) {
      parameters[i] = require(graph.parameter(fmt::format("projection.{}", i), width, width));
      const graph::ValueId projected =
          require(graph.inferred_result(graph::operation_kind::Gemm{{false, false}}, {input, parameters[i]}));
      slices[i] = projected;
    }
    // The splits are added in a second pass, after all three projections exist.
    for (std::size_t i = 0; i < 3; ++i) {
      slices[i] = require(graph.inferred_result(graph::operation_kind::SplitHeads{{heads}}, {slices[i]}));
    }
    const graph::ValueId attention = require(graph.flash_attention_with_options(
        slices[0], slices[1], slices[2],
        graph::AttentionOptions{false, graph::attention_scale::InverseSqrtQueryWidth{}}));
    require(graph.set_outputs({attention}));

    PipelineConfig config = candidate_testing::standard_check_config(tiles);
    config.dispatch_slice_mode = 2;
    checks::enter_automatic(config, input, precision::F16{});
    for (const graph::ValueId parameter : parameters) checks::enter_automatic(config, parameter, precision::F16{});
    const MidGraph lowered = require(checks::lower_on_standard_road(graph, config), "plan search");

    std::vector<const MidOperation*> splits;
    for (const MidOperation& operation : lowered.operations) {
      if (is_operator<mid_operator::SplitHeads>(operation)) splits.push_back(&operation);
    }
    // Exactly one split per projection must remain in the lowered graph.
    QASSERT_EQ(splits.size(), slices.size(), "random case {}", case_number);
    for (const MidOperation* split : splits) {
      // Each split must be deferred into its reader, with an operator plan and no estimated
      // cycles.
      QASSERT_MSG(split->operator_plan && split->operator_plan->deferred_output && split->estimated_cycles == 0,
                  "random case {}", case_number);
    }

    const auto found = std::ranges::find_if(lowered.operations, is_operator<mid_operator::FlashAttention>);
    if (found == lowered.operations.end()) testing::fail_check("the lowered graph has no attention");
    if (!found->operator_plan) testing::fail_check("the attention has no operator plan");
    const OperatorPlan& plan = *found->operator_plan;
    // The attention must claim all three deferred inputs.
    QASSERT_EQ(plan.deferred_inputs.size(), slices.size(), "random case {}", case_number);
    QASSERT_MSG(std::ranges::all_of(plan.deferred_inputs, [](const auto& claimed) { return claimed.has_value(); }),
                "random case {}", case_number);
    // The plan must still count more than one exchange phase and nonzero exchange row bytes.
    QASSERT_MSG(plan.exchange.phases > 1, "random case {}", case_number);
    QASSERT_MSG(found->memory.exchange_row_bytes != 0, "random case {}", case_number);
    // The graph's estimated cycles must equal the sum over its operations.
    std::uint64_t cycles = 0;
    for (const MidOperation& operation : lowered.operations) cycles += operation.estimated_cycles;
    QASSERT_EQ(lowered.estimated_cycles, cycles, "random case {}", case_number);

    const low::LowProgram program = require(low::lower_to_tiles(lowered, config), "tile lowering");
    // Phases are counted for the attention by the source operation in their provenance.
    const auto count = std::ranges::count_if(program.exchange_phases, [&](const low::ExchangePhase& phase) {
      return phase.provenance.operation == found->source;
    });
    // Allows at most one phase per 64-row key block plus two; e.g. row_blocks of 3 allows 5.
    QASSERT_MSG(static_cast<std::uint64_t>(count) <= row_blocks + 2, "random case {}: {} attention exchange phases",
                case_number, count);
  });
}

}  // namespace quelm::mid::tests
