// The work of the low program: per-tile work lists and the records their items index (kernel runs,
// same-tile copies, exchange phases, repeat runs), with the provenance of every piece of work.
//
// Records refer to each other by index only, except that equal kernel-run metadata is one shared
// record.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "quelm/graph/ids.h"
#include "quelm/low_shard/shard.h"
#include "quelm/mid_types/operator.h"
#include "quelm/mid_types/plan.h"
#include "quelm/support/debug.h"

namespace quelm::low {

// Index of a phase in the low program's exchange phases.
struct ExchangePhaseId {
  std::uint32_t value = 0;
  std::size_t index() const { return value; }
  friend bool operator==(const ExchangePhaseId&, const ExchangePhaseId&) = default;
  friend auto operator<=>(const ExchangePhaseId&, const ExchangePhaseId&) = default;
};
QUELM_TUPLE(ExchangePhaseId, (value))

namespace work_reason {

// The operator's own kernel run.
struct OperatorKernel {
  friend bool operator==(const OperatorKernel&, const OperatorKernel&) = default;
};
QUELM_RECORD(OperatorKernel, ())

// Brings in the data of one operand.
struct OperatorInput {
  std::uint16_t input = 0;
  friend bool operator==(const OperatorInput&, const OperatorInput&) = default;
};
QUELM_RECORD(OperatorInput, (input))

// Serves several operands at once.
struct OperatorInputs {
  friend bool operator==(const OperatorInputs&, const OperatorInputs&) = default;
};
QUELM_RECORD(OperatorInputs, ())

struct PrecisionCast {
  friend bool operator==(const PrecisionCast&, const PrecisionCast&) = default;
};
QUELM_RECORD(PrecisionCast, ())

struct LayoutRearrangement {
  friend bool operator==(const LayoutRearrangement&, const LayoutRearrangement&) = default;
};
QUELM_RECORD(LayoutRearrangement, ())

struct Repeat {
  friend bool operator==(const Repeat&, const Repeat&) = default;
};
QUELM_RECORD(Repeat, ())

}  // namespace work_reason

using WorkReason = std::variant<work_reason::OperatorKernel, work_reason::OperatorInput, work_reason::OperatorInputs,
                                work_reason::PrecisionCast, work_reason::LayoutRearrangement, work_reason::Repeat>;

// What a piece of work was made for.
struct WorkProvenance {
  // The graph operation it serves; absent for work no graph operation owns.
  std::optional<graph::OperationId> operation;
  // The mid value it produces or moves.
  std::optional<mid::MidValueId> value;
  WorkReason reason;
  friend bool operator==(const WorkProvenance&, const WorkProvenance&) = default;
};
QUELM_RECORD(WorkProvenance, (operation, value, reason))

namespace tile_kernel {

// The kernel the plan chose.
struct Planned {
  mid::TileKernelSpec spec;
  friend bool operator==(const Planned&, const Planned&) = default;
};
QUELM_TUPLE(Planned, (spec))

}  // namespace tile_kernel

using TileKernel = std::variant<tile_kernel::Planned>;

namespace kernel_requirements {

// A kernel run of an operator operation.
struct Operator {
  mid::OperatorRequirements requirements;
  friend bool operator==(const Operator&, const Operator&) = default;
};
QUELM_TUPLE(Operator, (requirements))

// A cast or rearrangement kernel run of a conversion operation.
struct Conversion {
  mid::OperandRequirement input;
  mid::OperandRequirement output;
  friend bool operator==(const Conversion&, const Conversion&) = default;
};
QUELM_RECORD(Conversion, (input, output))

}  // namespace kernel_requirements

// What a kernel needs of its operands.
using KernelRequirements = std::variant<kernel_requirements::Operator, kernel_requirements::Conversion>;

// What the kernel runs of one operation on many tiles have in common. Equal metadata is one shared
// record.
struct KernelRunMetadata {
  WorkProvenance provenance;
  TileKernel kernel;
  KernelRequirements requirements;
  friend bool operator==(const KernelRunMetadata&, const KernelRunMetadata&) = default;
};
QUELM_RECORD(KernelRunMetadata, (provenance, kernel, requirements))

// Hashes the shared record by its contents, as KernelRun's equality compares it.
std::size_t hash_value(const std::shared_ptr<const KernelRunMetadata>& metadata);

// One kernel input: the pieces that together form it, in order.
struct KernelOperand {
  std::vector<ShardView> views;
  friend bool operator==(const KernelOperand&, const KernelOperand&) = default;
};
QUELM_RECORD(KernelOperand, (views))

// One kernel invocation on one tile. Every view of its operands and its output lies on the tile
// whose work list holds it.
struct KernelRun {
  // Never null.
  std::shared_ptr<const KernelRunMetadata> metadata;
  // One per kernel input, in the kernel's input order.
  std::vector<KernelOperand> inputs;
  ShardView output;

  // A run with a metadata record of its own; appending it to a program shares the record with
  // equal ones.
  static KernelRun create(WorkProvenance provenance, TileKernel kernel, std::vector<KernelOperand> inputs,
                          ShardView output, KernelRequirements requirements);

  const WorkProvenance& provenance() const { return metadata->provenance; }
  const TileKernel& kernel() const { return metadata->kernel; }
  const KernelRequirements& requirements() const { return metadata->requirements; }

  // Structural: the metadata by contents, not by identity.
  friend bool operator==(const KernelRun& a, const KernelRun& b);
};
QUELM_RECORD(KernelRun, (metadata, inputs, output))

namespace copy_pattern {

// `bytes` bytes from the source offset to the destination offset.
struct Contiguous {
  friend bool operator==(const Contiguous&, const Contiguous&) = default;
};
QUELM_RECORD(Contiguous, ())

// `count` blocks of `block_bytes`; block k is read at source_offset + k * source_stride and written
// at destination_offset + k * destination_stride.
struct Strided {
  std::uint32_t count = 0;
  std::uint32_t block_bytes = 0;
  std::uint32_t source_stride = 0;
  std::uint32_t destination_stride = 0;
  friend bool operator==(const Strided&, const Strided&) = default;
};
QUELM_RECORD(Strided, (count, block_bytes, source_stride, destination_stride))

}  // namespace copy_pattern

using CopyPattern = std::variant<copy_pattern::Contiguous, copy_pattern::Strided>;

// A byte copy between two shards of one tile.
struct LocalCopy {
  CopyPattern pattern;
  LowShardId source;
  // Bytes from the start of the source shard's storage.
  std::uint32_t source_offset = 0;
  LowShardId destination;
  std::uint32_t destination_offset = 0;
  // Total bytes moved (count x block_bytes for a strided copy).
  std::uint32_t bytes = 0;
  friend bool operator==(const LocalCopy&, const LocalCopy&) = default;
};
QUELM_RECORD(LocalCopy, (pattern, source, source_offset, destination, destination_offset, bytes))

// One transfer of an exchange phase.
struct LogicalExchange {
  ShardView source;
  // Ascending, without duplicates; never Alias shards. Each covers as many elements as the source.
  std::vector<ShardView> destinations;
  // Set: the bytes move in physical storage order. Clear: source and destinations pair up in
  // logical element order where their element orders differ.
  bool byte_copy = false;
  friend bool operator==(const LogicalExchange&, const LogicalExchange&) = default;
};
QUELM_RECORD(LogicalExchange, (source, destinations, byte_copy))

// One global step in which tiles exchange data.
struct ExchangePhase {
  std::vector<LogicalExchange> transfers;
  WorkProvenance provenance;
  ExchangePhaseId id;
  friend bool operator==(const ExchangePhase&, const ExchangePhase&) = default;
};
QUELM_RECORD(ExchangePhase, (transfers, provenance, id))

namespace work_item {

struct Exchange {
  ExchangePhaseId phase;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};
QUELM_TUPLE(Exchange, (phase))

// Index into the program's local copies.
struct LocalCopy {
  std::uint32_t index = 0;
  friend bool operator==(const LocalCopy&, const LocalCopy&) = default;
};
QUELM_TUPLE(LocalCopy, (index))

// Index into the program's kernel runs.
struct Kernel {
  std::uint32_t index = 0;
  friend bool operator==(const Kernel&, const Kernel&) = default;
};
QUELM_TUPLE(Kernel, (index))

// Index into the program's repeat runs.
struct Repeat {
  std::uint32_t index = 0;
  friend bool operator==(const Repeat&, const Repeat&) = default;
};
QUELM_TUPLE(Repeat, (index))

// Follows the source operation just lowered; the breakpoint bit alternates 0, 1, 0, ...
struct Checkpoint {
  graph::OperationId operation;
  std::uint8_t breakpoint = 0;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};
QUELM_RECORD(Checkpoint, (operation, breakpoint))

}  // namespace work_item

using TileWorkItem = std::variant<work_item::Exchange, work_item::LocalCopy, work_item::Kernel, work_item::Repeat,
                                  work_item::Checkpoint>;

// One tile's work in execution order. A repeat run's body is a list of the same tile.
struct TileWorkList {
  std::vector<TileWorkItem> items;
  std::uint16_t tile = 0;
  friend bool operator==(const TileWorkList&, const TileWorkList&) = default;
};
QUELM_RECORD(TileWorkList, (items, tile))

// A value carried through a repeat on one tile; all four shards share one storage.
struct RepeatCarried {
  // The initial input value's shard.
  LowShardId input;
  // The body argument's shard with the same extents.
  LowShardId argument;
  // The body yield's shard.
  LowShardId yielded;
  // The repeat result's shard.
  LowShardId result;
  friend bool operator==(const RepeatCarried&, const RepeatCarried&) = default;
};
QUELM_RECORD(RepeatCarried, (input, argument, yielded, result))

// A loop-invariant input of a repeat on one tile: the body argument shares the input's storage.
struct RepeatInvariant {
  LowShardId input;
  LowShardId argument;
  friend bool operator==(const RepeatInvariant&, const RepeatInvariant&) = default;
};
QUELM_RECORD(RepeatInvariant, (input, argument))

// An iterated input sequence of a repeat on one tile.
struct RepeatIterated {
  // The shard of each element, in iteration order: `count` entries.
  std::vector<LowShardId> shards;
  // The shard the body addresses; it shares storage with the first element and advances by
  // stride_bytes per iteration.
  LowShardId body_shard;
  // Positive and a multiple of alignment.
  std::uint32_t stride_bytes = 0;
  std::uint32_t alignment = 0;
  friend bool operator==(const RepeatIterated&, const RepeatIterated&) = default;
};
QUELM_RECORD(RepeatIterated, (shards, body_shard, stride_bytes, alignment))

// A counted loop on one tile.
struct RepeatRun {
  std::vector<RepeatCarried> carried;
  std::vector<RepeatInvariant> invariant;
  std::vector<RepeatIterated> iterated;
  // The work of one iteration, on the same tile.
  TileWorkList body;
  WorkProvenance provenance;
  // Iterations; every iterated sequence has exactly this many elements.
  std::uint32_t count = 0;
  friend bool operator==(const RepeatRun&, const RepeatRun&) = default;
};
QUELM_RECORD(RepeatRun, (carried, invariant, iterated, body, provenance, count))

}  // namespace quelm::low
