// Packed parallel reduction: the partials of every output block are brought, region by region, into
// flat buffers on the tile of each result shard they meet, summed there by ReductionSum runs over
// one or more passes, and copied back into the result shard.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "quelm/low/refusal.h"
#include "quelm/low/state.h"
#include "quelm/support/arith.h"
#include "quelm/support/log.h"
#include "quelm/support/try.h"

namespace quelm::low {
namespace {

// The part of the member region that lies in the result shard, with the member's axis numbers;
// none when they do not meet.
std::optional<std::vector<ShardExtent>> intersection(const std::vector<ShardExtent>& result,
                                                     const std::vector<ShardExtent>& member) {
  // Axes are paired by position, and only as many as the shorter list holds. The start is the
  // later start and the end is the earlier physical end: result [0, 4) and member [2, 8) give [2,
  // 4). The logical end is the earlier logical end but never below the start, so a meet lying in
  // padding keeps an empty logical range.
  std::vector<ShardExtent> extents;
  const std::size_t axes = std::min(result.size(), member.size());
  extents.reserve(axes);
  for (std::size_t i = 0; i < axes; ++i) {
    const std::uint32_t start = std::max(result[i].start, member[i].start);
    const std::uint32_t end = std::min(result[i].physical_end, member[i].physical_end);
    // One disjoint axis means no overlap at all.
    if (start >= end) return std::nullopt;
    const std::uint32_t logical_end = std::max(start, std::min(result[i].logical_end, member[i].logical_end));
    extents.push_back(ShardExtent{member[i].axis, start, logical_end, end});
  }
  return extents;
}

}  // namespace

std::expected<LowShardId, LowLoweringError> LoweringState::push_packed_buffer(std::uint16_t tile,
                                                                              std::uint32_t elements,
                                                                              ShardDefinition definition) {
  // A one-axis F16 buffer of `elements` in row-major standard memory with no padding; push_shard
  // returns its id.
  return push_shard(LowShard{
      .tensor_type =
          mid::TensorType{{elements},
                          mid::TensorFormat{mid::precision::F16{},
                                            mid::Layout{mid::element_order::RowMajor{}, mid::TensorTiling{1, 1, {}},
                                                        mid::MemoryClass::Ipu21Standard}}},
      .extents = {ShardExtent{0, 0, elements, elements}},
      .definition = std::move(definition),
      .id = {},
      .tile = tile});
}

std::expected<void, LowLoweringError> LoweringState::materialize_packed_reduction(
    const PartialGroups& groups, std::span<const LowShardId> result_shards, std::uint16_t inner_partitions,
    mid::ReductionStaging staging, const mid::MidOperation& operation, const mid::OperatorRequirements& requirements,
    std::span<TileWorkList> lists) {
  // With fewer than two partitions there is nothing to sum.
  if (inner_partitions < 2 || operation.results.empty()) return invalid_plan();
  const mid::MidValueId result = operation.results.front();
  // Partials one pass brings to a root.
  const std::uint32_t fan_in = staging == mid::ReductionStaging::Complete ? inner_partitions - 1u : 1u;
  // With 4 partitions, Complete staging gives fan_in 3 and one pass; any other staging gives
  // fan_in 1 and three passes.
  const std::uint32_t passes = div_ceil<std::uint32_t>(inner_partitions - 1u, fan_in);
  std::vector<TransferMap> transfers(passes);
  std::vector<std::vector<std::pair<std::uint16_t, KernelRun>>> runs(passes);
  // packing fills local roots before the first sums; unpacking writes the final sums back after
  // the last pass.
  CopyList packing;
  CopyList unpacking;
  std::uint64_t roots = 0;
  const WorkProvenance kernel_provenance{operation.source, result, work_reason::OperatorKernel{}};

  for (const auto& [key, members] : groups) {
    // One partial per inner partition: the passes and the final accumulator are counted for that
    // many, so another count would sum into a pass that never runs or unpack a stale accumulator.
    if (members.empty() || members.size() != inner_partitions) return invalid_plan();
    // The region comes from the first member, and elements is its size over physical extents.
    const std::vector<ShardExtent>& region = members.front().view.extents;
    std::optional<std::uint64_t> elements = 1;
    for (const ShardExtent& extent : region) {
      if (elements) elements = checked_mul<std::uint64_t>(*elements, extent.physical_end - extent.start);
    }
    if (!elements) return id_overflow();
    std::uint64_t covered = 0;

    // Each result shard that meets the region gets its own root on its tile, so a region split
    // over several result shards is summed once per piece.
    for (const LowShardId target_id : result_shards) {
      // Copied: the buffers pushed below may move the shard list.
      const LowShard target = shard(target_id);
      const std::optional<std::vector<ShardExtent>> meet = intersection(target.extents, region);
      if (!meet) continue;
      std::optional<std::uint32_t> count = 1;
      for (const ShardExtent& extent : *meet) {
        if (count) count = checked_mul<std::uint32_t>(*count, extent.physical_end - extent.start);
      }
      if (!count) return id_overflow();
      // A piece must hold a positive multiple of 8 elements, or the plan is refused.
      if (*count == 0 || *count % 8 != 0) return invalid_plan();
      const auto sum = checked_add<std::uint64_t>(covered, *count);
      if (!sum) return id_overflow();
      covered = *sum;

      const std::uint16_t tile = target.tile;
      // incoming holds one slot of count elements for each partial of a pass.
      const auto incoming_elements = checked_mul<std::uint32_t>(*count, fan_in);
      if (!incoming_elements) return id_overflow();
      // first and second swap roles as accumulator and output from pass to pass; incoming is
      // reused by every pass.
      QUELM_TRY(const LowShardId first, push_packed_buffer(tile, *count, shard_definition::Staging{}));
      QUELM_TRY(const LowShardId incoming,
                push_packed_buffer(tile, *incoming_elements, shard_definition::ExchangeStaging{}));
      QUELM_TRY(const LowShardId second, push_packed_buffer(tile, *count, shard_definition::Staging{}));

      const auto local =
          std::ranges::find_if(members, [&](const PartialMember& member) { return member.tile == tile; });
      // The root is the partial already on the target's tile; otherwise it is partial 0, which
      // then travels in pass 0.
      const std::size_t root = local != members.end() ? static_cast<std::size_t>(local - members.begin()) : 0;
      const auto source_of = [&](std::size_t member) { return ShardView{members[member].view.shard, *meet}; };
      if (members[root].tile == tile) {
        QUELM_TRY_VOID(append_span_copies(shards, source_of(root), full_view(first), tile, packing));
      } else {
        transfers[0][source_of(root)].push_back(full_view(first));
      }

      // The other partials in chunks of fan_in, chunk j arriving in pass j, each into its slot of the
      // incoming buffer.
      std::vector<std::uint32_t> chunk_sizes(passes, 0);
      std::uint64_t position = 0;
      for (std::size_t member = 0; member < members.size(); ++member) {
        if (member == root) continue;
        // With fan_in 3 and root 0, partials 1, 2 and 3 take slots 0, 1 and 2 of pass 0, at
        // element offsets 0, count and 2 × count. With fan_in 1, each partial arrives alone, in
        // passes 0, 1 and 2.
        const std::size_t pass = static_cast<std::size_t>(position / fan_in);
        const auto slot = static_cast<std::uint32_t>(position % fan_in);
        ++position;
        const auto slot_start = checked_mul<std::uint32_t>(slot, *count);
        const auto slot_end = checked_mul<std::uint32_t>(slot + 1, *count);
        if (!slot_start || !slot_end) return id_overflow();
        transfers[pass][source_of(member)].push_back(
            ShardView{incoming, {ShardExtent{0, *slot_start, *slot_end, *slot_end}}});
        ++chunk_sizes[pass];
      }
      for (std::uint32_t pass = 0; pass < passes; ++pass) {
        if (chunk_sizes[pass] == 0) continue;
        // Even passes read first and write second, and odd passes do the reverse, so three passes
        // go first→second→first→second.
        const LowShardId accumulator = pass % 2 == 0 ? first : second;
        const LowShardId written = pass % 2 == 0 ? second : first;
        // ReductionSum adds the accumulator to the pass's arrivals, so its count is the chunk size
        // plus one.
        runs[pass].emplace_back(
            tile, KernelRun::create(kernel_provenance,
                                    tile_kernel::Planned{mid::tile_kernel_spec::ReductionSum{
                                        static_cast<std::uint16_t>(chunk_sizes[pass] + 1)}},
                                    {KernelOperand{{full_view(accumulator)}}, KernelOperand{{full_view(incoming)}}},
                                    full_view(written), kernel_requirements::Operator{requirements}));
      }
      // After an odd number of passes the sum is in second; after an even number it is in first.
      const LowShardId final_sum = passes % 2 == 1 ? second : first;
      QUELM_TRY_VOID(append_span_copies(shards, full_view(final_sum), ShardView{target_id, *meet}, tile, unpacking));
      // Counted only for the log.
      ++roots;
    }
    // Every group must be reduced into the result exactly once.
    if (covered != *elements) return invalid_plan();
  }

  const WorkProvenance phase_provenance{operation.source, result, work_reason::OperatorInputs{}};
  // Each pass appends its phase, then its sums. The packing copies go after phase 0 and before its
  // sums, so the root's partial is in first before the first sum reads it. The phase of pass j + 1
  // is appended after pass j's sums on every list, so the shared incoming buffer is not refilled
  // while it is still being read.
  for (std::uint32_t pass = 0; pass < passes; ++pass) {
    QUELM_TRY_VOID(append_ordered_phase(std::move(transfers[pass]), phase_provenance, true, lists));
    if (pass == 0) QUELM_TRY_VOID(append_local_copies(lists, std::move(packing)));
    for (auto& [tile, run] : runs[pass]) QUELM_TRY_VOID(append_kernel(lists, tile, std::move(run)));
  }
  // Unpacking follows the last pass's sums.
  QUELM_TRY_VOID(append_local_copies(lists, std::move(unpacking)));
  log::event(log::kLow, log::Level::Debug, "materialized packed parallel reduction",
             log::field("reduction_roots", roots));
  return {};
}

}  // namespace quelm::low
