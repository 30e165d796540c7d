// Scenario checks of the plan search: memory admission, operator plans and explicit conversions,
// GEMM batching, repeats, the future beam state, beam width, deferred costs and per-operation
// precision choice.
#include <algorithm>
#include <array>
#include <cstdint>
#include <variant>
#include <vector>

#include "quelm/graph/graph.h"
#include "quelm/mid/admission.h"
#include "quelm/mid/beam_state.h"
#include "quelm/mid/lower.h"
#include "quelm/mid/testing/builders.h"
#include "quelm/mid/testing/candidate_test_support.h"
#include "quelm/mid/testing/check_support.h"
#include "quelm/mid_types/candidate.h"
#include "quelm/support/arith.h"
#include "quelm/testing/check.h"

namespace quelm::mid::tests {
namespace {

using builders::operand_requirement;
using candidate_testing::standard_check_config;
using graph::ValueId;
using quelm::testing::require;
using quelm::testing::seed_word;
using quelm::testing::WyRand;

// One coin picks between the two float precisions these checks draw.
Precision f16_or_f32(bool f16) { return f16 ? Precision(precision::F16{}) : Precision(precision::F32{}); }

AccumulationPrecision accumulation(bool f16) { return f16 ? AccumulationPrecision::F16 : AccumulationPrecision::F32; }

// The two block fields are always given the same value here.
AxisTiling axis(TensorAxis tensor_axis, std::uint16_t partitions, std::uint32_t block, Padding padding,
                std::optional<std::uint16_t> tile_stride = std::nullopt) {
  return AxisTiling{tensor_axis, partitions, block, block, padding, tile_stride};
}

// Every layout here uses 1 as the tiling's second field.
Layout layout(ElementOrder order, std::uint16_t tiles, std::vector<AxisTiling> axes, MemoryClass memory_class) {
  return Layout{std::move(order), TensorTiling{tiles, 1, std::move(axes)}, memory_class};
}

// Operator operations only, in graph order, leaving conversions out; the pointers stay valid while
// mid lives.
std::vector<const MidOperation*> operator_operations(const MidGraph& mid) {
  std::vector<const MidOperation*> operators;
  for (const MidOperation& operation : mid.operations) {
    if (std::holds_alternative<mid_operation_kind::Operator>(operation.kind)) operators.push_back(&operation);
  }
  return operators;
}

template <class Operator>
const Operator* operator_of(const MidOperation& operation) {
  // Null when the operation is not an operator, or holds a different operator alternative.
  const auto* kind = std::get_if<mid_operation_kind::Operator>(&operation.kind);
  return kind == nullptr ? nullptr : std::get_if<Operator>(&kind->op);
}

template <class Operator>
const MidOperation& first_operator(const MidGraph& mid) {
  for (const MidOperation& operation : mid.operations) {
    if (operator_of<Operator>(operation) != nullptr) return operation;
  }
  testing::fail_check("the lowered graph has no operation of the expected operator");
}

// A missing plan fails the check instead of dereferencing an empty optional.
const OperatorPlan& plan_of(const MidOperation& operation) {
  if (!operation.operator_plan) testing::fail_check("operator operation without an operator plan");
  return *operation.operator_plan;
}

}  // namespace

// The decision of the plan search's admission for peaks in two disjoint arenas matches the arena
// sum, and some rejected peaks would have fitted had the two classes shared one arena.
QUELM_CHECK(randomized_memory_peaks_reserve_disjoint_class_arenas) {
  // Counts cases that the disjoint rule rejects but that would fit if the two classes could
  // overlap by some shared bytes.
  std::uint64_t rejected_noncoincident_peaks = 0;
  testing::for_each_case(seed_word("class_sr"), 2048, [&](WyRand& rng, std::uint64_t) {
    const std::uint64_t standard = rng.wide_range(0, 588064);
    const std::uint64_t interleaved = rng.wide_range(0, 425984);
    const std::uint64_t reservation = rng.wide_range(0, 147016);
    // shared never exceeds the smaller class, so max(standard, interleaved) + shared is at most
    // their sum.
    const std::uint64_t shared = rng.wide_range(0, std::min(standard, interleaved));
    // Interleaved bytes are rounded up to a multiple of 32768, while standard bytes and the
    // reservation are added as they are. For example, 1 becomes 32768 and 32769 becomes 65536.
    const std::uint64_t disjoint = standard + reservation + (interleaved + 32767) / 32768 * 32768;
    const estimate::MemoryPeaks peaks{standard, interleaved, standard + interleaved, 0, 0, 0};
    // admits must reject exactly when the disjoint sum exceeds 588064, the same limit passed to
    // the budget.
    const bool rejected = !admits(peaks, TileMemoryBudget::of(reservation, 588064));
    QASSERT_EQ(rejected, disjoint > 588064);
    // Example: standard 300000, interleaved 290000, reservation 0, shared 20000. The disjoint sum
    // is 300000 + 294912 = 594912, over 588064, yet 300000 + 0 + 20000 = 320000 fits.
    if (disjoint > 588064 && std::max(standard, interleaved) + reservation + shared <= 588064) {
      ++rejected_noncoincident_peaks;
    }
  });
  // At least one such case must occur among the 2048, so the check cannot pass vacuously.
  QASSERT(rejected_noncoincident_peaks > 0);
}

namespace {

// The layout the non-GEMM check draws: replicated or split over the second-to-last axis.
TensorFormat drawn_format(WyRand& rng, std::uint16_t tiles) {
  // Replication, memory class and precision are independent coins, giving eight formats per tile
  // count.
  const bool replicate = rng.coin();
  const MemoryClass memory_class = rng.coin() ? MemoryClass::Ipu21Interleaved : MemoryClass::Ipu21Standard;
  const Precision precision = f16_or_f32(rng.coin());
  return TensorFormat{
      precision, replicate ? builders::replicated(tiles, memory_class) : builders::split_rows(tiles, memory_class)};
}

}  // namespace

// GELU, addition and attention run exactly by the one candidate given for each, with operands and
// results in that candidate's formats.
QUELM_CHECK(randomized_non_gemm_lowering_honors_operator_plans) {
  testing::for_each_case(seed_word("add+"), 128, [](WyRand& rng, std::uint64_t case_number) {
    const auto tiles = static_cast<std::uint16_t>(rng.range(1, 64));
    const std::uint32_t batch = rng.range(1, 2);
    // Rows are one or two times the tile count, so a row split gives every tile the same number of
    // rows.
    const std::uint32_t rows = rng.range(1, 2) * tiles;
    const std::uint32_t key_rows = rng.range(1, 8);
    const std::uint32_t width = rng.range(1, 8);
    const std::uint32_t value_width = rng.range(1, 8);

    graph::ComputeGraph graph;
    const ValueId activation = require(graph.input("activation", false, {batch, rows, width}));
    const ValueId residual = require(graph.input("residual", false, {batch, rows, width}));
    const ValueId query = require(graph.input("query", false, {batch, rows, width}));
    const ValueId key = require(graph.input("key", false, {batch, key_rows, width}));
    const ValueId value = require(graph.input("value", false, {batch, key_rows, value_width}));
    const ValueId gelu = require(graph.inferred_result(graph::operation_kind::Gelu{}, {activation}));
    const ValueId sum = require(graph.inferred_result(graph::operation_kind::Add{{}}, {gelu, residual}));
    const graph::AttentionOptions options{false, graph::attention_scale::InverseSqrtQueryWidth{}};
    const ValueId attention = require(graph.flash_attention_with_options(query, key, value, options));
    require(graph.set_outputs({sum, attention}));

    // Seven independent formats: GELU shares f1 between operand and result, addition uses f2 and
    // f3 with an f2 result, and attention takes f4 to f6 and writes f7.
    std::array<TensorFormat, 7> formats;
    for (TensorFormat& format : formats) format = drawn_format(rng, tiles);
    const AccumulationPrecision accumulate = accumulation(rng.coin());
    const auto& [f1, f2, f3, f4, f5, f6, f7] = formats;

    OperatorCandidate gelu_candidate =
        new_operator_candidate(mid_operator::Gelu{}, std::array{operand_requirement(f1)}, operand_requirement(f1));
    // GELU and addition may write over their first input; the check asserts that this permission
    // reaches the plan.
    gelu_candidate.output_aliasing = output_aliasing::MayAliasInputs{{0}};
    OperatorCandidate add_candidate = new_operator_candidate(
        mid_operator::Add{{}}, std::array{operand_requirement(f2), operand_requirement(f3)}, operand_requirement(f2));
    add_candidate.output_aliasing = output_aliasing::MayAliasInputs{{0}};
    const OperatorCandidate attention_candidate = new_operator_candidate(
        mid_operator::FlashAttention{options, accumulate},
        std::array{operand_requirement(f4), operand_requirement(f5), operand_requirement(f6)}, operand_requirement(f7));

    PipelineConfig config = standard_check_config(tiles);
    // Each input is entered in its own drawn format, independent of the candidates, so any
    // mismatch has to become an explicit conversion.
    for (const ValueId input : {activation, residual, query, key, value}) {
      checks::enter_explicit(config, input, drawn_format(rng, tiles));
    }
    // One candidate per operator, so each operator's plan is fixed and only the conversions vary.
    config.operator_candidates = {gelu_candidate, add_candidate, attention_candidate};

    const MidGraph mid = require(checks::lower_on_standard_road(graph, config));
    const std::vector<const MidOperation*> operators = operator_operations(mid);
    // Exactly three operators, in graph order: GELU, addition, attention.
    QASSERT_EQ(operators.size(), 3u, "random case {}", case_number);

    QASSERT(operator_of<mid_operator::Gelu>(*operators[0]) != nullptr);
    checks::assert_operator_signature(mid.values, *operators[0], std::array{f1}, f1);
    QASSERT_EQ(plan_of(*operators[0]).requirements.output_aliasing,
               OutputAliasing(output_aliasing::MayAliasInputs{{0}}));

    QASSERT(operator_of<mid_operator::Add>(*operators[1]) != nullptr);
    checks::assert_operator_signature(mid.values, *operators[1], std::array{f2, f3}, f2);
    QASSERT_EQ(plan_of(*operators[1]).requirements.output_aliasing,
               OutputAliasing(output_aliasing::MayAliasInputs{{0}}));

    const auto* flash = operator_of<mid_operator::FlashAttention>(*operators[2]);
    QASSERT(flash != nullptr && flash->accumulate == accumulate);
    checks::assert_operator_signature(mid.values, *operators[2], std::array{f4, f5, f6}, f7);

    // Every format change between a value and an operand must appear as an operation of its own.
    checks::assert_conversions_are_explicit(mid.values, mid.operations);
  });
}

// A batched GEMM runs by its one candidate, with every change of format between the graph's values
// and the operator's operands an operation of its own.
QUELM_CHECK(randomized_gemm_lowering_makes_every_format_boundary_explicit) {
  testing::for_each_case(seed_word("midg"), 128, [](WyRand& rng, std::uint64_t case_number) {
    // Rows are 1 to 4 per tile, inner is 64 or 128, columns run from 64 to 256 in steps of 64, and
    // up to three batch axes of extent 1 or 2 are drawn.
    const auto tiles = static_cast<std::uint16_t>(rng.range(1, 64));
    const std::uint32_t rows = rng.range(1, 4) * tiles;
    const std::uint32_t inner = 64 * rng.range(1, 2);
    const std::uint32_t columns = 64 * rng.range(1, 4);
    const std::uint64_t batch_rank = rng.wide_range(0, 3);
    std::vector<std::uint32_t> batches(batch_rank);
    for (std::uint32_t& extent : batches) extent = rng.range(1, 2);

    const bool multiply_f16 = rng.coin();
    const Precision multiply = f16_or_f32(multiply_f16);
    const Precision left_precision = f16_or_f32(rng.coin());
    constexpr std::array<std::uint32_t, 3> kBlocks{8, 16, 32};
    const std::uint32_t b1 = kBlocks[rng.wide_range(0, 2)];
    Precision right_precision = precision::F16{};
    if (rng.coin()) {
      right_precision = f16_or_f32(rng.coin());
    } else {
      // Otherwise F8F143, with a signed parameter drawn from -16 to 16.
      right_precision = precision::F8F143{static_cast<std::int8_t>(rng.range_signed(-16, 16))};
    }
    const std::uint32_t b2 = kBlocks[rng.wide_range(0, 2)];
    const Precision output_precision = f16_or_f32(rng.coin());
    const AccumulationPrecision accumulate = accumulation(rng.coin());

    // Left operand: Amp left order, rows split over all tiles, and the last axis blocked by b1
    // with zero padding.
    const TensorFormat left_format{left_precision, layout(element_order::Amp{AmpMatrixRole::Left}, tiles,
                                                          {axis(tensor_axis::FromEnd{2}, tiles, 1, Padding::Reject),
                                                           axis(tensor_axis::FromEnd{1}, 1, b1, Padding::Zero)},
                                                          MemoryClass::Ipu21Standard)};
    const ElementOrder right_order =
        element_order::BlockMajor{block_major_order::Matrix{static_cast<std::uint16_t>(b2), 16}};
    // Right operand: block-major order built from b2 and 16, the last axis partitioned over the
    // tiles in blocks of 64 with tile stride 1, and rows blocked by b2.
    const TensorFormat right_format{right_precision, layout(right_order, tiles,
                                                            {axis(tensor_axis::FromEnd{1}, tiles, 64, Padding::Zero, 1),
                                                             axis(tensor_axis::FromEnd{2}, 1, b2, Padding::Zero)},
                                                            MemoryClass::Ipu21Standard)};
    // The output's Amp role follows the multiply precision, left for F16 and output for F32; the
    // output is held in interleaved memory.
    const TensorFormat output_format{
        output_precision, layout(element_order::Amp{multiply_f16 ? AmpMatrixRole::Left : AmpMatrixRole::Output}, tiles,
                                 {axis(tensor_axis::FromEnd{2}, tiles, 1, Padding::Reject),
                                  axis(tensor_axis::FromEnd{1}, 1, 64, Padding::Zero)},
                                 MemoryClass::Ipu21Interleaved)};
    // All three operands carry alignment 32, which the last check also asserts on the default
    // catalogue.
    const OperatorCandidate candidate =
        new_operator_candidate(mid_operator::Gemm{{false, false}, multiply, accumulate},
                               std::array{operand_requirement(left_format, {.alignment = 32}),
                                          operand_requirement(right_format, {.alignment = 32})},
                               operand_requirement(output_format, {.alignment = 32}));

    graph::ComputeGraph graph;
    graph::TensorShape left_shape = batches;
    left_shape.insert(left_shape.end(), {rows, inner});
    // The right operand gets as many leading axes as the left has batches, all of extent 1, so one
    // set of weights serves every batch.
    graph::TensorShape right_shape(batch_rank, 1);
    right_shape.insert(right_shape.end(), {inner, columns});
    const ValueId left = require(graph.input("left", false, left_shape));
    const ValueId right = require(graph.input("right", true, right_shape));
    const ValueId product = require(graph.inferred_result(graph::operation_kind::Gemm{{false, false}}, {left, right}));
    require(graph.set_outputs({product}));

    PipelineConfig config = standard_check_config(tiles);
    for (const ValueId input : {left, right}) {
      checks::enter_explicit(config, input, TensorFormat{f16_or_f32(rng.coin()), builders::split_rows(tiles)});
    }
    config.operator_candidates = {candidate};

    const auto lowered = checks::lower_on_standard_road(graph, config);
    // The failure message carries the drawn extents and the lowering error, so the case can be
    // reproduced.
    if (!lowered) {
      testing::fail_check(fmt::format("random case {}: tiles={} rows={} inner={} columns={} batches={}: {}",
                                      case_number, tiles, rows, inner, columns, dbg(batches), dbg(lowered.error())));
    }
    const MidGraph& mid = *lowered;
    const std::vector<const MidOperation*> operators = operator_operations(mid);
    if (operators.empty()) testing::fail_check("the lowered graph has no operator");
    const MidOperation& gemm = *operators.front();
    const auto* op = operator_of<mid_operator::Gemm>(gemm);
    if (op == nullptr) testing::fail_check(fmt::format("random case {}: expected GEMM", case_number));

    QASSERT_EQ(op->multiply, multiply, "random case {}", case_number);
    QASSERT_EQ(op->accumulate, accumulate, "random case {}", case_number);
    // The left operand must arrive in exactly the candidate's format. For the right operand only
    // precision and order are checked, so its tiling may differ.
    QASSERT_EQ(checks::value(mid.values, at(gemm.inputs, 0)).tensor_type.format, left_format, "random case {}",
               case_number);
    const TensorFormat& right_held = checks::value(mid.values, at(gemm.inputs, 1)).tensor_type.format;
    QASSERT_EQ(right_held.precision, right_precision, "random case {}", case_number);
    QASSERT_EQ(right_held.layout.order, right_order, "random case {}", case_number);
    const MidValue& output = checks::value(mid.values, at(mid.outputs, 0));
    // An empty shape stands in only if the graph has none, and then the next assertion fails.
    const graph::TensorShape product_shape = graph.shape(product).value_or(graph::TensorShape{});
    QASSERT_EQ(output.tensor_type.shape, product_shape, "random case {}", case_number);
    QASSERT_EQ(output.tensor_type.format, output_format, "random case {}", case_number);

    checks::assert_conversions_are_explicit(mid.values, mid.operations);
  });
}

// A GEMM whose weights differ per batch is refused rather than planned per batch.
QUELM_CHECK(randomized_gemm_lowering_rejects_per_batch_weights) {
  testing::for_each_case(seed_word("batc"), 128, [](WyRand& rng, std::uint64_t) {
    // The weights' leading extent of 2 to 8 matches the left's, so each batch has its own weights
    // and lowering must stop with UnsupportedGemmBatching.
    const std::uint32_t batch = rng.range(2, 8);
    const std::uint32_t rows = rng.range(1, 8);
    graph::ComputeGraph graph;
    const ValueId left = require(graph.input("left", false, {batch, rows, 64}));
    const ValueId right = require(graph.input("right", true, {batch, 64, 64}));
    const ValueId product = require(graph.inferred_result(graph::operation_kind::Gemm{{false, false}}, {left, right}));
    require(graph.set_outputs({product}));
    // One tile and automatic F16 inputs, so only the batch and row extents vary between cases.
    PipelineConfig config = standard_check_config(1);
    checks::enter_automatic(config, left, precision::F16{});
    checks::enter_automatic(config, right, precision::F16{});
    const auto lowered = checks::lower_on_standard_road(graph, config);
    QASSERT(!lowered && std::holds_alternative<lowering_error::UnsupportedGemmBatching>(lowered.error()));
  });
}

// A repeat over a sequence of weights stays one structured operation whose iterated values share
// one format and whose carried value keeps its own.
QUELM_CHECK(randomized_repeat_lowering_retains_sequences_without_unrolling) {
  testing::for_each_case(seed_word("repe"), 128, [](WyRand& rng, std::uint64_t case_number) {
    // A square state of side w is multiplied, in a repeat of n steps, by one of n square parameter
    // weights per step.
    const auto w = static_cast<std::uint16_t>(rng.range(1, 64));
    const std::uint32_t n = rng.range(1, 12);
    const bool c0 = rng.coin();

    graph::ComputeGraph graph;
    const ValueId state = require(graph.input("state", false, {w, w}));
    std::vector<ValueId> weights;
    for (std::uint32_t i = 0; i < n; ++i)
      weights.push_back(require(graph.parameter(fmt::format("weight.{}", i), w, w)));
    const graph::ValueSequenceId sequence = require(graph.value_sequence("weights", weights));
    // The body multiplies the carried value by the current weight; a failed GEMM becomes the
    // body's error.
    const auto results = require(
        graph.repeat(n, {state}, {sequence}, [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments) {
          const auto product = body.inferred_result(graph::operation_kind::Gemm{{false, false}},
                                                    {arguments.carried.at(0), arguments.iterated.at(0)});
          if (!product) return graph::RepeatBodyResult(std::unexpected(product.error()));
          return graph::RepeatBodyResult(std::vector<ValueId>{*product});
        }));
    require(graph.set_outputs({results.at(0)}));

    PipelineConfig config = standard_check_config(w);
    const TensorFormat state_format{f16_or_f32(c0), builders::split_rows(w)};
    checks::enter_explicit(config, state, state_format);
    for (const ValueId weight : weights) {
      // Each weight draws its own precision but keeps the state's layout.
      checks::enter_explicit(config, weight, TensorFormat{f16_or_f32(rng.coin()), state_format.layout});
    }

    const MidGraph lowered = require(checks::lower_on_standard_road(graph, config));
    const auto repeat_operation = std::find_if(lowered.operations.begin(), lowered.operations.end(), [](const auto& o) {
      return std::holds_alternative<mid_operation_kind::Repeat>(o.kind);
    });
    if (repeat_operation == lowered.operations.end()) testing::fail_check("the lowered graph has no repeat");
    const MidRepeat& repeat = std::get<mid_operation_kind::Repeat>(repeat_operation->kind).repeat;

    QASSERT_EQ(repeat.count, n, "random case {}", case_number);
    QASSERT_EQ(repeat.iterated_inputs.size(), 1u, "random case {}", case_number);
    const std::vector<MidValueId>& iterated = repeat.iterated_inputs.front();
    QASSERT_EQ(iterated.size(), std::size_t{n}, "random case {}", case_number);
    const TensorFormat sequence_format = checks::value(lowered.values, iterated.front()).tensor_type.format;
    // All iterated values share the first one's format, even when the weights were entered in
    // different precisions.
    QASSERT(std::all_of(iterated.begin(), iterated.end(), [&](MidValueId id) {
      return checks::value(lowered.values, id).tensor_type.format == sequence_format;
    }));
    // The carried value enters and leaves the repeat in the state's own format.
    QASSERT_EQ(checks::value(lowered.values, at(repeat_operation->inputs, 0)).tensor_type.format, state_format,
               "random case {}", case_number);
    QASSERT_EQ(checks::value(lowered.values, at(lowered.outputs, 0)).tensor_type.format, state_format, "random case {}",
               case_number);

    checks::assert_conversions_are_explicit(lowered.values, lowered.operations);
    // The body holds its own operation list, so it is checked separately.
    checks::assert_conversions_are_explicit(lowered.values, repeat.body.operations);
  });
}

// The beam's grouping key ignores how mid values are numbered but sees which values share storage.
QUELM_CHECK(randomized_future_state_is_id_independent_but_preserves_aliasing) {
  testing::for_each_case(seed_word("aliases!"), 128, [](WyRand& rng, std::uint64_t) {
    graph::ComputeGraph graph;
    const ValueId first = require(graph.input("first", false, {1}));
    const ValueId second = require(graph.input("second", false, {1}));
    const ValueId dummy = require(graph.input("dummy", false, {1}));

    const auto tiles = static_cast<std::uint16_t>(rng.range(1, 64));
    const std::uint32_t m = rng.range(1, 128);
    const bool c1 = rng.coin();
    const bool c2 = rng.coin();
    const bool c3 = rng.coin();
    const bool c4 = rng.coin();
    const bool c5 = rng.coin();
    const bool c6 = rng.coin();
    const std::uint32_t k = rng.range(1, 8);

    const MemoryClass memory_class = c2 ? MemoryClass::Ipu21Interleaved : MemoryClass::Ipu21Standard;
    const TensorType x = builders::tensor(
        {m}, c1 ? builders::replicated(tiles, memory_class) : builders::split_rows(tiles, memory_class),
        f16_or_f32(c3));
    const std::set<ValueId> live{first, second};
    RegionPlanningConstraints constraints;
    constraints.equal_formats = {{first, second}};
    constraints.allocation_copies = {{first, k}};

    const auto build = [&](std::uint32_t offset, bool aliasing) {
      BeamBranch branch;
      std::vector<ValueId> origins;
      // Offset 1 puts dummy at index 0 and shifts first and second to ids 1 and 2; dummy is not in
      // the live set.
      if (offset == 1) origins.push_back(dummy);
      origins.insert(origins.end(), {first, second});
      for (const ValueId origin : origins) {
        const std::uint32_t index = static_cast<std::uint32_t>(branch.state.values.size());
        branch.state.values.push_back(MidValue{x, index, origin, index});
      }
      const MidValueId f{offset};
      const MidValueId s{offset + 1};
      // Unaliased values keep their own index as storage class, so setting second's to first's id
      // makes the two share storage.
      if (aliasing) branch.state.mutable_value(s).storage_class = f.value;
      // The automatic and parameter sets are drawn as well, the same on every branch of one case.
      if (c5) branch.state.automatic_values = {f, s};
      if (c6) branch.state.parameter_values = {f, s};
      branch.value_map = {{first, f}, {second, s}};
      return branch;
    };
    const FutureBeamState state_a = future_beam_state(build(0, c4), live, constraints);
    const FutureBeamState state_b = future_beam_state(build(1, c4), live, constraints);
    const FutureBeamState state_c = future_beam_state(build(1, !c4), live, constraints);
    // Renumbering alone leaves the key equal; flipping aliasing alone makes it differ.
    QASSERT_EQ(state_a, state_b);
    QASSERT_NE(state_a, state_c);
  });
}

// A width-2 beam keeps the GELU result in the format the later GEMM needs, where a width-1 beam
// takes the cheaper first step and pays for a conversion; the wider plan fits tile memory.
QUELM_CHECK(randomized_beam_search_preserves_formats_needed_by_later_operators) {
  testing::for_each_case(seed_word("beam"), 128, [](WyRand& rng, std::uint64_t case_number) {
    constexpr std::array<std::uint16_t, 4> kTileCounts{1, 2, 4, 8};
    // Tile counts are 1, 2, 4 or 8; the activation has r rows per tile, and inner and columns are
    // multiples of 64 up to 256.
    const std::uint16_t tiles = kTileCounts[rng.wide_range(0, 3)];
    const std::uint32_t r = rng.range(1, 8);
    const std::uint32_t inner = 64 * rng.range(1, 4);
    const std::uint32_t columns = 64 * rng.range(1, 4);

    const TensorFormat f_row{precision::F16{}, builders::split_rows(tiles)};
    const std::vector<AxisTiling> left_axes{axis(tensor_axis::FromEnd{2}, tiles, 1, Padding::Reject),
                                            axis(tensor_axis::FromEnd{1}, 1, 64, Padding::Zero)};
    const TensorFormat f_left{precision::F16{}, layout(element_order::Amp{AmpMatrixRole::Left}, tiles, left_axes,
                                                       MemoryClass::Ipu21Standard)};
    const TensorFormat f_weights{precision::F16{},
                                 layout(element_order::BlockMajor{block_major_order::Matrix{64, 16}}, tiles,
                                        {axis(tensor_axis::FromEnd{1}, tiles, 64, Padding::Zero, 1),
                                         axis(tensor_axis::FromEnd{2}, 1, 64, Padding::Zero)},
                                        MemoryClass::Ipu21Standard)};
    const TensorFormat f_product{precision::F16{}, layout(element_order::Amp{AmpMatrixRole::Left}, tiles, left_axes,
                                                          MemoryClass::Ipu21Interleaved)};

    graph::ComputeGraph graph;
    const ValueId activation = require(graph.input("activation", false, {r * tiles, inner}));
    const ValueId weights = require(graph.input("weights", true, {inner, columns}));
    const ValueId g = require(graph.inferred_result(graph::operation_kind::Gelu{}, {activation}));
    const ValueId p = require(graph.inferred_result(graph::operation_kind::Gemm{{false, false}}, {g, weights}));
    require(graph.set_outputs({p}));

    // The two GELU candidates differ only in output: the row format, or the Amp left format that
    // the GEMM's left operand requires.
    const std::vector<OperatorCandidate> candidates{
        new_operator_candidate(mid_operator::Gelu{}, std::array{operand_requirement(f_row)},
                               operand_requirement(f_row)),
        new_operator_candidate(mid_operator::Gelu{}, std::array{operand_requirement(f_row)},
                               operand_requirement(f_left)),
        new_operator_candidate(mid_operator::Gemm{{false, false}, precision::F16{}, AccumulationPrecision::F32},
                               std::array{operand_requirement(f_left, {.alignment = 32}),
                                          operand_requirement(f_weights, {.alignment = 32})},
                               operand_requirement(f_product, {.alignment = 32}))};
    // The two configurations differ only in search width.
    const auto configuration = [&](std::uint64_t width) {
      PipelineConfig config = standard_check_config(tiles);
      config.operator_candidates = candidates;
      config.search_width = width;
      checks::enter_explicit(config, activation, f_row);
      checks::enter_explicit(config, weights, f_weights);
      return config;
    };

    const MidGraph narrow = require(checks::lower_on_standard_road(graph, configuration(1)));
    const PipelineConfig wide_config = configuration(2);
    const MidGraph wide = require(checks::lower_on_standard_road(graph, wide_config));
    // Strictly fewer cycles at width 2 shows the narrow beam lost by its cheaper first step.
    QASSERT_MSG(narrow.estimated_cycles > wide.estimated_cycles, "random case {}", case_number);

    const MidOperation& gelu = first_operator<mid_operator::Gelu>(wide);
    // In the wide plan GELU already writes f_left, so nothing converts the GEMM's left operand.
    QASSERT_MSG(checks::value(wide.values, at(gelu.results, 0)).tensor_type.format == f_left, "random case {}",
                case_number);

    const estimate::MemoryPeaks& peaks = wide.peak_memory;
    const std::uint64_t reservation = wide_config.standard_reservation_bytes;
    // Rounded as in the admission check: for example, 40000 becomes 65536.
    const std::uint64_t rounded = saturating_add<std::uint64_t>(peaks.interleaved, 32767) / 32768 * 32768;
    // The larger of two remainders: 425984 less the rounded interleaved peak, and 162080 less the
    // reservation and exchange rows. A shortfall saturates to zero.
    const std::uint64_t room =
        std::max(saturating_sub<std::uint64_t>(425984, rounded),
                 saturating_sub<std::uint64_t>(162080, saturating_add(reservation, peaks.exchange_rows)));
    // The sum checked against the limit uses the rounded interleaved peak, and the limit is the
    // smaller of the configured one and 588064.
    QASSERT_MSG(peaks.interleaved <= 425984 &&
                    saturating_add(saturating_add(rounded, peaks.standard), reservation) <=
                        std::min<std::uint64_t>(wide_config.tile_memory_limit_bytes, 588064) &&
                    peaks.maximum_standard_allocation <= room,
                "random case {}", case_number);
  });
}

// A split whose deferred output nobody claims carries its full, unfused cost.
QUELM_CHECK(randomized_unclaimed_deferred_offers_restore_materialization_cost) {
  testing::for_each_case(seed_word("unclaime"), 16, [](WyRand& rng, std::uint64_t case_number) {
    // The input is [b, 64r, 16wh], split into h heads over b*h tiles, which is at most 32.
    const std::uint32_t b = rng.range(1, 4);
    const std::uint32_t h = rng.range(1, 8);
    const std::uint32_t r = rng.range(1, 4);
    const std::uint32_t w = rng.range(1, 4);
    graph::ComputeGraph graph;
    const ValueId input = require(graph.input("input", false, {b, 64 * r, 16 * w * h}));
    const ValueId split = require(graph.inferred_result(graph::operation_kind::SplitHeads{{h}}, {input}));
    require(graph.set_outputs({split}));
    PipelineConfig config = standard_check_config(static_cast<std::uint16_t>(b * h));
    checks::enter_automatic(config, input, precision::F16{});

    // The split is the only operation and its result goes straight to the outputs, so no operator
    // claims the deferred output.
    const MidGraph lowered = require(checks::lower_on_standard_road(graph, config));
    const MidOperation& operation = first_operator<mid_operator::SplitHeads>(lowered);
    const auto& deferred = plan_of(operation).deferred_output;
    if (!deferred) testing::fail_check("the split has no deferred output");
    // Unlike the zero a freshly applied deferred split books, the unfused cycles are booked once
    // nothing claims the output.
    QASSERT_MSG(operation.estimated_cycles == deferred->unfused_cycles, "random case {}", case_number);
    QASSERT_MSG(operation.estimated_cycles != 0, "random case {}", case_number);
  });
}

// Two GEMMs sharing their left operand each choose the multiply precision their own output width
// rewards, and every GEMM plan of the default catalogue keeps its operand contract.
QUELM_CHECK(randomized_gemms_choose_precision_independently_within_one_graph) {
  // This cost model's answers come from `checks::column_parity_answers`, and it is passed to
  // lower() directly, without the standard road.
  const cost::testing::StandInCostModel cost(checks::column_parity_answers());
  testing::for_each_case(seed_word("mult"), 32, [&](WyRand& rng, std::uint64_t case_number) {
    const auto tiles = static_cast<std::uint16_t>(rng.range(1, 64));
    const std::uint32_t m = rng.range(1, 4);
    const std::uint32_t inner = rng.range(1, 64);
    const std::uint32_t e = rng.range(1, 16);
    // e starts at 1 and o at 0, so even has 2 to 32 columns and odd has 1 to 31.
    const std::uint32_t o = rng.range(0, 15);
    const Precision input_precision = f16_or_f32(rng.coin());

    graph::ComputeGraph graph;
    const ValueId left = require(graph.input("left", false, {tiles * m, inner}));
    const ValueId even = require(graph.input("even", true, {inner, 2 * e}));
    const ValueId odd = require(graph.input("odd", true, {inner, 2 * o + 1}));
    const ValueId first = require(graph.inferred_result(graph::operation_kind::Gemm{{false, false}}, {left, even}));
    const ValueId second = require(graph.inferred_result(graph::operation_kind::Gemm{{false, false}}, {left, odd}));
    require(graph.set_outputs({first, second}));
    PipelineConfig config = standard_check_config(tiles);
    for (const ValueId input : {left, even, odd}) {
      checks::enter_explicit(config, input, TensorFormat{input_precision, builders::split_rows(tiles)});
    }

    const MidGraph mid = require(lower(graph, config, cost));
    std::vector<Precision> multiplies;
    for (const MidOperation& operation : mid.operations) {
      if (const auto* gemm = operator_of<mid_operator::Gemm>(operation)) multiplies.push_back(gemm->multiply);
    }
    // In graph order, the even-width GEMM multiplies in F16 and the odd-width one in F32.
    QASSERT_EQ(multiplies, (std::vector<Precision>{precision::F16{}, precision::F32{}}), "random case {}", case_number);

    for (const MidOperation& operation : mid.operations) {
      const auto* gemm = operator_of<mid_operator::Gemm>(operation);
      if (gemm == nullptr) continue;
      const OperatorRequirements& requirements = plan_of(operation).requirements;
      QASSERT(std::all_of(requirements.inputs.begin(), requirements.inputs.end(),
                          [](const OperandRequirement& input) { return input.alignment == 32; }) &&
              requirements.output.alignment == 32);
      QASSERT_EQ(requirements.output.format.layout.memory_class, MemoryClass::Ipu21Interleaved);
      const auto* blocked = std::get_if<operator_dispatch::BlockedGemm>(&plan_of(operation).dispatch);
      if (blocked == nullptr) testing::fail_check("a GEMM plan without a blocked GEMM dispatch");
      // Normal orientation marks input 0, any other orientation input 1; that input's elements
      // must stay distinct from the output's.
      const auto loaded = static_cast<std::uint16_t>(blocked->orientation == GemmOrientation::Normal ? 0 : 1);
      QASSERT_EQ(requirements.memory_relations, (std::vector<MemoryRelation>{memory_relation::DistinctElements{
                                                    {memory_endpoint::Output{}, memory_endpoint::Input{loaded}}}}));
      if (requirements.inputs.empty()) testing::fail_check("a GEMM plan without input requirements");
      // The first input's access tail must be 16 for an F16 multiply and 32 for an F32 one; any
      // other multiply precision fails.
      std::uint32_t tail = 0;
      if (std::holds_alternative<precision::F16>(gemm->multiply)) {
        tail = 16;
      } else if (std::holds_alternative<precision::F32>(gemm->multiply)) {
        tail = 32;
      } else {
        testing::fail_check("a GEMM multiplying in neither F16 nor F32");
      }
      QASSERT_EQ(requirements.inputs.front().access_tail_bytes, tail);
    }
  });
}

}  // namespace quelm::mid::tests
