// Chunks and scheduling problems made up by hand or drawn at random, for the exchange tests,
// checks and benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "drovan/topology.h"
#include "quelm/exchange/materialize.h"
#include "quelm/exchange/optimize.h"
#include "quelm/exchange/records.h"
#include "quelm/testing/wyrand.h"

namespace quelm::exchange::testing {

// A chunk of `words` words read at `source_address` on `source` and written to `destinations`.
inline PendingTransfer chunk(std::uint16_t source, std::uint32_t source_address, std::uint32_t words,
                             std::vector<TransferDestination> destinations, std::uint32_t shard = 0,
                             std::uint32_t source_offset = 0) {
  return PendingTransfer{
      .destinations = std::move(destinations),
      .source_shard = low::LowShardId{shard},
      .source_offset = source_offset,
      .source_address = source_address,
      .words = words,
      .source_tile = source,
  };
}

// The inputs of one phase on the C600.
struct Phase {
  explicit Phase(std::vector<PendingTransfer> chunks, std::uint16_t tiles = 4)
      : transfers(std::move(chunks)), receive(receive_configuration(transfers, tiles).value()), tile_count(tiles) {}
  ScheduleInputs inputs() const { return ScheduleInputs{topology, transfers, receive, tile_count}; }

  drovan::Topology topology = drovan::Topology::c600();
  std::vector<PendingTransfer> transfers;
  ReceiveConfiguration receive;
  std::uint16_t tile_count;
};

// The problem a phase of these chunks captures.
inline ExchangeScheduleProblem problem_of(const std::vector<PendingTransfer>& transfers, std::uint32_t phase = 0) {
  ExchangeScheduleProblem problem{.transfers = {}, .phase = low::ExchangePhaseId{phase}};
  for (const PendingTransfer& t : transfers) {
    problem.transfers.push_back(ExchangeScheduleTransfer{t.destinations, t.source_tile, t.source_address, t.words});
  }
  return problem;
}

struct RandomPhaseShape {
  std::uint16_t tiles = 8;
  std::uint32_t transfers = 32;
  // At most this many destinations per chunk (and fewer than the tiles).
  std::uint32_t max_destinations = 3;
  std::uint32_t max_words = 256;
  // Sources and destinations are drawn from this many 1 KiB slots of one region, so that reads and
  // writes of one tile overlap and make hazards; 0 keeps reads and writes apart, as a lowered
  // phase does.
  std::uint32_t shared_slots = 8;
};

// A random phase: each chunk from a random tile to distinct other tiles at word-aligned addresses.
inline std::vector<PendingTransfer> random_phase(quelm::testing::WyRand& rng, const RandomPhaseShape& shape) {
  std::vector<PendingTransfer> transfers;
  const std::uint32_t fanout = std::min<std::uint32_t>(shape.max_destinations, shape.tiles - 1u);
  const auto address = [&](std::uint32_t base) {
    if (shape.shared_slots == 0) return base + 256 * rng.range(0, 63);
    return 0x20000 + 1024 * rng.range(0, shape.shared_slots - 1) + 4 * rng.range(0, 63);
  };
  for (std::uint32_t i = 0; i < shape.transfers; ++i) {
    const auto source = static_cast<std::uint16_t>(rng.range(0, shape.tiles - 1u));
    const std::uint32_t count = rng.range(1, fanout);
    std::vector<TransferDestination> destinations;
    while (destinations.size() < count) {
      const auto tile = static_cast<std::uint16_t>(rng.range(0, shape.tiles - 1u));
      if (tile == source || std::ranges::any_of(destinations, [&](const auto& d) { return d.tile == tile; })) continue;
      destinations.push_back(TransferDestination{tile, address(0x40000)});
    }
    const std::uint32_t words = rng.range(1, shape.max_words);
    transfers.push_back(chunk(source, address(0x10000), words, std::move(destinations), i));
  }
  return transfers;
}

}  // namespace quelm::exchange::testing
