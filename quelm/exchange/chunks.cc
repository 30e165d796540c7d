#include "quelm/exchange/chunks.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <utility>

#include "quelm/storage/spans.h"
#include "quelm/support/arith.h"
#include "quelm/support/parallel.h"
#include "quelm/support/try.h"

namespace quelm::exchange {

namespace {

using namespace exchange_lowering_error;
using storage::ByteSpan;

ExchangeResult<const low::LowShard*> shard_of(const low::LowProgram& program, low::LowShardId id) {
  if (id.index() >= program.shards.size()) return fail(InvalidProgram{"view of a shard outside the program"});
  return &program.shards[id.index()];
}

ExchangeResult<std::uint32_t> address_of(const place::Placement& placement, low::LowShardId id) {
  const auto found = placement.addresses.find(id);
  if (found == placement.addresses.end()) return fail(UnplacedShard{});
  return found->second;
}

const mid::ElementOrder& element_order(const low::LowShard& shard) { return shard.tensor_type.format.layout.order; }

ExchangeResult<std::vector<ByteSpan>> view_spans(const low::LowShard& shard, const low::ShardView& view, bool logical) {
  auto spans = logical ? storage::logical_view_byte_spans(shard, view) : storage::view_byte_spans(shard, view);
  if (!spans) return fail(Storage{spans.error()});
  return std::move(*spans);
}

ExchangeResult<std::uint32_t> total_bytes(std::span<const ByteSpan> spans) {
  std::uint32_t total = 0;
  for (const ByteSpan& span : spans) {
    const std::optional<std::uint32_t> sum = checked_add(total, span.bytes);
    if (!sum) return fail(Overflow{});
    total = *sum;
  }
  return total;
}

ExchangeResult<std::uint32_t> sum(std::uint32_t a, std::uint32_t b) {
  const std::optional<std::uint32_t> result = checked_add(a, b);
  if (!result) return fail(Overflow{});
  return *result;
}

// Where the cut stands in one destination view.
struct Cursor {
  std::size_t span = 0;
  std::uint32_t offset = 0;
};

}  // namespace

ExchangeResult<std::vector<PendingTransfer>> cut_chunks(const ViewRun& source, low::LowShardId source_shard,
                                                        std::span<const ViewRun> destinations) {
  if (destinations.empty()) return fail(SizeMismatch{});
  QUELM_TRY(const std::uint32_t source_bytes, total_bytes(source.spans));
  for (const ViewRun& destination : destinations) {
    QUELM_TRY(const std::uint32_t bytes, total_bytes(destination.spans));
    if (bytes != source_bytes) return fail(SizeMismatch{});
  }
  std::vector<Cursor> cursors(destinations.size());
  std::vector<PendingTransfer> chunks;
  for (const ByteSpan& span : source.spans) {
    if (span.bytes == 0 || span.offset % 4 != 0) return fail(UnalignedPayload{});
    for (std::uint32_t done = 0; done < span.bytes;) {
      std::uint32_t bytes = std::min(span.bytes - done, MAXIMUM_TRANSFER_BYTES);
      for (std::size_t d = 0; d < destinations.size(); ++d) {
        if (cursors[d].span >= destinations[d].spans.size()) return fail(SizeMismatch{});
        const ByteSpan& current = destinations[d].spans[cursors[d].span];
        if (current.offset % 4 != 0) return fail(UnalignedPayload{});
        bytes = std::min(bytes, current.bytes - cursors[d].offset);
      }
      if (bytes == 0 || bytes % 4 != 0) return fail(UnalignedPayload{});
      QUELM_TRY(const std::uint32_t offset, sum(span.offset, done));
      QUELM_TRY(const std::uint32_t address, sum(source.address, offset));
      PendingTransfer chunk{.destinations = {},
                            .source_shard = source_shard,
                            .source_offset = offset,
                            .source_address = address,
                            .words = bytes / 4,
                            .source_tile = source.tile};
      chunk.destinations.reserve(destinations.size());
      for (std::size_t d = 0; d < destinations.size(); ++d) {
        const ByteSpan& current = destinations[d].spans[cursors[d].span];
        QUELM_TRY(const std::uint32_t base, sum(destinations[d].address, current.offset));
        QUELM_TRY(const std::uint32_t landing, sum(base, cursors[d].offset));
        chunk.destinations.push_back(TransferDestination{destinations[d].tile, landing});
        cursors[d].offset += bytes;
        if (cursors[d].offset == current.bytes) cursors[d] = Cursor{cursors[d].span + 1, 0};
      }
      chunks.push_back(std::move(chunk));
      done += bytes;
    }
  }
  for (std::size_t d = 0; d < destinations.size(); ++d) {
    if (cursors[d].span != destinations[d].spans.size()) return fail(SizeMismatch{});
  }
  return chunks;
}

ExchangeResult<std::vector<PendingTransfer>> transfer_chunks(const low::LowProgram& program,
                                                             const place::Placement& placement,
                                                             const low::LogicalExchange& transfer) {
  QUELM_TRY(const low::LowShard* const source, shard_of(program, transfer.source.shard));
  if (source->tile >= program.tile_count) return fail(InvalidProgram{"source shard on a tile beyond the tile count"});
  std::vector<const low::LowShard*> destination_shards;
  for (const low::ShardView& view : transfer.destinations) {
    QUELM_TRY(const low::LowShard* const shard, shard_of(program, view.shard));
    destination_shards.push_back(shard);
  }
  // Views of different element orders pair up element by element; otherwise bytes pair up as stored.
  const bool logical =
      !transfer.byte_copy && std::ranges::any_of(destination_shards, [&](const low::LowShard* destination) {
        return element_order(*destination) != element_order(*source);
      });

  QUELM_TRY(const std::uint32_t source_address, address_of(placement, source->id));
  std::vector<ViewRun> destinations;
  for (std::size_t d = 0; d < transfer.destinations.size(); ++d) {
    const low::LowShard& shard = *destination_shards[d];
    if (std::holds_alternative<low::shard_definition::Alias>(shard.definition)) return fail(InvalidDestination{});
    QUELM_TRY(const std::uint32_t address, address_of(placement, transfer.destinations[d].shard));
    QUELM_TRY(std::vector<ByteSpan> spans, view_spans(shard, transfer.destinations[d], logical));
    destinations.push_back(ViewRun{.tile = shard.tile, .address = address, .spans = std::move(spans)});
  }
  if (destinations.empty()) return fail(SizeMismatch{});
  QUELM_TRY(std::vector<ByteSpan> source_spans, view_spans(*source, transfer.source, logical));
  return cut_chunks(ViewRun{.tile = source->tile, .address = source_address, .spans = std::move(source_spans)},
                    source->id, destinations);
}

ExchangeResult<std::vector<PendingTransfer>> phase_chunks(const low::LowProgram& program,
                                                          const place::Placement& placement,
                                                          const low::ExchangePhase& phase) {
  QUELM_TRY(std::vector<std::vector<PendingTransfer>> per_transfer,
            try_parallel_map(phase.transfers, [&](const low::LogicalExchange& transfer) {
              return transfer_chunks(program, placement, transfer);
            }));
  std::vector<PendingTransfer> chunks;
  for (std::vector<PendingTransfer>& transfer : per_transfer) {
    std::ranges::move(transfer, std::back_inserter(chunks));
  }
  return chunks;
}

}  // namespace quelm::exchange
