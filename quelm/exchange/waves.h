// The matching-waves order of a point-to-point phase: waves in which every tile sends at most one
// transfer and receives at most one, each wave a maximum matching of the ready transfers between
// sending and receiving tiles, kept close to a reference order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quelm/exchange/records.h"

namespace quelm::exchange {

// A tile may send, and receive, at most this many transfers of a phase ordered in waves.
inline constexpr std::size_t MAXIMUM_WAVE_DEGREE = 32;

// The order of `transfers` as successive waves of ready transfers, or none (the candidate
// declines) for fewer than 2 transfers, a transfer with other than one destination, a tile sending
// or receiving more than MAXIMUM_WAVE_DEGREE transfers, or a wave that matches nothing. A transfer's
// rank is its position in `reference` (the last rank when absent): within a wave, lower ranks win
// ties and come first. Every hazard of memory_dependencies runs forward in the order.
std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(std::span<const PendingTransfer> transfers,
                                                                           std::uint16_t tile_count,
                                                                           std::span<const std::size_t> reference);

// The state of one maximum matching between sending tiles (left) and receiving tiles (right), the
// edges being candidate transfers from a sending tile to the tile of their first destination.
struct ReadyMatching {
  ReadyMatching(std::span<const PendingTransfer> transfers, std::span<const std::vector<std::size_t>> candidates,
                std::uint16_t tile_count);

  // Marks a sending tile outside the current layering.
  static constexpr std::uint64_t UNLAYERED = UINT64_MAX;

  std::span<const PendingTransfer> transfers;
  // Per sending tile, its candidate transfers in preference order.
  std::span<const std::vector<std::size_t>> candidates;
  // Per sending tile: its matched transfer.
  std::vector<std::optional<std::size_t>> matched_transfer;
  // Per receiving tile: the sending tile matched to it.
  std::vector<std::optional<std::uint16_t>> matched_sender;
  // Per sending tile: its layer in the current phase of the matching.
  std::vector<std::uint64_t> distance;
};

// Looks for an augmenting path from `sender` along the layers, taking candidates in list order, and
// applies it; a sending tile from which none leads leaves the layering.
bool augment_ready_matching(std::uint16_t sender, ReadyMatching& matching);

// A maximum matching (Hopcroft-Karp) of the candidate transfers, `candidates` indexed by sending
// tile, visiting `senders` in the given order: the matched transfers by ascending sending tile.
// Every tile must be below `tile_count` and every candidate have a destination (stops the process
// otherwise).
std::vector<std::size_t> maximum_ready_matching(std::span<const PendingTransfer> transfers,
                                                std::span<const std::vector<std::size_t>> candidates,
                                                std::span<const std::uint16_t> senders, std::uint16_t tile_count);

}  // namespace quelm::exchange
