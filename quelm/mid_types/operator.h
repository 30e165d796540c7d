// How one operator runs on its tiles: the tile kernels, how the work is cut, what each operand must
// look like, and the candidate that pairs an operator with all of these.
//
// Plain values compared structurally over all fields: candidate lists are de-duplicated, kernels
// interned and requirements matched by this equality.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "quelm/graph/operation.h"
#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/precision.h"
#include "quelm/support/debug.h"

namespace quelm::mid {

// Precision in which a kernel accumulates.
enum class AccumulationPrecision : std::uint8_t { F16, F32 };
QUELM_ENUM(AccumulationPrecision, F16, F32)

// Whether the GEMM kernel writes its result or adds its product into the result already there.
enum class GemmKernelMode : std::uint8_t { Initialize, Accumulate };
QUELM_ENUM(GemmKernelMode, Initialize, Accumulate)

// How the GEMM kernel loads its weight operand: the standard path, or straight from interleaved
// memory.
enum class GemmWeightLoad : std::uint8_t { Standard, Interleaved };
QUELM_ENUM(GemmWeightLoad, Standard, Interleaved)

// Which GEMM input carries K along the side the formulas read: Normal is input 0 (K is its last
// axis), Swapped is input 1 (K is its second-last axis); the other input is the loaded operand.
// Used as an index 0 or 1.
enum class GemmOrientation : std::uint8_t { Normal, Swapped };
QUELM_ENUM(GemmOrientation, Normal, Swapped)

// How the partial results of a parallel-reduction GEMM are staged.
enum class ReductionStaging : std::uint8_t { Complete, Streamed };
QUELM_ENUM(ReductionStaging, Complete, Streamed)

// Whether a pointwise kernel's inputs are broadcast to the output's shape or read from the tile's
// own parts.
enum class PointwiseInputMapping : std::uint8_t { BroadcastToOutput, TileLocal };
QUELM_ENUM(PointwiseInputMapping, BroadcastToOutput, TileLocal)

// Whether the tile's own part of an operand is read in place or staged like remote parts.
enum class LocalOperandStaging : std::uint8_t { Direct, MatchRemote };
QUELM_ENUM(LocalOperandStaging, Direct, MatchRemote)

// Complete: the operand is held whole in the required format and counts as live memory of the
// operator. DispatchSlices: the dispatch reads slices of the source value, converting on the way.
enum class OperandMaterialization : std::uint8_t { Complete, DispatchSlices };
QUELM_ENUM(OperandMaterialization, Complete, DispatchSlices)

namespace mid_operator {

struct Gemm {
  graph::GemmOptions options;
  Precision multiply;
  AccumulationPrecision accumulate = AccumulationPrecision::F16;
  friend bool operator==(const Gemm&, const Gemm&) = default;
};
QUELM_RECORD(Gemm, (options, multiply, accumulate))

struct Gelu {
  friend bool operator==(const Gelu&, const Gelu&) = default;
};
QUELM_RECORD(Gelu, ())

struct Add {
  graph::AddOptions options;
  friend bool operator==(const Add&, const Add&) = default;
};
QUELM_TUPLE(Add, (options))

struct SplitHeads {
  graph::SplitHeadsOptions options;
  friend bool operator==(const SplitHeads&, const SplitHeads&) = default;
};
QUELM_TUPLE(SplitHeads, (options))

struct FlashAttention {
  graph::AttentionOptions options;
  AccumulationPrecision accumulate = AccumulationPrecision::F16;
  friend bool operator==(const FlashAttention&, const FlashAttention&) = default;
};
QUELM_RECORD(FlashAttention, (options, accumulate))

}  // namespace mid_operator

// An operator with the precisions it runs at.
using MidOperator = std::variant<mid_operator::Gemm, mid_operator::Gelu, mid_operator::Add, mid_operator::SplitHeads,
                                 mid_operator::FlashAttention>;

namespace tile_kernel_spec {

// One block of a matrix product: `inner_block` elements of K by `output_columns` output columns.
struct Gemm {
  Precision multiply;
  AccumulationPrecision accumulate = AccumulationPrecision::F16;
  GemmKernelMode mode = GemmKernelMode::Initialize;
  GemmWeightLoad weights = GemmWeightLoad::Standard;
  std::uint32_t inner_block = 0;
  std::uint32_t output_columns = 0;
  friend bool operator==(const Gemm&, const Gemm&) = default;
};
QUELM_RECORD(Gemm, (multiply, accumulate, mode, weights, inner_block, output_columns))

struct Gelu {
  friend bool operator==(const Gelu&, const Gelu&) = default;
};
QUELM_RECORD(Gelu, ())

// Sums the partial results of a parallel-reduction GEMM into one.
struct ReductionSum {
  std::uint16_t partials = 0;
  friend bool operator==(const ReductionSum&, const ReductionSum&) = default;
};
QUELM_RECORD(ReductionSum, (partials))

struct Add {
  friend bool operator==(const Add&, const Add&) = default;
};
QUELM_RECORD(Add, ())

struct FlashAttention {
  graph::AttentionOptions options;
  AccumulationPrecision accumulate = AccumulationPrecision::F16;
  friend bool operator==(const FlashAttention&, const FlashAttention&) = default;
};
QUELM_RECORD(FlashAttention, (options, accumulate))

// The softmax step of blocked attention over one key block.
struct AttentionSoftmax {
  std::uint32_t head_dimension = 0;
  std::uint32_t key_block_columns = 0;
  friend bool operator==(const AttentionSoftmax&, const AttentionSoftmax&) = default;
};
QUELM_RECORD(AttentionSoftmax, (head_dimension, key_block_columns))

// The merge step of blocked attention for one key block; `initial` and `final_block` mark the
// first and the last key block.
struct AttentionMerge {
  std::uint32_t value_dimension = 0;
  std::uint32_t padded_value_dimension = 0;
  std::uint32_t key_block_columns = 0;
  bool initial = false;
  bool final_block = false;
  friend bool operator==(const AttentionMerge&, const AttentionMerge&) = default;
};
QUELM_RECORD(AttentionMerge, (value_dimension, padded_value_dimension, key_block_columns, initial, final_block))

struct Cast {
  Precision from;
  Precision to;
  friend bool operator==(const Cast&, const Cast&) = default;
};
QUELM_RECORD(Cast, (from, to))

struct Rearrange {
  Layout from;
  Layout to;
  friend bool operator==(const Rearrange&, const Rearrange&) = default;
};
QUELM_RECORD(Rearrange, (from, to))

}  // namespace tile_kernel_spec

// One tile kernel with its compile-time parameters.
using TileKernelSpec =
    std::variant<tile_kernel_spec::Gemm, tile_kernel_spec::Gelu, tile_kernel_spec::ReductionSum, tile_kernel_spec::Add,
                 tile_kernel_spec::FlashAttention, tile_kernel_spec::AttentionSoftmax, tile_kernel_spec::AttentionMerge,
                 tile_kernel_spec::Cast, tile_kernel_spec::Rearrange>;

namespace gemm_distribution {

// Each tile computes whole output parts; K is not split.
struct OutputStationary {
  friend bool operator==(const OutputStationary&, const OutputStationary&) = default;
};
QUELM_RECORD(OutputStationary, ())

// The product runs on a row x column x inner grid of partial results that are then reduced onto a
// result grid.
struct ParallelReduction {
  std::uint16_t row_partitions = 0;
  std::uint16_t column_partitions = 0;
  std::uint16_t inner_partitions = 0;
  std::uint16_t result_row_partitions = 0;
  std::uint16_t result_column_partitions = 0;
  ReductionStaging reduction_staging = ReductionStaging::Complete;
  friend bool operator==(const ParallelReduction&, const ParallelReduction&) = default;
};
QUELM_RECORD(ParallelReduction, (row_partitions, column_partitions, inner_partitions, result_row_partitions,
                                 result_column_partitions, reduction_staging))

}  // namespace gemm_distribution

using GemmDistribution = std::variant<gemm_distribution::OutputStationary, gemm_distribution::ParallelReduction>;

namespace operator_dispatch {

// One kernel per tile over its part of the output.
struct Pointwise {
  TileKernelSpec kernel;
  PointwiseInputMapping input_mapping = PointwiseInputMapping::BroadcastToOutput;
  friend bool operator==(const Pointwise&, const Pointwise&) = default;
};
QUELM_RECORD(Pointwise, (kernel, input_mapping))

// The product in blocks of `inner_block` along K and `output_column_block` output columns, with an
// Initialize and an Accumulate GEMM kernel.
struct BlockedGemm {
  TileKernelSpec initialize;
  TileKernelSpec accumulate;
  std::uint32_t inner_block = 0;
  std::uint32_t output_column_block = 0;
  GemmOrientation orientation = GemmOrientation::Normal;
  GemmDistribution distribution;
  friend bool operator==(const BlockedGemm&, const BlockedGemm&) = default;
};
QUELM_RECORD(BlockedGemm, (initialize, accumulate, inner_block, output_column_block, orientation, distribution))

// Attention in blocks of query and key rows, the two products done by GEMM kernels and the head
// widths padded to the padded dimensions.
struct BlockedAttention {
  TileKernelSpec query_key;
  TileKernelSpec probability_value;
  std::uint32_t query_block_rows = 0;
  std::uint32_t key_block_rows = 0;
  std::uint32_t padded_query_dimension = 0;
  std::uint32_t padded_value_dimension = 0;
  friend bool operator==(const BlockedAttention&, const BlockedAttention&) = default;
};
QUELM_RECORD(BlockedAttention, (query_key, probability_value, query_block_rows, key_block_rows, padded_query_dimension,
                                padded_value_dimension))

// No kernel: a data movement that a consumer may take over.
struct SplitHeads {
  friend bool operator==(const SplitHeads&, const SplitHeads&) = default;
};
QUELM_RECORD(SplitHeads, ())

}  // namespace operator_dispatch

// How an operator's work is cut over the tiles.
using OperatorDispatch = std::variant<operator_dispatch::Pointwise, operator_dispatch::BlockedGemm,
                                      operator_dispatch::BlockedAttention, operator_dispatch::SplitHeads>;

// What one operand must look like.
struct OperandRequirement {
  TensorFormat format;
  // Byte alignment of its storage on a tile.
  std::uint32_t alignment = 0;
  // Bytes after its storage that the kernel may read and that must stay allocated.
  std::uint32_t access_tail_bytes = 0;
  LocalOperandStaging local_staging = LocalOperandStaging::Direct;
  OperandMaterialization materialization = OperandMaterialization::Complete;
  friend bool operator==(const OperandRequirement&, const OperandRequirement&) = default;
};
QUELM_RECORD(OperandRequirement, (format, alignment, access_tail_bytes, local_staging, materialization))

namespace output_aliasing {

// New storage.
struct Fresh {
  friend bool operator==(const Fresh&, const Fresh&) = default;
};
QUELM_RECORD(Fresh, ())

// The output may reuse the storage of one of these inputs.
struct MayAliasInputs {
  std::vector<std::uint16_t> inputs;
  friend bool operator==(const MayAliasInputs&, const MayAliasInputs&) = default;
};
QUELM_TUPLE(MayAliasInputs, (inputs))

// The output is written into this input's storage.
struct MustAliasInput {
  std::uint16_t input = 0;
  friend bool operator==(const MustAliasInput&, const MustAliasInput&) = default;
};
QUELM_TUPLE(MustAliasInput, (input))

}  // namespace output_aliasing

using OutputAliasing =
    std::variant<output_aliasing::Fresh, output_aliasing::MayAliasInputs, output_aliasing::MustAliasInput>;

namespace memory_endpoint {

struct Output {
  friend bool operator==(const Output&, const Output&) = default;
};
QUELM_RECORD(Output, ())

struct Input {
  std::uint16_t index = 0;
  friend bool operator==(const Input&, const Input&) = default;
};
QUELM_TUPLE(Input, (index))

}  // namespace memory_endpoint

using MemoryEndpoint = std::variant<memory_endpoint::Output, memory_endpoint::Input>;

namespace memory_relation {

// The listed operands lie in distinct memory elements of the tile.
struct DistinctElements {
  std::vector<MemoryEndpoint> endpoints;
  friend bool operator==(const DistinctElements&, const DistinctElements&) = default;
};
QUELM_TUPLE(DistinctElements, (endpoints))

}  // namespace memory_relation

using MemoryRelation = std::variant<memory_relation::DistinctElements>;

struct OperatorRequirements {
  // One per operator input, in input order.
  std::vector<OperandRequirement> inputs;
  OperandRequirement output;
  OutputAliasing output_aliasing;
  std::vector<MemoryRelation> memory_relations;
  friend bool operator==(const OperatorRequirements&, const OperatorRequirements&) = default;
};
QUELM_RECORD(OperatorRequirements, (inputs, output, output_aliasing, memory_relations))

namespace operator_format_policy {

// The candidate's formats are used as they stand.
struct Concrete {
  friend bool operator==(const Concrete&, const Concrete&) = default;
};
QUELM_RECORD(Concrete, ())

// Input i's actual layout serves for input i and for the output.
struct PreserveInputLayout {
  std::uint16_t input = 0;
  friend bool operator==(const PreserveInputLayout&, const PreserveInputLayout&) = default;
};
QUELM_TUPLE(PreserveInputLayout, (input))

// Input i keeps its actual layout; the output takes its tiling and keeps its own element order and
// memory class.
struct PreserveInputTiling {
  std::uint16_t input = 0;
  friend bool operator==(const PreserveInputTiling&, const PreserveInputTiling&) = default;
};
QUELM_TUPLE(PreserveInputTiling, (input))

}  // namespace operator_format_policy

// How a candidate adapts to the actual formats of its inputs.
using OperatorFormatPolicy = std::variant<operator_format_policy::Concrete, operator_format_policy::PreserveInputLayout,
                                          operator_format_policy::PreserveInputTiling>;

// One way to run one kind of operator. The last four fields are those of OperatorRequirements,
// held inline. (`operator_` prints as `operator`.)
struct OperatorCandidate {
  MidOperator operator_;
  OperatorDispatch dispatch;
  OperatorFormatPolicy format_policy;
  std::vector<OperandRequirement> inputs;
  OperandRequirement output;
  OutputAliasing output_aliasing;
  std::vector<MemoryRelation> memory_relations;
  friend bool operator==(const OperatorCandidate&, const OperatorCandidate&) = default;
};
QUELM_RECORD(OperatorCandidate, (operator_, dispatch, format_policy, inputs, output, output_aliasing, memory_relations))

}  // namespace quelm::mid
