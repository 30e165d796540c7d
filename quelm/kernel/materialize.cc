/*
 * Gives a kernel run's operands their addresses and joins them to the run's build-plan call to
 * form a Compute step. materialize_kernel_run asks the plan for the call first and wraps any ABI
 * failure. It then calls operand for the output and for each input's single view. operand requires
 * the view to be exactly one byte span of its shard. It adds that span's offset, checked for
 * overflow, to the shard's repeat-pointer entry if it has one, or else to its placed address.
 */
#include "quelm/kernel/materialize.h"

#include <type_traits>
#include <utility>
#include <vector>

#include "quelm/storage/spans.h"
#include "quelm/support/arith.h"
#include "quelm/support/try.h"

namespace quelm::kernel {

namespace {

namespace error = kernel_materialization_error;

using MaterializationResult = std::expected<TileOperand, KernelMaterializationError>;

// The operand of one view: its shard's base (a repeat pointer before a placed address) plus the
// offset of the view's single byte span.
MaterializationResult operand(const low::ShardView& view, std::span<const low::LowShard> shards,
                              const ShardAddresses& shard_addresses, const RepeatPointers& repeat_pointers) {
  // The shard id indexes shards directly, so an id past the list is reported as unplaced before
  // storage is consulted.
  const low::LowShardId shard = view.shard;
  if (shard.index() >= shards.size()) return std::unexpected(error::UnplacedShard{shard});
  const auto spans = storage::view_byte_spans(shards[shard.index()], view);
  if (!spans) return std::unexpected(error::Storage{spans.error()});
  // A view spanning several ranges, such as a 32-column window over two 64-column rows, has no
  // single base to address.
  if (spans->size() != 1) return std::unexpected(error::FragmentedView{shard, spans->size()});
  const std::uint32_t span_offset = spans->front().offset;

  const auto at_offset = [&](std::uint32_t base) -> std::expected<std::uint32_t, KernelMaterializationError> {
    const std::optional<std::uint32_t> address = checked_add(base, span_offset);
    if (!address) return std::unexpected(error::AddressOverflow{});
    return *address;
  };
  // A repeat pointer takes precedence over a placed address. A relative entry keeps its pointer
  // and gains the span offset, so RepeatRelative{1, 0} with a 512-byte span becomes
  // RepeatRelative{1, 512}. An absolute entry becomes a plain address.
  if (const auto pointer = repeat_pointers.find(shard); pointer != repeat_pointers.end()) {
    return std::visit(
        [&](const auto& entry) -> MaterializationResult {
          if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, tile_operand::RepeatRelative>) {
            QUELM_TRY(const std::uint32_t offset, at_offset(entry.offset));
            return tile_operand::RepeatRelative{entry.pointer, offset};
          } else {
            QUELM_TRY(const std::uint32_t address, at_offset(entry.address));
            return tile_operand::Absolute{address};
          }
        },
        pointer->second);
  }
  const auto placed = shard_addresses.find(shard);
  if (placed == shard_addresses.end()) return std::unexpected(error::UnplacedShard{shard});
  QUELM_TRY(const std::uint32_t address, at_offset(placed->second));
  return tile_operand::Absolute{address};
}

}  // namespace

std::expected<tile_step::Compute, KernelMaterializationError> materialize_kernel_run(
    const low::KernelRun& run, std::span<const low::LowShard> shards, const ShardAddresses& shard_addresses,
    const KernelBuildPlan& plan, const RepeatPointers& repeat_pointers) {
  // The call is resolved before any address, so an ABI failure is reported even when operands are
  // also unplaced.
  KernelAbiResult<KernelCall> call = plan.call(run);
  if (!call) return std::unexpected(error::Abi{call.error()});
  QUELM_TRY(TileOperand output, operand(run.output, shards, shard_addresses, repeat_pointers));
  std::vector<TileOperand> inputs;
  inputs.reserve(run.inputs.size());
  // The call has checked that every input has exactly one view.
  for (const low::KernelOperand& input : run.inputs) {
    // Only the front view of each input is used; the call has already rejected inputs with any
    // other count.
    QUELM_TRY(TileOperand address, operand(input.views.front(), shards, shard_addresses, repeat_pointers));
    inputs.push_back(std::move(address));
  }
  return tile_step::Compute{
      .symbol = std::move(call->symbol),
      .inputs = std::move(inputs),
      .arguments = std::move(call->arguments),
      .output = std::move(output),
      .cycle_sample_before = std::nullopt,
      .cycle_sample_after = std::nullopt,
  };
}

}  // namespace quelm::kernel
