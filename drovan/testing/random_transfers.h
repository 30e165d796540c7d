// Transfers as the exchange scheduler hands them to a phase, for the library's property and fuzz
// tests: rows from the C600 topology with patched addresses, drawn from a seeded generator.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "drovan/rows.h"
#include "drovan/topology.h"
#include "quelm/support/assert.h"

namespace drovan::test {

// The rows of a point-to-point transfer, paired as the exchange scheduler pairs them.
inline TransferRows point_rows(const Topology& topology, std::uint16_t sender, std::uint16_t receiver,
                               std::uint32_t words, std::uint32_t source_address = 0) {
  auto rows = topology.point_to_point(sender, receiver, words);
  QUELM_ASSERT(rows.has_value());
  TransferRows result;
  result.sender_row = rows->sender_row;
  QUELM_ASSERT(patch_sender_address(result.sender_row, source_address).has_value());
  auto receive_row = finalize_point_receiver(rows->receiver, topology.physical_ids()[sender]);
  QUELM_ASSERT(receive_row.has_value());
  result.receive_rows.push_back(*receive_row);
  return result;
}

struct RandomTransfer {
  std::uint16_t sender = 0;
  std::vector<std::uint16_t> receivers;
  std::uint32_t words = 0;
  TransferRows rows;
};

// Random transfers over `tiles` tiles (at least 2) of the C600: mostly short, sometimes up to the
// largest transfer; point-to-point or multicast to distinct receivers. `next_address` holds each
// tile's next receive address, so that some multicast receives continue the tile's stream.
class RandomTransfers {
 public:
  RandomTransfers(std::uint64_t seed, std::uint16_t tiles)
      : random_(seed), tiles_(tiles), topology_(Topology::c600()), next_address_(tiles, 0) {}

  std::mt19937_64& random() { return random_; }
  std::uint32_t below(std::uint64_t n) { return static_cast<std::uint32_t>(random_() % n); }

  RandomTransfer next() {
    RandomTransfer t;
    t.sender = static_cast<std::uint16_t>(below(tiles_));
    t.words = 1 + (below(8) == 0 ? below(4148) : below(80));
    const bool point = below(2) == 0;
    const std::uint32_t fanout =
        point ? 1 : std::min<std::uint32_t>(tiles_ - 1u, 1 + (below(4) == 0 ? below(12) : below(3)));
    while (t.receivers.size() < fanout) {
      const auto receiver = static_cast<std::uint16_t>(below(tiles_));
      if (receiver != t.sender && std::find(t.receivers.begin(), t.receivers.end(), receiver) == t.receivers.end()) {
        t.receivers.push_back(receiver);
      }
    }
    const std::uint32_t source_address = 4 * below(0x3F000);
    if (point) {
      t.rows = point_rows(topology_, t.sender, t.receivers[0], t.words, source_address);
      return t;
    }
    auto multicast = topology_.multicast(t.sender, t.receivers, t.words, 0);
    QUELM_ASSERT(multicast.has_value());
    t.rows = std::move(*multicast);
    QUELM_ASSERT(patch_sender_address(t.rows.sender_row, source_address).has_value());
    for (std::size_t i = 0; i < t.receivers.size(); ++i) {
      std::uint32_t& next = next_address_[t.receivers[i]];
      const std::uint32_t address = below(2) == 0 && next + 4 * t.words <= 0xFFFFC ? next : 4 * below(0x30000);
      QUELM_ASSERT(patch_receiver_address(t.rows.receive_rows[i], address).has_value());
      next = address + 4 * t.words;
    }
    return t;
  }

 private:
  std::mt19937_64 random_;
  std::uint16_t tiles_;
  Topology topology_;
  std::vector<std::uint32_t> next_address_;
};

}  // namespace drovan::test
