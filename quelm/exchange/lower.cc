/*
 * Lowers every exchange phase of a low program into a physical phase. The repeat row map is built
 * once. For each phase the chunks are gathered and coalesced, the problem is captured, a receive
 * configuration is built, and a schedule is optimized. Diagnostics are emitted when asked for, and
 * the schedule is finished into per-tile programs. Finally each tile's send instruction groups are
 * paired with the schedule's sends, giving patches that rewrite the send addresses for every shard
 * of a repeated row. The first error from any phase ends the whole lowering.
 */
#include "quelm/exchange/lower.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "drovan/words.h"
#include "quelm/exchange/chunks.h"
#include "quelm/exchange/diagnostics.h"
#include "quelm/exchange/finish.h"
#include "quelm/exchange/optimize.h"
#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/log.h"
#include "quelm/support/try.h"

namespace quelm::exchange {

namespace {

using namespace exchange_lowering_error;

// Phases of more chunks are reported by the info events.
constexpr std::size_t kLargePhaseTransfers = 1000;

// The largest word address a send's 18-bit address field holds, as a byte address.
constexpr std::uint32_t kLargestSendAddress = 0xFFFFC;

// The most destination entries of the phase that write the same words to the same address of the
// same tile.
std::uint64_t maximum_identical_destinations(std::span<const PendingTransfer> transfers) {
  // Two entries count as identical only when tile, address and word count all match.
  std::map<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>, std::uint64_t> counts;
  std::uint64_t maximum = 0;
  for (const PendingTransfer& transfer : transfers) {
    for (const TransferDestination& destination : transfer.destinations) {
      // Example: two transfers each writing 4 words to tile 1 at 0x200 bring the count to 2, which
      // triggers the info event in lower_static_exchanges.
      maximum = std::max(maximum, ++counts[{destination.tile, destination.address, transfer.words}]);
    }
  }
  return maximum;
}

// The most chunks a tile sends plus destination entries on it.
std::uint64_t maximum_endpoint_roles(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  std::vector<std::uint64_t> roles(tile_count, 0);
  for (const PendingTransfer& transfer : transfers) {
    ++at(roles, transfer.source_tile);
    for (const TransferDestination& destination : transfer.destinations) ++at(roles, destination.tile);
  }
  // ranges::max needs a non-empty range, so a tile count of 0 yields 0.
  return roles.empty() ? 0 : std::ranges::max(roles);
}

void emit_diagnostics(const low::ExchangePhase& phase, std::span<const PendingTransfer> transfers,
                      const MaterializedSchedule& schedule, std::uint16_t tile_count) {
  PhaseDiagnostics diagnostics(tile_count);
  diagnostics.maximum_endpoint_roles = maximum_endpoint_roles(transfers, tile_count);
  // Only transfers in the schedule's order are recorded, and each of them must have a placement or
  // the process stops.
  for (const std::size_t t : schedule.order) {
    const PendingTransfer& transfer = at(transfers, t);
    const std::optional<TransferPlacement>& placement = at(schedule.placements, t);
    QUELM_ASSERT(placement.has_value(), "transfer {} of the order is not placed", t);
    diagnostics.record(transfer.source_tile, transfer.source_address, transfer.destinations, transfer.words,
                       placement->start_cycle, placement->end_cycle, placement->gate_tile);
  }
  diagnostics.emit(phase.id, phase.provenance, schedule.horizon, schedule.tile_free, schedule.builder);
}

// Keeps the coalesced transfers' fields so each lowered phase carries the problem it was scheduled
// from.
ExchangeScheduleProblem captured_problem(std::span<const PendingTransfer> transfers, low::ExchangePhaseId id) {
  ExchangeScheduleProblem problem{.transfers = {}, .phase = id};
  problem.transfers.reserve(transfers.size());
  for (const PendingTransfer& transfer : transfers) {
    problem.transfers.push_back(ExchangeScheduleTransfer{.destinations = transfer.destinations,
                                                         .source_tile = transfer.source_tile,
                                                         .source_address = transfer.source_address,
                                                         .words = transfer.words});
  }
  return problem;
}

void log_finished_phase(const PhysicalExchangePhase& phase, std::size_t transfers) {
  std::size_t longest = 0;
  std::size_t tile = 0;
  for (std::size_t t = 0; t < phase.programs.size(); ++t) {
    // Using >= means the last of several equally long programs names the tile.
    if (phase.programs[t].size() >= longest) {
      longest = phase.programs[t].size();
      tile = t;
    }
  }
  // The longest program is found for every phase, but it is logged only for phases above the
  // large-phase threshold.
  if (transfers > kLargePhaseTransfers) {
    log::event(log::kExchange, log::Level::Info, "finished large physical exchange phase",
               log::field("phase", phase.id.value), log::field("tile", tile), log::field("row_words", longest),
               log::field("horizon", phase.event_cycles));
  }
}

// The word `word` of a send with its address field (bits 3 to 20) pointing at byte address `address`.
ExchangeResult<std::uint32_t> send_word_at(std::uint32_t word, std::uint32_t address) {
  const bool send = drovan::word_form(word) == drovan::WordForm::Send;
  const bool sendpicp = word >= 0xF0000000u && (word & 7u) != 0;
  // The word must pass one of the two form tests, and the address must be word aligned and at most
  // 0xFFFFC. Anything else fails as an address error.
  if (address % 4 != 0 || address > kLargestSendAddress || !(send || sendpicp)) {
    return fail(Exchange{drovan::exchange_error::Address{address}});
  }
  // The mask clears bits 3 to 20. Because the address is aligned, address << 1 is the word address
  // at bit 3. Example: 0x40 becomes word 0x10, and 0x10 << 3 = 0x80.
  return (word & 0xFFE00007u) | (address << 1);
}

}  // namespace

ExchangeResult<RepeatRowMap> repeat_row_map(const low::LowProgram& program) {
  RepeatRowMap rows;
  for (const low::RepeatRun& run : program.repeats) {
    for (const low::RepeatIterated& iterated : run.iterated) {
      // The first run fixes the shards for a body shard. Any later run must list the same shards,
      // or the map is rejected.
      const auto [entry, inserted] = rows.try_emplace(iterated.body_shard, iterated.shards);
      if (!inserted && entry->second != iterated.shards) return fail(IncompatibleRepeatRows{});
    }
  }
  return rows;
}

ExchangeResult<std::vector<ExchangeRowPatch>> repeat_patches(std::span<const std::uint32_t> program,
                                                             std::span<const SendSource> sends,
                                                             const RepeatRowMap& rows,
                                                             const place::Placement& placement) {
  QUELM_TRY(const auto groups, from_fabric(drovan::sender_address_instruction_groups(program)));
  // The program must hold exactly one address group per send of this tile.
  if (groups.size() != sends.size()) return fail(IncompatibleRepeatRows{});
  std::vector<ExchangeRowPatch> patches;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const auto row = rows.find(sends[k].source_shard);
    // A send whose source shard is not repeated needs no patch.
    if (row == rows.end()) continue;
    for (const auto& [index, payload_offset] : groups[k]) {
      const std::uint32_t word = at(program, static_cast<std::size_t>(index));
      std::vector<std::uint32_t> values;
      values.reserve(row->second.size());
      for (const low::LowShardId shard : row->second) {
        const auto base = placement.addresses.find(shard);
        if (base == placement.addresses.end()) return fail(UnplacedShard{});
        // Each value's address is the shard's base plus the send's source offset plus the group's
        // payload offset. Any 32-bit overflow fails.
        const std::optional<std::uint32_t> offset = checked_add(base->second, sends[k].source_offset);
        const std::optional<std::uint32_t> address =
            offset ? checked_add(*offset, payload_offset) : std::optional<std::uint32_t>{};
        if (!address) return fail(Overflow{});
        QUELM_TRY(const std::uint32_t value, send_word_at(word, *address));
        values.push_back(value);
      }
      // The first shard's value must equal the word already encoded, so the patch's first entry
      // reproduces the program as built. An empty row fails as well.
      if (values.empty() || values.front() != word) return fail(IncompatibleRepeatRows{});
      if (index > std::numeric_limits<std::uint32_t>::max()) return fail(Overflow{});
      patches.push_back(ExchangeRowPatch{static_cast<std::uint32_t>(index), std::move(values)});
    }
  }
  return patches;
}

ExchangeResult<LoweredPhase> lower_static_exchanges(const low::LowProgram& program, const place::Placement& placement,
                                                    const drovan::Topology& topology, bool diagnostics,
                                                    const RepeatRowMap& rows, const low::ExchangePhase& phase) {
  const std::uint16_t tile_count = program.tile_count;
  QUELM_TRY(std::vector<PendingTransfer> chunks, phase_chunks(program, placement, phase));
  // Everything below works on the coalesced transfers, including the captured problem.
  const std::vector<PendingTransfer> transfers = coalesce_pending_transfers(std::move(chunks));
  const std::size_t n = transfers.size();
  ExchangeScheduleProblem problem = captured_problem(transfers, phase.id);
  QUELM_TRY(ReceiveConfiguration receive, receive_configuration(transfers, tile_count));

  const std::uint64_t identical = maximum_identical_destinations(transfers);
  // Repeated identical destinations are reported even in small phases.
  if (n > kLargePhaseTransfers || identical > 1) {
    log::event(log::kExchange, log::Level::Info, "prepared large physical exchange phase",
               log::field("phase", phase.id.value), log::field("transfers", n),
               log::field("maximum_identical_destinations", identical));
  }

  QUELM_TRY(OptimizedSchedule optimized, optimize_pending_schedule(topology, transfers, receive, tile_count, false));
  if (n > kLargePhaseTransfers) {
    const std::uint32_t selected = optimized.schedule.horizon;
    log::event(log::kExchange, log::Level::Info, "optimized physical exchange schedule",
               log::field("phase", phase.id.value), log::field("initial_horizon", optimized.initial_horizon),
               log::field("selected_horizon", selected),
               log::field("endpoint_lower_bound", optimized.endpoint_lower_bound),
               log::field("lower_bound_gap", saturating_sub(selected, optimized.endpoint_lower_bound)),
               log::field("selected_kind", optimized.selected_kind),
               log::field("neighborhood_improvements", optimized.neighborhood_improvements));
  }

  // Diagnostics read the schedule before finish_phase consumes it.
  if (diagnostics) emit_diagnostics(phase, transfers, optimized.schedule, tile_count);

  // The sends are taken out before the schedule is moved into finish_phase, after which the
  // schedule can no longer be used.
  const std::vector<std::vector<SendSource>> sends = std::move(optimized.schedule.sends);
  QUELM_TRY(FinishedPhase finished,
            finish_phase(phase.id, std::move(optimized.schedule), std::move(receive.incoming_bases)));
  PhysicalExchangePhase& physical = finished.phase;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    // A tile's sends are placed one after the other on its send bus, so the program holds their
    // send groups in placement order: that is what pairs group k with send k.
    const std::vector<ExchangeActivity>& activities = physical.activities[tile];
    std::optional<std::uint32_t> previous;
    for (const ExchangeActivity& activity : activities) {
      if (activity.kind != ExchangeActivityKind::Send) continue;
      // Send start cycles must strictly increase within a tile; otherwise the process stops,
      // because the pairing of group k with send k relies on it.
      QUELM_ASSERT(!previous || *previous < activity.start_cycle, "tile {} sends out of payload order", tile);
      previous = activity.start_cycle;
    }
    // A failure for any tile fails the whole phase.
    QUELM_TRY(physical.repeat_patches[tile], repeat_patches(physical.programs[tile], sends[tile], rows, placement));
  }
  log_finished_phase(physical, n);
  return LoweredPhase{std::move(physical), std::move(problem)};
}

ExchangeResult<LoweredExchanges> lower_exchanges(const low::LowProgram& program, const place::Placement& placement,
                                                 const drovan::Topology& topology, bool diagnostics) {
  QUELM_TRY(const RepeatRowMap rows, repeat_row_map(program));
  LoweredExchanges lowered{.phases = {}, .problems = {}, .fixed_value = 1, .tile_count = program.tile_count};
  lowered.phases.reserve(program.exchange_phases.size());
  lowered.problems.reserve(program.exchange_phases.size());
  // Phases are lowered in program order. An error returns at once and drops the phases already
  // lowered.
  for (const low::ExchangePhase& phase : program.exchange_phases) {
    QUELM_TRY(LoweredPhase one, lower_static_exchanges(program, placement, topology, diagnostics, rows, phase));
    lowered.phases.push_back(std::move(one.phase));
    lowered.problems.push_back(std::move(one.problem));
  }
  return lowered;
}

}  // namespace quelm::exchange
