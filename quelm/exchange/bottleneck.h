// The bottleneck core: the last few transfers of one tile in one role, re-sequenced as a one-machine
// scheduling problem with release heads, delivery tails and precedences, written as a MILP.
//
// The shifting-bottleneck search that builds these cores from a materialised schedule, and the
// plateau score it reports, sit on top of the exchange scheduler and live beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quelm/exchange/milp.h"

namespace quelm::exchange {

// One core and the per-transfer data it reads, all indexed by transfer index and borrowed for the
// call. Core transfer i precedes core transfer j when i's core position is set in j's ancestor set.
struct BottleneckCoreProblem {
  // The transfers to re-sequence, in their current sequence.
  std::span<const std::size_t> core;
  // A transfer's bit in the ancestor sets: its place in the whole bottleneck core.
  std::span<const std::optional<std::size_t>> core_positions;
  // The core transfers that must precede a transfer, as bits over core positions (64 per word; bits
  // past the last word are clear).
  std::span<const std::vector<std::uint64_t>> ancestor_sets;
  // Earliest start.
  std::span<const std::uint64_t> heads;
  // Work that must follow the transfer's end.
  std::span<const std::uint64_t> tails;
  std::span<const std::uint32_t> durations;
  // No core transfer starts before the release floor or ends with less than the tail floor after it.
  std::uint64_t release_floor = 0;
  std::uint64_t tail_floor = 0;
  // Position in the current order; breaks ties between equal solved starts only.
  std::span<const std::uint64_t> ranks;
};

// The model of a core and the variables its answer is read from.
struct BottleneckCoreModel {
  MilpModel model;
  // Bound of every start and of the makespan, and the weight that switches an order constraint off.
  double big_m = 0.0;
  // One start per core transfer, in core order.
  std::vector<MilpVariable> starts;
  MilpVariable makespan;
};

inline constexpr double kBottleneckCoreTimeLimitSeconds = 2.0;

// The model that minimises the core's makespan: starts at or after max(head, release floor), the
// makespan at or after every start + duration + max(tail, tail floor), precedences kept, and an
// integer order variable choosing the sequence of every pair that no precedence orders. Nothing when
// the core has two or more transfers and one of them has no core position. A core transfer index
// outside the per-transfer lists is the caller's broken invariant and stops the process.
[[nodiscard]] std::optional<BottleneckCoreModel> bottleneck_core_model(const BottleneckCoreProblem& problem);

// The core's transfers in their new sequence: sorted by solved start, equal starts by ascending
// rank. Nothing when the model cannot be built or the solver proves no optimum within the limit.
// (Only tests pass another limit: sanitizer builds slow the solver down many times.)
[[nodiscard]] std::optional<std::vector<std::size_t>> solve_bottleneck_core(
    const BottleneckCoreProblem& problem, double time_limit_seconds = kBottleneckCoreTimeLimitSeconds);

}  // namespace quelm::exchange
