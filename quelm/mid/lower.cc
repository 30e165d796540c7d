/*
 * Lowers a compute graph to a mid graph. It first refuses a zero tile count, an invalid
 * configuration or a request the entry checks reject. It then may widen the operator catalogue
 * with catalogues for tile counts that suit the graph's shapes, and gives every graph input a mid
 * value in an explicit or automatic format. All operations go to `lower_operations` with a
 * memoizing wrapper around the caller's cost model and the running value map. Afterwards cycles
 * are summed with saturation, values are moved out of the lowering state, region peak memory is
 * estimated, and the chosen plans are logged if the mid log level allows.
 */
#include "quelm/mid/lower.h"

#include <cstdint>
#include <optional>
#include <ranges>
#include <set>
#include <utility>
#include <vector>

#include "quelm/cost/memoized_cost_model.h"
#include "quelm/estimate/region_peak.h"
#include "quelm/mid/beam_search.h"
#include "quelm/mid/entry_checks.h"
#include "quelm/mid_types/catalogue.h"
#include "quelm/mid_types/first_occurrences.h"
#include "quelm/support/arith.h"
#include "quelm/support/debug.h"
#include "quelm/support/log.h"
#include "quelm/support/try.h"

namespace quelm::mid {

namespace {

// Row-major over all tiles along the second-to-last axis, in standard memory: where an automatic
// input starts until a consumer asks for another layout.
TensorFormat automatic_input_format(const Precision& precision, std::uint16_t tile_count) {
  // The result depends only on precision and tile count, never on the input's shape, so all
  // automatic inputs of one precision start in one format.
  return TensorFormat{
      precision,
      Layout{element_order::RowMajor{},
             TensorTiling{
                 tile_count, 1, {AxisTiling{tensor_axis::FromEnd{2}, tile_count, 1, 1, Padding::Reject, std::nullopt}}},
             MemoryClass::Ipu21Standard}};
}

// The configuration widened by the catalogues of the tile counts that fit the graph's extents;
// none when the caller's catalogue is not the default one (custom lists are never widened).
std::optional<PipelineConfig> shape_aware_configuration(const graph::ComputeGraph& graph,
                                                        const PipelineConfig& config) {
  // The comparison is by value against the default for the configured tile count, so a catalogue
  // set explicitly but equal to the default is still widened.
  if (!config.shape_aware_candidates || config.operator_candidates != default_operator_candidates(config.tile_count)) {
    return std::nullopt;
  }
  // A copy keeps every other setting, tile_count included, so lower() builds its memo with the
  // configured count either way.
  PipelineConfig widened = config;
  for (const std::uint16_t count :
       shape_aware_active_tile_counts(config.tile_count, std::views::values(graph.shapes))) {
    std::vector<OperatorCandidate> catalogue = operator_candidates_for_tile_count(count);
    widened.operator_candidates.insert(widened.operator_candidates.end(), std::make_move_iterator(catalogue.begin()),
                                       std::make_move_iterator(catalogue.end()));
  }
  // The added catalogues may overlap each other and the default; `without_repeats` drops the
  // repeated candidates.
  widened.operator_candidates = without_repeats(std::move(widened.operator_candidates));
  return widened;
}

// Logging only. The info summary and the per-operation debug records are gated separately, so
// nothing is formatted when neither level is enabled.
void log_selection(const MidGraph& mid) {
  if (log::enabled(log::kMid, log::Level::Info)) {
    std::set<std::uint16_t> active_tile_counts;
    for (const MidOperation& operation : mid.operations) {
      // An operation with no results contributes no tile count.
      if (operation.results.empty()) continue;
      // The count is read from the first result's layout; the set keeps each count once, in
      // ascending order.
      active_tile_counts.insert(
          mid.values.at(operation.results.front().value).tensor_type.format.layout.tiling.tile_count);
    }
    const estimate::MemoryPeaks& peaks = mid.peak_memory;
    log::event(log::kMid, log::Level::Info, "selected operator plans", log::field("values", mid.values.size()),
               log::field("operations", mid.operations.size()), log::field("estimated_cycles", mid.estimated_cycles),
               log::field("exchange_row_bytes", peaks.exchange_rows), log::field("peak_standard_bytes", peaks.standard),
               log::field("peak_interleaved_bytes", peaks.interleaved), log::field("peak_total_bytes", peaks.total),
               log::field("maximum_standard_allocation_bytes", peaks.maximum_standard_allocation),
               log::field("active_tile_counts", active_tile_counts));
  }
  if (!log::enabled(log::kMid, log::Level::Debug)) return;
  // Collects the formats of the given values, in order, for one debug record.
  const auto formats = [&](const std::vector<MidValueId>& ids) {
    std::vector<TensorFormat> result;
    for (const MidValueId id : ids) result.push_back(mid.values.at(id.value).tensor_type.format);
    return result;
  };
  for (std::size_t index = 0; index < mid.operations.size(); ++index) {
    const MidOperation& operation = mid.operations[index];
    // An operation with no graph source logs an empty source rather than an id.
    const std::optional<std::uint32_t> source =
        operation.source ? std::optional<std::uint32_t>(operation.source->value) : std::nullopt;
    const std::optional<OperatorDispatch> dispatch =
        operation.operator_plan ? std::optional<OperatorDispatch>(operation.operator_plan->dispatch) : std::nullopt;
    log::event(log::kMid, log::Level::Debug, "selected mid operation", log::field("index", index),
               log::field("source", source), log::field("kind", operation.kind),
               log::field("input_formats", formats(operation.inputs)),
               log::field("output_formats", formats(operation.results)), log::field("dispatch", dispatch),
               log::field("estimated_cycles", operation.estimated_cycles), log::field("memory", operation.memory));
  }
}

}  // namespace

std::expected<MidGraph, LoweringError> lower(const graph::ComputeGraph& graph, const PipelineConfig& config,
                                             const cost::CostModel& cost) {
  // A local span, so it covers the whole call, early error returns included.
  const log::Span span(log::kMid, log::Level::Info, "quelm.mid.lower", log::field("tile_count", config.tile_count),
                       log::field("operations", graph.operations.size()));
  // Checked before validate(), so a zero tile count always reports EmptyTileGroup, whatever else
  // is wrong with the configuration.
  if (config.tile_count == 0) return std::unexpected(lowering_error::EmptyTileGroup{});
  if (auto valid = config.validate(); !valid) {
    return std::unexpected(lowering_error::InvalidConfiguration{valid.error()});
  }
  // Entry checks see the caller's configuration, before any widening.
  QUELM_TRY_VOID(check_lowering_request(graph, config));

  const std::optional<PipelineConfig> widened = shape_aware_configuration(graph, config);
  // Either the widened local copy or the caller's config; both outlive every use within this call.
  const PipelineConfig& in_use = widened ? *widened : config;
  // Every later pricing goes through this memo, which lives only for this call.
  const cost::MemoizedCostModel memoized(cost, in_use.tile_count);

  MidGraph mid;
  LoweringState state;
  ValueMap value_map;
  // An explicit format wins over an automatic precision; an input in neither map stops lowering
  // with MissingInputType.
  for (const graph::GraphInput& input : graph.inputs) {
    std::optional<TensorFormat> format;
    bool automatic = false;
    if (const auto explicit_format = in_use.input_formats.find(input.value);
        explicit_format != in_use.input_formats.end()) {
      format = explicit_format->second;
    } else if (const auto precision = in_use.automatic_inputs.find(input.value);
               precision != in_use.automatic_inputs.end()) {
      format = automatic_input_format(precision->second, in_use.tile_count);
      automatic = true;
    } else {
      return std::unexpected(lowering_error::MissingInputType{input.value});
    }
    const MidValueId id = state.next_id();
    // The value records its own id twice, plus the graph value it comes from.
    state.append(MidValue{TensorType{input.shape, std::move(*format)}, id.value, input.value, id.value});
    // Parameter and automatic inputs are recorded by mid id in the state that the search reads.
    if (input.parameter) state.parameter_values.insert(id);
    if (automatic) state.automatic_values.insert(id);
    // The output loop below finds results only through this map, so `lower_operations` must add
    // every result it creates.
    value_map[input.value] = id;
    mid.inputs.push_back(MidInput{input.name, id, input.parameter});
  }

  // Constraints are left empty: the top-level region imposes no equal-format groups or allocation
  // copies.
  QUELM_TRY(mid.operations, lower_operations(graph.operations, graph.outputs, value_map, graph.shapes, graph, in_use,
                                             memoized, state, RegionPlanningConstraints{}));

  for (const graph::ValueId output : graph.outputs) {
    const auto mapped = value_map.find(output);
    // An output never mapped to a mid value is reported rather than skipped.
    if (mapped == value_map.end()) return std::unexpected(lowering_error::UnknownValue{output});
    mid.outputs.push_back(mapped->second);
  }
  for (const MidOperation& operation : mid.operations) {
    // If the sum would overflow, it stays at the maximum instead of wrapping.
    mid.estimated_cycles = saturating_add(mid.estimated_cycles, operation.estimated_cycles);
  }
  std::vector<MidValueId> input_values;
  for (const MidInput& input : mid.inputs) input_values.push_back(input.value);
  // Moves the values out of state, which nothing reads afterwards.
  mid.values = std::move(state.values).to_vector();
  mid.peak_memory =
      estimate::region_peak_memory_with_multiplicity(input_values, mid.operations, mid.outputs, mid.values, {});
  // Runs last because it reads the finished values, cycles and peaks.
  log_selection(mid);
  return mid;
}

}  // namespace quelm::mid
