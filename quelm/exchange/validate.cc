/*
 * Checks a lowered standalone phase against its scheduling problem in a fixed order and stops at
 * the first violation, returned as an Invariant error with a formatted message, or as the
 * decoder's own error converted by from_fabric. Whole-phase checks come first: phase id, one entry
 * per tile in each per-tile field, no repeat patches, and a phase horizon equal to the largest
 * tile horizon. Then each tile's program is decoded and its activities are checked against the
 * transfers while send and receive tallies are kept. Only after every tile are the tallies
 * required to be exactly one per transfer and per destination.
 */
#include "quelm/exchange/validate.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovan/diagnostic.h"
#include "quelm/exchange/hazards.h"
#include "quelm/support/try.h"

namespace quelm::exchange {

namespace {

using namespace exchange_lowering_error;

// Every failure in this file goes through here, so each is an Invariant wrapped by fail into the
// unexpected side of the result.
std::unexpected<ExchangeLoweringError> invariant(std::string text) { return fail(Invariant{std::move(text)}); }

// The first per-tile field whose entry count differs from the tile count, by its display name.
ExchangeResult<void> check_shape(std::uint32_t p, std::uint16_t tile_count, const PhysicalExchangePhase& phase) {
  // The order of this table is the order of reporting: with both active and programs one entry
  // short, the active count is named. The names are display names for the messages, so
  // tile_event_cycles appears as tile horizons.
  const std::pair<std::string_view, std::size_t> fields[] = {
      {"active", phase.active.size()},
      {"programs", phase.programs.size()},
      {"incoming bases", phase.incoming_bases.size()},
      {"tile horizons", phase.tile_event_cycles.size()},
      {"activities", phase.activities.size()},
      {"repeat patches", phase.repeat_patches.size()},
  };
  for (const auto& [name, count] : fields) {
    if (count != tile_count) {
      // With 4 active entries and 5 tiles in phase 7 this gives "phase 7 has 4 active entries for
      // 5 tiles".
      return invariant(fmt::format("phase {} has {} {} entries for {} tiles", p, count, name, tile_count));
    }
  }
  return {};
}

// Sorted (start, end) bus intervals of one role must follow one another.
bool bus_intervals_overlap(std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals) {
  // The vector is taken by value, so sorting leaves the caller's lists as built. Pairs sort by
  // start, then by end.
  std::ranges::sort(intervals);
  // Intervals are half-open: [10, 20) and [20, 30) follow each other, while [10, 21) and [20, 30)
  // overlap because 20 < 21. Checking neighbours is enough: if an earlier interval overlaps a
  // later one, the interval right after the earlier one starts no later than the later one, and so
  // before the earlier one ends.
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    if (intervals[i].first < intervals[i - 1].second) return true;
  }
  // Empty and one-interval lists never overlap.
  return false;
}

}  // namespace

ExchangeResult<void> validate_exchange_schedule(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                                const PhysicalExchangePhase& phase) {
  const std::uint32_t p = problem.phase.value;
  // Checked first, so a phase for another snapshot is rejected before its contents are read.
  if (phase.id != problem.phase) {
    return invariant(fmt::format("phase id {} differs from snapshot phase {}", phase.id.value, p));
  }
  // Must come before every per-tile index below, which relies on each per-tile vector holding
  // tile_count entries.
  QUELM_TRY_VOID(check_shape(p, tile_count, phase));
  if (std::ranges::any_of(phase.repeat_patches, [](const auto& patches) { return !patches.empty(); })) {
    return invariant(fmt::format("standalone phase {} unexpectedly contains repeat patches", p));
  }
  // With no tiles there is no maximum to take, so the expected phase horizon is 0.
  const std::uint32_t longest = phase.tile_event_cycles.empty() ? 0 : std::ranges::max(phase.tile_event_cycles);
  if (phase.event_cycles != longest) {
    return invariant(
        fmt::format("phase {} horizon {} differs from maximum tile horizon {}", p, phase.event_cycles, longest));
  }

  const std::vector<ExchangeScheduleTransfer>& transfers = problem.transfers;
  // One send tally per transfer and one receive tally per destination entry, indexed like
  // problem.transfers and its destination lists.
  std::vector<std::uint64_t> send_counts(transfers.size(), 0);
  std::vector<std::vector<std::uint64_t>> receive_counts(transfers.size());
  for (std::size_t t = 0; t < transfers.size(); ++t) receive_counts[t].assign(transfers[t].destinations.size(), 0);

  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    // A program that cannot be decoded fails here with the Exchange error from from_fabric, not
    // with an Invariant.
    QUELM_TRY(const drovan::diagnostic::PlanProgramDiagnostic decoded,
              from_fabric(drovan::diagnostic::diagnose_plan_program(phase.programs[tile], false, 0)));
    const std::uint32_t cycles = phase.tile_event_cycles[tile];
    if (decoded.total_cycles != cycles) {
      return invariant(
          fmt::format("phase {} tile {} decoded horizon {} differs from {}", p, tile, decoded.total_cycles, cycles));
    }
    const std::vector<ExchangeActivity>& activities = phase.activities[tile];
    const bool active = phase.active[tile];
    // Three views of one fact must agree: the flag, having activities, and a program that takes
    // cycles. An idle-flagged tile with activities fails, and so does an active-flagged tile whose
    // program takes no cycles.
    if (active != !activities.empty() || active != (decoded.total_cycles != 0)) {
      return invariant(fmt::format("phase {} tile {} has inconsistent active state", p, tile));
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> send_bus;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> receive_bus;
    for (const ExchangeActivity& a : activities) {
      // Each activity must keep start <= end <= memory end <= tile horizon. For example, start 10,
      // end 26 and memory end 25 fail. This runs before the transfer index is checked, so a bad
      // interval is reported even for an unknown transfer.
      if (!(a.start_cycle <= a.end_cycle && a.end_cycle <= a.memory_end_cycle && a.memory_end_cycle <= cycles)) {
        return invariant(fmt::format("phase {} tile {} transfer {} has invalid cycle interval", p, tile, a.transfer));
      }
      if (a.transfer >= transfers.size()) {
        return invariant(fmt::format("phase {} tile {} references missing transfer {}", p, tile, a.transfer));
      }
      const ExchangeScheduleTransfer& transfer = transfers[a.transfer];
      if (a.words != transfer.words) {
        return invariant(fmt::format("phase {} tile {} transfer {} has wrong word count", p, tile, a.transfer));
      }
      if (a.kind == ExchangeActivityKind::Receive) {
        // A receive must match a destination by both tile and address. find takes the first equal
        // entry, and that entry's tally is the one raised.
        const auto match = std::ranges::find(transfer.destinations, TransferDestination{tile, a.address});
        if (match == transfer.destinations.end()) {
          return invariant(
              fmt::format("phase {} transfer {} has an unexpected receive activity on tile {}", p, a.transfer, tile));
        }
        ++receive_counts[a.transfer][static_cast<std::size_t>(match - transfer.destinations.begin())];
        // Bus use is [start, end); the memory end plays no part in the bus checks.
        receive_bus.emplace_back(a.start_cycle, a.end_cycle);
      } else {
        if (transfer.source_tile != tile || transfer.source_address != a.address) {
          return invariant(fmt::format("phase {} transfer {} has a mismatched send activity", p, a.transfer));
        }
        ++send_counts[a.transfer];
        send_bus.emplace_back(a.start_cycle, a.end_cycle);
      }
    }
    // Send and receive buses are checked apart, so one send and one receive of a tile may share
    // cycles here; only their memory access is checked below.
    for (const auto& [role, bus] : {std::pair{"Send", &send_bus}, std::pair{"Receive", &receive_bus}}) {
      if (bus_intervals_overlap(*bus)) {
        return invariant(fmt::format("phase {} tile {} has overlapping {} bus intervals", p, tile, role));
      }
    }
    for (const ExchangeActivity& s : activities) {
      if (s.kind != ExchangeActivityKind::Send) continue;
      for (const ExchangeActivity& r : activities) {
        if (r.kind != ExchangeActivityKind::Receive) continue;
        // These windows run to memory_end_cycle and must overlap strictly; only then must the two
        // spans also share an effective memory element to fail. Every send of the tile is paired
        // with every receive of the tile.
        if (s.start_cycle < r.memory_end_cycle && r.start_cycle < s.memory_end_cycle &&
            spans_share_effective_memory_element(s.address, s.words, r.address, r.words)) {
          return invariant(fmt::format("phase {} tile {} overlaps send/receive access to one SRAM element", p, tile));
        }
      }
    }
  }

  // Tallies are checked only after all tiles, and every send tally comes before any receive tally,
  // so a missing send is reported ahead of a missing receive.
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    if (send_counts[t] != 1) {
      return invariant(fmt::format("phase {} transfer {} has {} send activities", p, t, send_counts[t]));
    }
  }
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    // A destination with no receive and a destination with two receives both fail here.
    if (std::ranges::any_of(receive_counts[t], [](std::uint64_t count) { return count != 1; })) {
      return invariant(fmt::format("phase {} transfer {} does not have exactly one activity per destination", p, t));
    }
  }
  return {};
}

}  // namespace quelm::exchange
