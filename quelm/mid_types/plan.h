// What the planner produces: the plans it chooses among and keeps, and the mid-level graph that
// tile lowering reads. Values and operations refer to each other only by MidValueId and position.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quelm/graph/ids.h"
#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/operator.h"
#include "quelm/mid_types/precision.h"
#include "quelm/mid_types/slice.h"
#include "quelm/support/debug.h"

// What a plan costs beyond cycles: the cost model and the estimates fill these records and the plans
// keep them, so they sit here, below both, in the namespaces of the stages that compute them.
namespace quelm::cost {

// The exchange an operator plan needs.
struct ExchangeFootprint {
  // Exchange phases the plan needs.
  std::uint64_t phases = 0;
  // The largest number of transfer chunks any one tile sends in the plan.
  std::uint64_t maximum_transfer_chunks_per_tile = 0;
  friend bool operator==(const ExchangeFootprint&, const ExchangeFootprint&) = default;
};
QUELM_RECORD(ExchangeFootprint, (phases, maximum_transfer_chunks_per_tile))

}  // namespace quelm::cost

// Per-tile memory: one operation's needs and the peaks of a region or beam branch. All sizes are
// bytes per tile and saturate at the largest 64-bit value.
namespace quelm::estimate {

// Bytes in the standard and the interleaved memory class.
struct MemoryUsage {
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  friend bool operator==(const MemoryUsage&, const MemoryUsage&) = default;
};
QUELM_RECORD(MemoryUsage, (standard, interleaved))

// The memory one planned operation needs on its busiest tile.
struct MemoryEstimate {
  // What stays live for the operation: its output and the inputs it holds whole.
  MemoryUsage live;
  // What it needs only while it runs.
  MemoryUsage temporary;
  // live + temporary, per class.
  MemoryUsage peak;
  std::uint64_t exchange_row_bytes = 0;
  // The largest single standard-class temporary buffer.
  std::uint64_t maximum_standard_temporary_allocation = 0;
  friend bool operator==(const MemoryEstimate&, const MemoryEstimate&) = default;
};
QUELM_RECORD(MemoryEstimate, (live, temporary, peak, exchange_row_bytes, maximum_standard_temporary_allocation))

// The per-tile peaks of a replayed list of operations.
struct MemoryPeaks {
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t total = 0;
  std::uint64_t exchange_rows = 0;
  std::uint64_t maximum_standard_allocation = 0;
  // How far the largest standard allocation passes the contiguous standard room left beside the
  // interleaved data.
  std::uint64_t standard_contiguous_overflow = 0;
  friend bool operator==(const MemoryPeaks&, const MemoryPeaks&) = default;
};
QUELM_RECORD(MemoryPeaks,
             (standard, interleaved, total, exchange_rows, maximum_standard_allocation, standard_contiguous_overflow))

}  // namespace quelm::estimate

namespace quelm::mid {

// The index of a value in the mid graph's value list.
struct MidValueId {
  std::uint32_t value = 0;
  friend bool operator==(const MidValueId&, const MidValueId&) = default;
  friend auto operator<=>(const MidValueId&, const MidValueId&) = default;
};
QUELM_TUPLE(MidValueId, (value))

struct MidValue {
  TensorType tensor_type;
  // The value whose allocation holds it (a MidValueId); the memory estimates key multiplicities by
  // it.
  std::uint32_t allocation = 0;
  // The graph value it stands for; a converted copy keeps its source's origin.
  graph::ValueId origin;
  // The value that starts its storage class (a MidValueId): its own id for graph inputs and
  // operator results, the source's class for a value derived by a conversion.
  std::uint32_t storage_class = 0;
  friend bool operator==(const MidValue&, const MidValue&) = default;
};
QUELM_RECORD(MidValue, (tensor_type, allocation, origin, storage_class))

struct MidInput {
  std::string name;
  MidValueId value;
  // A weight input.
  bool parameter = false;
  friend bool operator==(const MidInput&, const MidInput&) = default;
};
QUELM_RECORD(MidInput, (name, value, parameter))

// An operation whose result its consumers may produce themselves.
struct DeferredOutputPlan {
  // The operator input the result derives from.
  std::size_t source_input = 0;
  DeferredTransform transform;
  // What the operation costs when no consumer takes the transform over.
  std::uint64_t unfused_cycles = 0;
  friend bool operator==(const DeferredOutputPlan&, const DeferredOutputPlan&) = default;
};
QUELM_RECORD(DeferredOutputPlan, (source_input, transform, unfused_cycles))

// An input read through a deferred producer.
struct DeferredInputPlan {
  // The deferred value this input names.
  MidValueId producer;
  // The producer's source value, read instead.
  MidValueId source;
  DeferredTransform transform;
  friend bool operator==(const DeferredInputPlan&, const DeferredInputPlan&) = default;
};
QUELM_RECORD(DeferredInputPlan, (producer, source, transform))

// One way to run one graph operation, adapted to its input types in one partial solution. It holds
// no cost: plans are priced when applied. (`operator_` prints as `operator`.)
struct Plan {
  MidOperator operator_;
  OperatorDispatch dispatch;
  OperatorRequirements requirements;
  std::optional<DeferredOutputPlan> deferred_output;
  friend bool operator==(const Plan&, const Plan&) = default;
};
QUELM_RECORD(Plan, (operator_, dispatch, requirements, deferred_output))

// The plan kept for an operator operation.
struct OperatorPlan {
  MidOperator operator_;
  OperatorDispatch dispatch;
  OperatorRequirements requirements;
  cost::ExchangeFootprint exchange;
  std::optional<DeferredOutputPlan> deferred_output;
  // One entry per operator input, in input order.
  std::vector<std::optional<DeferredInputPlan>> deferred_inputs;
  friend bool operator==(const OperatorPlan&, const OperatorPlan&) = default;
};
QUELM_RECORD(OperatorPlan, (operator_, dispatch, requirements, exchange, deferred_output, deferred_inputs))

// LocalKernel: each tile converts its own part (precision casts). DirectRetile: a layout change
// between equal element orders. StageLogicalThenTransform: a layout change between different
// element orders, staged in logical order first.
enum class ConversionStrategy : std::uint8_t { LocalKernel, DirectRetile, StageLogicalThenTransform };
QUELM_ENUM(ConversionStrategy, LocalKernel, DirectRetile, StageLogicalThenTransform)

// The plan kept for a conversion operation.
struct ConversionPlan {
  // Cast or Rearrange.
  TileKernelSpec kernel;
  OperandRequirement input;
  OperandRequirement output;
  ConversionStrategy strategy = ConversionStrategy::LocalKernel;
  friend bool operator==(const ConversionPlan&, const ConversionPlan&) = default;
};
QUELM_RECORD(ConversionPlan, (kernel, input, output, strategy))

struct MidOperation;

// The body of a repeat.
struct MidRegion {
  // The carried arguments, then the invariant ones, then one element argument per iterated input.
  std::vector<MidValueId> arguments;
  std::vector<MidOperation> operations;
  // What the body hands to the next iteration or out, one per carried value.
  std::vector<MidValueId> yields;
  std::uint64_t estimated_cycles = 0;
  estimate::MemoryPeaks peak_memory;
  friend bool operator==(const MidRegion&, const MidRegion&) = default;
};
QUELM_RECORD(MidRegion, (arguments, operations, yields, estimated_cycles, peak_memory))

struct MidRepeat {
  std::uint32_t count = 0;
  std::size_t carried_inputs = 0;
  std::size_t invariant_inputs = 0;
  // Per iterated input, its values in iteration order.
  std::vector<std::vector<MidValueId>> iterated_inputs;
  MidRegion body;
  friend bool operator==(const MidRepeat&, const MidRepeat&) = default;
};
QUELM_RECORD(MidRepeat, (count, carried_inputs, invariant_inputs, iterated_inputs, body))

namespace mid_operation_kind {

struct Operator {
  MidOperator op;
  friend bool operator==(const Operator&, const Operator&) = default;
};
QUELM_TUPLE(Operator, (op))

struct CastPrecision {
  Precision from;
  Precision to;
  friend bool operator==(const CastPrecision&, const CastPrecision&) = default;
};
QUELM_RECORD(CastPrecision, (from, to))

struct Rearrange {
  Layout from;
  Layout to;
  friend bool operator==(const Rearrange&, const Rearrange&) = default;
};
QUELM_RECORD(Rearrange, (from, to))

struct Repeat {
  MidRepeat repeat;
  friend bool operator==(const Repeat&, const Repeat&) = default;
};
QUELM_TUPLE(Repeat, (repeat))

}  // namespace mid_operation_kind

using MidOperationKind = std::variant<mid_operation_kind::Operator, mid_operation_kind::CastPrecision,
                                      mid_operation_kind::Rearrange, mid_operation_kind::Repeat>;

// One step of the mid graph. An Operator operation carries its operator plan and a conversion its
// conversion plan.
struct MidOperation {
  // The graph operation it was made for; for a conversion, the operation whose input needed it.
  std::optional<graph::OperationId> source;
  // In operator input order.
  std::vector<MidValueId> inputs;
  std::vector<MidValueId> results;
  MidOperationKind kind;
  std::optional<OperatorPlan> operator_plan;
  std::optional<ConversionPlan> conversion_plan;
  std::uint64_t estimated_cycles = 0;
  estimate::MemoryEstimate memory;
  friend bool operator==(const MidOperation&, const MidOperation&) = default;
};
QUELM_RECORD(MidOperation, (source, inputs, results, kind, operator_plan, conversion_plan, estimated_cycles, memory))

// The planned graph. Every MidValueId in it indexes `values`.
struct MidGraph {
  // In graph input order.
  std::vector<MidInput> inputs;
  std::vector<MidValue> values;
  // In execution order.
  std::vector<MidOperation> operations;
  // In graph output order.
  std::vector<MidValueId> outputs;
  // The sum of the operations' cycles.
  std::uint64_t estimated_cycles = 0;
  estimate::MemoryPeaks peak_memory;
  friend bool operator==(const MidGraph&, const MidGraph&) = default;
};
QUELM_RECORD(MidGraph, (inputs, values, operations, outputs, estimated_cycles, peak_memory))

}  // namespace quelm::mid
