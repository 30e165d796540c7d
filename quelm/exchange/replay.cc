/*
 * Rebuilds one captured phase as a list of pending transfers and schedules it with the same steps
 * lowering uses: receive configuration, optimisation, then finishing. It runs on a topology made
 * from the first tile_count C600 tiles. Each captured transfer is checked against the replay rules
 * in a fixed order, and the first break ends the replay. A broken rule gives InvalidSnapshot, and
 * a byte run past 32 bits gives Overflow. Each transfer becomes a PendingTransfer whose shard id
 * is its index and whose offset is 0. Finally the finished rows' cycle count must equal the
 * scheduled horizon.
 */
#include "quelm/exchange/replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "drovan/topology.h"
#include "quelm/exchange/finish.h"
#include "quelm/exchange/materialize.h"
#include "quelm/exchange/optimize.h"
#include "quelm/support/arith.h"
#include "quelm/support/try.h"

namespace quelm::exchange {

namespace {

using namespace exchange_lowering_error;

// The end of a run of `words` words from `address`, when it fits 32 bits.
bool run_fits(std::uint32_t address, std::uint32_t words) { return checked_add(address, words * 4).has_value(); }

// The checks run in a fixed order: source tile, word count, source alignment, source overflow,
// non-empty destinations, then each destination. Tests rely on this order to get the exact error.
ExchangeResult<PendingTransfer> replay_transfer(const ExchangeScheduleTransfer& transfer, std::size_t index,
                                                std::uint32_t phase, std::uint16_t tile_count) {
  const auto snapshot = [&](std::string text) { return fail(InvalidSnapshot{std::move(text)}); };
  if (transfer.source_tile >= tile_count) {
    // The upper end printed is tile_count itself: with 4 tiles, source 4 reads "outside 0..4".
    return snapshot(fmt::format("phase {} transfer {} has source tile {} outside 0..{}", phase, index,
                                transfer.source_tile, tile_count));
  }
  // This runs before run_fits, so words * 4 cannot wrap. At most 4148 * 4 = 16592 bytes.
  if (transfer.words < 1 || transfer.words > MAXIMUM_TRANSFER_WORDS) {
    return snapshot(fmt::format("phase {} transfer {} has invalid word count {}", phase, index, transfer.words));
  }
  if (transfer.source_address % 4 != 0) {
    return snapshot(
        fmt::format("phase {} transfer {} has unaligned source address {:#x}", phase, index, transfer.source_address));
  }
  // For example, 0xFFFFFFF8 plus 4 words (16 bytes) passes 2^32, so Overflow is returned rather
  // than InvalidSnapshot.
  if (!run_fits(transfer.source_address, transfer.words)) return fail(Overflow{});
  if (transfer.destinations.empty())
    return snapshot(fmt::format("phase {} transfer {} has no destinations", phase, index));
  for (std::size_t d = 0; d < transfer.destinations.size(); ++d) {
    const TransferDestination& destination = transfer.destinations[d];
    // earlier points at entry d, so any_of scans only the destinations before it. In a list naming
    // tile 1 twice, the second occurrence is the one reported.
    const auto earlier = transfer.destinations.begin() + static_cast<std::ptrdiff_t>(d);
    if (destination.tile >= tile_count || destination.tile == transfer.source_tile ||
        std::any_of(transfer.destinations.begin(), earlier,
                    [&](const TransferDestination& other) { return other.tile == destination.tile; })) {
      return snapshot(
          fmt::format("phase {} transfer {} has invalid destination tile {}", phase, index, destination.tile));
    }
    if (destination.address % 4 != 0) {
      return snapshot(fmt::format("phase {} transfer {} has unaligned destination address {:#x}", phase, index,
                                  destination.address));
    }
    if (!run_fits(destination.address, transfer.words)) return fail(Overflow{});
  }
  // The index becomes the 32-bit shard id, so it must fit.
  if (index > std::numeric_limits<std::uint32_t>::max()) return fail(Overflow{});
  return PendingTransfer{
      .destinations = transfer.destinations,
      .source_shard = low::LowShardId{static_cast<std::uint32_t>(index)},
      .source_offset = 0,
      .source_address = transfer.source_address,
      .words = transfer.words,
      .source_tile = transfer.source_tile,
  };
}

}  // namespace

ExchangeResult<ReplayedExchangePhase> schedule_exchange_problem(std::uint16_t tile_count,
                                                                const ExchangeScheduleProblem& problem) {
  // A tile count of zero, or one larger than the C600, cannot form a topology prefix.
  if (tile_count == 0 || tile_count > drovan::C600_TILE_COUNT) {
    return fail(InvalidSnapshot{fmt::format("tile count {} is outside the C600 topology", tile_count)});
  }
  const drovan::Topology c600 = drovan::Topology::c600();
  // The topology keeps the C600's physical ids in order but only the first tile_count of them. Any
  // fabric error is converted by from_fabric.
  QUELM_TRY(const drovan::Topology topology,
            from_fabric(drovan::Topology::create(
                std::vector<std::uint16_t>(c600.physical_ids().begin(), c600.physical_ids().begin() + tile_count))));
  std::vector<PendingTransfer> transfers;
  transfers.reserve(problem.transfers.size());
  for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
    QUELM_TRY(PendingTransfer transfer, replay_transfer(problem.transfers[i], i, problem.phase.value, tile_count));
    transfers.push_back(std::move(transfer));
  }
  QUELM_TRY(ReceiveConfiguration receive, receive_configuration(transfers, tile_count));
  QUELM_TRY(OptimizedSchedule optimized, optimize_pending_schedule(topology, transfers, receive, tile_count, false));
  // The horizon is read before the schedule is moved into finish_phase.
  const std::uint32_t horizon = optimized.schedule.horizon;
  QUELM_TRY(FinishedPhase finished,
            finish_phase(problem.phase, std::move(optimized.schedule), std::move(receive.incoming_bases)));
  // A mismatch here means the finished rows disagree with the schedule itself. It is reported as
  // an Invariant error, not as a bad snapshot.
  if (finished.program_event_cycles != horizon) {
    return fail(Invariant{fmt::format("phase {} row horizon {} differs from scheduled horizon {}", problem.phase.value,
                                      finished.program_event_cycles, horizon)});
  }
  return ReplayedExchangePhase{
      .phase = std::move(finished.phase),
      .initial_horizon = optimized.initial_horizon,
      .endpoint_lower_bound = optimized.endpoint_lower_bound,
      .neighborhood_improvements = optimized.neighborhood_improvements,
  };
}

}  // namespace quelm::exchange
