// Output-stationary GEMM lowering: every result shard is computed on its own tile, one kernel run
// per inner block and column block, with the weight blocks read in place or staged on the tile.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "quelm/low/extents.h"
#include "quelm/low/refusal.h"
#include "quelm/low/state.h"
#include "quelm/storage/spans.h"
#include "quelm/support/arith.h"
#include "quelm/support/try.h"

namespace quelm::low {
namespace {

bool is_f16(const mid::Precision& precision) { return std::holds_alternative<mid::precision::F16>(precision); }

mid::MemoryClass memory_class_of(const LowShard& shard) { return shard.tensor_type.format.layout.memory_class; }

// Whether the extent holds [start, start + length) of its axis.
bool covers(const ShardExtent& extent, std::uint32_t start, std::uint32_t end) {
  // Both bounds are checked against the physical end, so padding past the logical end counts as
  // held. An extent [0, 256) covers the query (64, 128); an extent [64, 128) does not cover (0,
  // 64).
  return extent.start <= start && extent.physical_end >= end;
}

// The weight shards holding the whole block [k0, k1) x [c0, c1) in their last two extents.
std::vector<LowShardId> shards_holding_block(const LoweringState& state, std::span<const LowShardId> weights,
                                             std::uint32_t k0, std::uint32_t k1, std::uint32_t c0, std::uint32_t c1) {
  std::vector<LowShardId> holders;
  for (const LowShardId id : weights) {
    const std::vector<ShardExtent>& extents = state.shard(id).extents;
    // Every weight shard has at least two extents by the time this runs, because lower() refuses
    // the plan otherwise. For the block k [64, 128) by c [0, 64), a shard with inner extent [0,
    // 256) and column extent [0, 64) is kept; a shard with columns [64, 128) is dropped.
    if (covers(extents[extents.size() - 2], k0, k1) && covers(extents.back(), c0, c1)) holders.push_back(id);
  }
  return holders;
}

// The last extent of a padded tensor type.
std::expected<std::uint32_t, LowLoweringError> padded_last_extent(const mid::TensorType& type) {
  auto padded = type.format.layout.padded_shape(type.shape);
  // A layout that cannot pad the shape is reported as a Layout error rather than as an invalid
  // plan.
  if (!padded) return fail(low_lowering_error::Layout{std::move(padded).error()});
  // An empty padded shape has no last extent to return, so the plan is refused.
  if (padded->empty()) return invalid_plan();
  return padded->back();
}

// The bytes that count against a tile's interleaved staging budget, for each of the given tiles:
// the storage of its interleaved shards that hold data of their own (receive buffers and aliases
// do not), plus the kernels' read tail for each. One walk over all shards; a tile whose sum passes
// 32 bits, or that holds a shard of 2^32 bytes or more, keeps the error it met first.
std::map<std::uint16_t, std::expected<std::uint32_t, LowLoweringError>> interleaved_bytes_by_tile(
    const LoweringState& state, const std::vector<std::uint16_t>& tiles, std::uint32_t tail) {
  std::map<std::uint16_t, std::expected<std::uint32_t, LowLoweringError>> sums;
  // Each requested tile starts at zero, so a tile with no interleaved shards still gets an entry
  // that callers can read with at(). A tile listed twice keeps one entry.
  for (const std::uint16_t tile : tiles) sums.emplace(tile, 0);
  for (const LowShard& shard : state.shards) {
    if (memory_class_of(shard) != mid::MemoryClass::Ipu21Interleaved) continue;
    if (std::holds_alternative<shard_definition::ExchangeStaging>(shard.definition) ||
        std::holds_alternative<shard_definition::Alias>(shard.definition) ||
        std::holds_alternative<shard_definition::WritableAlias>(shard.definition)) {
      continue;
    }
    const auto sum = sums.find(shard.tile);
    // Shards on tiles nobody asked about are ignored. A tile already in error keeps its first
    // error and adds nothing more.
    if (sum == sums.end() || !sum->second) continue;
    const auto bytes = shard_storage_bytes(shard);
    if (!bytes) {
      sum->second = fail(low_lowering_error::Storage{bytes.error()});
      continue;
    }
    // The tail is added once per counted shard, on top of that shard's storage. Two 100-byte
    // shards with a tail of 16 give 116 after the first shard and 232 after the second.
    const auto added = checked_add<std::uint32_t>(*sum->second, *bytes);
    // Overflow in either addition turns the tile's entry into id_overflow.
    const auto total = added ? checked_add<std::uint32_t>(*added, tail) : std::nullopt;
    if (!total) {
      sum->second = id_overflow();
    } else {
      sum->second = *total;
    }
  }
  return sums;
}

// Whether `extra` more bytes and a tail fit the tile's interleaved staging budget.
bool fits_interleaved_budget(std::uint32_t used, std::uint32_t extra, std::uint32_t tail) {
  // Widening to 64 bits first means the three 32-bit terms cannot wrap before they are compared
  // with the limit.
  const std::uint64_t total = std::uint64_t{used} + extra + tail;
  return total <= kInterleavedGemmStagingLimit;
}

}  // namespace

// Decides, for one column block [c0, c1), whether every result tile can stage its weight block
// into interleaved memory. The answer is false as soon as one tile fails any test; errors come
// only from narrowing, storage spans or byte overflow. The inner range tested is always [0, rows),
// whatever inner block the caller is lowering.
std::expected<bool, LowLoweringError> LoweringState::use_uniform_interleaved_gemm_staging(
    std::span<const LowShardId> result_shards, std::span<const LowShardId> weight_shards, std::uint32_t c0,
    std::uint32_t c1, std::uint32_t rows, std::uint32_t tail) const {
  // Pairs of a result tile and the byte size of the weight block it would stage.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> staged;
  for (const LowShardId result : result_shards) {
    const std::uint16_t tile = shard(result).tile;
    std::vector<LowShardId> candidates;
    for (const LowShardId id : weight_shards) {
      const std::vector<ShardExtent>& extents = shard(id).extents;
      // Shards with fewer than two extents cannot hold an inner-by-column block.
      if (extents.size() < 2) continue;
      const ShardExtent& inner = extents[extents.size() - 2];
      if (inner.start == 0 && inner.physical_end >= rows && covers(extents.back(), c0, c1)) candidates.push_back(id);
    }
    const std::optional<LowShardId> chosen = prefer_local_shard(candidates, tile);
    if (!chosen) return false;
    const LowShard& weight = shard(*chosen);
    // The chosen holder must sit on the result's own tile, be F16 and have at least two extents;
    // otherwise uniform staging is refused for the whole column block.
    if (weight.tile != tile || !is_f16(weight.tensor_type.format.precision) || weight.extents.size() < 2) return false;
    const std::size_t rank = weight.extents.size();
    QUELM_TRY(const ShardView view,
              narrow_view(*chosen, std::vector<ExtentNarrowing>{{rank - 2, 0, rows}, {rank - 1, c0, c1}}));
    const auto spans = storage::view_byte_spans(weight, view);
    if (!spans) return fail(low_lowering_error::Storage{spans.error()});
    // A block that lies in one contiguous span, or in none, needs no gathering, so staging is
    // refused.
    if (spans->size() <= 1) return false;
    // The block's size is the sum of its spans, checked for 32-bit overflow.
    std::uint32_t bytes = 0;
    for (const storage::ByteSpan& span : *spans) {
      const auto sum = checked_add(bytes, span.bytes);
      if (!sum) return id_overflow();
      bytes = *sum;
    }
    staged.emplace_back(tile, bytes);
  }

  std::vector<std::uint16_t> tiles;
  for (const auto& [tile, bytes] : staged) tiles.push_back(tile);
  // One walk over the shards gives every staged tile its current interleaved sum.
  const auto sums = interleaved_bytes_by_tile(*this, tiles, tail);
  for (const auto& [tile, bytes] : staged) {
    // at() finds every staged tile, because each was passed into the walk. Each block is tested
    // alone against its tile's existing sum; blocks staged on the same tile are not added to each
    // other.
    const auto& used = sums.at(tile);
    if (!used) return std::unexpected(used.error());
    if (!fits_interleaved_budget(*used, bytes, tail)) return false;
  }
  return true;
}

namespace {

// One output-stationary GEMM: the quantities fixed for the call and the staging registries that
// outlive one inner block.
class OutputStationaryGemm {
 public:
  // Keeps references only. The state, operation, requirements and work lists must outlive this
  // object.
  OutputStationaryGemm(LoweringState& state, const mid::MidOperation& operation,
                       const mid::OperatorRequirements& requirements, std::span<TileWorkList> lists)
      : state_(state), operation_(operation), requirements_(requirements), lists_(lists) {}

  // Checks the plan, then lowers each inner block in ascending order. The first block uses the
  // initialize kernel and every later block uses accumulate. Any shape, arity or blocking that
  // does not divide evenly is refused before any work is appended.
  std::expected<void, LowLoweringError> lower(mid::TileKernelSpec initialize, mid::TileKernelSpec accumulate,
                                              std::uint32_t inner_block, std::uint32_t output_column_block,
                                              mid::GemmOrientation orientation) {
    if (orientation != mid::GemmOrientation::Normal || operation_.inputs.size() != 2) return invalid_plan();
    if (operation_.results.size() != 1) return fail(low_lowering_error::ResultArity{});
    // The weight requirement decides the variant; a plan without one is malformed.
    if (requirements_.inputs.size() < 2) return invalid_plan();
    const mid::OperandRequirement& weight_requirement = requirements_.inputs[1];
    // Split-inner mode is chosen when the weight's second-to-last axis is tiled into two or more
    // partitions.
    split_inner_ = std::ranges::any_of(weight_requirement.format.layout.tiling.axes, [](const mid::AxisTiling& axis) {
      return axis.axis == mid::TensorAxis{mid::tensor_axis::FromEnd{2}} && axis.partitions >= 2;
    });
    // Zero blocks are refused before they are used as divisors or as loop steps.
    if (inner_block == 0 || output_column_block == 0) return invalid_plan();

    left_ = operation_.inputs[0];
    right_ = operation_.inputs[1];
    result_ = operation_.results[0];
    QUELM_TRY(left_shards_, state_.shards_of(left_));
    QUELM_TRY(weight_shards_, state_.shards_of(right_));
    QUELM_TRY(result_shards_, state_.shards_of(result_));
    // The first shard's tensor type stands for the whole operand and the whole result.
    const mid::TensorType left_type = state_.shard(left_shards_.front()).tensor_type;
    const mid::TensorType result_type = state_.shard(result_shards_.front()).tensor_type;
    if (left_type.shape.size() < 2 || result_type.shape.size() < 2) return invalid_plan();
    QUELM_TRY(const std::uint32_t k, padded_last_extent(left_type));
    QUELM_TRY(const std::uint32_t n, padded_last_extent(result_type));
    // For example, k = 256 with inner_block = 64 gives four inner blocks, while k = 200 is
    // refused.
    if (k % inner_block != 0 || n % output_column_block != 0) return invalid_plan();
    // Weight blocks are read on the last two extents, outputs on the last; an empty column range
    // would leave every inner block without work but its phase.
    if (n == 0) return invalid_plan();
    for (const LowShardId id : weight_shards_) {
      if (state_.shard(id).extents.size() < 2) return invalid_plan();
    }
    for (const LowShardId id : result_shards_) {
      if (state_.shard(id).extents.empty()) return invalid_plan();
    }
    // The left operand's last extent is the one narrowed to each inner block.
    left_rank_ = state_.shard(left_shards_.front()).extents.size();
    if (left_rank_ == 0) return invalid_plan();

    tail_ = weight_requirement.access_tail_bytes;
    match_remote_ = weight_requirement.local_staging == mid::LocalOperandStaging::MatchRemote;
    if (split_inner_) {
      // The panel is one inner block by one column block of weights. The first product is taken in
      // 64 bits, so it cannot wrap. With 64 by 64 blocks of a two-byte element the panel is 8192
      // bytes.
      const auto panel = checked_mul<std::uint64_t>(std::uint64_t{inner_block} * output_column_block,
                                                    mid::element_bytes(weight_requirement.format.precision));
      const auto panel_bytes = panel ? checked_cast<std::uint32_t>(*panel) : std::nullopt;
      if (!panel_bytes) return id_overflow();
      // In split-inner mode interleaved_ is decided once here, and only for F16; otherwise it
      // stays false. In whole-inner mode it is decided again for each column block.
      if (is_f16(weight_requirement.format.precision)) {
        QUELM_TRY(interleaved_, split_inner_fits(*panel_bytes));
      }
    }
    if (!checked_mul<std::uint32_t>(output_column_block, n / output_column_block)) return id_overflow();

    // Because k is a multiple of inner_block, k0 reaches k exactly.
    for (std::uint32_t k0 = 0; k0 < k; k0 += inner_block) {
      QUELM_TRY_VOID(lower_inner_block(k0, inner_block, output_column_block, n, k0 == 0 ? initialize : accumulate));
    }
    return {};
  }

 private:
  // The per-inner-block records: the block's transfers, copies and runs.
  struct BlockWork {
    TransferMap staging;
    CopyList copies;
    std::vector<std::pair<std::uint16_t, KernelRun>> runs;
    // Keyed by tile, so the left slice [k0, k1) is dispatched once per tile per inner block,
    // however many outputs or column blocks that tile has.
    std::map<std::uint16_t, ShardView> left_panels;
  };

  // The split-inner fit test: every result tile has room for one more panel.
  std::expected<bool, LowLoweringError> split_inner_fits(std::uint32_t panel_bytes) const {
    std::vector<std::uint16_t> tiles;
    // Tiles with several result shards appear more than once. Each occurrence is tested against
    // the same sum, not cumulatively.
    for (const LowShardId id : result_shards_) tiles.push_back(state_.shard(id).tile);
    const auto sums = interleaved_bytes_by_tile(state_, tiles, tail_);
    for (const std::uint16_t tile : tiles) {
      const auto& used = sums.at(tile);
      if (!used) return std::unexpected(used.error());
      if (!fits_interleaved_budget(*used, panel_bytes, tail_)) return false;
    }
    return true;
  }

  // Lowers the inner block [k0, k0 + inner_block). For each column block it finds the weight
  // holders and the result shards covering those columns, then builds one run per covering result
  // shard. At the end it appends the exchange phase, then the local copies, then the runs, so the
  // staged weights and left panels are filled before the runs that read them are appended.
  std::expected<void, LowLoweringError> lower_inner_block(std::uint32_t k0, std::uint32_t inner_block,
                                                          std::uint32_t output_column_block, std::uint32_t n,
                                                          const mid::TileKernelSpec& kernel) {
    const std::uint32_t k1 = k0 + inner_block;
    BlockWork block;
    for (std::uint32_t c0 = 0; c0 < n; c0 += output_column_block) {
      const std::uint32_t c1 = c0 + output_column_block;
      const std::vector<LowShardId> candidates = shards_holding_block(state_, weight_shards_, k0, k1, c0, c1);
      // A block is never assembled from several shards; some single weight shard must hold all of
      // it.
      if (candidates.empty()) return invalid_plan();
      std::vector<LowShardId> outputs;
      for (const LowShardId id : result_shards_) {
        if (covers(state_.shard(id).extents.back(), c0, c1)) outputs.push_back(id);
      }
      if (outputs.empty()) return invalid_plan();
      // Whole-inner mode decides interleaved staging again for each column block, always over
      // inner rows [0, inner_block). The answer then governs weight_operand for this column
      // block's outputs.
      if (!split_inner_) {
        QUELM_TRY(interleaved_,
                  state_.use_uniform_interleaved_gemm_staging(outputs, weight_shards_, c0, c1, inner_block, tail_));
      }

      for (const LowShardId output : outputs) {
        const std::uint16_t tile = state_.shard(output).tile;
        auto panel = block.left_panels.find(tile);
        if (panel == block.left_panels.end()) {
          // Dispatches the left operand for this tile, narrowed on its last extent to [k0, k1).
          // Any transfers or copies this needs go into the block's records.
          QUELM_TRY(ShardView view,
                    state_.dispatch_input_view(left_, tile, std::vector<ExtentNarrowing>{{left_rank_ - 1, k0, k1}},
                                               block.staging, block.copies));
          panel = block.left_panels.emplace(tile, std::move(view)).first;
        }
        // The candidates list is known to be non-empty here.
        const LowShardId weight = *state_.prefer_local_shard(candidates, tile);
        const std::size_t rank = state_.shard(weight).extents.size();
        QUELM_TRY(const ShardView weight_view,
                  state_.narrow_view(weight, std::vector<ExtentNarrowing>{{rank - 2, k0, k1}, {rank - 1, c0, c1}}));
        QUELM_TRY(const ShardView operand, weight_operand(weight, weight_view, tile, c0, block));
        const std::size_t output_rank = state_.shard(output).extents.size();
        QUELM_TRY(ShardView output_view,
                  state_.narrow_view(output, std::vector<ExtentNarrowing>{{output_rank - 1, c0, c1}}));

        mid::TileKernelSpec spec = kernel;
        // The kernel is told to load its weights interleaved whenever the shard it reads, whether
        // staged or read in place, lives in interleaved memory.
        if (auto* gemm = std::get_if<mid::tile_kernel_spec::Gemm>(&spec);
            gemm && memory_class_of(state_.shard(operand.shard)) == mid::MemoryClass::Ipu21Interleaved) {
          gemm->weights = mid::GemmWeightLoad::Interleaved;
        }
        // Run operands are the left panel first and the weight block second. The output view is
        // narrowed to the column block.
        block.runs.emplace_back(
            tile, KernelRun::create(WorkProvenance{operation_.source, result_, work_reason::OperatorKernel{}},
                                    tile_kernel::Planned{std::move(spec)},
                                    {KernelOperand{{panel->second}}, KernelOperand{{operand}}}, std::move(output_view),
                                    kernel_requirements::Operator{requirements_}));
      }
    }

    // When the left operand carries a deferred conversion, the phase is credited to the operator's
    // inputs as a whole, with no value. Otherwise it is credited to the weight, input 1.
    const WorkProvenance provenance =
        state_.deferred_conversions.contains(left_)
            ? WorkProvenance{operation_.source, std::nullopt, work_reason::OperatorInputs{}}
            : WorkProvenance{operation_.source, right_, work_reason::OperatorInput{1}};
    QUELM_TRY_VOID(state_.append_ordered_phase(std::move(block.staging), provenance, false, lists_));
    QUELM_TRY_VOID(state_.append_local_copies(lists_, std::move(block.copies)));
    for (auto& [tile, run] : block.runs) QUELM_TRY_VOID(state_.append_kernel(lists_, tile, std::move(run)));
    return {};
  }

  // The view the kernel reads of one weight block: in place, or a staging shard on the tile filled
  // by same-tile copies or by the block's exchange phase.
  std::expected<ShardView, LowLoweringError> weight_operand(LowShardId weight, const ShardView& view,
                                                            std::uint16_t tile, std::uint32_t c0, BlockWork& block) {
    // Read before any shard is pushed: pushing moves the shard list.
    const LowShard& source = state_.shard(weight);
    const mid::MemoryClass source_class = memory_class_of(source);
    // Interleaved staging under MatchRemote stages even a block that is already contiguous.
    const bool interleaved_staging = interleaved_ && match_remote_;
    // Staging keeps the source's memory class unless interleaved staging was chosen.
    const mid::MemoryClass staged_class = interleaved_ ? mid::MemoryClass::Ipu21Interleaved : source_class;
    // The key leaves out k0, so the same tile and column start find the same staging across every
    // inner block.
    const std::pair<std::uint16_t, std::uint32_t> key{tile, c0};

    if (source.tile == tile) {
      const auto spans = storage::view_byte_spans(source, view);
      if (!spans) return fail(low_lowering_error::Storage{spans.error()});
      // A local block in one contiguous span is read in place, unless interleaved staging forces a
      // copy.
      if (spans->size() == 1 && !interleaved_staging) return view;

      LowShardId staged;
      // In whole-inner mode the first inner block pushes a LocalCopy shard. Each later block
      // pushes its own Alias of that first shard, which shares its storage.
      if (!split_inner_) {
        // Each inner block copies into a shard of its own; the later ones share the first's storage.
        const auto first = same_tile_.find(key);
        const ShardDefinition definition = first == same_tile_.end()
                                               ? ShardDefinition{shard_definition::LocalCopy{weight}}
                                               : ShardDefinition{shard_definition::Alias{first->second}};
        QUELM_TRY(staged, push_staging(weight, view, tile, definition, staged_class));
        if (first == same_tile_.end()) same_tile_.emplace(key, staged);
      } else if (const auto found = same_tile_.find(key); found != same_tile_.end()) {
        staged = found->second;
      } else {
        QUELM_TRY(staged, push_staging(weight, view, tile, shard_definition::Staging{}, staged_class));
        same_tile_.emplace(key, staged);
      }
      // Spans are packed back to back in the staged shard. Spans of 128 and 256 bytes land at
      // offsets 0 and 128, each keeping its own source offset.
      std::uint32_t offset = 0;
      for (const storage::ByteSpan& span : *spans) {
        block.copies.push_back(
            TileCopy{tile, LocalCopy{copy_pattern::Contiguous{}, weight, span.offset, staged, offset, span.bytes}});
        const auto next = checked_add(offset, span.bytes);
        if (!next) return id_overflow();
        offset = *next;
      }
      return state_.full_view(staged);
    }

    LowShardId staged;
    // Receive buffers are reused by key across inner blocks. Each block adds a fresh transfer into
    // the buffer.
    if (const auto found = exchange_.find(key); found != exchange_.end()) {
      staged = found->second;
    } else {
      // Whole-inner receive buffers keep the weight's memory class.
      const mid::MemoryClass received_class = split_inner_ ? staged_class : source_class;
      QUELM_TRY(staged, push_staging(weight, view, tile, shard_definition::ExchangeStaging{}, received_class));
      exchange_.emplace(key, staged);
    }
    // The exchange phase maps the weight view to the buffers that receive it.
    block.staging[view].push_back(state_.full_view(staged));
    return state_.full_view(staged);
  }

  std::expected<LowShardId, LowLoweringError> push_staging(LowShardId weight, const ShardView& view, std::uint16_t tile,
                                                           ShardDefinition definition, mid::MemoryClass memory_class) {
    // The staged shard copies the weight's type, with only the memory class replaced. Its extents
    // are the narrowed view's, so it holds just the block.
    mid::TensorType type = state_.shard(weight).tensor_type;
    type.format.layout.memory_class = memory_class;
    return state_.push_shard(LowShard{.tensor_type = std::move(type),
                                      .extents = view.extents,
                                      .definition = std::move(definition),
                                      .id = {},
                                      .tile = tile});
  }

  LoweringState& state_;
  const mid::MidOperation& operation_;
  const mid::OperatorRequirements& requirements_;
  std::span<TileWorkList> lists_;

  mid::MidValueId left_;
  mid::MidValueId right_;
  mid::MidValueId result_;
  // Shard lists of the three values, fetched once in lower() and read by every inner block.
  std::span<const LowShardId> left_shards_;
  std::span<const LowShardId> weight_shards_;
  std::span<const LowShardId> result_shards_;
  std::size_t left_rank_ = 0;
  bool split_inner_ = false;
  bool match_remote_ = false;
  // Staged weight blocks go to interleaved memory.
  bool interleaved_ = false;
  // Read tail of the weight requirement, counted in every budget test.
  std::uint32_t tail_ = 0;
  // Same-tile staging by (tile, column start): whole-inner, the first shard of the pair; split-inner,
  // the one shard of the pair.
  std::map<std::pair<std::uint16_t, std::uint32_t>, LowShardId> same_tile_;
  // Receive buffers by (tile, column start), reused by every inner block.
  std::map<std::pair<std::uint16_t, std::uint32_t>, LowShardId> exchange_;
};

}  // namespace

// ParallelReduction distributions go to their own lowering; every other distribution is lowered
// output-stationary.
std::expected<void, LowLoweringError> LoweringState::lower_blocked_gemm(
    const mid::MidOperation& operation, mid::TileKernelSpec initialize, mid::TileKernelSpec accumulate,
    std::uint32_t inner_block, std::uint32_t output_column_block, mid::GemmOrientation orientation,
    const mid::GemmDistribution& distribution, const mid::OperatorRequirements& requirements,
    std::span<TileWorkList> lists) {
  // The grid is passed by reference; the kernel specs are moved on.
  if (const auto* grid = std::get_if<mid::gemm_distribution::ParallelReduction>(&distribution)) {
    return lower_parallel_reduction_gemm(operation, std::move(initialize), std::move(accumulate), inner_block,
                                         output_column_block, orientation, *grid, requirements, lists);
  }
  OutputStationaryGemm gemm(*this, operation, requirements, lists);
  return gemm.lower(std::move(initialize), std::move(accumulate), inner_block, output_column_block, orientation);
}

}  // namespace quelm::low
