/*
 * Provides helpers that build low programs by hand for placement tests. ProgramBuilder owns one
 * LowProgram: shard ids equal their index in program_.shards, and each work item refers to its
 * kernel run, local copy, repeat or exchange phase by index into the program's vectors. Shards
 * must therefore be created through the builder before they are used in items. A work list passed
 * to an item method receives the item in call order, so the order of calls is the order of the
 * work.
 */
#include "quelm/place/testing/programs.h"

#include <utility>

namespace quelm::place::testing {

namespace {

// Builds a one-axis tensor of `bytes` F8F143 elements in row-major order on a single tile with no
// axis tiling. Its format also serves as the default operand format.
mid::TensorType byte_tensor(std::uint32_t bytes, MemoryClass memory_class) {
  return mid::TensorType{.shape = {bytes},
                         .format = {.precision = mid::precision::F8F143{},
                                    .layout = {.order = mid::element_order::RowMajor{},
                                               .tiling = {.tile_count = 1, .replicas = 1, .axes = {}},
                                               .memory_class = memory_class}}};
}

}  // namespace

mid::OperandRequirement operand(std::uint32_t alignment, std::uint32_t tail) {
  // Staging is Direct and materialization is Complete, so the only varying parts are alignment and
  // tail.
  return mid::OperandRequirement{.format = byte_tensor(1, MemoryClass::Ipu21Standard).format,
                                 .alignment = alignment,
                                 .access_tail_bytes = tail,
                                 .local_staging = mid::LocalOperandStaging::Direct,
                                 .materialization = mid::OperandMaterialization::Complete};
}

low::KernelRequirements operator_requirements(std::vector<mid::OperandRequirement> inputs,
                                              mid::OperandRequirement output,
                                              std::vector<mid::MemoryRelation> relations) {
  // The output is always Fresh, never an alias of an input.
  return low::kernel_requirements::Operator{mid::OperatorRequirements{.inputs = std::move(inputs),
                                                                      .output = std::move(output),
                                                                      .output_aliasing = mid::output_aliasing::Fresh{},
                                                                      .memory_relations = std::move(relations)}};
}

mid::MemoryRelation distinct_elements(std::vector<mid::MemoryEndpoint> endpoints) {
  return mid::memory_relation::DistinctElements{std::move(endpoints)};
}

ProgramBuilder::ProgramBuilder(std::uint16_t tile_count) {
  program_.tile_count = tile_count;
  // Tile t sits at index t of program_.tiles, which lets tile(t) look the list up with at().
  for (std::uint16_t t = 0; t < tile_count; ++t) program_.tiles.push_back({.items = {}, .tile = t});
}

low::LowShardId ProgramBuilder::shard(std::uint16_t tile, std::uint32_t bytes, MemoryClass memory_class,
                                      low::ShardDefinition definition) {
  // The single extent covers the whole axis with equal logical and physical ends, so the shard has
  // no padding. The id is assigned by the other overload.
  return shard(low::LowShard{.tensor_type = byte_tensor(bytes, memory_class),
                             .extents = {{.axis = 0, .start = 0, .logical_end = bytes, .physical_end = bytes}},
                             .definition = std::move(definition),
                             .id = {},
                             .tile = tile});
}

low::LowShardId ProgramBuilder::shard(low::LowShard shard) {
  // Because the id is the index before the push, every id stays a valid index into program_.shards
  // through index().
  shard.id = low::LowShardId{static_cast<std::uint32_t>(program_.shards.size())};
  program_.shards.push_back(std::move(shard));
  // The id is read from the stored element, since `shard` has been moved from.
  return program_.shards.back().id;
}

low::LowShardId ProgramBuilder::alias(low::LowShardId target, bool writable) {
  // The target is copied by value before shard() pushes to program_.shards. A reference into the
  // vector could dangle if that push reallocates it. The copy keeps the tile, type and extents;
  // only the definition and id change.
  low::LowShard copy = program_.shards.at(target.index());
  if (writable) {
    copy.definition = low::shard_definition::WritableAlias{target};
  } else {
    copy.definition = low::shard_definition::Alias{target};
  }
  return shard(std::move(copy));
}

void ProgramBuilder::input(std::vector<low::LowShardId> shards) {
  // Every input gets the same name, no value and is not a parameter.
  program_.inputs.push_back({.name = "input", .shards = std::move(shards), .value = {}, .parameter = false});
}

void ProgramBuilder::output(std::vector<low::LowShardId> shards) {
  program_.outputs.push_back({.shards = std::move(shards), .value = {}});
}

low::ShardView ProgramBuilder::whole(low::LowShardId shard) const {
  // The view uses the shard's full extents. at() throws for an id not made by this builder.
  return low::ShardView{shard, program_.shards.at(shard.index()).extents};
}

void ProgramBuilder::kernel(low::TileWorkList& list, const std::vector<low::LowShardId>& inputs, low::LowShardId output,
                            low::KernelRequirements requirements) {
  std::vector<low::KernelOperand> operands;
  // Each input becomes its own operand holding one whole view.
  for (const low::LowShardId input : inputs) operands.push_back({{whole(input)}});
  // The kernel is always a planned Gelu with no operation or value provenance, whatever
  // requirements are passed.
  program_.kernel_runs.push_back(low::KernelRun::create(
      {.operation = std::nullopt, .value = std::nullopt, .reason = low::work_reason::OperatorKernel{}},
      low::tile_kernel::Planned{mid::tile_kernel_spec::Gelu{}}, std::move(operands), whole(output),
      std::move(requirements)));
  // The item holds the index of the run just pushed. `list` may be any work list, such as a repeat
  // body, but the index always refers to this builder's program.
  list.items.push_back(low::work_item::Kernel{static_cast<std::uint32_t>(program_.kernel_runs.size() - 1)});
}

void ProgramBuilder::copy(low::TileWorkList& list, low::LowShardId source, low::LowShardId destination) {
  program_.local_copies.push_back({.pattern = low::copy_pattern::Contiguous{},
                                   .source = source,
                                   .source_offset = 0,
                                   .destination = destination,
                                   .destination_offset = 0,
                                   .bytes = 0});
  // Like the kernel, the item stores the index of the copy just appended.
  list.items.push_back(low::work_item::LocalCopy{static_cast<std::uint32_t>(program_.local_copies.size() - 1)});
}

void ProgramBuilder::checkpoint(low::TileWorkList& list) {
  list.items.push_back(low::work_item::Checkpoint{.operation = {}, .breakpoint = 0});
}

void ProgramBuilder::repeat(low::TileWorkList& list, low::RepeatRun run) {
  // The run is stored in the program and the list gets only its index.
  program_.repeats.push_back(std::move(run));
  list.items.push_back(low::work_item::Repeat{static_cast<std::uint32_t>(program_.repeats.size() - 1)});
}

void ProgramBuilder::exchange(const std::vector<std::pair<low::LowShardId, std::vector<low::LowShardId>>>& transfers) {
  low::ExchangePhase phase;
  // The phase id is its index in program_.exchange_phases.
  phase.id = low::ExchangePhaseId{static_cast<std::uint32_t>(program_.exchange_phases.size())};
  phase.provenance = {.operation = std::nullopt, .value = std::nullopt, .reason = low::work_reason::OperatorInputs{}};
  for (const auto& [source, destinations] : transfers) {
    // The source and every destination are viewed whole, and each transfer is a byte copy.
    low::LogicalExchange transfer{.source = whole(source), .destinations = {}, .byte_copy = true};
    for (const low::LowShardId destination : destinations) transfer.destinations.push_back(whole(destination));
    phase.transfers.push_back(std::move(transfer));
  }
  program_.exchange_phases.push_back(std::move(phase));
  // Every tile's top-level list receives the phase, including tiles with no transfer in it. The
  // phase therefore sits after whatever each list held at the time of the call.
  for (low::TileWorkList& list : program_.tiles) list.items.push_back(low::work_item::Exchange{phase.id});
}

}  // namespace quelm::place::testing
