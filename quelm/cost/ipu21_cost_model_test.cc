/*
 * Pins Ipu21CostModel to hand-worked numbers. It covers operator cycles of pointwise,
 * data-movement, attention and GEMM plans, GEMM feasibility at a tile's memory limits, plans with
 * missing operands, precision casts, exchange footprints, layout conversions and deferred inputs.
 * Each test builds its tensors with the mid builders and checks table-driven cases by name, so a
 * failure names the case whose formula moved.
 */
#include "quelm/cost/ipu21_cost_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quelm/mid/testing/builders.h"

namespace quelm::cost {
namespace {

using namespace mid::builders;
using mid::MemoryClass;
using mid::TensorType;

constexpr auto Standard = MemoryClass::Ipu21Standard;
constexpr auto Interleaved = MemoryClass::Ipu21Interleaved;

// No input requirements, only the output in its own format.
mid::OperatorRequirements output_only(const TensorType& output) {
  return mid::OperatorRequirements{{}, operand_requirement(output.format), mid::output_aliasing::Fresh{}, {}};
}

// Default GemmOptions with the given multiply precision and F32 accumulation.
mid::MidOperator gemm(mid::Precision multiply = mid::precision::F16{}) {
  return mid::mid_operator::Gemm{graph::GemmOptions{}, multiply, mid::AccumulationPrecision::F32};
}

// Blocked attention with the given key block size; the exchange footprint case below expects its
// padded widths to total 64 + 64.
mid::OperatorDispatch attention(std::uint32_t key_block_rows) {
  return mid::operator_dispatch::BlockedAttention{
      mid::tile_kernel_spec::Gelu{}, mid::tile_kernel_spec::Gelu{}, 32, key_block_rows, 64, 64};
}

TEST(Ipu21OperatorCyclesTest, PointwiseAndDataMovementOperators) {
  const Ipu21CostModel model;
  // whole types form one shard, so the largest shard is the whole tensor, as the Gelu and Add
  // numbers show.
  const auto output = whole({4096});
  const auto heads = whole({4, 256});  // 1024 F16 elements
  const auto query = whole({2, 128, 64});
  const auto keys = whole({2, 256, 64});
  const std::vector<TensorType> attention_inputs = {query, keys, keys};
  // 256 rows of output, each against 256 keys over 64 + 64 columns.
  const std::uint64_t macs = 256 * 256 * 128;
  struct Case {
    std::string name;
    mid::MidOperator op;
    mid::OperatorDispatch dispatch;
    std::vector<TensorType> inputs;
    TensorType output;
    std::uint64_t cycles;
  };
  // Gelu is 10 x 4096 + 11 and Add is ceil(4096 / 16) + 11; split heads is 2048 bytes / 4 + 600;
  // blocked attention is 256 / 64 key blocks of 44 plus 2 cycles per 128 MACs; (4 x macs + 5) / 6
  // is ceil(4 x macs / 6).
  const std::vector<Case> cases = {
      {"gelu", mid::mid_operator::Gelu{}, pointwise(), {output}, output, 10 * 4096 + 11},
      {"add", mid::mid_operator::Add{}, pointwise(), {output, output}, output, 256 + 11},
      {"split heads", mid::mid_operator::SplitHeads{}, mid::operator_dispatch::SplitHeads{}, {heads}, heads, 1112},
      {"blocked attention", mid::mid_operator::FlashAttention{}, attention(64), attention_inputs, query,
       4 * 44 + 2 * macs / 128},
      {"fused attention", mid::mid_operator::FlashAttention{}, pointwise(), attention_inputs, query,
       (4 * macs + 5) / 6 + 11},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model.operator_cycles(c.op, c.dispatch, output_only(c.output), c.inputs, c.output), c.cycles) << c.name;
  }
}

// One tile: [1, 128] x [128, 64] with block-major weights and an AMP output, as the planner's
// output-stationary candidates build it. Two calls over K, each loading a 64 x 64 panel.
TEST(Ipu21OperatorCyclesTest, GemmKernelTerms) {
  const Ipu21CostModel model;
  const auto left = tensor({1, 128}, mid::Layout{mid::element_order::Amp{mid::AmpMatrixRole::Left},
                                                 {1, 1, {from_end(2, 1), from_end(1, 1, 64, mid::Padding::Zero)}},
                                                 Standard});
  // Only the memory class varies between the two weight types.
  auto weights = [](MemoryClass memory_class) {
    return tensor({128, 64},
                  mid::Layout{mid::element_order::BlockMajor{mid::block_major_order::Matrix{64, 16}},
                              {1, 1, {from_end(2, 1, 64, mid::Padding::Zero), from_end(1, 1, 64, mid::Padding::Zero)}},
                              memory_class});
  };
  const auto output = tensor({1, 64}, mid::Layout::amp_output_grid(64, 1, 1, 1, false));
  const std::vector<TensorType> standard = {left, weights(Standard)};
  const std::vector<TensorType> direct = {left, weights(Interleaved)};
  struct Case {
    std::string name;
    mid::MidOperator op;
    mid::OperatorDispatch dispatch;
    std::vector<TensorType> inputs;
    std::uint64_t cycles;
  };
  // Interleaved weights change only the per-step term, 940 against 1063; every other term is
  // shared with standard weights.
  const std::vector<Case> cases = {
      // 2 calls x (294 + 4 x (64 / 4 + 1063)).
      {"scheduled kernel, standard weights", gemm(), blocked_gemm(64, 64), standard, 2 * (294 + 4 * (16 + 1063))},
      {"scheduled kernel, interleaved weights", gemm(), blocked_gemm(64, 64), direct, 2 * (294 + 4 * (16 + 940))},
      // Two column blocks of 48 per call, ceil(1063 x 3 / 4) per inner step.
      {"scheduled kernel, 48 output columns", gemm(), blocked_gemm(64, 48), standard, 2 * 2 * (294 + 4 * (12 + 798))},
      // Loading the 16384-byte panel at 8 bytes a cycle, plus 4 kernel calls of 11.
      {"generic kernel, 40 output columns", gemm(), blocked_gemm(64, 40), standard, 2048 + 44},
      {"generic kernel for 8-bit products", gemm(mid::precision::F8F143{}), blocked_gemm(64, 64), standard, 2048 + 22},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model.operator_cycles(c.op, c.dispatch, output_only(output), c.inputs, output), c.cycles) << c.name;
  }
}

// The plan's own memory estimate decides feasibility: at most 425984 interleaved bytes and 588064
// in all.
TEST(Ipu21OperatorCyclesTest, GemmsThatDoNotFitATileAreInfeasible) {
  const Ipu21CostModel model;
  const mid::Precision byte = mid::precision::F8F143{};
  // Left and right share a K of standard_bytes one-byte elements in standard memory; the output
  // takes interleaved_bytes of interleaved memory.
  auto cycles = [&](std::uint32_t standard_bytes, std::uint32_t interleaved_bytes) {
    const auto left = whole({1, standard_bytes}, Standard, byte);
    const auto right = whole({standard_bytes, 1}, Standard, byte);
    const auto output = whole({1, interleaved_bytes}, Interleaved, byte);
    const std::vector<TensorType> inputs = {left, right};
    const mid::OperatorRequirements requirements{
        {operand_requirement(left.format)}, operand_requirement(output.format), mid::output_aliasing::Fresh{}, {}};
    // A GEMM under a pointwise dispatch still meets the feasibility bound.
    return model.operator_cycles(gemm(byte), pointwise(), requirements, inputs, output);
  };
  // Each limit is found to the byte: K = 162080 fits and 162081 does not with the output at the
  // interleaved limit, and one interleaved byte more fails even with a K of 1.
  EXPECT_LT(cycles(162080, 425984), kInfeasibleCycles);
  EXPECT_GE(cycles(162081, 425984), kInfeasibleCycles);
  EXPECT_GE(cycles(1, 425985), kInfeasibleCycles);
}

// Hand-built plans may leave out operands or their requirements; the model reads only what is there.
TEST(Ipu21OperatorCyclesTest, PlansWithMissingOperandsOrRequirements) {
  const Ipu21CostModel model;
  const auto left = whole({8, 128});
  const auto output = whole({8, 64});
  const std::vector<TensorType> only_left = {left};
  const std::vector<TensorType> none;
  mid::OperatorRequirements many = output_only(output);
  // Three sliced input requirements against at most one actual input, so the requirements
  // outnumber the operands.
  many.inputs.assign(3, mid::OperandRequirement{left.format, 8, 64, mid::LocalOperandStaging::MatchRemote,
                                                mid::OperandMaterialization::DispatchSlices});
  for (const auto& dispatch : {blocked_gemm(64, 64), pointwise()}) {
    EXPECT_GT(model.operator_cycles(gemm(), dispatch, many, only_left, output), 0u);
    EXPECT_GT(model.operator_cycles(gemm(), dispatch, output_only(output), only_left, output), 0u);
  }
  // With no inputs, keys and both widths default to 1: the [8, 64] output gives 512 rows, 1024
  // MACs and 44 + 16 = 60 cycles.
  EXPECT_GT(model.operator_cycles(mid::mid_operator::FlashAttention{}, attention(64), many, none, output), 0u);
  EXPECT_EQ(model.operator_exchange_footprint(blocked_gemm(64, 64), none, output), (ExchangeFootprint{0, 0}));
}

TEST(Ipu21PrecisionCastTest, ReadsAndWritesTheLargestShard) {
  const Ipu21CostModel model;
  // (4096 + 2048 x 4) / 8 + 11: the F16 shard is read and the F32 result is written.
  EXPECT_EQ(model.precision_cast_cycles(whole({2048}), mid::precision::F32{}), 1547u);
  EXPECT_EQ(model.precision_cast_cycles(whole({1024}, Standard, mid::precision::F32{}), mid::precision::F16{}),
            (4096u + 2048u) / 8 + 11);
}

TEST(Ipu21ExchangeFootprintTest, PhasesAndChunks) {
  const Ipu21CostModel model;
  const auto local = whole({8, 8});
  const std::vector<TensorType> local_gemm = {local, local};
  const auto query = whole({2, 128, 64});
  const std::vector<TensorType> attention_inputs = {query, query, query};
  // The reduction's rounds plus one give 2 phases, and chunks never fall below the phase count,
  // hence {2, 2} in the case below.
  const auto reduction =
      blocked_gemm(64, 64, mid::GemmOrientation::Normal,
                   mid::gemm_distribution::ParallelReduction{1, 1, 2, 1, 1, mid::ReductionStaging::Complete});
  // Output rows over 2 tiles with the left rows over 4: tile 1 fetches 120 bytes over 2 phases.
  const auto split_output = tensor({4, 8}, row_major(2, 1, {from_end(2, 2)}));
  // Left rows split over 4 tiles while the output rows split over 2, so left rows must move to the
  // output's tiles.
  const std::vector<TensorType> remote_gemm = {tensor({4, 6}, row_major(4, 1, {from_end(2, 4)})), whole({6, 8})};
  struct Case {
    std::string name;
    mid::OperatorDispatch dispatch;
    std::vector<TensorType> inputs;
    TensorType output;
    ExchangeFootprint expected;
  };
  const std::vector<Case> cases = {
      {"pointwise", pointwise(), local_gemm, local, {0, 0}},
      // 2 key blocks; (64 + 64) / 16 column groups in pairs.
      {"blocked attention", attention(64), attention_inputs, query, {4, 8}},
      {"split heads has one input", mid::operator_dispatch::SplitHeads{}, {local}, local, {0, 0}},
      {"all operands local", blocked_gemm(64, 64), local_gemm, local, {0, 0}},
      {"a parallel reduction exchanges even when local", reduction, local_gemm, local, {2, 2}},
      {"remote operands", blocked_gemm(4, 8), remote_gemm, split_output, {2, 2}},
      {"unknown remote bytes", blocked_gemm(4, 8), {local}, local, {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model.operator_exchange_footprint(c.dispatch, c.inputs, c.output), c.expected) << c.name;
  }
}

TEST(Ipu21RearrangementCostTest, CyclesAndExchangeCode) {
  const Ipu21CostModel model;
  const auto rows = row_major(2, 1, {from_end(2, 2)});
  const auto rows_interleaved = row_major(2, 1, {from_end(2, 2)}, Interleaved);
  const auto three_rows = row_major(3, 1, {from_end(2, 3)});
  const auto three_columns = row_major(3, 1, {from_end(1, 3)});
  // Three tiles but only two row parts; the model reports this layout infeasible.
  const auto misfit = row_major(3, 1, {from_end(2, 2)});
  using mid::ConversionStrategy;
  struct Case {
    std::string name;
    graph::TensorShape shape;
    ConversionStrategy strategy;
    mid::Layout from;
    mid::Layout to;
    RearrangementCost expected;
  };
  // For equal layouts, [4, 8] F16 over 2 row tiles is 32 bytes per tile: 32 / 8 copy cycles and
  // one 288-cycle copy setup, with no bus time and no exchange code.
  const std::vector<Case> cases = {
      // One 32-byte box per tile copied in place.
      {"equal layouts", {4, 8}, ConversionStrategy::DirectRetile, rows, rows, {4 + 288, 0}},
      {"only the memory class changes", {4, 8}, ConversionStrategy::DirectRetile, rows, rows_interleaved, {4 + 288, 0}},
      // Each row band gathers 4-byte fragments from three column bands, two of them remote; tiles
      // 0 and 1 share a bus that carries 16 bytes. Exchange code: 6 words of payload, 126 per
      // fragment and 600 per phase, in rows of 2016 words.
      {"a direct retile",
       {3, 6},
       ConversionStrategy::DirectRetile,
       three_columns,
       three_rows,
       {16 / 4 + 726 + 1 + 288, 4}},
      {"a staged conversion",
       {3, 6},
       ConversionStrategy::StageLogicalThenTransform,
       three_columns,
       three_rows,
       {16 / 4 + 726 + 24 / 8 + 3 * 288, 4}},
      {"a layout that does not fit",
       {4, 8},
       ConversionStrategy::DirectRetile,
       rows,
       misfit,
       {kInfeasibleCycles, kInfeasibleCycles}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model.rearrangement_cost(c.shape, mid::precision::F16{}, c.strategy, c.from, c.to), c.expected) << c.name;
  }
}

TEST(Ipu21DeferredInputTest, GathersSlicesByRequiredOrder) {
  const Ipu21CostModel model;
  const mid::DeferredTransform split = mid::deferred_transform::SplitLastAxisIntoLeading{2};
  const auto source = whole({2, 64, 128});  // 32768 bytes: 16384 elements read twice
  const auto target = whole({4, 64, 64});
  auto required = [](mid::ElementOrder order) {
    return tensor({4, 64, 64}, mid::Layout{std::move(order), {1, 1, {}}, Standard});
  };
  // All required types share the [4, 64, 64] shape and a one-tile tiling, so only the element
  // order picks the gather formula.
  const auto block_major = required(mid::element_order::BlockMajor{mid::block_major_order::Matrix{64, 16}});
  const auto transposed_right = required(mid::element_order::Amp{mid::AmpMatrixRole::TransposedRight});
  const auto row_major_type = required(mid::element_order::RowMajor{});
  const auto consumer = pointwise();
  // One group of 64 rows x 16 columns (1024 elements), or 16384 / 64 rows of 16 for row-major.
  EXPECT_EQ(model.deferred_input_cycles(split, source, target, block_major, consumer, 5),
            32768u + 256 + 4 * 1024 + 512 + 1200);
  // Transposed-right charges 3 per element against block-major's 4; every other term matches.
  EXPECT_EQ(model.deferred_input_cycles(split, source, target, transposed_right, consumer, 5),
            32768u + 256 + 3 * 1024 + 512 + 1200);
  // Row-major: 16384 elements / 64 columns = 256 rows of 16, a work of 4096, giving 1024 + 2 x
  // 4096 + 2048 + 1200.
  EXPECT_EQ(model.deferred_input_cycles(split, source, target, row_major_type, consumer, 5),
            32768u + 1024 + 2 * 4096 + 2048 + 1200);
  // A rank-2 source returns the unfused 5 unchanged, as does a split into zero parts.
  EXPECT_EQ(model.deferred_input_cycles(split, whole({64, 128}), target, block_major, consumer, 5), 5u);
  EXPECT_EQ(model.deferred_input_cycles(mid::deferred_transform::SplitLastAxisIntoLeading{0}, source, target,
                                        block_major, consumer, 5),
            5u);
}

}  // namespace
}  // namespace quelm::cost
