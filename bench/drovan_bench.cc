/*
 * Times building one exchange phase program on the C600 topology from a seeded random list of
 * transfers. make_transfers builds the list once per run. rows_of turns each transfer into a
 * sender row and receive rows with patched addresses. BM_BuildPhase places the transfers in list
 * order, tracking for each tile when its send and receive memory are free, and then finishes the
 * builder into encoded tile programs.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "drovan/phase.h"
#include "drovan/topology.h"
#include "quelm/support/assert.h"

namespace {

// destination_addresses[i] belongs to receivers[i].
struct Transfer {
  std::uint16_t sender = 0;
  std::vector<std::uint16_t> receivers;
  std::uint32_t words = 0;
  std::uint32_t source_address = 0;
  std::vector<std::uint32_t> destination_addresses;
};

// A fixed mix of point-to-point transfers and small multicasts over every C600 tile.
std::vector<Transfer> make_transfers(std::size_t count) {
  // The fixed seed makes every run produce the same transfers.
  std::mt19937_64 random(0x6472'6f76'616eull);
  // Returns a value in [0, n) by taking the generator's output modulo n.
  const auto below = [&](std::uint64_t n) { return static_cast<std::uint32_t>(random() % n); };
  std::vector<Transfer> transfers(count);
  for (Transfer& t : transfers) {
    t.sender = static_cast<std::uint16_t>(below(drovan::C600_TILE_COUNT));
    // About one transfer in ten carries 1 to 4148 words; the rest carry 1 to 256.
    t.words = below(10) == 0 ? 1 + below(4148) : 1 + below(256);
    // About a quarter of the transfers are multicasts to 2 to 8 receivers; the rest have a single
    // receiver.
    const std::uint32_t fanout = below(4) == 0 ? 2 + below(7) : 1;
    // Draws again until the transfer has fanout distinct receivers, none of them the sender.
    while (t.receivers.size() < fanout) {
      const auto receiver = static_cast<std::uint16_t>(below(drovan::C600_TILE_COUNT));
      if (receiver != t.sender && std::find(t.receivers.begin(), t.receivers.end(), receiver) == t.receivers.end()) {
        t.receivers.push_back(receiver);
      }
    }
    // Addresses are word aligned: 0x60000 plus a multiple of 4 up to 0xFFFC.
    t.source_address = 0x60000 + 4 * below(0x4000);
    for (std::size_t i = 0; i < t.receivers.size(); ++i) t.destination_addresses.push_back(0x60000 + 4 * below(0x4000));
  }
  return transfers;
}

drovan::TransferRows rows_of(const drovan::Topology& topology, const Transfer& t) {
  drovan::TransferRows rows;
  if (t.receivers.size() == 1) {
    auto point = topology.point_to_point(t.sender, t.receivers[0], t.words);
    QUELM_ASSERT(point.has_value());
    rows.sender_row = point->sender_row;
    // The single receive row is finalized with the sender's physical id.
    auto receive = drovan::finalize_point_receiver(point->receiver, topology.physical_ids()[t.sender]);
    QUELM_ASSERT(receive.has_value());
    rows.receive_rows.push_back(*receive);
  } else {
    auto multicast = topology.multicast(t.sender, t.receivers, t.words, 0);
    QUELM_ASSERT(multicast.has_value());
    rows = std::move(*multicast);
    for (std::size_t i = 0; i < t.receivers.size(); ++i) {
      QUELM_ASSERT(drovan::patch_receiver_address(rows.receive_rows[i], t.destination_addresses[i]).has_value());
    }
  }
  // The source address is patched on the sender row for both routes.
  QUELM_ASSERT(drovan::patch_sender_address(rows.sender_row, t.source_address).has_value());
  return rows;
}

// One phase as the exchange scheduler builds it: per transfer its rows, the earliest offset from
// when its tiles are free, its timing and its placement; then every tile program is encoded and
// checked.
void BM_BuildPhase(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const drovan::Topology topology = drovan::Topology::c600();
  const std::vector<Transfer> transfers = make_transfers(count);
  std::uint32_t horizon = 0;
  for (auto _ : state) {
    drovan::PhaseProgramBuilder builder(drovan::C600_TILE_COUNT);
    std::vector<std::uint32_t> send_free(drovan::C600_TILE_COUNT, 0);
    std::vector<std::uint32_t> receive_free(drovan::C600_TILE_COUNT, 0);
    for (const Transfer& t : transfers) {
      const drovan::TransferRows rows = rows_of(topology, t);
      // The transfer may start once the sender and all its receivers are free. For example, a
      // sender free at 100 with receivers free at 40 and 130 gives 130.
      std::uint32_t start = send_free[t.sender];
      for (const std::uint16_t r : t.receivers) start = std::max(start, receive_free[r]);
      const auto offset = builder.earliest_transfer_offset(t.sender, t.receivers, rows, t.words, start);
      QUELM_ASSERT(offset.has_value());
      const auto timing = builder.transfer_timing_at(t.sender, t.receivers, rows, *offset, t.words);
      QUELM_ASSERT(timing.has_value());
      const auto placed = builder.append_transfer_at(t.sender, t.receivers, rows, *offset, t.words);
      QUELM_ASSERT(placed.has_value());
      // These ends become the start bounds for later transfers that share these tiles.
      send_free[t.sender] = placed->send_memory_end;
      for (std::size_t i = 0; i < t.receivers.size(); ++i)
        receive_free[t.receivers[i]] = placed->receive_memory_ends[i];
    }
    // finish consumes the builder, so each iteration builds a new one.
    auto programs = std::move(builder).finish();
    QUELM_ASSERT(programs.has_value());
    horizon = programs->event_cycles;
    benchmark::DoNotOptimize(programs);
  }
  state.counters["horizon"] = horizon;
  // An iteration-invariant rate, inverted, reports the time per transfer rather than transfers per
  // second.
  state.counters["per_transfer"] = benchmark::Counter(
      static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuildPhase)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
