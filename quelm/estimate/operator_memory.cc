/*
 * Estimates the memory one planned operation needs on its busiest tile. The live part is the
 * output's largest shard plus every input whose requirement is complete materialization, each
 * counted in its own memory class. Temporaries come from the dispatch: a blocked GEMM through
 * either its parallel-reduction path or its slice and panel staging, a blocked attention through
 * its block buffers, and nothing for any other dispatch. The helpers write into the estimate in
 * place, some adding and some assigning, and the peak is summed per class only after they have
 * run.
 */
#include "quelm/estimate/operator_memory.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "quelm/estimate/gemm.h"
#include "quelm/estimate/shard.h"
#include "quelm/mid_types/precision.h"
#include "quelm/support/arith.h"
#include "quelm/support/tile_memory.h"

namespace quelm::estimate {

namespace {

using mid::MemoryClass;
using mid::OperandMaterialization;
namespace dispatch_kind = mid::operator_dispatch;

void add_bytes(MemoryUsage& usage, MemoryClass memory_class, std::uint64_t bytes) {
  // Every class other than interleaved is counted as standard.
  std::uint64_t& slot = memory_class == MemoryClass::Ipu21Interleaved ? usage.interleaved : usage.standard;
  slot = saturating_add(slot, bytes);
}

void add_tensor(MemoryUsage& usage, const mid::TensorType& type) {
  // The largest shard stands for the busiest tile.
  add_bytes(usage, type.format.layout.memory_class, maximum_shard_bytes(type));
}

bool in_distinct_elements(const std::vector<mid::MemoryRelation>& relations, std::size_t input) {
  // True when any relation lists this input index among its endpoints.
  return std::ranges::any_of(relations, [&](const mid::MemoryRelation& relation) {
    return std::ranges::any_of(std::get<mid::memory_relation::DistinctElements>(relation).endpoints,
                               [&](const mid::MemoryEndpoint& endpoint) {
                                 const auto* in = std::get_if<mid::memory_endpoint::Input>(&endpoint);
                                 return in && in->index == input;
                               });
  });
}

// The second-last extent, 1 when the tensor has none.
std::uint64_t second_last_extent(const mid::TensorType* type) {
  // A null pointer or a tensor with fewer than two axes gives 1, a neutral factor for the products
  // that use it.
  if (!type || type->shape.size() < 2) return 1;
  return type->shape[type->shape.size() - 2];
}

std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return saturating_mul(a, b); }

// Parallel reduction: the loaded panel slice, the staged orientation operand, the partial sums and
// the result copies of the reduction.
void parallel_reduction_temporaries(const mid::OperatorDispatch& dispatch, const dispatch_kind::BlockedGemm& gemm,
                                    const mid::gemm_distribution::ParallelReduction& reduction,
                                    const mid::OperatorRequirements& requirements,
                                    std::span<const mid::TensorType> inputs, const mid::TensorType& output,
                                    MemoryEstimate& estimate) {
  const std::size_t c = orientation_index(gemm.orientation);
  const mid::TensorType& loaded = inputs[1 - c];
  const std::size_t rank = loaded.shape.size();
  QUELM_ASSERT(rank >= 2, "parallel-reduction GEMM with a loaded operand of rank {}", rank);
  // Normal loads the right operand with K on its second-last axis; Swapped loads the left with K
  // on its last.
  const std::uint64_t k = c == 0 ? loaded.shape[rank - 2] : loaded.shape[rank - 1];
  const std::uint64_t n = c == 0 ? loaded.shape[rank - 1] : loaded.shape[rank - 2];
  const std::uint64_t ocb = gemm.output_column_block;
  // K in 64-wide blocks shared over the inner partitions, then N in output column blocks shared
  // over the column partitions. Example: K 1000 over 2 gives 16 blocks, 8 each, 512 rows; N 256 in
  // blocks of 32 over 2 gives 4; in F16 that is 512 x 4 x 32 x 2 = 131072 bytes.
  std::uint64_t slice = mul(64, div_ceil<std::uint64_t>(div_ceil<std::uint64_t>(k, 64), reduction.inner_partitions));
  slice = mul(slice, div_ceil<std::uint64_t>(div_ceil(n, ocb), reduction.column_partitions));
  slice = mul(mul(slice, ocb), mid::element_bytes(loaded.format.precision));

  std::uint64_t largest = 0;
  std::uint64_t staged_interleaved = 0;
  // Only an orientation operand dispatched in slices is staged here.
  if (c < requirements.inputs.size() &&
      requirements.inputs[c].materialization == OperandMaterialization::DispatchSlices) {
    std::uint64_t staged =
        saturating_add<std::uint64_t>(maximum_shard_bytes(inputs[c]), requirements.inputs[c].access_tail_bytes);
    if (in_distinct_elements(requirements.memory_relations, c))
      staged = saturating_round_up<std::uint64_t>(staged, IPU21_STANDARD_ELEMENT_BYTES);
    // Any class other than Ipu21Standard lands in the interleaved total here.
    if (inputs[c].format.layout.memory_class == MemoryClass::Ipu21Standard) {
      largest = staged;
    } else {
      staged_interleaved = staged;
    }
  }
  const std::uint64_t partial = maximum_shard_bytes(gemm_partial_tensor(dispatch, output));
  const std::uint64_t result = reduction.result_row_partitions == 1 && reduction.result_column_partitions == 1
                                   ? partial
                                   : maximum_shard_bytes(output);
  const std::uint64_t copies = reduction.reduction_staging == mid::ReductionStaging::Streamed
                                   ? 3
                                   : std::uint64_t{reduction.inner_partitions} + 1;
  // Assigned rather than added: the staged operand and the result copies are taken as not live at
  // once, so the larger counts.
  estimate.temporary.standard = std::max(largest, mul(result, copies));
  estimate.temporary.interleaved = saturating_add(saturating_add(slice, staged_interleaved), partial);
  estimate.maximum_standard_temporary_allocation = largest;
}

void blocked_gemm_temporaries(const mid::OperatorDispatch& dispatch, const dispatch_kind::BlockedGemm& gemm,
                              const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> inputs,
                              const mid::TensorType& output, MemoryEstimate& estimate) {
  const auto* reduction = std::get_if<mid::gemm_distribution::ParallelReduction>(&gemm.distribution);
  if (reduction) {
    // A reduction with fewer than two inputs gets no temporaries, and either way the non-reduction
    // staging below is skipped.
    if (inputs.size() >= 2)
      parallel_reduction_temporaries(dispatch, gemm, *reduction, requirements, inputs, output, estimate);
    return;
  }
  // The left operand read slice by slice: one position of its last axis across its rows, per
  // inner block.
  if (!inputs.empty() && !requirements.inputs.empty() &&
      requirements.inputs[0].materialization == OperandMaterialization::DispatchSlices) {
    const mid::TensorType& left = inputs[0];
    const std::uint64_t last = left.shape.empty() ? 0 : left.shape.back();
    // Bytes per position of the last axis across the shard's rows; an empty or zero last axis
    // divides by 1. Example: a 4096-byte shard with a last axis of 64 gives 64 bytes, times an
    // inner block of 64 is 4096 plus the tail.
    const std::uint64_t row_bytes =
        div_ceil<std::uint64_t>(maximum_shard_bytes(left), std::max<std::uint64_t>(last, 1));
    add_bytes(
        estimate.temporary, left.format.layout.memory_class,
        saturating_add<std::uint64_t>(mul(row_bytes, gemm.inner_block), requirements.inputs[0].access_tail_bytes));
  }
  // A panel buffer of two inner blocks over the tile's output columns replaces any interleaved
  // staging.
  if (inputs.size() >= 2 && std::holds_alternative<mid::precision::F16>(inputs[1].format.precision) &&
      gemm_uses_panel_buffer(dispatch, inputs[1], output)) {
    // With no plan for the output columns the buffer size saturates, so the plan is priced out.
    std::uint64_t columns = std::numeric_limits<std::uint64_t>::max();
    if (!output.shape.empty()) {
      if (const auto plan = tile_axis_plan(output, output.shape.size() - 1)) columns = per_tile_extent(*plan);
    }
    const std::uint64_t ocb = gemm.output_column_block;
    // Assigned, so it replaces any interleaved bytes of the left slice. Example: 64 columns in
    // blocks of 32 with an inner block of 64 give 2 x 2 x 64 x 32 = 8192; no element size enters.
    estimate.temporary.interleaved = mul(mul(mul(2, div_ceil(columns, ocb)), gemm.inner_block), ocb);
  }
}

void blocked_attention_temporaries(const dispatch_kind::BlockedAttention& attention,
                                   std::span<const mid::TensorType> inputs, const mid::TensorType& output,
                                   MemoryEstimate& estimate) {
  // Without inputs an element is taken as 2 bytes.
  const std::uint64_t element = inputs.empty() ? 2 : mid::element_bytes(inputs[0].format.precision);
  const std::uint64_t keys = second_last_extent(inputs.size() > 1 ? &inputs[1] : nullptr);
  const std::uint64_t rows = second_last_extent(&output);
  const std::uint64_t kbr = attention.key_block_rows;
  const std::uint64_t qbr = attention.query_block_rows;
  const std::uint64_t pq = attention.padded_query_dimension;
  const std::uint64_t pv = attention.padded_value_dimension;

  const std::uint64_t key_blocks = div_ceil(keys, std::max<std::uint64_t>(kbr, 1));
  const std::uint64_t column_groups = div_ceil<std::uint64_t>(pq, 16) + div_ceil<std::uint64_t>(pv, 16);
  // At least one query block, so the division below never divides by zero.
  const std::uint64_t query_blocks = std::max<std::uint64_t>(div_ceil(rows, std::max<std::uint64_t>(qbr, 1)), 1);
  // Each query block's share of the key-block by column-group work, rounded up.
  const std::uint64_t share = div_ceil(mul(key_blocks, column_groups), query_blocks);
  const std::uint64_t head_widths = saturating_cast<std::uint32_t>(pq + pv);
  // Both widths are clamped to 32 bits before the products.
  const std::uint64_t key_rows = saturating_cast<std::uint32_t>(kbr + 16);

  std::uint64_t standard = mul(mul(head_widths, kbr), element);
  standard = saturating_add(standard, mul(mul(mul(mul(2, share), element), kbr), 16));
  standard = saturating_add(standard, mul(mul(key_rows, qbr), element));
  estimate.temporary.standard = saturating_add(estimate.temporary.standard, standard);
  // Example: keys 512 and rows 256 in blocks of 64, padded widths 64 and 64, 2-byte elements:
  // share 8 x 8 / 4 = 16, standard 16384 + 65536 + 10240 = 92160, interleaved 4 x 64 x 64 = 16384.
  estimate.temporary.interleaved = saturating_add(estimate.temporary.interleaved, mul(mul(4, qbr), std::max(kbr, pv)));
}

}  // namespace

MemoryEstimate operator_memory_estimate(const mid::OperatorDispatch& dispatch,
                                        const mid::OperatorRequirements& requirements,
                                        std::span<const mid::TensorType> inputs, const mid::TensorType& output) {
  MemoryEstimate estimate;
  add_tensor(estimate.live, output);
  // Inputs without a requirement entry are never counted as live.
  const std::size_t required = std::min(inputs.size(), requirements.inputs.size());
  for (std::size_t i = 0; i < required; ++i) {
    if (requirements.inputs[i].materialization == OperandMaterialization::Complete)
      add_tensor(estimate.live, inputs[i]);
  }

  // Every dispatch other than these two adds no temporaries.
  if (const auto* gemm = std::get_if<dispatch_kind::BlockedGemm>(&dispatch)) {
    blocked_gemm_temporaries(dispatch, *gemm, requirements, inputs, output, estimate);
  } else if (const auto* attention = std::get_if<dispatch_kind::BlockedAttention>(&dispatch)) {
    blocked_attention_temporaries(*attention, inputs, output, estimate);
  }

  // Summed per class only after the helpers have set the temporaries, with saturation.
  estimate.peak = MemoryUsage{saturating_add(estimate.live.standard, estimate.temporary.standard),
                              saturating_add(estimate.live.interleaved, estimate.temporary.interleaved)};
  return estimate;
}

}  // namespace quelm::estimate
