// Operand views: which shard of a value serves a tile, and which part of it.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <variant>

#include "quelm/low/extents.h"
#include "quelm/low/state.h"
#include "quelm/support/try.h"

namespace quelm::low {
namespace {

std::unexpected<LowLoweringError> unknown(mid::MidValueId value) {
  return std::unexpected<LowLoweringError>(low_lowering_error::UnknownValue{value});
}

}  // namespace

// An out-of-range id and an empty list are both UnknownValue. The span views the stored vector and
// lasts only while that list is unchanged.
std::expected<std::span<const LowShardId>, LowLoweringError> LoweringState::shards_of(mid::MidValueId value) const {
  if (value.value >= value_shards.size() || value_shards[value.value].empty()) return unknown(value);
  return std::span<const LowShardId>(value_shards[value.value]);
}

// Lists built in tile order keep tile t's shard at position t, so that slot is tried first, then
// the first shard on the tile. For the list (tile 1, tile 1, tile 0), tile 1 gets the second entry
// and tile 0 the third.
std::optional<LowShardId> LoweringState::shard_for_tile(mid::MidValueId value, std::uint16_t tile) const {
  if (value.value >= value_shards.size()) return std::nullopt;
  const std::vector<LowShardId>& ids = value_shards[value.value];
  if (tile < ids.size() && shard(ids[tile]).tile == tile) return ids[tile];
  const auto found = std::ranges::find_if(ids, [&](LowShardId id) { return shard(id).tile == tile; });
  if (found == ids.end()) return std::nullopt;
  return *found;
}

// For a value in deferred_conversions, the narrowed extents only size a staging shard pushed on
// the tile. That shard is filled from the recorded input value: local pieces become copies and
// remote ones become transfers. The caller gets the whole staging shard.
std::expected<ShardView, LowLoweringError> LoweringState::dispatch_input_view(
    mid::MidValueId value, std::uint16_t tile, std::span<const ExtentNarrowing> narrowings, TransferMap& transfers,
    CopyList& copies) {
  // A value with no shards fails here as UnknownValue, before the tile search.
  QUELM_TRY_VOID(shards_of(value));
  const std::optional<LowShardId> chosen = shard_for_tile(value, tile);
  if (!chosen) return unknown(value);
  QUELM_TRY(ShardView view, narrow_view(*chosen, narrowings));
  const auto deferred = deferred_conversions.find(value);
  if (deferred == deferred_conversions.end()) return view;

  // The rearrangement never ran: gather the region from its input.
  QUELM_TRY(const LowShardId gathered, push_shard(LowShard{.tensor_type = shard(*chosen).tensor_type,
                                                           .extents = view.extents,
                                                           .definition = shard_definition::ExchangeStaging{},
                                                           .id = {},
                                                           .tile = tile}));
  QUELM_TRY(const std::vector<ShardView> pieces, intersecting_shards(deferred->second, view.extents, tile));
  // An input that holds none of the region cannot fill the buffer.
  if (pieces.empty()) return std::unexpected(low_lowering_error::InvalidConversionPlan{});
  for (const ShardView& piece : pieces) {
    ShardView destination{gathered, piece.extents};
    if (shard(piece.shard).tile == tile) {
      QUELM_TRY_VOID(append_logical_span_copies(shards, piece, destination, tile, copies));
    } else {
      // Keyed by the source piece, so later requests for the same piece add destinations to one
      // entry.
      transfers[piece].push_back(std::move(destination));
    }
  }
  return full_view(gathered);
}

// Shards that meet the region in the same extents are replicas and form one group. Groups are
// memoized per (value, region) regardless of tile, and each call picks the holder on `tile`, else
// the first. Rows 0..4 on tiles 0 and 2 and rows 4..8 on tiles 1 and 3, asked for rows 2..6 from
// tile 2, give rows 2..4 from tile 2 and rows 4..6 from tile 1.
std::expected<std::vector<ShardView>, LowLoweringError> LoweringState::intersecting_shards(
    mid::MidValueId value, std::span<const ShardExtent> requested, std::uint16_t tile) {
  auto key = std::make_pair(value, std::vector<ShardExtent>(requested.begin(), requested.end()));
  auto memo = intersections_.find(key);
  if (memo == intersections_.end()) {
    // An error returns before anything is memoized.
    QUELM_TRY(const std::span<const LowShardId> ids, shards_of(value));
    // Ordered by extents, so the order of pieces does not depend on the order of shards.
    std::map<std::vector<ShardExtent>, std::vector<LowShardId>> groups;
    for (const LowShardId id : ids) {
      std::optional<std::vector<ShardExtent>> intersection = logical_intersection(shard(id).extents, requested);
      if (!intersection) continue;
      groups[std::move(*intersection)].push_back(id);
    }
    std::vector<IntersectionGroup> entry;
    entry.reserve(groups.size());
    for (auto& [extents, holders] : groups) entry.push_back(IntersectionGroup{extents, std::move(holders)});
    memo = intersections_.emplace(std::move(key), std::move(entry)).first;
  }

  std::vector<ShardView> views;
  views.reserve(memo->second.size());
  for (const IntersectionGroup& group : memo->second) {
    // Each group got at least one id when it was created, so a holder is always found.
    views.push_back(ShardView{*prefer_local_shard(group.holders, tile), group.extents});
  }
  return views;
}

// Built once per value on its first request. Exact extent lists map to their first holder in list
// order and to the first holder on each tile, since try_emplace keeps earlier entries. Overlap
// does not count; no exact match gives null.
const LoweringState::ExtentHolders* LoweringState::extent_holders(mid::MidValueId value,
                                                                  std::span<const ShardExtent> extents) {
  auto index = extent_holders_.find(value);
  if (index == extent_holders_.end()) {
    std::map<std::vector<ShardExtent>, ExtentHolders, ExtentsLess> holders;
    if (value.value < value_shards.size()) {
      for (const LowShardId id : value_shards[value.value]) {
        const LowShard& held = shard(id);
        auto [entry, fresh] = holders.try_emplace(held.extents, ExtentHolders{id, {}});
        entry->second.first_on_tile.try_emplace(held.tile, id);
      }
    }
    index = extent_holders_.emplace(value, std::move(holders)).first;
  }
  const auto found = index->second.find(extents);
  return found == index->second.end() ? nullptr : &found->second;
}

std::optional<LowShardId> LoweringState::tile_shard_with_extents(mid::MidValueId value,
                                                                 std::span<const ShardExtent> extents,
                                                                 std::uint16_t tile) {
  const ExtentHolders* holders = extent_holders(value, extents);
  if (holders == nullptr) return std::nullopt;
  const auto local = holders->first_on_tile.find(tile);
  if (local == holders->first_on_tile.end()) return std::nullopt;
  return local->second;
}

// Finds the shard of `value` with exactly `shard_id`'s extents, on that shard's tile if one
// exists, else the first in list order. No match is UnknownValue.
std::expected<LowShardId, LowLoweringError> LoweringState::corresponding_shard(mid::MidValueId value,
                                                                               LowShardId shard_id) {
  QUELM_TRY_VOID(shards_of(value));
  const LowShard& wanted = shard(shard_id);
  const ExtentHolders* holders = extent_holders(value, wanted.extents);
  if (holders == nullptr) return unknown(value);
  const auto local = holders->first_on_tile.find(wanted.tile);
  return local != holders->first_on_tile.end() ? local->second : holders->first;
}

std::optional<LowShardId> LoweringState::prefer_local_shard(std::span<const LowShardId> candidates,
                                                            std::uint16_t tile) const {
  if (candidates.empty()) return std::nullopt;
  const auto local = std::ranges::find_if(candidates, [&](LowShardId id) { return shard(id).tile == tile; });
  return local != candidates.end() ? *local : candidates.front();
}

// Operand axis i faces target axis b - a + i, so trailing axes line up. A size-1 axis of the
// operand's type is read at index 0 only; every other axis must contain the target's range. A [1,
// 8] bias against rows 2..4, columns 0..8 gives rows 0..1, columns 0..8.
std::optional<ShardView> LoweringState::broadcast_view_for_extents(LowShardId operand, LowShardId target,
                                                                   std::span<const ShardExtent> target_extents) const {
  const LowShard& source = shard(operand);
  const std::size_t a = source.extents.size();
  const std::size_t b = shard(target).extents.size();
  if (b < a) return std::nullopt;
  const auto broadcast = [&](std::size_t i) {
    return i < source.tensor_type.shape.size() && source.tensor_type.shape[i] == 1;
  };
  // Checked before anything is built: a pointwise operator tries shard after shard.
  for (std::size_t i = 0; i < a; ++i) {
    const ShardExtent& held = source.extents[i];
    if (broadcast(i)) {
      // A piece that does not start at 0, or ends at 0, holds no element of a size-1 axis to read.
      if (held.start != 0 || held.logical_end == 0) return std::nullopt;
      continue;
    }
    // The target's extents are its own shard's, so this position exists for a well-formed call.
    const std::size_t position = b - a + i;
    if (position >= target_extents.size()) return std::nullopt;
    const ShardExtent& wanted = target_extents[position];
    if (wanted.start < held.start || wanted.logical_end > held.logical_end) return std::nullopt;
  }
  ShardView view{operand, {}};
  view.extents.reserve(a);
  for (std::size_t i = 0; i < a; ++i) {
    const ShardExtent& held = source.extents[i];
    if (broadcast(i)) {
      view.extents.push_back(ShardExtent{held.axis, 0, 1, 1});
    } else {
      const ShardExtent& wanted = target_extents[b - a + i];
      // The physical end equals the logical end, and the axis numbers stay the operand's own.
      view.extents.push_back(ShardExtent{held.axis, wanted.start, wanted.logical_end, wanted.logical_end});
    }
  }
  return view;
}

}  // namespace quelm::low
