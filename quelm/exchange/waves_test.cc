#include "quelm/exchange/waves.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "quelm/exchange/testing/transfers.h"

namespace quelm::exchange {
namespace {

using testing::chunk;

// A one-word transfer from `source` to `destination`, each at its own address so that nothing
// hazards.
PendingTransfer p2p(std::uint16_t source, std::uint16_t destination, std::uint32_t slot, std::uint32_t words = 1) {
  return chunk(source, 0x10000 + 0x400 * slot, words, {{destination, 0x40000 + 0x400 * slot}});
}

std::vector<std::size_t> identity(std::size_t n) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  return order;
}

TEST(PointToPointMatchingWaveOrder, DeclinesWhatWavesCannotOrder) {
  struct Case {
    std::string name;
    std::vector<PendingTransfer> transfers;
    bool declines;
  };
  const auto fan = [](std::uint32_t count, bool out) {
    std::vector<PendingTransfer> transfers;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto other = static_cast<std::uint16_t>(1 + i % 40);
      transfers.push_back(out ? p2p(0, other, i) : p2p(other, 0, i));
    }
    return transfers;
  };
  const std::vector<Case> cases = {
      {"no transfers", {}, true},
      {"one transfer", {p2p(0, 1, 0)}, true},
      {"a multicast", {p2p(0, 1, 0), chunk(2, 0x10000, 4, {{0, 0x50000}, {1, 0x50000}})}, true},
      {"32 sends of one tile", fan(32, true), false},
      {"33 sends of one tile", fan(33, true), true},
      {"32 receives of one tile", fan(32, false), false},
      {"33 receives of one tile", fan(33, false), true},
  };
  for (const Case& c : cases) {
    const auto order = point_to_point_matching_wave_order(c.transfers, 64, identity(c.transfers.size()));
    EXPECT_EQ(!order.has_value(), c.declines) << c.name;
  }
}

TEST(PointToPointMatchingWaveOrder, NoTileSendsOrReceivesTwiceInOneWave) {
  // Transfer 1 shares its sender (then its receiver) with transfer 0, so it waits for the second
  // wave although it ranks before transfer 2.
  const std::vector<PendingTransfer> one_sender = {p2p(0, 1, 0), p2p(0, 2, 1), p2p(3, 4, 2)};
  const std::vector<PendingTransfer> one_receiver = {p2p(0, 2, 0), p2p(1, 2, 1), p2p(3, 4, 2)};
  for (const auto& transfers : {one_sender, one_receiver}) {
    EXPECT_EQ(point_to_point_matching_wave_order(transfers, 8, identity(3)), (std::vector<std::size_t>{0, 2, 1}));
  }
}

TEST(PointToPointMatchingWaveOrder, IndependentDisjointTransfersFormOneWaveInRankOrder) {
  std::vector<PendingTransfer> transfers;
  for (std::uint16_t i = 0; i < 6; ++i) transfers.push_back(p2p(i, static_cast<std::uint16_t>(6 + i), i, 10u - i));
  const std::vector<std::size_t> reference = {3, 0, 5, 1, 4, 2};
  EXPECT_EQ(point_to_point_matching_wave_order(transfers, 12, reference), reference);
}

TEST(PointToPointMatchingWaveOrder, AWaveIsAMaximumMatchingNotTheGreedyOne) {
  // Tile 0 may send to tile 2 (transfer 0, best ranked) or to tile 3; tile 1 only to tile 2. The
  // augmenting path moves tile 0 to tile 3 so that both send in the first wave.
  const std::vector<PendingTransfer> transfers = {p2p(0, 2, 0), p2p(0, 3, 1), p2p(1, 2, 2)};
  EXPECT_EQ(point_to_point_matching_wave_order(transfers, 4, identity(3)), (std::vector<std::size_t>{1, 2, 0}));
}

TEST(PointToPointMatchingWaveOrder, AHazardSuccessorWaitsForALaterWave) {
  // 1 reads on tile 1 what 0 writes there; both could otherwise share the first wave.
  const std::vector<PendingTransfer> transfers = {chunk(0, 0x10000, 4, {{1, 0x40000}}),
                                                  chunk(1, 0x40000, 4, {{2, 0x40000}}), p2p(3, 0, 5)};
  EXPECT_EQ(point_to_point_matching_wave_order(transfers, 4, std::vector<std::size_t>{1, 2, 0}),
            (std::vector<std::size_t>{2, 0, 1}));
}

TEST(MaximumReadyMatching, ListsTheMatchedTransfersByAscendingSender) {
  const std::vector<PendingTransfer> transfers = {p2p(2, 0, 0), p2p(1, 3, 1), p2p(0, 1, 2), p2p(0, 3, 3)};
  std::vector<std::vector<std::size_t>> candidates(4);
  candidates[0] = {3, 2};
  candidates[1] = {1};
  candidates[2] = {0};
  const std::vector<std::uint16_t> senders = {2, 1, 0};
  EXPECT_EQ(maximum_ready_matching(transfers, candidates, senders, 4), (std::vector<std::size_t>{2, 1, 0}));
}

}  // namespace
}  // namespace quelm::exchange
