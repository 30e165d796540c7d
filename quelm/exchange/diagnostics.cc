#include "quelm/exchange/diagnostics.h"

#include <algorithm>
#include <limits>

#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/log.h"
#include "quelm/support/try.h"

namespace quelm::exchange {

namespace {

using namespace exchange_lowering_error;

constexpr std::size_t kChainTailRecords = 12;
constexpr std::size_t kBusiestTiles = 8;

// The records from the first of the chain that ends last to its tail.
std::vector<std::size_t> critical_chain(std::span<const PhaseChunkRecord> records) {
  std::vector<std::size_t> chain;
  if (records.empty()) return chain;
  std::size_t tail = 0;
  for (std::size_t r = 1; r < records.size(); ++r) {
    if (records[r].end >= records[tail].end) tail = r;
  }
  // A predecessor is always an earlier record, so the walk ends.
  for (std::optional<std::size_t> r = tail; r; r = at(records, *r).predecessor) chain.push_back(*r);
  std::ranges::reverse(chain);
  return chain;
}

bool intersects(std::span<const MemoryElement> a, std::span<const MemoryElement> b) {
  return std::ranges::any_of(a, [&](const MemoryElement& e) { return std::ranges::find(b, e) != b.end(); });
}

}  // namespace

void PhaseDiagnostics::record(std::uint16_t source_tile, std::uint32_t source_address,
                              std::span<const TransferDestination> destinations, std::uint32_t words,
                              std::uint32_t start, std::uint32_t end, std::uint16_t gate_tile) {
  const std::size_t index = records.size();
  const std::optional<std::size_t> predecessor = at(tiles, gate_tile).last_record;
  PhaseTileDiagnostics& source = at(tiles, source_tile);
  ++source.source_roles;
  source.source_words += words;
  source.last_record = index;
  for (const TransferDestination& destination : destinations) {
    PhaseTileDiagnostics& tile = at(tiles, destination.tile);
    ++tile.destination_roles;
    tile.destination_words += words;
    tile.last_record = index;
  }
  source_words += words;
  destination_words += std::uint64_t{words} * destinations.size();
  if (destinations.size() >= 2) ++multicast_chunks;
  maximum_fanout = std::max<std::uint64_t>(maximum_fanout, destinations.size());
  records.push_back(PhaseChunkRecord{
      .predecessor = predecessor,
      .destinations = {destinations.begin(), destinations.end()},
      .source_address = source_address,
      .words = words,
      .start = start,
      .end = end,
      .source_tile = source_tile,
      .gate_tile = gate_tile,
  });
}

PhaseDiagnosticsSummary PhaseDiagnostics::summarize(std::uint32_t horizon, std::span<const TileFreeCycles> tile_free,
                                                    const drovan::PhaseProgramBuilder& builder) const {
  PhaseDiagnosticsSummary summary;
  summary.scheduled_chunks = records.size();
  summary.multicast_chunks = multicast_chunks;
  summary.maximum_fanout = maximum_fanout;
  summary.maximum_endpoint_roles = maximum_endpoint_roles;
  summary.source_words = source_words;
  summary.destination_words = destination_words;
  summary.scheduled_horizon_cycles = horizon;
  const auto event_cycles = [&](std::size_t t) {
    return t < builder.schedules().size() ? builder.schedules()[t].horizon() : 0u;
  };
  std::uint64_t padding = 0;
  std::vector<BusyTile> busy;
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    const PhaseTileDiagnostics& tile = tiles[t];
    const TileFreeCycles free = at(tile_free, t);
    summary.role_word_lower_bound_cycles =
        std::max({summary.role_word_lower_bound_cycles, tile.source_words, tile.destination_words});
    summary.maximum_scheduled_wait_cycles =
        std::max({summary.maximum_scheduled_wait_cycles, saturating_sub<std::uint64_t>(free.send, tile.source_words),
                  saturating_sub<std::uint64_t>(free.receive, tile.destination_words)});
    const std::uint32_t cycles = event_cycles(t);
    const std::uint32_t pad = saturating_sub(horizon, cycles);
    if (cycles != 0) {
      padding += pad;
      summary.maximum_final_padding_cycles = std::max(summary.maximum_final_padding_cycles, pad);
    }
    if (tile.source_roles != 0 || tile.destination_roles != 0) {
      busy.emplace_back(static_cast<std::uint16_t>(t), tile.source_roles, tile.destination_roles, tile.source_words,
                        tile.destination_words, free.send, free.receive, cycles, pad);
    }
  }
  summary.scheduler_excess_cycles = saturating_sub<std::uint64_t>(horizon, summary.role_word_lower_bound_cycles);
  const std::size_t active = builder.active_tile_count();
  summary.mean_final_padding_cycles = active == 0 ? 0 : padding / active;

  const std::vector<std::size_t> chain = critical_chain(records);
  summary.critical_chain_length = chain.size();
  for (std::size_t k = chain.size() - std::min(chain.size(), kChainTailRecords); k < chain.size(); ++k) {
    const PhaseChunkRecord& r = records[chain[k]];
    summary.critical_chain_tail.emplace_back(chain[k], r.source_tile, r.source_address, r.destinations, r.words,
                                             r.start, r.end, r.gate_tile);
  }

  // Most words first, then the latest free cycle, then the lower tile.
  std::ranges::sort(busy, [](const BusyTile& a, const BusyTile& b) {
    const auto key = [](const BusyTile& t) {
      const auto& [tile, sr, dr, sw, dw, sf, rf, ec, pad] = t;
      return std::tuple(~(sw + dw), ~std::max(sf, rf), tile);
    };
    return key(a) < key(b);
  });
  busy.resize(std::min(busy.size(), kBusiestTiles));
  summary.busiest_tiles = std::move(busy);
  return summary;
}

void PhaseDiagnostics::emit(low::ExchangePhaseId phase, const low::WorkProvenance& provenance, std::uint32_t horizon,
                            std::span<const TileFreeCycles> tile_free,
                            const drovan::PhaseProgramBuilder& builder) const {
  const PhaseDiagnosticsSummary s = summarize(horizon, tile_free, builder);
  log::event(log::kExchange, log::Level::Info, "exchange scheduler diagnostics", log::field("phase", phase.value),
             log::field("provenance", provenance), log::field("scheduled_chunks", s.scheduled_chunks),
             log::field("multicast_chunks", s.multicast_chunks), log::field("maximum_fanout", s.maximum_fanout),
             log::field("maximum_endpoint_roles", s.maximum_endpoint_roles), log::field("source_words", s.source_words),
             log::field("destination_words", s.destination_words),
             log::field("role_word_lower_bound_cycles", s.role_word_lower_bound_cycles),
             log::field("scheduled_horizon_cycles", s.scheduled_horizon_cycles),
             log::field("scheduler_excess_cycles", s.scheduler_excess_cycles),
             log::field("maximum_scheduled_wait_cycles", s.maximum_scheduled_wait_cycles),
             log::field("mean_final_padding_cycles", s.mean_final_padding_cycles),
             log::field("maximum_final_padding_cycles", s.maximum_final_padding_cycles),
             log::field("critical_chain_length", s.critical_chain_length),
             log::field("critical_chain_tail", s.critical_chain_tail), log::field("busiest_tiles", s.busiest_tiles));
}

ExchangeResult<ExchangeTileDiagnostic> diagnose_exchange_tile(const PhysicalExchangePhase& phase, std::uint16_t tile,
                                                              std::uint32_t row_base) {
  if (tile >= phase.programs.size()) return fail(DiagnosticTile{tile});
  const std::vector<std::uint32_t>& program = phase.programs[tile];
  const std::optional<std::uint32_t> words = checked_cast<std::uint32_t>(program.size());
  if (!words) return fail(Overflow{});
  ExchangeTileDiagnostic diagnostic{
      .row_elements = memory_elements(row_base, *words),
      .program = {},
      .activities = {},
      .phase = phase.id.value,
      .row_base = row_base,
      .tile = tile,
  };
  if (tile >= phase.activities.size()) return fail(DiagnosticTile{tile});
  for (const ExchangeActivity& activity : phase.activities[tile]) {
    std::vector<MemoryElement> elements = memory_elements(activity.address, activity.words);
    const bool overlaps = intersects(elements, diagnostic.row_elements);
    diagnostic.activities.push_back(ExchangeActivityDiagnostic{
        .memory_elements = std::move(elements),
        .transfer = activity.transfer,
        .start_cycle = activity.start_cycle,
        .end_cycle = activity.end_cycle,
        .memory_end_cycle = activity.memory_end_cycle,
        .address = activity.address,
        .words = activity.words,
        .kind = activity.kind,
        .overlaps_row = overlaps,
    });
  }
  QUELM_TRY(diagnostic.program, from_fabric(drovan::diagnostic::diagnose_plan_program(program, true, row_base)));
  return diagnostic;
}

}  // namespace quelm::exchange
