// The working state of one tile lowering: the growing lists of the low program, and the appenders
// through which every piece of work enters them.
//
// The per-tile work lists are not part of the state: each region level has its own (one per tile,
// in tile order), handed to the appenders beside it. A tile or shard id that does not exist is the
// caller's fault and stops the process.
#pragma once

#include <algorithm>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quelm/low/copies.h"
#include "quelm/low/error.h"
#include "quelm/low/gemm.h"
#include "quelm/low/program.h"
#include "quelm/low_shard/shard.h"
#include "quelm/low/work.h"
#include "quelm/mid_types/plan.h"
#include "quelm/support/debug.h"

namespace quelm::low {

// Transfers gathered for one exchange phase: destination views under their source view.
using TransferMap = std::map<ShardView, std::vector<ShardView>>;

// Narrows the extent at `position` of a view to [start, end).
struct ExtentNarrowing {
  std::size_t position = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// A deferred operator result: its consumer reads slices of row-major copies of the operator's
// source instead.
struct DeferredOutputStaging {
  // One row-major copy of every shard of the source, in the source's shard order.
  std::vector<LowShardId> staging_shards;
  // The parts of the source's last axis that the result splits into leading indices.
  std::uint32_t parts = 0;
  friend bool operator==(const DeferredOutputStaging&, const DeferredOutputStaging&) = default;
};
QUELM_RECORD(DeferredOutputStaging, (staging_shards, parts))

// Same-tile pairs of (source view, destination view) whose elements must end up in one another.
using ViewPairs = std::vector<std::pair<ShardView, ShardView>>;

// One 16-column panel of a deferred key or value for one batch index, gathered and brought into
// the panel format on one tile, from where it is sent to every buffer that needs it.
struct PreparedDistributedPanel {
  // The key (or value) buffers of every attention record of the batch index, in record order.
  std::vector<LowShardId> buffers;
  // Panel i holds the buffers' columns [16 i, 16 i + 16).
  std::uint32_t panel = 0;
  // The gathered row-major panel.
  LowShardId source;
  // The panel in the buffers' element order.
  LowShardId destination;
  // The tile that holds both and prepares the panel.
  std::uint16_t tile = 0;
  friend bool operator==(const PreparedDistributedPanel&, const PreparedDistributedPanel&) = default;
};
QUELM_RECORD(PreparedDistributedPanel, (buffers, panel, source, destination, tile))

// The attention buffers of one batch index, in record order, by batch index.
using BatchBuffers = std::map<std::uint32_t, std::vector<LowShardId>>;

struct LoweringState {
  // The index is the shard's id.
  std::vector<LowShard> shards;
  // The shards of every mid value, in creation order; one entry per mid value from the start.
  std::vector<std::vector<LowShardId>> value_shards;
  std::vector<ExchangePhase> exchange_phases;
  std::vector<KernelRun> kernel_runs;
  std::vector<LocalCopy> local_copies;
  std::vector<RepeatRun> repeats;
  // The result of a deferred layout rearrangement, mapped to the rearrangement's input: its data is
  // read from that value's shards.
  std::map<mid::MidValueId, mid::MidValueId> deferred_conversions;
  // The result of a deferred operator, with the staging copies its consumer reads.
  std::map<mid::MidValueId, DeferredOutputStaging> deferred_outputs;
  // The schedule capacity.
  std::uint16_t tile_count = 0;

  LoweringState(std::uint16_t tile_count, std::size_t value_count);

  const LowShard& shard(LowShardId id) const;
  // The shards of a value that must have some: UnknownValue when it has none.
  [[nodiscard]] std::expected<std::span<const LowShardId>, LowLoweringError> shards_of(mid::MidValueId value) const;
  // The value's shard serving `tile`: the one at position `tile` of its list when that lies on the
  // tile, else its first shard on the tile.
  std::optional<LowShardId> shard_for_tile(mid::MidValueId value, std::uint16_t tile) const;

  // Appends the shard with the next id (its own id is ignored).
  [[nodiscard]] std::expected<LowShardId, LowLoweringError> push_shard(LowShard shard);

  // The shard's storage bytes plus `extra_bytes`, rounded up to a multiple of `alignment` (0 counts
  // as 1); IdOverflow at 2^32 bytes or more.
  [[nodiscard]] std::expected<std::uint32_t, LowLoweringError> shard_stride(LowShardId id, std::uint32_t alignment,
                                                                            std::uint32_t extra_bytes) const;

  // A view of the whole shard.
  ShardView full_view(LowShardId id) const;
  // A view of the shard narrowed extent by extent (by position in the extent list, not by axis);
  // InvalidOperatorPlan unless every narrowing names an extent and lies non-empty inside it.
  [[nodiscard]] std::expected<ShardView, LowLoweringError> narrow_view(
      LowShardId id, std::span<const ExtentNarrowing> narrowings) const;

  // The shard whose storage `id` shares, through Alias and WritableAlias definitions.
  LowShardId alias_root(LowShardId id) const;

  // Appends the run and a Kernel item on the tile. Equal metadata is shared: the run takes the
  // record of the first equal run appended before it.
  [[nodiscard]] std::expected<void, LowLoweringError> append_kernel(std::span<TileWorkList> lists, std::uint16_t tile,
                                                                    KernelRun run);
  // Appends the copy and a LocalCopy item on the tile.
  [[nodiscard]] std::expected<void, LowLoweringError> append_local_copy(std::span<TileWorkList> lists,
                                                                        std::uint16_t tile, LocalCopy copy);
  // Appends the repeat run and a Repeat item on the tile.
  [[nodiscard]] std::expected<void, LowLoweringError> append_repeat(std::span<TileWorkList> lists, std::uint16_t tile,
                                                                    RepeatRun repeat);
  // Makes the transfers one exchange phase, in source order with sorted, distinct destinations.
  // Transfers of the operation that made the last phase join that phase instead when they touch
  // none of its storage and, on every tile, only copies of other storage came after it; otherwise a
  // new phase is entered on every work list. Nothing happens for an empty map.
  [[nodiscard]] std::expected<void, LowLoweringError> append_ordered_phase(TransferMap transfers,
                                                                           WorkProvenance provenance, bool byte_copy,
                                                                           std::span<TileWorkList> lists);

  // Appends every copy, in order, on its tile.
  [[nodiscard]] std::expected<void, LowLoweringError> append_local_copies(std::span<TileWorkList> lists,
                                                                          CopyList copies);

  // One empty work list per tile.
  std::vector<TileWorkList> empty_work_lists() const;

  // --- Operand views ---

  // The view of `value` that a kernel on `tile` reads: the value's shard for the tile, narrowed.
  // A deferred rearrangement's result is gathered instead from its input into a new receive buffer
  // on the tile, by copies from the tile's own pieces (added to `copies`) and transfers of the
  // others (added to `transfers`); the view is then the whole buffer.
  [[nodiscard]] std::expected<ShardView, LowLoweringError> dispatch_input_view(
      mid::MidValueId value, std::uint16_t tile, std::span<const ExtentNarrowing> narrowings, TransferMap& transfers,
      CopyList& copies);
  // Views of the value's shards that cover the requested region, one per distinct intersection in
  // ascending order of extents; of several shards holding one intersection (replicas), the first on
  // `tile`, else the first. Remembered per value and region.
  [[nodiscard]] std::expected<std::vector<ShardView>, LowLoweringError> intersecting_shards(
      mid::MidValueId value, std::span<const ShardExtent> requested, std::uint16_t tile);
  // The value's shard with exactly the extents of `shard`: the first on `shard`'s tile, else the
  // first.
  [[nodiscard]] std::expected<LowShardId, LowLoweringError> corresponding_shard(mid::MidValueId value,
                                                                                LowShardId shard);
  // The value's first shard on `tile` with exactly these extents.
  std::optional<LowShardId> tile_shard_with_extents(mid::MidValueId value, std::span<const ShardExtent> extents,
                                                    std::uint16_t tile);
  // The first candidate on `tile`, else the first.
  std::optional<LowShardId> prefer_local_shard(std::span<const LowShardId> candidates, std::uint16_t tile) const;
  // The view of a broadcast operand's shard that serves the target extents (of `target`'s tensor),
  // axes aligned from the last: size-1 axes of the operand read their one index, the others the
  // target's range, which the operand shard must hold. None when it cannot serve them.
  std::optional<ShardView> broadcast_view_for_extents(LowShardId operand, LowShardId target,
                                                      std::span<const ShardExtent> target_extents) const;

  // --- Region lowering ---

  // The work of a region (the top level, or a repeat body): one list per tile. Each operation is
  // lowered, or deferred into its one consumer; with `checkpoints`, a checkpoint follows every
  // lowered operator and repeat that has a source operation.
  [[nodiscard]] std::expected<std::vector<TileWorkList>, LowLoweringError> lower_region(
      std::span<const mid::MidOperation> operations, std::span<const mid::MidValueId> outputs, bool checkpoints);
  // Whether the value, or a value it reaches through deferred rearrangements, is a deferred
  // operator result.
  bool has_deferred_value(mid::MidValueId value) const;

  // Moves the elements of every pair's source view into its destination view: same-tile pairs by
  // copies, the others by one exchange phase (one transfer per distinct source view). With
  // `logical`, elements pair up in logical order, and a destination whose element order differs from
  // a source's, or whose bytes do not fall on 4-byte boundaries, is filled through a row-major
  // staging shard and then rearranged (or copied) into place. On every tile: copies into staging,
  // the phase, the other copies, the rearrangement runs.
  [[nodiscard]] std::expected<void, LowLoweringError> lower_mapped_views(ViewPairs pairs, bool logical,
                                                                         const WorkProvenance& provenance,
                                                                         std::span<TileWorkList> lists);

  // --- Operator lowering ---

  // Lowers one operator operation by its plan's dispatch.
  [[nodiscard]] std::expected<void, LowLoweringError> lower_operator(const mid::MidOperation& operation,
                                                                     std::span<TileWorkList> lists);

  // --- GEMM lowering ---

  // Lowers a GEMM of the BlockedGemm dispatch. Output-stationary: per inner block, the block's
  // exchange phase and copies, then one kernel run per column block and result shard, reading the
  // weight block in place when it is one span on the result's tile and staging it otherwise. A
  // parallel reduction goes to lower_parallel_reduction_gemm.
  [[nodiscard]] std::expected<void, LowLoweringError> lower_blocked_gemm(
      const mid::MidOperation& operation, mid::TileKernelSpec initialize, mid::TileKernelSpec accumulate,
      std::uint32_t inner_block, std::uint32_t output_column_block, mid::GemmOrientation orientation,
      const mid::GemmDistribution& distribution, const mid::OperatorRequirements& requirements,
      std::span<TileWorkList> lists);
  // Whether the weight blocks [0, rows) x [c0, c1) of a whole-inner GEMM may be staged in
  // interleaved memory: every result shard's weight block lies on its own tile, in F16, scattered
  // over several spans, and every such tile has room for it.
  [[nodiscard]] std::expected<bool, LowLoweringError> use_uniform_interleaved_gemm_staging(
      std::span<const LowShardId> result_shards, std::span<const LowShardId> weight_shards, std::uint32_t c0,
      std::uint32_t c1, std::uint32_t rows, std::uint32_t tail) const;
  // Lowers a GEMM whose inner dimension is split over tiles: partial products on the row operand's
  // tiles, then the packed reduction of the partials into the result shards.
  [[nodiscard]] std::expected<void, LowLoweringError> lower_parallel_reduction_gemm(
      const mid::MidOperation& operation, mid::TileKernelSpec initialize, mid::TileKernelSpec accumulate,
      std::uint32_t inner_block, std::uint32_t output_column_block, mid::GemmOrientation orientation,
      const mid::gemm_distribution::ParallelReduction& grid, const mid::OperatorRequirements& requirements,
      std::span<TileWorkList> lists);
  // A flat F16 buffer of `elements` elements on the tile.
  [[nodiscard]] std::expected<LowShardId, LowLoweringError> push_packed_buffer(std::uint16_t tile,
                                                                               std::uint32_t elements,
                                                                               ShardDefinition definition);
  // Sums every group's partials into the result shards its region meets: per pass one exchange
  // phase into packed buffers and ReductionSum runs, then copies of the sums into the results.
  [[nodiscard]] std::expected<void, LowLoweringError> materialize_packed_reduction(
      const PartialGroups& groups, std::span<const LowShardId> result_shards, std::uint16_t inner_partitions,
      mid::ReductionStaging staging, const mid::MidOperation& operation, const mid::OperatorRequirements& requirements,
      std::span<TileWorkList> lists);

  // --- Attention ---

  // Attention over 64-row key blocks: per result shard its buffers on the shard's tile, then per key
  // block one exchange phase and four kernel runs per result shard.
  [[nodiscard]] std::expected<void, LowLoweringError> lower_blocked_attention(
      const mid::MidOperation& operation, const mid::operator_dispatch::BlockedAttention& dispatch,
      const mid::OperatorRequirements& requirements, std::span<TileWorkList> lists);
  // A [rows, columns] F16 staging buffer in standard memory on the tile, stored as
  // [physical rows, physical columns] in `order`. InvalidOperatorPlan when a logical size passes its
  // physical one.
  [[nodiscard]] std::expected<LowShardId, LowLoweringError> push_attention_buffer(
      std::uint16_t tile, std::uint32_t rows, std::uint32_t physical_rows, std::uint32_t columns,
      std::uint32_t physical_columns, const mid::ElementOrder& order);
  // A [rows, columns] F16 scratch shard on the tile, without padding.
  [[nodiscard]] std::expected<LowShardId, LowLoweringError> push_attention_scratch(std::uint16_t tile,
                                                                                   std::uint32_t rows,
                                                                                   std::uint32_t columns,
                                                                                   const mid::ElementOrder& order,
                                                                                   mid::MemoryClass memory_class);
  // A Rearrange run on the tile converting the whole source shard into the whole destination.
  [[nodiscard]] std::expected<void, LowLoweringError> append_attention_rearrange(std::span<TileWorkList> lists,
                                                                                 std::uint16_t tile, LowShardId source,
                                                                                 LowShardId destination,
                                                                                 const WorkProvenance& provenance);
  // Reads rows [row_start, row_start + rows) x columns [column_start, column_start + columns) of
  // leading index `batch` of a deferred value into `destination` ([rows, columns]): from the staging
  // copies of the operator output it derives from, by copies (into `copies`) where a copy lies on
  // the destination's tile and transfers (into `transfers`) elsewhere. InvalidOperatorPlan when the
  // value is not deferred, the slice does not map, or the staging copies do not cover it exactly once
  // (after recording what they do cover).
  [[nodiscard]] std::expected<void, LowLoweringError> gather_deferred_panel(mid::MidValueId value, std::uint32_t batch,
                                                                            std::uint32_t row_start, std::uint32_t rows,
                                                                            std::uint32_t column_start,
                                                                            std::uint32_t columns,
                                                                            LowShardId destination,
                                                                            TransferMap& transfers, CopyList& copies);
  // Gathers every 16-column panel that starts inside the `columns` real columns of every batch of
  // `batches`, each on one tile of that batch's buffers (round-robin from panel `panel_base`), and
  // pushes its panel buffer ([rows, 64] x [width, 16] in `order`). The gather copies are appended;
  // the transfers go to `transfers`; the caller enters the phase and then the rearrangements.
  [[nodiscard]] std::expected<std::vector<PreparedDistributedPanel>, LowLoweringError>
  prepare_distributed_attention_panels(mid::MidValueId value, const BatchBuffers& batches, std::uint32_t row_start,
                                       std::uint32_t rows, std::uint32_t columns, std::uint32_t padded_columns,
                                       const mid::ElementOrder& order, std::uint32_t panel_base, TransferMap& transfers,
                                       std::span<TileWorkList> lists);
  // Brings every prepared panel into its columns of every buffer that needs it: by copies on the
  // preparing tile (appended), by transfers (into `transfers`) elsewhere.
  [[nodiscard]] std::expected<void, LowLoweringError> append_prepared_panel_broadcasts(
      std::span<const PreparedDistributedPanel> panels, TransferMap& transfers, std::span<TileWorkList> lists);

 private:
  struct MetadataHash {
    using is_transparent = void;
    std::size_t operator()(const KernelRunMetadata& metadata) const { return hash_of(metadata); }
    std::size_t operator()(const std::shared_ptr<const KernelRunMetadata>& metadata) const {
      return hash_of(*metadata);
    }
  };
  struct MetadataEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return contents(a) == contents(b);
    }
    static const KernelRunMetadata& contents(const KernelRunMetadata& metadata) { return metadata; }
    static const KernelRunMetadata& contents(const std::shared_ptr<const KernelRunMetadata>& metadata) {
      return *metadata;
    }
  };

  // A deferred value's shard: never written, so never read.
  bool is_unmaterialized(LowShardId id) const;
  // Whether the transfers may join the last phase.
  bool joins_last_phase(const TransferMap& transfers, const WorkProvenance& provenance,
                        std::span<const TileWorkList> lists) const;

  // The shards of one value that hold one intersection with a requested region.
  struct IntersectionGroup {
    std::vector<ShardExtent> extents;
    // In the value's shard order.
    std::vector<LowShardId> holders;
  };
  // The value's shards with one extent list: the first of all and the first on each tile.
  struct ExtentHolders {
    LowShardId first;
    std::map<std::uint16_t, LowShardId> first_on_tile;
  };

  // Value shard lists are fixed once lowering starts, so both lookups below are remembered.
  std::map<std::pair<mid::MidValueId, std::vector<ShardExtent>>, std::vector<IntersectionGroup>> intersections_;
  // Orders extent lists (stored as vectors, looked up as spans) lexicographically.
  struct ExtentsLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
  };
  std::map<mid::MidValueId, std::map<std::vector<ShardExtent>, ExtentHolders, ExtentsLess>> extent_holders_;
  // The value's shards with exactly these extents; null when there are none.
  const ExtentHolders* extent_holders(mid::MidValueId value, std::span<const ShardExtent> extents);

  // Every distinct kernel-run metadata record so far.
  boost::unordered_flat_set<std::shared_ptr<const KernelRunMetadata>, MetadataHash, MetadataEqual> interned_metadata_;
};

// Whether `value` may share the storage of `target` through the in-place outputs of `operations`:
// true for the target itself, and through the first operation producing `value` when its operator
// plan lets its output alias an input that may in turn share the target's storage.
bool value_can_alias(mid::MidValueId value, mid::MidValueId target, std::span<const mid::MidOperation> operations);

}  // namespace quelm::low
