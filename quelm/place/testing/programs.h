// Low programs made by hand for the placement tests: shards of a given byte size on given tiles,
// and work items appended to tile work lists or repeat bodies.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "quelm/low/program.h"
#include "quelm/low_shard/shard.h"
#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/operator.h"

namespace quelm::place::testing {

using mid::MemoryClass;

// An operand requirement with this alignment and access tail (the format is not read by placement).
mid::OperandRequirement operand(std::uint32_t alignment = 0, std::uint32_t tail = 0);

// The requirements of an operator kernel: one operand requirement per input, the output's, and the
// memory relations.
low::KernelRequirements operator_requirements(std::vector<mid::OperandRequirement> inputs,
                                              mid::OperandRequirement output = operand(),
                                              std::vector<mid::MemoryRelation> relations = {});

// A DistinctElements relation over these endpoints.
mid::MemoryRelation distinct_elements(std::vector<mid::MemoryEndpoint> endpoints);

class ProgramBuilder {
 public:
  // One empty work list per tile.
  explicit ProgramBuilder(std::uint16_t tile_count);

  // A one-axis shard of `bytes` one-byte elements.
  low::LowShardId shard(std::uint16_t tile, std::uint32_t bytes, MemoryClass memory_class = MemoryClass::Ipu21Standard,
                        low::ShardDefinition definition = low::shard_definition::Staging{});
  // A shard as given; its id becomes its index.
  low::LowShardId shard(low::LowShard shard);
  // A shard sharing the target's storage, with the target's tile, type and extents.
  low::LowShardId alias(low::LowShardId target, bool writable = false);

  void input(std::vector<low::LowShardId> shards);
  void output(std::vector<low::LowShardId> shards);

  low::TileWorkList& tile(std::uint16_t tile) { return program_.tiles.at(tile); }

  // A kernel reading each input shard whole (one view per operand) and writing the output whole.
  void kernel(low::TileWorkList& list, const std::vector<low::LowShardId>& inputs, low::LowShardId output,
              low::KernelRequirements requirements = operator_requirements({}));
  void copy(low::TileWorkList& list, low::LowShardId source, low::LowShardId destination);
  void checkpoint(low::TileWorkList& list);
  void repeat(low::TileWorkList& list, low::RepeatRun run);
  // A new phase of these transfers (each source to its destinations, whole shards), entered in every
  // tile's work list.
  void exchange(const std::vector<std::pair<low::LowShardId, std::vector<low::LowShardId>>>& transfers);

  low::ShardView whole(low::LowShardId shard) const;
  const low::LowProgram& program() const { return program_; }
  low::LowProgram& program() { return program_; }

 private:
  low::LowProgram program_;
};

}  // namespace quelm::place::testing
