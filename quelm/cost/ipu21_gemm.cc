// The cycles of a GEMM plan on the busiest tile.
#include <algorithm>
#include <limits>
#include <optional>
#include <variant>

#include "quelm/cost/cost_model.h"
#include "quelm/cost/ipu21_detail.h"
#include "quelm/estimate/gemm.h"
#include "quelm/estimate/operator_memory.h"
#include "quelm/estimate/shard.h"
#include "quelm/mid_types/precision.h"
#include "quelm/support/arith.h"
#include "quelm/support/tile_memory.h"

namespace quelm::cost::ipu21 {

namespace {

using mid::MemoryClass;
using mid::TensorType;

// Fixed cycles of each call of the specialised kernel, before its per-block work is added.
constexpr std::uint64_t kKernelCallBase = 294;
constexpr std::uint64_t kReductionChunkRounds = 65535;

// Multiply-accumulate work the AMP engine does per cycle.
std::uint64_t amp_work_per_cycle(const mid::Precision& multiply) {
  // A precision with no overload here fails to compile at the visit. The count is used as the
  // divisor of 2 × partial elements × tile K. For example, F16 with 1000 elements and tile K 64
  // gives 128000 / 128 = 1000 compute cycles.
  struct Work {
    std::uint64_t operator()(const mid::precision::F8F143&) const { return 256; }
    std::uint64_t operator()(const mid::precision::F16&) const { return 128; }
    std::uint64_t operator()(const mid::precision::F32&) const { return 32; }
  };
  return std::visit(Work{}, multiply);
}

// The partitions of the first tiling that names `axis`; none when no tiling does.
std::optional<std::uint16_t> axis_partitions(const TensorType& type, std::size_t axis) {
  // Tiling axes may be counted from the start or the end, so each is resolved against the rank
  // before it is compared.
  for (const auto& tiling : type.format.layout.tiling.axes) {
    if (mid::resolve_axis(tiling.axis, type.shape.size()) == axis) return tiling.partitions;
  }
  return std::nullopt;
}

bool is_interleaved(const TensorType& type) { return type.format.layout.memory_class == MemoryClass::Ipu21Interleaved; }

// Whether the right operand is split along its rows (K) only: its part then arrives in long
// contiguous runs, exchanged at twice the rate.
bool right_rows_only_split(std::span<const TensorType> inputs) {
  // With no right operand, or a right operand of rank below 2, there are no rows and columns to
  // test.
  if (inputs.size() < 2 || inputs[1].shape.size() < 2) return false;
  const std::size_t rank = inputs[1].shape.size();
  const auto rows = axis_partitions(inputs[1], rank - 2);
  const auto columns = axis_partitions(inputs[1], rank - 1);
  // A columns axis that is absent or has one partition still counts as rows-only.
  return rows && *rows > 1 && (!columns || *columns == 1);
}

// `load` overlaps with compute and is combined with it by max. `fix` is always added on top of the
// kernel.
struct Loading {
  std::uint64_t load = 0;
  std::uint64_t fix = 0;
};

// Loading the panel of the loaded operand. A block-major panel in standard memory reads the tile's
// own share at the full rate and the received rest at half, and pays a fix-up per exchange phase.
template <class Phases>
Loading load_cycles(const TensorType* loaded, bool panel, std::uint64_t h, Phases&& phases) {
  const bool interleaved = loaded && is_interleaved(*loaded);
  const auto* block_major =
      loaded ? std::get_if<mid::element_order::BlockMajor>(&loaded->format.layout.order) : nullptr;
  // Only a panel that is not interleaved and is block-major takes the split-rate path.
  if (panel && !interleaved && block_major) {
    const std::size_t rank = loaded->shape.size();
    const bool matrix = std::holds_alternative<mid::block_major_order::Matrix>(block_major->order);
    // Matrix block order splits along the rows axis (rank - 2); any other block order splits along
    // the last axis.
    const std::size_t axis = matrix ? rank - 2 : rank - 1;
    const std::uint64_t parts = axis_partitions(*loaded, axis).value_or(1);
    // For example, with h = 1024 bytes and 4 parts: local = 256, load = 32 + 48 = 80, and fix =
    // (32 - 16) × phases.
    const std::uint64_t local = div_ceil<std::uint64_t>(h, parts);
    // `phases()` is called only here, so the per-tile remote walk runs only when this path is
    // taken.
    return Loading{add(div_ceil<std::uint64_t>(local, 8), div_ceil<std::uint64_t>(h - local, 16)),
                   mul(phases(), div_ceil<std::uint64_t>(local, 8) - div_ceil<std::uint64_t>(local, 16))};
  }
  // Reads at 16 bytes per cycle apply to panels and interleaved memory; every other read is 8
  // bytes per cycle.
  if (panel || interleaved) return Loading{div_ceil<std::uint64_t>(h, 16), 0};
  return Loading{div_ceil<std::uint64_t>(h, 8), 0};
}

}  // namespace

std::uint64_t reduction_rounds(const mid::gemm_distribution::ParallelReduction& reduction) {
  const std::uint64_t p = reduction.inner_partitions;
  // When Streamed, p = 0 saturates to 0 rounds instead of wrapping.
  if (reduction.reduction_staging == mid::ReductionStaging::Streamed) return saturating_sub<std::uint64_t>(p, 1);
  return p > 1 ? 1 : 0;
}

std::uint64_t gemm_cycles(const mid::mid_operator::Gemm& op, const mid::OperatorDispatch& dispatch,
                          const mid::OperatorRequirements& requirements, std::span<const TensorType> inputs,
                          const TensorType& output) {
  // `blocked` is null for any dispatch other than BlockedGemm, and `reduction` is set only for a
  // ParallelReduction distribution.
  const auto* blocked = std::get_if<mid::operator_dispatch::BlockedGemm>(&dispatch);
  const auto* reduction =
      blocked ? std::get_if<mid::gemm_distribution::ParallelReduction>(&blocked->distribution) : nullptr;
  const std::size_t c = blocked ? estimate::orientation_index(blocked->orientation) : 0;
  // `o` names the other operand. `loaded` is null when that input is not present.
  const std::size_t o = 1 - c;
  QUELM_ASSERT(c < inputs.size(), "GEMM plan without its input {}", c);
  const TensorType& oriented = inputs[c];
  const TensorType* loaded = o < inputs.size() ? &inputs[o] : nullptr;

  // The partial-sum tensor and its largest shard in elements.
  const TensorType partial = estimate::gemm_partial_tensor(dispatch, output);
  const std::uint64_t partial_bytes = estimate::maximum_shard_bytes(partial);
  const std::uint64_t output_bytes = estimate::maximum_shard_bytes(output);
  // Elements are the shard's bytes divided by the element size, rounded up.
  const std::uint64_t partial_elements =
      div_ceil<std::uint64_t>(partial_bytes, mid::element_bytes(partial.format.precision));

  // K along the orientation input, and its share per inner partition.
  std::uint64_t k = 1;
  if (oriented.shape.size() >= c + 1) {
    // K is counted `c` axes from the end, using padded extents. For shape [M, K] with c = 0, this
    // reads K.
    k = estimate::padded_or_unpadded(oriented)[oriented.shape.size() - 1 - c];
  }
  // For example, k = 1000 over 3 inner partitions gives 334 per tile.
  const std::uint64_t tile_k = reduction ? div_ceil<std::uint64_t>(k, reduction->inner_partitions) : k;

  // Output extent per tile across the loaded operand.
  std::uint64_t extent = estimate::kUnbounded;
  if (partial.shape.size() >= c + 1) {
    if (const auto plan = estimate::tile_axis_plan(partial, partial.shape.size() - 1 - c)) {
      extent = estimate::per_tile_extent(*plan);
    }
  }

  const std::uint64_t compute =
      div_ceil<std::uint64_t>(mul(mul(2, partial_elements), tile_k), amp_work_per_cycle(op.multiply));
  const std::uint64_t h =
      loaded ? mul(mul(extent, tile_k), mid::element_bytes(loaded->format.precision)) : estimate::kUnbounded;
  // The panel buffer is considered only for a blocked dispatch whose loaded operand is F16.
  const bool panel = blocked && loaded && std::holds_alternative<mid::precision::F16>(loaded->format.precision) &&
                     estimate::gemm_uses_panel_buffer(dispatch, *loaded, partial);
  const bool staged = panel && o < requirements.inputs.size() &&
                      requirements.inputs[o].local_staging == mid::LocalOperandStaging::MatchRemote;

  // The operand bytes the busiest tile fetches: a walk over every tile, so taken at most once.
  std::optional<std::uint64_t> remote_bytes;
  // The remote bytes are computed on first use and cached for every later call of `remote` or
  // `phases`.
  const auto remote = [&] {
    if (!remote_bytes) remote_bytes = estimate::gemm_remote_bytes_per_tile(inputs, partial);
    return *remote_bytes;
  };
  const auto phases = [&] { return estimate::gemm_exchange_phase_count_from_remote(dispatch, inputs, remote()); };

  const Loading loading = load_cycles(loaded, panel, h, phases);
  const bool loaded_block_major =
      loaded && std::holds_alternative<mid::element_order::BlockMajor>(loaded->format.layout.order);
  // A panel whose operand is not block-major is spread first, at 2h / 8 cycles.
  const std::uint64_t spread = panel && !loaded_block_major ? div_ceil<std::uint64_t>(mul(2, h), 8) : 0;
  // Staging copies the panel at 6 bytes per cycle plus one call.
  const std::uint64_t stage = staged ? add(div_ceil<std::uint64_t>(h, 6), kCallOverhead) : 0;

  std::uint64_t exchange = 0;
  if (!reduction) {
    // Remote bytes are exchanged at 4 bytes per cycle, or 8 when the right operand is split by
    // rows only. Each exchange phase then adds 600 cycles.
    exchange = div_ceil<std::uint64_t>(remote(), right_rows_only_split(inputs) ? 8 : 4);
    exchange = add(exchange, mul(kExchangePhase, phases()));
  } else {
    QUELM_ASSERT(loaded, "parallel-reduction GEMM without its loaded operand");
    const std::uint64_t p = reduction->inner_partitions;
    const std::uint64_t rounds = reduction_rounds(*reduction);
    const std::uint64_t n = output.shape.size() >= c + 1 ? output.shape[output.shape.size() - 1 - c] : std::uint64_t{1};
    const std::uint64_t panel_bytes =
        mul(mul(div_ceil<std::uint64_t>(k, p), div_ceil<std::uint64_t>(n, reduction->column_partitions)),
            mid::element_bytes(loaded->format.precision));
    const std::uint64_t operand_bytes = estimate::maximum_shard_bytes(oriented);
    // The partial itself is shared when the result is not split further; otherwise an output shard
    // is.
    const std::uint64_t share = reduction->result_row_partitions == 1 && reduction->result_column_partitions == 1
                                    ? partial_bytes
                                    : output_bytes;
    exchange = mul(kExchangePhase, rounds);
    // The K-slice panel and the oriented operand shard are brought in at 4 bytes per cycle.
    exchange = add(exchange, div_ceil<std::uint64_t>(add(panel_bytes, operand_bytes), 4));
    exchange = add(exchange, div_ceil<std::uint64_t>(mul(p - 1, share), 4));
    exchange = add(exchange, kExchangePhase);
    // Each round, and each partition beyond the first, is charged one full share, up to the cap.
    exchange = add(exchange, mul(std::min(add(rounds, p - 1), kReductionChunkRounds), share));
    exchange = add(exchange, mul(kCallOverhead, rounds));
    // A partial laid out differently from the output is converted once more here. The `format`
    // term charges this again.
    if (partial.format.layout != output.format.layout) {
      exchange = add(exchange, add(div_ceil<std::uint64_t>(output_bytes, 4), kExchangePhase));
    }
  }

  // The default kernel assumes loading overlaps with compute.
  std::uint64_t kernel = std::max(compute, loading.load);
  if (blocked) {
    const std::uint64_t ib = blocked->inner_block;
    const std::uint64_t ocb = blocked->output_column_block;
    const std::uint64_t calls = div_ceil<std::uint64_t>(tile_k, ib);
    const bool multiply_f32 = std::holds_alternative<mid::precision::F32>(op.multiply);
    // The specialised path needs a nonzero extent, inner and output-column blocks that are
    // multiples of 16, and an F16 or F32 multiply.
    const bool specialised = extent != 0 && ib % 16 == 0 && ocb % 16 == 0 &&
                             (multiply_f32 || std::holds_alternative<mid::precision::F16>(op.multiply));
    if (specialised) {
      // The scheduled kernel: per call and output block, rows of the partial times the inner loop.
      const std::uint64_t rows = mul(div_ceil<std::uint64_t>(partial_elements, extent), multiply_f32 ? 4 : 1);
      const std::uint64_t inner_loop =
          multiply_f32 ? 2126 : (staged || (loaded && is_interleaved(*loaded)) ? 940 : 1063);
      // For example, ib = 32, ocb = 16, rows = 8 with F16 and no staging gives 294 + 2 × (32 +
      // 266) = 890 cycles.
      const std::uint64_t per_call =
          add(kKernelCallBase, mul(ib / 16, add(div_ceil<std::uint64_t>(mul(ocb, rows), 4),
                                                div_ceil<std::uint64_t>(mul(inner_loop, ocb / 16), 4))));
      // This replaces the max of compute and load rather than adding to it.
      kernel = mul(mul(calls, div_ceil<std::uint64_t>(extent, ocb)), per_call);
    } else {
      // Otherwise one call overhead is added for each inner-block call of each output-column
      // block.
      kernel = add(kernel, mul(kCallOverhead, div_ceil<std::uint64_t>(mul(calls, extent), ocb)));
    }
  }

  // The larger of the two shards is moved at 4 bytes per cycle, plus one exchange phase.
  const std::uint64_t format =
      partial.format.layout != output.format.layout
          ? add(div_ceil<std::uint64_t>(std::max(partial_bytes, output_bytes), 4), kExchangePhase)
          : 0;

  const auto peak = estimate::operator_memory_estimate(dispatch, requirements, inputs, output).peak;
  // A plan must fit both the interleaved limit and the whole tile.
  const bool fits =
      peak.interleaved <= IPU21_INTERLEAVED_BYTES && add(peak.standard, peak.interleaved) <= IPU21_TILE_MEMORY_BYTES;
  const std::uint64_t memory = fits ? 0 : kInfeasibleCycles;

  std::uint64_t cycles = kernel;
  // All terms are added with saturation, so an infeasible plan stays at or above
  // kInfeasibleCycles.
  for (const std::uint64_t term : {loading.fix, spread, stage, exchange, format, memory}) cycles = add(cycles, term);
  return cycles;
}

}  // namespace quelm::cost::ipu21
