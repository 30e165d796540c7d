// A kernel run turned into the Compute step that calls it: the symbol and scalar arguments of its
// build-plan specialization, and the address of every operand. Each operand must be one
// contiguous byte range of its shard; it is addressed absolutely, or relative to the repeat pointer
// that walks its shard inside a repeat body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <variant>

#include "quelm/kernel/abi.h"
#include "quelm/kernel/build_plan.h"
#include "quelm/low_shard/shard.h"
#include "quelm/storage/error.h"
#include "quelm/support/debug.h"
#include "quelm/tile_program.h"

namespace quelm::kernel {

namespace kernel_materialization_error {

// Call resolution failed.
struct Abi {
  KernelAbiError error;
  friend bool operator==(const Abi&, const Abi&) = default;
};
QUELM_TUPLE(Abi, (error))

// The byte spans of an operand view could not be computed.
struct Storage {
  storage::StorageError error;
  friend bool operator==(const Storage&, const Storage&) = default;
};
QUELM_TUPLE(Storage, (error))

// An operand's shard is not in the program's shard list, or has neither a repeat pointer nor a
// placed address.
struct UnplacedShard {
  low::LowShardId shard;
  friend bool operator==(const UnplacedShard&, const UnplacedShard&) = default;
};
QUELM_TUPLE(UnplacedShard, (shard))

// An operand view is not exactly one contiguous byte range of its shard.
struct FragmentedView {
  low::LowShardId shard;
  std::size_t spans = 0;
  friend bool operator==(const FragmentedView&, const FragmentedView&) = default;
};
QUELM_RECORD(FragmentedView, (shard, spans))

// An operand address passes 32 bits.
struct AddressOverflow {
  friend bool operator==(const AddressOverflow&, const AddressOverflow&) = default;
};
QUELM_RECORD(AddressOverflow, ())

}  // namespace kernel_materialization_error

// Why a kernel run cannot become a Compute step. It has no text of its own: it is shown by its
// debug form.
using KernelMaterializationError =
    std::variant<kernel_materialization_error::Abi, kernel_materialization_error::Storage,
                 kernel_materialization_error::UnplacedShard, kernel_materialization_error::FragmentedView,
                 kernel_materialization_error::AddressOverflow>;

// The placed byte address of every shard that has storage (a placement's address map).
using ShardAddresses = std::map<low::LowShardId, std::uint32_t>;

// Inside a repeat body: the operand of the pointer that walks each iterated shard. Empty outside.
using RepeatPointers = std::map<low::LowShardId, TileOperand>;

// The Compute step of the run: the output operand is resolved before the inputs, each input from its
// one view. The step carries no cycle samples.
[[nodiscard]] std::expected<tile_step::Compute, KernelMaterializationError> materialize_kernel_run(
    const low::KernelRun& run, std::span<const low::LowShard> shards, const ShardAddresses& shard_addresses,
    const KernelBuildPlan& plan, const RepeatPointers& repeat_pointers);

}  // namespace quelm::kernel
