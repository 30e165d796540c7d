// The working state of one tile lowering: the growing lists of the low program, and the appenders
// through which every piece of work enters them.
//
// The per-tile work lists are not part of the state: each region level has its own (one per tile,
// in tile order), handed to the appenders beside it. A tile or shard id that does not exist is the
// caller's fault and stops the process.
#pragma once

#include <boost/unordered/unordered_flat_set.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "quelm/low/error.h"
#include "quelm/low/program.h"
#include "quelm/low/shard.h"
#include "quelm/low/work.h"
#include "quelm/mid/plan.h"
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
  // The schedule capacity.
  std::uint16_t tile_count = 0;

  LoweringState(std::uint16_t tile_count, std::size_t value_count);

  const LowShard& shard(LowShardId id) const;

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

  // One empty work list per tile.
  std::vector<TileWorkList> empty_work_lists() const;

  // The work of a region: one list per tile. Operations are not lowered yet: any operation is
  // refused.
  [[nodiscard]] std::expected<std::vector<TileWorkList>, LowLoweringError> lower_region(
      std::span<const mid::MidOperation> operations, std::span<const mid::MidValueId> outputs, bool checkpoints);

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

  // Every distinct kernel-run metadata record so far.
  boost::unordered_flat_set<std::shared_ptr<const KernelRunMetadata>, MetadataHash, MetadataEqual> interned_metadata_;
};

// Whether `value` may share the storage of `target` through the in-place outputs of `operations`:
// true for the target itself, and through the first operation producing `value` when its operator
// plan lets its output alias an input that may in turn share the target's storage.
bool value_can_alias(mid::MidValueId value, mid::MidValueId target, std::span<const mid::MidOperation> operations);

}  // namespace quelm::low
