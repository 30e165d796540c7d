/*
 * Prices IPU21 operators, exchange footprints, layout conversions, deferred inputs and precision
 * casts from per-tile byte and element counts. Each method takes the busiest tile's bytes from the
 * estimate helpers and turns them into cycles with fixed rates and setup constants, using
 * saturating add and mul throughout. operator_cycles picks a formula by operator kind and hands
 * the remaining kinds to gemm_cycles; the other methods stand alone and keep no state.
 */
#include "quelm/cost/ipu21_cost_model.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "quelm/cost/ipu21_detail.h"
#include "quelm/estimate/gemm.h"
#include "quelm/estimate/shard.h"
#include "quelm/estimate/traffic.h"
#include "quelm/support/arith.h"

namespace quelm::cost {

namespace {

using mid::TensorType;
using namespace ipu21;

// Cycle and size constants of the formulas below; kRemoteSetup is charged both as cycles per
// conversion with remote fragments and as exchange-code words per fragment.
constexpr std::uint64_t kAttentionKeyBlock = 44;
constexpr std::uint64_t kTransferChunkBytes = 16592;
constexpr std::uint64_t kRemoteSetup = 126;
constexpr std::uint64_t kLocalCopySetup = 288;
constexpr std::uint64_t kExchangeRowWords = 2016;
constexpr std::uint64_t kDeferredGroupSetup = 1200;

// The last extent of an input; 1 when it is missing or has rank 0.
std::uint64_t last_extent(std::span<const TensorType> inputs, std::size_t i) {
  // Defaulting to 1 lets attention plans with missing operands still get a finite price.
  if (i >= inputs.size() || inputs[i].shape.empty()) return 1;
  return inputs[i].shape.back();
}

// The second-last extent (the only one at rank 1); 1 at rank 0.
std::uint64_t second_last_extent(const graph::TensorShape& shape) {
  if (shape.empty()) return 1;
  return shape.size() == 1 ? shape[0] : shape[shape.size() - 2];
}

// Elements of the whole output over all its replicas.
std::uint64_t output_elements(const TensorType& output) {
  // Multiplying by the replica count counts every copy of a replicated output.
  return mul(graph::element_count(estimate::padded_or_unpadded(output)), output.format.layout.tiling.replicas);
}

// Counts MACs as output rows times keys times the query and value widths summed; a [2, 128, 64]
// query with [2, 256, 64] keys and values gives 256 x 256 x 128.
std::uint64_t attention_cycles(const mid::OperatorDispatch& dispatch, std::span<const TensorType> inputs,
                               const TensorType& output) {
  const std::uint64_t query_width = last_extent(inputs, 0);
  const std::uint64_t keys = inputs.size() > 1 ? second_last_extent(inputs[1].shape) : 1;
  const std::uint64_t value_width = last_extent(inputs, 2);
  // The max with 1 keeps a zero value width from dividing by zero.
  const std::uint64_t rows = div_ceil<std::uint64_t>(output_elements(output), std::max<std::uint64_t>(value_width, 1));
  const std::uint64_t macs = mul(mul(rows, keys), add(value_width, query_width));
  if (const auto* blocked = std::get_if<mid::operator_dispatch::BlockedAttention>(&dispatch)) {
    // A fixed cost per key block plus 2 cycles per 128 MACs, with no call overhead: 256 keys in
    // blocks of 64 give 4 x 44 + 131072.
    return add(mul(div_ceil<std::uint64_t>(keys, blocked->key_block_rows), kAttentionKeyBlock),
               div_ceil<std::uint64_t>(mul(2, macs), 128));
  }
  // Other dispatches pay 4 cycles per 6 MACs, rounded up, plus the call overhead.
  return add(div_ceil<std::uint64_t>(mul(4, macs), 6), kCallOverhead);
}

}  // namespace

std::uint64_t Ipu21CostModel::operator_cycles(const mid::MidOperator& op, const mid::OperatorDispatch& dispatch,
                                              const mid::OperatorRequirements& requirements,
                                              std::span<const TensorType> inputs, const TensorType& output) const {
  const std::uint64_t element = mid::element_bytes(output.format.precision);
  // Elements of the largest output shard.
  auto shard_elements = [&] { return div_ceil<std::uint64_t>(estimate::maximum_shard_bytes(output), element); };
  return std::visit(
      [&](const auto& kind) -> std::uint64_t {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, mid::mid_operator::Gelu>) {
          // 10 cycles per element of the largest output shard; a single-shard [4096] F16 output
          // gives 40960 plus the overhead, and Add below gives 256.
          return add(mul(10, shard_elements()), kCallOverhead);
        } else if constexpr (std::is_same_v<Kind, mid::mid_operator::Add>) {
          return add(div_ceil<std::uint64_t>(shard_elements(), 16), kCallOverhead);
        } else if constexpr (std::is_same_v<Kind, mid::mid_operator::SplitHeads>) {
          // Moves the whole output over all replicas, not one shard, at 4 bytes a cycle, plus one
          // exchange phase.
          return add(div_ceil<std::uint64_t>(mul(output_elements(output), element), 4), kExchangePhase);
        } else if constexpr (std::is_same_v<Kind, mid::mid_operator::FlashAttention>) {
          return attention_cycles(dispatch, inputs, output);
        } else {
          // Every remaining kind goes to gemm_cycles, which must accept each of them for the visit
          // to compile.
          return gemm_cycles(kind, dispatch, requirements, inputs, output);
        }
      },
      op);
}

ExchangeFootprint Ipu21CostModel::operator_exchange_footprint(const mid::OperatorDispatch& dispatch,
                                                              std::span<const TensorType> inputs,
                                                              const TensorType& output) const {
  if (std::holds_alternative<mid::operator_dispatch::Pointwise>(dispatch)) return {};
  if (const auto* attention = std::get_if<mid::operator_dispatch::BlockedAttention>(&dispatch)) {
    // With fewer than two inputs there are no keys and no blocks, so the footprint is {2, 0}.
    const std::uint64_t keys = inputs.size() < 2 ? 0 : second_last_extent(inputs[1].shape);
    const std::uint64_t blocks = div_ceil<std::uint64_t>(keys, std::max<std::uint64_t>(attention->key_block_rows, 1));
    // The width sum is capped at the 32-bit maximum.
    const std::uint64_t widths = saturating_cast<std::uint32_t>(std::uint64_t{attention->padded_query_dimension} +
                                                                attention->padded_value_dimension);
    // Two phases besides one per key block, and per block the widths in groups of 16, paired: 128
    // keys in blocks of 64 with widths 64 + 64 give {4, 8}.
    return ExchangeFootprint{add(blocks, 2),
                             mul(blocks, div_ceil<std::uint64_t>(div_ceil<std::uint64_t>(widths, 16), 2))};
  }
  const std::uint64_t remote = estimate::gemm_remote_bytes_per_tile(inputs, output);
  // Unknown remote bytes give an empty footprint.
  if (remote == estimate::kUnbounded) return {};
  std::uint64_t phases = 0;
  if (std::holds_alternative<mid::operator_dispatch::SplitHeads>(dispatch)) {
    phases = 1;
  } else if (const auto* gemm = std::get_if<mid::operator_dispatch::BlockedGemm>(&dispatch)) {
    // A parallel reduction exchanges for its rounds plus one even when every operand is local;
    // other GEMM distributions derive their phase count from the remote bytes.
    if (const auto* reduction = std::get_if<mid::gemm_distribution::ParallelReduction>(&gemm->distribution)) {
      phases = add(reduction_rounds(*reduction), 1);
    } else {
      phases = estimate::gemm_exchange_phase_count_from_remote(dispatch, inputs, remote);
    }
  }
  // Dispatches other than SplitHeads and BlockedGemm arrive here with zero phases.
  if (phases == 0) return {};
  // Remote bytes in whole transfer chunks, but never fewer than the phases: 120 remote bytes over
  // 2 phases give {2, 2}.
  return ExchangeFootprint{phases, std::max(phases, div_ceil<std::uint64_t>(remote, kTransferChunkBytes))};
}

RearrangementCost Ipu21CostModel::rearrangement_cost(const graph::TensorShape& shape, const mid::Precision& precision,
                                                     mid::ConversionStrategy strategy, const mid::Layout& source,
                                                     const mid::Layout& target) const {
  const auto traffic = estimate::conversion_traffic(shape, precision, source, target);
  // When conversion_traffic finds no traffic, both the cycles and the exchange code are
  // infeasible.
  if (!traffic) return RearrangementCost{kInfeasibleCycles, kInfeasibleCycles};
  const bool remote = traffic->remote_fragments > 0;
  // A direct retile copies only the local fragment; the staged strategies pass everything received
  // through a logical copy and back.
  const bool direct = strategy == mid::ConversionStrategy::DirectRetile;
  const std::uint64_t copied = direct ? traffic->maximum_local_bytes : mul(2, traffic->maximum_destination_bytes);
  const std::uint64_t copies = direct ? traffic->maximum_local_intersections : traffic->maximum_intersections;

  // Bus time is the larger of the busiest source bus payload and the busiest remote destination,
  // at 4 bytes a cycle.
  std::uint64_t cycles = div_ceil<std::uint64_t>(
      std::max(traffic->maximum_source_bus_payload_bytes, traffic->maximum_remote_destination_bytes), 4);
  // Any remote fragment adds one remote setup and one exchange phase.
  if (remote) cycles = add(cycles, kRemoteSetup + kExchangePhase);
  cycles = add(cycles, div_ceil<std::uint64_t>(copied, 8));
  cycles = add(cycles, mul(kLocalCopySetup, copies));

  std::uint64_t row_bytes = 0;
  // Only tilings decide whether exchange code is needed, so a change of memory class or order with
  // an equal tiling adds none.
  if (source.tiling != target.tiling) {
    std::uint64_t words = div_ceil<std::uint64_t>(traffic->source_payload_bytes, 4);
    // One setup's worth of words per fragment, counting remote or routed fragments, whichever is
    // more.
    words = add(words, mul(kRemoteSetup, std::max(traffic->remote_fragments, traffic->maximum_routed_fragments)));
    if (remote) words = add(words, kExchangePhase);
    // Rounded up to whole rows of kExchangeRowWords words and reported as 4 bytes per row.
    row_bytes = mul(4, div_ceil<std::uint64_t>(words, kExchangeRowWords));
  }
  return RearrangementCost{cycles, row_bytes};
}

std::uint64_t Ipu21CostModel::deferred_input_cycles(const mid::DeferredTransform& transform,
                                                    const TensorType& source_type, const TensorType& target_type,
                                                    const TensorType& required_type,
                                                    const mid::OperatorDispatch& /*consumer_dispatch*/,
                                                    std::uint64_t unfused_cycles) const {
  // std::get throws std::bad_variant_access if the transform holds any other alternative.
  const auto& split = std::get<mid::deferred_transform::SplitLastAxisIntoLeading>(transform);
  // Zero parts, or shapes that are not rank 3, return the unfused price unchanged.
  if (split.parts == 0 || source_type.shape.size() != 3 || target_type.shape.size() != 3) return unfused_cycles;

  const std::uint64_t element = mid::element_bytes(required_type.format.precision);
  // Source elements are counted with the required precision's element size, and each is charged 2
  // cycles on return.
  const std::uint64_t source_elements = div_ceil<std::uint64_t>(estimate::maximum_shard_bytes(source_type), element);
  const auto& shape = required_type.shape;
  const std::uint64_t rows = second_last_extent(shape);
  const std::uint64_t columns = shape.empty() ? 1 : shape.back();
  const std::uint64_t width = std::min<std::uint64_t>(columns, 16);

  // Per group of gathered rows: the order of the required type decides how many rows one gather
  // serves and what each element costs.
  std::uint64_t groups = 1;
  std::uint64_t per_element = 2;
  std::uint64_t work = 0;
  const auto& order = required_type.format.layout.order;
  const auto* amp = std::get_if<mid::element_order::Amp>(&order);
  const auto* block_major = std::get_if<mid::element_order::BlockMajor>(&order);
  const auto* matrix = block_major ? std::get_if<mid::block_major_order::Matrix>(&block_major->order) : nullptr;
  // A transposed-right AMP target gathers 64 rows per group at 3 cycles an element; a block-major
  // matrix gathers row_block rows at 4; any other order makes one group from the largest required
  // shard's rows at 2.
  if (amp && amp->role == mid::AmpMatrixRole::TransposedRight) {
    groups = div_ceil<std::uint64_t>(rows, 64);
    per_element = 3;
    work = mul(std::min<std::uint64_t>(rows, 64), width);
  } else if (matrix) {
    groups = div_ceil<std::uint64_t>(rows, matrix->row_block);
    per_element = 4;
    work = mul(std::min<std::uint64_t>(matrix->row_block, rows), width);
  } else {
    const std::uint64_t required_elements =
        div_ceil<std::uint64_t>(estimate::maximum_shard_bytes(required_type), element);
    work = mul(div_ceil<std::uint64_t>(required_elements, columns), width);
  }
  // Per group: work / 4, per_element cycles per element, the gathered bytes at 4 a cycle, and a
  // fixed setup. A [4, 64, 64] block-major 64 by 16 target gives one group of 1024: 256 + 4096 +
  // 512 + 1200.
  std::uint64_t per_group = div_ceil<std::uint64_t>(work, 4);
  per_group = add(per_group, mul(per_element, work));
  per_group = add(per_group, div_ceil<std::uint64_t>(mul(element, work), 4));
  per_group = add(per_group, kDeferredGroupSetup);
  return add(mul(2, source_elements), mul(groups, per_group));
}

std::uint64_t Ipu21CostModel::precision_cast_cycles(const TensorType& source, const mid::Precision& target) const {
  const std::uint64_t bytes = estimate::maximum_shard_bytes(source);
  const std::uint64_t elements = div_ceil<std::uint64_t>(bytes, mid::element_bytes(source.format.precision));
  // Reads the largest shard and writes as many elements in the target precision at 8 bytes a
  // cycle: a single-shard [2048] F16 to F32 cast gives (4096 + 8192) / 8 + 11 = 1547.
  return add(div_ceil<std::uint64_t>(add(bytes, mul(elements, mid::element_bytes(target))), 8), kCallOverhead);
}

}  // namespace quelm::cost
