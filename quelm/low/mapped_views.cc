// Mapped views: element moves worked out as (source view, destination view) pairs become copies,
// one exchange phase and rearrangement runs.
#include <cstddef>
#include <map>
#include <utility>
#include <variant>

#include "quelm/low/state.h"
#include "quelm/storage/spans.h"
#include "quelm/support/try.h"

namespace quelm::low {
namespace {

// Whether the rearrangement kernel can write this destination: F16 in a block-major matrix order
// or an AMP Left or TransposedRight order.
bool rearranged_by_kernel(const mid::TensorType& type) {
  // Any precision other than F16 returns false here, so such destinations are filled from staging
  // by copies instead of a rearrangement kernel.
  if (!std::holds_alternative<mid::precision::F16>(type.format.precision)) return false;
  const mid::ElementOrder& order = type.format.layout.order;
  // Block-major counts only when its inner order is the Matrix variant; every other block-major
  // inner order falls through to false.
  if (const auto* blocked = std::get_if<mid::element_order::BlockMajor>(&order)) {
    return std::holds_alternative<mid::block_major_order::Matrix>(blocked->order);
  }
  if (const auto* amp = std::get_if<mid::element_order::Amp>(&order)) {
    return amp->role == mid::AmpMatrixRole::Left || amp->role == mid::AmpMatrixRole::TransposedRight;
  }
  return false;
}

// Drops padding by pulling each physical end back to the logical end, so {axis 1, start 0, logical
// 12, physical 16} becomes {1, 0, 12, 12}. The vector is taken by value, so the caller's extents
// stay padded.
std::vector<ShardExtent> logical_extents(std::vector<ShardExtent> extents) {
  for (ShardExtent& extent : extents) extent.physical_end = extent.logical_end;
  return extents;
}

// Both sides of the rearrangement kernel's conversion use this requirement: alignment 2, no tail
// bytes, direct local staging and complete materialization. Only the format differs between input
// and output.
mid::OperandRequirement direct_requirement(mid::TensorFormat format) {
  return mid::OperandRequirement{.format = std::move(format),
                                 .alignment = 2,
                                 .access_tail_bytes = 0,
                                 .local_staging = mid::LocalOperandStaging::Direct,
                                 .materialization = mid::OperandMaterialization::Complete};
}

}  // namespace

// Pairs are consumed and grouped by destination shard. Each destination then either takes its data
// directly or gets a row-major staging shard that receives everything first. Same-tile pairs
// become local copies and cross-tile pairs become transfers. Staged destinations are finished by a
// rearrangement kernel or by copies out of staging. Work is appended at the end in a fixed order:
// staging copies, the single exchange phase, the remaining copies, then the kernels.
std::expected<void, LowLoweringError> LoweringState::lower_mapped_views(ViewPairs pairs, bool logical,
                                                                        const WorkProvenance& provenance,
                                                                        std::span<TileWorkList> lists) {
  // A std::map keyed by shard id visits destinations in ascending id order. This makes transfer
  // destination lists and work order deterministic.
  std::map<LowShardId, std::vector<std::pair<ShardView, ShardView>>> groups;
  for (auto& pair : pairs) {
    const LowShardId destination = pair.second.shard;
    groups[destination].push_back(std::move(pair));
  }

  TransferMap transfers;
  CopyList staging_copies;
  CopyList final_copies;
  std::vector<std::pair<std::uint16_t, KernelRun>> runs;
  for (auto& [destination_id, group] : groups) {
    // Copied: pushing a staging shard may move the shard list.
    const LowShard destination = shard(destination_id);
    bool staged = false;
    // Only logical moves are checked for staging. Byte-order moves always write the destination
    // directly, even when element orders differ.
    if (logical) {
      for (const auto& [source, target] : group) {
        // A single source whose element order differs from the destination's stages the whole
        // group, including pairs that would otherwise be aligned.
        if (shard(source.shard).tensor_type.format.layout.order != destination.tensor_type.format.layout.order) {
          staged = true;
        }
        // A target view that the destination's storage cannot map aborts the whole call with a
        // Storage error.
        const auto spans = storage::logical_view_byte_spans(destination, target);
        if (!spans) return std::unexpected(low_lowering_error::Storage{spans.error()});
        for (const storage::ByteSpan& span : *spans) {
          // Copies need 4-byte offsets and lengths. For example, three F16 elements form a 6-byte
          // span, which forces staging.
          if (span.offset % 4 != 0 || span.bytes % 4 != 0) staged = true;
        }
      }
    }

    std::optional<LowShardId> staging;
    if (staged) {
      // The staging shard keeps the destination's shape and precision. Its layout is row-major
      // with 1x1 tiling in standard memory, so sources can be copied into it element by element.
      const mid::TensorType staging_type{
          destination.tensor_type.shape,
          mid::TensorFormat{destination.tensor_type.format.precision,
                            mid::Layout{mid::element_order::RowMajor{}, mid::TensorTiling{1, 1, {}},
                                        mid::MemoryClass::Ipu21Standard}}};
      // The staging shard sits on the destination's tile and uses the unpadded extents, so the
      // padding is never written through staging.
      QUELM_TRY(staging, push_shard(LowShard{.tensor_type = staging_type,
                                             .extents = logical_extents(destination.extents),
                                             .definition = shard_definition::Staging{},
                                             .id = {},
                                             .tile = destination.tile}));
    }

    // This choice is made once per destination. Same-tile copies into staging run before the
    // phase, and direct copies run after it.
    CopyList& copies = staged ? staging_copies : final_copies;
    for (auto& [source, target] : group) {
      // Only the shard is swapped. The extents stay the same because staging has the destination's
      // shape and logical extents.
      if (staging) target.shard = *staging;
      const std::uint16_t source_tile = shard(source.shard).tile;
      if (source_tile == destination.tile) {
        if (logical) {
          QUELM_TRY_VOID(append_logical_span_copies(shards, source, target, source_tile, copies));
        } else {
          QUELM_TRY_VOID(append_span_copies(shards, source, target, source_tile, copies));
        }
      } else {
        // Transfers are keyed by source view. One source view feeding several destinations
        // therefore becomes a single transfer with several destinations.
        transfers[source].push_back(std::move(target));
      }
    }

    if (!staging) continue;
    // The reference is taken after this destination's only push_shard call and is used only within
    // this iteration.
    const LowShard& staged_shard = shard(*staging);
    if (rearranged_by_kernel(destination.tensor_type)) {
      // The kernel reads all of staging and writes the destination's full view, padding included.
      runs.emplace_back(
          destination.tile,
          KernelRun::create(
              provenance,
              tile_kernel::Planned{mid::tile_kernel_spec::Rearrange{staged_shard.tensor_type.format.layout,
                                                                    destination.tensor_type.format.layout}},
              {KernelOperand{{full_view(*staging)}}}, full_view(destination_id),
              kernel_requirements::Conversion{
                  direct_requirement(mid::TensorFormat{mid::precision::F16{}, staged_shard.tensor_type.format.layout}),
                  direct_requirement(destination.tensor_type.format)}));
    } else {
      // Without a kernel, staging is copied into the destination's logical extents only, so padded
      // bytes stay untouched. These copies go with the final copies, after the phase has filled
      // staging.
      QUELM_TRY_VOID(append_logical_span_copies(shards, full_view(*staging),
                                                ShardView{destination_id, logical_extents(destination.extents)},
                                                destination.tile, final_copies));
    }
  }

  // This order puts staging copies before the phase and puts the direct copies and the copies out
  // of staging after it. Kernels come last, so they read a complete staging shard.
  QUELM_TRY_VOID(append_local_copies(lists, std::move(staging_copies)));
  QUELM_TRY_VOID(append_ordered_phase(std::move(transfers), provenance, false, lists));
  QUELM_TRY_VOID(append_local_copies(lists, std::move(final_copies)));
  for (auto& [tile, run] : runs) QUELM_TRY_VOID(append_kernel(lists, tile, std::move(run)));
  return {};
}

}  // namespace quelm::low
