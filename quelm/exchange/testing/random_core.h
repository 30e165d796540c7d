// Random bottleneck cores and their exact answer by enumeration, for the tests and the benchmark.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quelm/exchange/bottleneck.h"
#include "quelm/testing/wyrand.h"

namespace quelm::exchange::testing {

// A core among more transfers than it holds, with every per-transfer list owned.
struct RandomCore {
  std::vector<std::size_t> core;
  std::vector<std::optional<std::size_t>> core_positions;
  std::vector<std::vector<std::uint64_t>> ancestor_sets;
  std::vector<std::uint64_t> heads;
  std::vector<std::uint64_t> tails;
  std::vector<std::uint32_t> durations;
  std::uint64_t release_floor = 0;
  std::uint64_t tail_floor = 0;
  std::vector<std::uint64_t> ranks;
  // (before, after) as indices into `core`: the precedences the ancestor sets encode.
  std::vector<std::pair<std::size_t, std::size_t>> precedences;

  BottleneckCoreProblem problem() const {
    return BottleneckCoreProblem{.core = core,
                                 .core_positions = core_positions,
                                 .ancestor_sets = ancestor_sets,
                                 .heads = heads,
                                 .tails = tails,
                                 .durations = durations,
                                 .release_floor = release_floor,
                                 .tail_floor = tail_floor,
                                 .ranks = ranks};
  }
};

// `size` core transfers scattered among up to 4 more, with acyclic random precedences, core
// positions spread over two ancestor-set words, and ancestor bits of positions outside the core
// (as an earlier, fixed part of a longer core leaves them).
inline RandomCore random_core(quelm::testing::WyRand& rng, std::size_t size) {
  RandomCore c;
  const std::size_t transfers = size + rng.wide_range(0, 4);
  std::vector<std::size_t> indices(transfers);
  std::iota(indices.begin(), indices.end(), std::size_t{0});
  for (std::size_t i = transfers; i > 1; --i) std::swap(indices[i - 1], indices[rng.wide_range(0, i - 1)]);
  c.core.assign(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(size));

  c.core_positions.assign(transfers, std::nullopt);
  c.ancestor_sets.assign(transfers, std::vector<std::uint64_t>(2, 0));
  std::vector<std::size_t> positions(128);
  std::iota(positions.begin(), positions.end(), std::size_t{0});
  for (std::size_t i = 0; i < size; ++i) {
    std::swap(positions[i], positions[rng.wide_range(i, positions.size() - 1)]);
    c.core_positions[c.core[i]] = positions[i];
  }
  for (std::size_t t = 0; t < transfers; ++t) {
    c.heads.push_back(rng.wide_range(0, 60));
    c.tails.push_back(rng.wide_range(0, 60));
    c.durations.push_back(rng.range(1, 20));
    c.ranks.push_back(rng.wide_range(0, 1000));
    // A bit of a position no core transfer holds.
    const std::size_t outside = positions[rng.wide_range(size, positions.size() - 1)];
    c.ancestor_sets[t][outside / 64] |= std::uint64_t{1} << (outside % 64);
  }
  c.release_floor = rng.coin() ? 0 : rng.wide_range(0, 40);
  c.tail_floor = rng.coin() ? 0 : rng.wide_range(0, 40);

  // Precedences only from an earlier to a later place of a random topological order.
  std::vector<std::size_t> topological(size);
  std::iota(topological.begin(), topological.end(), std::size_t{0});
  for (std::size_t i = size; i > 1; --i) std::swap(topological[i - 1], topological[rng.wide_range(0, i - 1)]);
  for (std::size_t a = 0; a < size; ++a) {
    for (std::size_t b = a + 1; b < size; ++b) {
      if (rng.range(0, 3) != 0) continue;
      const std::size_t before = topological[a];
      const std::size_t after = topological[b];
      const std::size_t position = *c.core_positions[c.core[before]];
      c.ancestor_sets[c.core[after]][position / 64] |= std::uint64_t{1} << (position % 64);
      c.precedences.emplace_back(before, after);
    }
  }
  return c;
}

// The makespan of running the core in `sequence` (transfer indices), each transfer as early as its
// head, the release floor and the transfer before it allow.
inline std::uint64_t sequence_makespan(const RandomCore& c, std::span<const std::size_t> sequence) {
  std::uint64_t free = 0;
  std::uint64_t makespan = 0;
  for (const std::size_t t : sequence) {
    const std::uint64_t start = std::max({free, c.heads[t], c.release_floor});
    free = start + c.durations[t];
    makespan = std::max(makespan, free + std::max(c.tails[t], c.tail_floor));
  }
  return makespan;
}

inline bool respects_precedences(const RandomCore& c, std::span<const std::size_t> sequence) {
  const auto place = [&](std::size_t core_index) {
    return std::ranges::find(sequence, c.core[core_index]) - sequence.begin();
  };
  return std::ranges::all_of(c.precedences, [&](const auto& p) { return place(p.first) < place(p.second); });
}

// The smallest makespan over every sequence of the core that keeps its precedences.
inline std::uint64_t best_makespan(const RandomCore& c) {
  std::vector<std::size_t> sequence = c.core;
  std::ranges::sort(sequence);
  std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
  do {
    if (respects_precedences(c, sequence)) best = std::min(best, sequence_makespan(c, sequence));
  } while (std::ranges::next_permutation(sequence).found);
  return best;
}

}  // namespace quelm::exchange::testing
