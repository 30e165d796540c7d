// Cutting the logical transfers of a phase into chunks: runs of whole words, each contiguous on the
// source tile and on every destination tile, of at most MAXIMUM_TRANSFER_WORDS, with the absolute
// addresses the placement gives.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quelm/exchange/error.h"
#include "quelm/exchange/records.h"
#include "quelm/low/program.h"
#include "quelm/place/place.h"
#include "quelm/storage/spans.h"

namespace quelm::exchange {

// The chunks of one logical transfer, in order: together they cover the source view's byte spans
// once, in span order, and the destination views' spans in the same order. A chunk ends at the end
// of the current source span, after MAXIMUM_TRANSFER_BYTES, or at the end of the current span of any
// destination. The spans are taken in physical storage order when the transfer is a byte copy or
// every destination shares the source's element order, else in logical element order.
[[nodiscard]] ExchangeResult<std::vector<PendingTransfer>> transfer_chunks(const low::LowProgram& program,
                                                                           const place::Placement& placement,
                                                                           const low::LogicalExchange& transfer);

// The bytes of one view of a transfer: its shard's tile and address, and the view's byte spans in
// the order they pair up with the other views'.
struct ViewRun {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::vector<storage::ByteSpan> spans;
};

// The cut of transfer_chunks, once the views' spans are known. SizeMismatch when there is no
// destination or the views' byte totals differ, or the destination spans do not run out exactly with
// the source's; UnalignedPayload for an empty source span, a span offset or a chunk that is not whole
// words; Overflow for a total, address or offset past 32 bits.
[[nodiscard]] ExchangeResult<std::vector<PendingTransfer>> cut_chunks(const ViewRun& source,
                                                                      low::LowShardId source_shard,
                                                                      std::span<const ViewRun> destinations);

// The chunks of every transfer of the phase, built in parallel, in transfer order. Of several failing
// transfers, the first one's error is returned.
[[nodiscard]] ExchangeResult<std::vector<PendingTransfer>> phase_chunks(const low::LowProgram& program,
                                                                        const place::Placement& placement,
                                                                        const low::ExchangePhase& phase);

}  // namespace quelm::exchange
