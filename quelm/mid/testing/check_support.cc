#include "quelm/mid/testing/check_support.h"

#include <optional>
#include <utility>

#include "quelm/cost/ipu21_cost_model.h"
#include "quelm/mid/lower.h"
#include "quelm/testing/check.h"

namespace quelm::mid::checks {

// Erasing the input from automatic_inputs first leaves it in one map only, and insert_or_assign
// replaces any format entered earlier for the same input; enter_automatic below mirrors this with
// the maps swapped.
void enter_explicit(PipelineConfig& config, graph::ValueId input, TensorFormat format) {
  config.automatic_inputs.erase(input);
  config.input_formats.insert_or_assign(input, std::move(format));
}

void enter_automatic(PipelineConfig& config, graph::ValueId input, Precision precision) {
  config.input_formats.erase(input);
  config.automatic_inputs.insert_or_assign(input, std::move(precision));
}

std::expected<MidGraph, LoweringError> lower_on_standard_road(const graph::ComputeGraph& graph,
                                                              const PipelineConfig& config) {
  // The cost model is a function-local static, so it is built on the first call and then reused by
  // every later lowering.
  static const cost::Ipu21CostModel device;
  return lower(graph, config, device);
}

const MidValue& value(std::span<const MidValue> values, MidValueId id) {
  // The id indexes the list directly, so an id equal to the list size is already outside it;
  // failing here keeps the assertions from reading past the span.
  if (id.value >= values.size()) {
    testing::fail_check(fmt::format("mid value {} is outside the {} values", dbg(id), values.size()));
  }
  return values[id.value];
}

void assert_operator_signature(std::span<const MidValue> values, const MidOperation& operation,
                               std::span<const TensorFormat> inputs, const TensorFormat& output) {
  // Checking the counts first guarantees the loop below indexes both operation.inputs and the
  // expected list within bounds.
  QASSERT_EQ(operation.inputs.size(), inputs.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    QASSERT_EQ(value(values, operation.inputs[k]).tensor_type.format, inputs[k]);
  }
  // Only the first result is compared, and an operation without results stops the check instead of
  // reading front() of an empty list.
  if (operation.results.empty()) testing::fail_check("operation has no result");
  QASSERT_EQ(value(values, operation.results.front()).tensor_type.format, output);
}

void assert_conversions_are_explicit(std::span<const MidValue> values, std::span<const MidOperation> operations) {
  for (const MidOperation& operation : operations) {
    // Only single-input, single-result operations are examined; operations of any other kind than
    // a cast or a rearrangement fall through both branches unchecked.
    if (operation.inputs.size() != 1 || operation.results.size() != 1) continue;
    const TensorType& in = value(values, operation.inputs.front()).tensor_type;
    const TensorType& out = value(values, operation.results.front()).tensor_type;
    if (const auto* cast = std::get_if<mid_operation_kind::CastPrecision>(&operation.kind)) {
      QASSERT_EQ(cast->from, in.format.precision);
      QASSERT_EQ(cast->to, out.format.precision);
      QASSERT_EQ(in.shape, out.shape);
      QASSERT_EQ(in.format.layout, out.format.layout);
    } else if (const auto* rearrange = std::get_if<mid_operation_kind::Rearrange>(&operation.kind)) {
      QASSERT_EQ(rearrange->from, in.format.layout);
      QASSERT_EQ(rearrange->to, out.format.layout);
      QASSERT_EQ(in.shape, out.shape);
      QASSERT_EQ(in.format.precision, out.format.precision);
    }
  }
}

cost::testing::StandInAnswers column_parity_answers() {
  return {.operator_cycles_of = [](const MidOperator& op, const OperatorDispatch&, std::span<const TensorType>,
                                   const TensorType& output) -> std::uint64_t {
    if (output.shape.empty()) testing::fail_check("an output without extents has no column count");
    // The last extent is taken as the column count: for 128 columns an F16 GEMM costs 0 and an F32
    // GEMM costs 1; for 127 columns it is the other way round.
    const bool even = output.shape.back() % 2 == 0;
    const auto* gemm = std::get_if<mid_operator::Gemm>(&op);
    if (gemm == nullptr) return 0;
    const bool free = (std::holds_alternative<precision::F16>(gemm->multiply) && even) ||
                      (std::holds_alternative<precision::F32>(gemm->multiply) && !even);
    return free ? 0 : 1;
  }};
}

cost::testing::StandInAnswers search_test_answers() {
  return {
      .operator_cycles = 40, .footprint = {3, 2}, .rearrangement = {50, 96}, .deferred_extra = 1000, .cast_cycles = 7};
}

}  // namespace quelm::mid::checks
