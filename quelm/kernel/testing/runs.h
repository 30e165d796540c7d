// Hand-built kernel runs and low programs for the kernel module's tests, checks and benchmark.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "quelm/low/program.h"
#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/operator.h"
#include "quelm/support/debug.h"

namespace quelm::kernel::testing {

inline const mid::Precision F16 = mid::precision::F16{};
inline const mid::Precision F32 = mid::precision::F32{};
inline mid::Precision f8(std::int8_t scale_exponent = 0) { return mid::precision::F8F143{scale_exponent}; }

// A layout with no axis tilings on `tiles` tiles, one replica.
inline mid::Layout untiled_layout(mid::ElementOrder order = mid::element_order::RowMajor{},
                                  mid::MemoryClass memory_class = mid::MemoryClass::Ipu21Standard,
                                  std::uint16_t tiles = 1) {
  return mid::Layout{std::move(order), mid::TensorTiling{tiles, 1, {}}, memory_class};
}

inline mid::Layout amp_layout(mid::AmpMatrixRole role) { return untiled_layout(mid::element_order::Amp{role}); }

inline mid::Layout block_major_layout(std::uint16_t row_block, std::uint16_t column_block) {
  return untiled_layout(mid::element_order::BlockMajor{mid::block_major_order::Matrix{row_block, column_block}});
}

// Alignment 8, no access tail, read in place, held whole.
inline mid::OperandRequirement requirement(mid::Precision precision, mid::Layout layout = untiled_layout()) {
  return mid::OperandRequirement{mid::TensorFormat{std::move(precision), std::move(layout)}, 8, 0,
                                 mid::LocalOperandStaging::Direct, mid::OperandMaterialization::Complete};
}

inline low::KernelRequirements operator_requirements(std::vector<mid::OperandRequirement> inputs,
                                                     mid::OperandRequirement output) {
  return low::kernel_requirements::Operator{
      mid::OperatorRequirements{std::move(inputs), std::move(output), mid::output_aliasing::Fresh{}, {}}};
}

// `inputs` inputs and the output, all of one precision and the untiled row-major layout.
inline low::KernelRequirements uniform_requirements(std::size_t inputs, const mid::Precision& precision) {
  return operator_requirements(std::vector<mid::OperandRequirement>(inputs, requirement(precision)),
                               requirement(precision));
}

inline low::KernelRequirements conversion_requirements(mid::OperandRequirement input, mid::OperandRequirement output) {
  return low::kernel_requirements::Conversion{std::move(input), std::move(output)};
}

// A view of `shard` whose axis i runs from 0 to lengths[i], logically and physically.
inline low::ShardView view(std::uint32_t shard, const std::vector<std::uint32_t>& lengths) {
  low::ShardView result{low::LowShardId{shard}, {}};
  for (std::size_t axis = 0; axis < lengths.size(); ++axis) {
    result.extents.push_back(low::ShardExtent{static_cast<std::uint16_t>(axis), 0, lengths[axis], lengths[axis]});
  }
  return result;
}

inline low::KernelRun run(mid::TileKernelSpec spec, low::KernelRequirements requirements,
                          std::vector<low::ShardView> inputs, low::ShardView output) {
  std::vector<low::KernelOperand> operands;
  for (low::ShardView& input : inputs) operands.push_back(low::KernelOperand{{std::move(input)}});
  return low::KernelRun::create(low::WorkProvenance{std::nullopt, std::nullopt, low::work_reason::OperatorKernel{}},
                                low::tile_kernel::Planned{std::move(spec)}, std::move(operands), std::move(output),
                                std::move(requirements));
}

inline mid::tile_kernel_spec::Gemm gemm_spec(mid::GemmKernelMode mode = mid::GemmKernelMode::Initialize,
                                             std::uint32_t output_columns = 64, std::uint32_t inner_block = 64,
                                             mid::GemmWeightLoad weights = mid::GemmWeightLoad::Standard,
                                             mid::Precision multiply = F16) {
  return mid::tile_kernel_spec::Gemm{std::move(multiply), mid::AccumulationPrecision::F32, mode, weights, inner_block,
                                     output_columns};
}

// A GEMM run of `rows` x `columns` output elements with two one-view inputs.
inline low::KernelRun gemm_run(const mid::tile_kernel_spec::Gemm& spec, std::uint32_t rows,
                               std::uint32_t output_shard = 2) {
  return run(spec, uniform_requirements(2, spec.multiply),
             {view(0, {rows, spec.inner_block}), view(1, {spec.inner_block, spec.output_columns})},
             view(output_shard, {rows, spec.output_columns}));
}

// A shard on tile 0 whose extents are those of `view`, so that the view covers it whole; its
// tensor's extents are the view's physical ends.
inline low::LowShard shard_of(const low::ShardView& view, mid::Precision precision = F16,
                              mid::Layout layout = untiled_layout()) {
  graph::TensorShape shape;
  for (const low::ShardExtent& extent : view.extents) shape.push_back(extent.physical_end);
  return low::LowShard{
      .tensor_type = mid::TensorType{std::move(shape), mid::TensorFormat{precision, std::move(layout)}},
      .extents = view.extents,
      .definition = low::shard_definition::Staging{},
      .id = view.shard,
      .tile = 0};
}

// A flash attention of the given query, key and value extents: F16 inputs, F32 output.
inline low::KernelRun attention_run(std::vector<std::uint32_t> q, std::vector<std::uint32_t> k,
                                    std::vector<std::uint32_t> v,
                                    graph::AttentionScale scale = graph::attention_scale::InverseSqrtQueryWidth{},
                                    bool causal = false,
                                    mid::AccumulationPrecision accumulate = mid::AccumulationPrecision::F32) {
  return run(mid::tile_kernel_spec::FlashAttention{graph::AttentionOptions{causal, scale}, accumulate},
             operator_requirements({requirement(F16), requirement(F16), requirement(F16)}, requirement(F32)),
             {view(0, q), view(1, k), view(2, v)}, view(3, {1}));
}

// A blocked-attention softmax over `rows` query rows.
inline low::KernelRun softmax_run(std::uint32_t head_dimension, std::uint32_t key_block_columns, std::uint32_t rows) {
  return run(mid::tile_kernel_spec::AttentionSoftmax{head_dimension, key_block_columns}, uniform_requirements(1, F16),
             {view(0, {rows, key_block_columns})}, view(1, {rows, key_block_columns}));
}

// A blocked-attention merge over `rows` query rows.
inline low::KernelRun merge_run(std::uint32_t value_dimension, std::uint32_t padded_value_dimension,
                                std::uint32_t key_block_columns, std::uint32_t rows, bool initial = false,
                                bool final_block = false) {
  return run(mid::tile_kernel_spec::AttentionMerge{value_dimension, padded_value_dimension, key_block_columns, initial,
                                                   final_block},
             uniform_requirements(2, F16), {view(0, {rows, key_block_columns}), view(1, {rows, value_dimension})},
             view(2, {rows, padded_value_dimension}));
}

// A row-major F16 rearrangement into `to` whose output view's last two extents are `rows` and
// `columns`.
inline low::KernelRun rearrange_run(mid::Layout to, low::ShardExtent rows, low::ShardExtent columns,
                                    std::uint32_t output_shard = 1, std::uint32_t input_shard = 0) {
  const std::vector<std::uint32_t> lengths = {rows.physical_end - rows.start, columns.physical_end - columns.start};
  return run(mid::tile_kernel_spec::Rearrange{untiled_layout(), to},
             conversion_requirements(requirement(F16), requirement(F16, to)), {view(input_shard, lengths)},
             low::ShardView{low::LowShardId{output_shard}, {rows, columns}});
}

// "Ok(value)" or "Err(error)", so that a failed comparison shows both sides.
template <class T, class E>
std::string render(const std::expected<T, E>& result) {
  return result ? "Ok(" + debug(*result) + ")" : "Err(" + debug(result.error()) + ")";
}

// Low programs with kernel runs on their tiles; shards are added only where a test reads them.
class ProgramBuilder {
 public:
  explicit ProgramBuilder(std::uint16_t tiles) {
    program_.tile_count = tiles;
    for (std::uint16_t tile = 0; tile < tiles; ++tile) program_.tiles.push_back(low::TileWorkList{{}, tile});
  }

  // Appends the run and a Kernel item for it to the tile's work list.
  ProgramBuilder& kernel(std::uint16_t tile, low::KernelRun kernel_run) {
    program_.tiles.at(tile).items.push_back(
        low::work_item::Kernel{append(program_.kernel_runs, std::move(kernel_run))});
    return *this;
  }

  // Appends a repeat whose body runs the given kernel runs, and a Repeat item for it.
  ProgramBuilder& repeat(std::uint16_t tile, std::vector<low::KernelRun> body, std::uint32_t count = 2) {
    low::TileWorkList list{{}, tile};
    for (low::KernelRun& kernel_run : body) {
      list.items.push_back(low::work_item::Kernel{append(program_.kernel_runs, std::move(kernel_run))});
    }
    low::RepeatRun repeat_run{{}, {}, {}, std::move(list), {}, count};
    program_.tiles.at(tile).items.push_back(low::work_item::Repeat{append(program_.repeats, std::move(repeat_run))});
    return *this;
  }

  ProgramBuilder& item(std::uint16_t tile, low::TileWorkItem work_item) {
    program_.tiles.at(tile).items.push_back(std::move(work_item));
    return *this;
  }

  const low::LowProgram& program() const { return program_; }

 private:
  template <class T>
  static std::uint32_t append(std::vector<T>& list, T value) {
    list.push_back(std::move(value));
    return static_cast<std::uint32_t>(list.size() - 1);
  }

  low::LowProgram program_;
};

}  // namespace quelm::kernel::testing
