/*
 * Orders a point-to-point phase as successive waves in which each tile sends at most one transfer
 * and receives at most one. point_to_point_matching_wave_order rejects phases that fits_waves
 * refuses and builds the hazard graph from memory_dependencies. Each round then groups the ready
 * transfers by sending tile into preference-sorted candidate lists, takes a maximum matching
 * through maximum_ready_matching, appends that wave and releases the successors it unblocks. The
 * matching is Hopcroft-Karp over one shared ReadyMatching: layer sets breadth-first distances from
 * the unmatched senders, and augment_ready_matching then follows those distances depth-first, so
 * layer must run before each round of augmentations.
 */
#include "quelm/exchange/waves.h"

#include <algorithm>
#include <deque>
#include <tuple>

#include "quelm/exchange/hazards.h"
#include "quelm/support/arith.h"
#include "quelm/support/assert.h"

namespace quelm::exchange {

namespace {

// Rank of a transfer absent from the reference; as the largest value it sorts after every ranked
// transfer.
constexpr std::uint64_t kUnranked = UINT64_MAX;

std::uint16_t receiver_of(const PendingTransfer& transfer) { return at(transfer.destinations, 0).tile; }

// Whether every transfer is point-to-point and no tile sends or receives more than a wave order
// can keep short.
bool fits_waves(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  std::vector<std::size_t> sends(tile_count, 0);
  std::vector<std::size_t> receives(tile_count, 0);
  for (const PendingTransfer& transfer : transfers) {
    if (transfer.destinations.size() != 1) return false;
    // Pre-increment rejects only on a tile's 33rd send or receive, so exactly MAXIMUM_WAVE_DEGREE
    // still fits.
    if (++at(sends, transfer.source_tile) > MAXIMUM_WAVE_DEGREE) return false;
    if (++at(receives, receiver_of(transfer)) > MAXIMUM_WAVE_DEGREE) return false;
  }
  return true;
}

// Layers the sending tiles from the unmatched ones; whether a free receiving tile is reachable.
bool layer(ReadyMatching& m, std::span<const std::uint16_t> senders) {
  std::deque<std::uint16_t> queue;
  for (const std::uint16_t u : senders) {
    // Unmatched senders seed the search at layer 0; matched senders are reached only through the
    // receiver they hold.
    if (!at(m.matched_transfer, u)) {
      m.distance[u] = 0;
      queue.push_back(u);
    } else {
      m.distance[u] = ReadyMatching::UNLAYERED;
    }
  }
  bool free_reachable = false;
  while (!queue.empty()) {
    const std::uint16_t u = queue.front();
    queue.pop_front();
    for (const std::size_t g : at(m.candidates, u)) {
      const std::optional<std::uint16_t> u2 = at(m.matched_sender, receiver_of(at(m.transfers, g)));
      // A free receiver can end an augmenting path; the search continues so that every reachable
      // sender still gets a layer.
      if (!u2) {
        free_reachable = true;
      } else if (at(m.distance, *u2) == ReadyMatching::UNLAYERED) {
        m.distance[*u2] = m.distance[u] + 1;
        queue.push_back(*u2);
      }
    }
  }
  return free_reachable;
}

}  // namespace

ReadyMatching::ReadyMatching(std::span<const PendingTransfer> transfers_,
                             std::span<const std::vector<std::size_t>> candidates_, std::uint16_t tile_count)
    : transfers(transfers_),
      candidates(candidates_),
      matched_transfer(tile_count),
      matched_sender(tile_count),
      distance(tile_count, UNLAYERED) {
  QUELM_ASSERT(candidates.size() == tile_count, "{} candidate lists for {} tiles", candidates.size(), tile_count);
}

bool augment_ready_matching(std::uint16_t sender, ReadyMatching& m) {
  // Saturating, so a sender at UNLAYERED yields UNLAYERED instead of wrapping to 0.
  const std::uint64_t next_layer = saturating_add(at(m.distance, sender), std::uint64_t{1});
  for (const std::size_t g : at(m.candidates, sender)) {
    const std::uint16_t v = receiver_of(at(m.transfers, g));
    const std::optional<std::uint16_t> u2 = at(m.matched_sender, v);
    // A taken receiver is reclaimed only by rerouting its sender from the next layer, which keeps
    // each augmenting path a shortest one.
    if (!u2 || (m.distance[*u2] == next_layer && augment_ready_matching(*u2, m))) {
      m.matched_transfer[sender] = g;
      m.matched_sender[v] = sender;
      return true;
    }
  }
  // Removing a dead-end sender from the layering stops later searches in this phase from retrying
  // it.
  m.distance[sender] = ReadyMatching::UNLAYERED;
  return false;
}

std::vector<std::size_t> maximum_ready_matching(std::span<const PendingTransfer> transfers,
                                                std::span<const std::vector<std::size_t>> candidates,
                                                std::span<const std::uint16_t> senders, std::uint16_t tile_count) {
  ReadyMatching m(transfers, candidates, tile_count);
  // Each phase relayers from the current matching, and the loop stops once no free receiver is
  // reachable or no augmentation succeeds.
  while (layer(m, senders)) {
    bool augmented = false;
    for (const std::uint16_t u : senders) {
      if (!m.matched_transfer[u] && augment_ready_matching(u, m)) augmented = true;
    }
    if (!augmented) break;
  }
  std::vector<std::size_t> matched;
  // matched_transfer is indexed by sending tile, which is why the result comes out by ascending
  // sending tile.
  for (const std::optional<std::size_t>& g : m.matched_transfer) {
    if (g) matched.push_back(*g);
  }
  return matched;
}

std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(std::span<const PendingTransfer> transfers,
                                                                           std::uint16_t tile_count,
                                                                           std::span<const std::size_t> reference) {
  const std::size_t n = transfers.size();
  if (n < 2 || !fits_waves(transfers, tile_count)) return std::nullopt;

  std::vector<std::uint64_t> rank(n, kUnranked);
  // A transfer listed twice in reference keeps its later position.
  for (std::size_t position = 0; position < reference.size(); ++position) at(rank, reference[position]) = position;
  std::vector<std::vector<std::size_t>> successors(n);
  std::vector<std::size_t> predecessors(n, 0);
  for (const HazardPair& pair : memory_dependencies(transfers, tile_count)) {
    successors[pair.earlier].push_back(pair.later);
    ++predecessors[pair.later];
  }
  // Outstanding words per tile, used to favour busy tiles and reduced as transfers are ordered.
  std::vector<std::uint64_t> send_words(tile_count, 0);
  std::vector<std::uint64_t> receive_words(tile_count, 0);
  for (const PendingTransfer& transfer : transfers) {
    send_words[transfer.source_tile] += transfer.words;
    receive_words[receiver_of(transfer)] += transfer.words;
  }

  // The ready transfers in index order, kept from wave to wave.
  std::vector<std::size_t> ready;
  for (std::size_t t = 0; t < n; ++t) {
    if (predecessors[t] == 0) ready.push_back(t);
  }
  std::vector<std::vector<std::size_t>> candidates(tile_count);
  std::vector<std::uint16_t> senders;
  std::vector<bool> ordered(n, false);
  std::vector<std::size_t> order;
  order.reserve(n);
  while (order.size() < n) {
    senders.clear();
    for (const std::size_t t : ready) {
      std::vector<std::size_t>& list = candidates[transfers[t].source_tile];
      // A tile is added to senders at its first ready transfer only, so each tile appears once.
      if (list.empty()) senders.push_back(transfers[t].source_tile);
      list.push_back(t);
    }
    for (const std::uint16_t tile : senders) {
      std::ranges::sort(candidates[tile], [&](std::size_t a, std::size_t b) {
        const auto key = [&](std::size_t t) {
          // ~ reverses unsigned order, so larger backlogs and transfers come first: with equal
          // rank and backlog, a 10-word transfer (key ~10) sorts before a 4-word one (key ~4).
          return std::tuple(rank[t], ~receive_words[receiver_of(transfers[t])], ~transfers[t].words, t);
        };
        return key(a) < key(b);
      });
    }
    // Senders whose best candidate ranks lower are visited first; ties go to the tile with more
    // outstanding words.
    std::ranges::sort(senders, [&](std::uint16_t a, std::uint16_t b) {
      return std::tuple(rank[candidates[a].front()], ~send_words[a], a) <
             std::tuple(rank[candidates[b].front()], ~send_words[b], b);
    });

    std::vector<std::size_t> wave = maximum_ready_matching(transfers, candidates, senders, tile_count);
    // Emptied so the next wave rebuilds the lists from its own ready transfers.
    for (const std::uint16_t tile : senders) candidates[tile].clear();
    // An empty wave means nothing is ready while transfers remain unordered.
    if (wave.empty()) return std::nullopt;
    std::ranges::sort(wave, [&](std::size_t a, std::size_t b) {
      const auto key = [&](std::size_t t) {
        return std::tuple(rank[t], ~transfers[t].words, transfers[t].source_tile, receiver_of(transfers[t]), t);
      };
      return key(a) < key(b);
    });

    for (const std::size_t t : wave) {
      const PendingTransfer& transfer = transfers[t];
      ordered[t] = true;
      order.push_back(t);
      send_words[transfer.source_tile] =
          saturating_sub<std::uint64_t>(send_words[transfer.source_tile], transfer.words);
      std::uint64_t& received = receive_words[receiver_of(transfer)];
      received = saturating_sub<std::uint64_t>(received, transfer.words);
      for (const std::size_t s : successors[t]) {
        // Released successors join ready but can enter only the next wave, since this wave's
        // candidates are already fixed.
        if (--predecessors[s] == 0) ready.push_back(s);
      }
    }
    // Drops the transfers just ordered and restores index order for the next round.
    std::erase_if(ready, [&](std::size_t t) { return ordered[t]; });
    std::ranges::sort(ready);
  }
  return order;
}

}  // namespace quelm::exchange
