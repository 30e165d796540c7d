/*
 * Turns a planned mid graph into a low program in three steps: every value is cut into per-tile
 * shards in id order, the operations are lowered against those shards, and the inputs, outputs and
 * values are assembled from the recorded shard ids. Values tied to a parameter, by origin or by
 * storage class, are moved round the tiles by one rotation per storage class. A balancer picks
 * each rotation and keeps adding the bytes of every rotated shard, so later groups see the loads
 * of earlier ones. LoweringState is shared by all steps and is moved out at the end.
 */
#include "quelm/low/lower.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "quelm/low/extents.h"
#include "quelm/low/rotation.h"
#include "quelm/low/state.h"
#include "quelm/support/arith.h"
#include "quelm/support/log.h"
#include "quelm/support/try.h"

namespace quelm::low {
namespace {

// Parameters and everything derived from them are spread over the tiles by owner group: all
// values of one storage class turn together.
struct OwnerGroups {
  std::set<mid::MidValueId> parameter_values;
  std::set<std::uint32_t> parameter_classes;

  // True for a value in a parameter's origin set, and also for any value whose storage class one
  // of those values uses, whatever its own origin.
  bool rotates(mid::MidValueId id, const mid::MidValue& value) const {
    return parameter_values.contains(id) || parameter_classes.contains(value.storage_class);
  }
};

OwnerGroups owner_groups(const mid::MidGraph& graph) {
  std::set<graph::ValueId> parameter_origins;
  for (const mid::MidInput& input : graph.inputs) {
    // An input naming no value has no shards; assembling the inputs reports it.
    if (input.parameter && input.value.value < graph.values.size()) {
      // Groups are keyed by origin, so a parameter and every value carrying the same origin land
      // in one group.
      parameter_origins.insert(graph.values[input.value.value].origin);
    }
  }
  OwnerGroups groups;
  for (std::size_t index = 0; index < graph.values.size(); ++index) {
    if (parameter_origins.contains(graph.values[index].origin)) {
      groups.parameter_values.insert(mid::MidValueId{static_cast<std::uint32_t>(index)});
      groups.parameter_classes.insert(graph.values[index].storage_class);
    }
  }
  return groups;
}

// Cuts every value into shards up front, in value order.
class ValueSharding {
 public:
  ValueSharding(LoweringState& state, const mid::MidGraph& graph)
      : state_(state), groups_(owner_groups(graph)), balancer_(state.tile_count) {}

  // Checks the declared tile count, cuts the value by its layout, rotates the shards if the value
  // belongs to a parameter group, and only then pushes them. The recorded tiles are therefore the
  // rotated ones.
  std::expected<void, LowLoweringError> shard(mid::MidValueId id, const mid::MidValue& value) {
    const std::uint16_t capacity = state_.tile_count;
    const std::uint16_t declared = value.tensor_type.format.layout.tiling.tile_count;
    // 1 <= declared <= capacity, tested as the 16-bit declared - 1 < capacity.
    if (static_cast<std::uint16_t>(declared - 1) >= capacity) {
      return std::unexpected(low_lowering_error::TileCountMismatch{id, declared, capacity});
    }
    QUELM_TRY(std::vector<TileExtents> entries, shard_extents(value.tensor_type));

    std::vector<LowShard> shards;
    shards.reserve(entries.size());
    for (TileExtents& entry : entries) {
      shards.push_back(LowShard{.tensor_type = value.tensor_type,
                                .extents = std::move(entry.extents),
                                .definition = shard_definition::Value{id},
                                .id = LowShardId{},
                                .tile = entry.tile});
    }
    if (groups_.rotates(id, value)) QUELM_TRY_VOID(rotate(value.storage_class, shards));

    // Ids are appended in the order the shards were cut, which is the order assembly later reports
    // them in.
    std::vector<LowShardId>& ids = state_.value_shards[id.value];
    for (LowShard& shard : shards) {
      // The id left empty above is set from what push_shard returns, and that is the id recorded
      // here.
      QUELM_TRY(const LowShardId shard_id, state_.push_shard(std::move(shard)));
      ids.push_back(shard_id);
    }
    return {};
  }

 private:
  // Turns the shards by their group's rotation, chosen from the group's first value, and adds their
  // bytes to the tiles' loads.
  std::expected<void, LowLoweringError> rotate(std::uint32_t storage_class, std::vector<LowShard>& shards) {
    std::vector<OwnerGroupBalancer::Placement> placements;
    placements.reserve(shards.size());
    for (const LowShard& shard : shards) {
      // Only rotated shards are sized, so a shard too large to size fails only when it belongs to
      // a parameter group.
      const auto bytes = shard_storage_bytes(shard);
      if (!bytes) return std::unexpected(low_lowering_error::Storage{bytes.error()});
      placements.push_back(OwnerGroupBalancer::Placement{shard.tile, *bytes});
    }
    // try_emplace keeps the first value's rotation, so a later value of the same class reuses it
    // even if another rotation would suit its own bytes better.
    auto [rotation, fresh] = rotations_.try_emplace(storage_class, 0);
    // The choice sees the loads left by earlier groups but none of this group's bytes, which are
    // added only below.
    if (fresh) rotation->second = balancer_.choose_rotation(placements);

    // Widened to 32 bits so that tile + rotation cannot wrap in 16 bits before the modulo; e.g.
    // tiles 0 and 1 with rotation 2 over 3 tiles become 2 and 0.
    const std::uint32_t capacity = state_.tile_count;
    for (std::size_t index = 0; index < shards.size(); ++index) {
      const auto tile = static_cast<std::uint16_t>((shards[index].tile + std::uint32_t{rotation->second}) % capacity);
      shards[index].tile = tile;
      // A failed add is reported as IdOverflow.
      if (!balancer_.add(tile, placements[index].bytes)) {
        return std::unexpected(low_lowering_error::IdOverflow{});
      }
    }
    return {};
  }

  LoweringState& state_;
  OwnerGroups groups_;
  OwnerGroupBalancer balancer_;
  // Fixed per storage class for the whole call, in the order the classes are first met.
  std::map<std::uint32_t, std::uint16_t> rotations_;
};

// The shards of a value that must have some.
std::expected<std::vector<LowShardId>, LowLoweringError> shards_of(const LoweringState& state, mid::MidValueId id) {
  // Fails for an id past the end and for a value that recorded no shards. Both give UnknownValue.
  if (id.value >= state.value_shards.size() || state.value_shards[id.value].empty()) {
    return std::unexpected(low_lowering_error::UnknownValue{id});
  }
  // Returns a copy, so the per-value lists stay intact for the moves done at the end of assembly.
  return state.value_shards[id.value];
}

}  // namespace

std::expected<LowProgram, LowLoweringError> lower_to_tiles(const mid::MidGraph& graph,
                                                           const mid::PipelineConfig& config) {
  const log::Span span(log::kLow, log::Level::Info, "quelm.low.lower_to_tiles",
                       log::field("tile_count", config.tile_count), log::field("operations", graph.operations.size()),
                       log::field("profiling", config.profiling));
  // Checked after the span opens, so the log still records the call. Without it, the modulo in
  // rotate would divide by zero.
  if (config.tile_count == 0) return std::unexpected(low_lowering_error::EmptyTileGroup{});
  // Mid value ids are 32-bit.
  if (!checked_cast<std::uint32_t>(graph.values.size())) return std::unexpected(low_lowering_error::IdOverflow{});

  LoweringState state(config.tile_count, graph.values.size());
  {
    ValueSharding sharding(state, graph);
    for (std::size_t index = 0; index < graph.values.size(); ++index) {
      QUELM_TRY_VOID(sharding.shard(mid::MidValueId{static_cast<std::uint32_t>(index)}, graph.values[index]));
    }
  }

  QUELM_TRY(std::vector<TileWorkList> tiles, state.lower_region(graph.operations, graph.outputs, config.checkpoints));

  std::vector<LowInput> inputs;
  inputs.reserve(graph.inputs.size());
  for (const mid::MidInput& input : graph.inputs) {
    // An input whose value index is out of range was skipped by owner_groups and is reported here.
    QUELM_TRY(std::vector<LowShardId> shards, shards_of(state, input.value));
    inputs.push_back(LowInput{input.name, std::move(shards), input.value, input.parameter});
  }
  std::vector<LowValue> outputs;
  outputs.reserve(graph.outputs.size());
  for (const mid::MidValueId output : graph.outputs) {
    QUELM_TRY(std::vector<LowShardId> shards, shards_of(state, output));
    outputs.push_back(LowValue{std::move(shards), output});
  }
  std::vector<LowValue> values;
  // Must run after inputs and outputs, since it moves the id lists out of state. Values that
  // recorded no shards are left out.
  for (std::size_t index = 0; index < state.value_shards.size(); ++index) {
    if (state.value_shards[index].empty()) continue;
    values.push_back(
        LowValue{std::move(state.value_shards[index]), mid::MidValueId{static_cast<std::uint32_t>(index)}});
  }

  log::event(log::kLow, log::Level::Info, "built logical tile schedule", log::field("shards", state.shards.size()),
             log::field("exchange_phases", state.exchange_phases.size()));
  return LowProgram{
      .shards = std::move(state.shards),
      .exchange_phases = std::move(state.exchange_phases),
      .inputs = std::move(inputs),
      .tiles = std::move(tiles),
      .kernel_runs = std::move(state.kernel_runs),
      .local_copies = std::move(state.local_copies),
      .repeats = std::move(state.repeats),
      .values = std::move(values),
      .outputs = std::move(outputs),
      .tile_count = config.tile_count,
  };
}

}  // namespace quelm::low
