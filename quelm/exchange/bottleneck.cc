/*
 * Builds and solves a mixed-integer model that re-sequences a bottleneck core of transfers on one
 * machine. bottleneck_core_model turns heads, tails, durations and floors into one start variable
 * per transfer and a makespan to minimise. Precedences are read from ancestor bitsets through
 * precedes, and each pair with no precedence gets a 0/1 order variable switched by the big-M that
 * big_m derives. solve_bottleneck_core hands the model to solve_milp and turns the solved starts
 * back into a transfer sequence. Each constraint reads as its terms plus its constant at or below
 * zero.
 */
#include "quelm/exchange/bottleneck.h"

#include <algorithm>
#include <compare>
#include <limits>

#include "quelm/support/arith.h"
#include "quelm/support/assert.h"

namespace quelm::exchange {

namespace {

// Caps the big-M, and with it every start bound. When a head lies past this cap no start is
// feasible and the solve fails.
constexpr std::uint64_t kLargestBigM = (std::uint64_t{1} << 31) - 1;

double as_double(std::uint64_t value) { return static_cast<double>(value); }

// Every start and the makespan fit below it, and it stays small enough for the solver's
// tolerances: the largest head + duration + tail, plus every duration, plus both floors.
std::uint64_t big_m(const BottleneckCoreProblem& problem) {
  std::uint64_t longest = 0;
  std::uint64_t durations = 0;
  for (const std::size_t transfer : problem.core) {
    const std::uint64_t duration = problem.durations[transfer];
    longest =
        std::max(longest, saturating_add(saturating_add(problem.heads[transfer], duration), problem.tails[transfer]));
    durations = saturating_add(durations, duration);
  }
  // Worked example: durations 1, 1, 1, tails 0, 100, 0, and zero heads and floors give longest 101
  // and durations 3, so the big-M is 104.
  const std::uint64_t sum =
      saturating_add(saturating_add(saturating_add(longest, durations), problem.release_floor), problem.tail_floor);
  // The lower clamp of 1 keeps the bound positive for an empty or all-zero core.
  return std::clamp<std::uint64_t>(sum, 1, kLargestBigM);
}

bool precedes(const BottleneckCoreProblem& problem, std::size_t before, std::size_t after) {
  const std::optional<std::size_t> position = problem.core_positions[before];
  // A transfer without a core position has no bit in any ancestor set, so it precedes nothing.
  if (!position) return false;
  const std::vector<std::uint64_t>& ancestors = at(problem.ancestor_sets, after);
  const std::size_t word = *position / 64;
  // A word past the end of the ancestor set counts as clear.
  return word < ancestors.size() && (ancestors[word] >> (*position % 64) & 1) != 0;
}

}  // namespace

std::optional<BottleneckCoreModel> bottleneck_core_model(const BottleneckCoreProblem& problem) {
  for (const std::size_t transfer : problem.core) {
    QUELM_ASSERT(transfer < problem.heads.size() && transfer < problem.tails.size() &&
                     transfer < problem.durations.size() && transfer < problem.core_positions.size(),
                 "core transfer {} outside the per-transfer lists (heads {}, tails {}, durations {}, positions {})",
                 transfer, problem.heads.size(), problem.tails.size(), problem.durations.size(),
                 problem.core_positions.size());
  }
  const std::span<const std::size_t> core = problem.core;
  const std::size_t k = core.size();
  // A lone transfer may lack a position, because precedes is only called for pairs. With two or
  // more transfers, every one of them needs a position.
  if (k >= 2 && std::ranges::any_of(core, [&](std::size_t t) { return !problem.core_positions[t]; })) {
    return std::nullopt;
  }

  BottleneckCoreModel built;
  const double m = as_double(big_m(problem));
  built.big_m = m;
  MilpModel& model = built.model;
  // Bounding starts and makespan by the big-M makes any schedule that needs more time infeasible.
  for (std::size_t i = 0; i < k; ++i) built.starts.push_back(model.add_integer_variable(0.0, m));
  built.makespan = model.add_integer_variable(0.0, m);

  // Pairs (i, j), i before j in core order, that no precedence orders get y(i, j): 1 places j
  // after i, 0 places i after j.
  struct OrderPair {
    std::size_t i;
    std::size_t j;
    MilpVariable y;
  };
  std::vector<OrderPair> order_pairs;
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = i + 1; j < k; ++j) {
      if (!precedes(problem, core[i], core[j]) && !precedes(problem, core[j], core[i])) {
        // Ordered pairs get a precedence row below instead, so they never carry an order variable.
        order_pairs.push_back(OrderPair{i, j, model.add_integer_variable(0.0, 1.0)});
      }
    }
  }
  model.objective = {MilpTerm{built.makespan, 1.0}};

  const auto start = [&](std::size_t i) { return built.starts[i]; };
  const auto duration = [&](std::size_t i) { return as_double(problem.durations[core[i]]); };
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t transfer = core[i];
    // s(i) >= max(h(i), R)
    model.add_constraint({{start(i), -1.0}}, as_double(std::max(problem.heads[transfer], problem.release_floor)));
    // C >= s(i) + p(i) + max(q(i), Q)
    model.add_constraint({{start(i), 1.0}, {built.makespan, -1.0}},
                         duration(i) + as_double(std::max(problem.tails[transfer], problem.tail_floor)));
  }
  // s(after) >= s(before) + p(before)
  const auto add_precedence = [&](std::size_t before, std::size_t after) {
    model.add_constraint({{start(before), 1.0}, {start(after), -1.0}}, duration(before));
  };
  // Each pair is checked in both directions, so one precedence row is added whichever way the pair
  // is ordered.
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = i + 1; j < k; ++j) {
      if (precedes(problem, core[i], core[j])) {
        add_precedence(i, j);
      } else if (precedes(problem, core[j], core[i])) {
        add_precedence(j, i);
      }
    }
  }
  // With y = 1 the first row binds and the second is loosened by M; with y = 0 it is the reverse.
  // The row count is two per transfer, one per precedence and two per unordered pair. For example,
  // 3 transfers with one precedence give 6 + 1 + 4 = 11 rows.
  for (const OrderPair& pair : order_pairs) {
    // s(j) >= s(i) + p(i) - M (1 - y)
    model.add_constraint({{start(pair.i), 1.0}, {pair.y, m}, {start(pair.j), -1.0}}, duration(pair.i) - m);
    // s(i) >= s(j) + p(j) - M y
    model.add_constraint({{start(pair.j), 1.0}, {pair.y, -m}, {start(pair.i), -1.0}}, duration(pair.j));
  }
  return built;
}

std::optional<std::vector<std::size_t>> solve_bottleneck_core(const BottleneckCoreProblem& problem,
                                                              double time_limit_seconds) {
  const std::optional<BottleneckCoreModel> built = bottleneck_core_model(problem);
  if (!built) return std::nullopt;
  // Any solver failure, including no proven optimum within the time limit, yields nothing.
  const std::expected<std::vector<double>, MilpFailure> values = solve_milp(built->model, time_limit_seconds);
  if (!values) return std::nullopt;

  struct Solved {
    double start;
    std::uint64_t rank;
    std::size_t transfer;
  };
  std::vector<Solved> solved;
  for (std::size_t i = 0; i < problem.core.size(); ++i) {
    const std::size_t transfer = problem.core[i];
    solved.push_back(Solved{(*values)[built->starts[i].index], at(problem.ranks, transfer), transfer});
  }
  std::ranges::stable_sort(solved, [](const Solved& a, const Solved& b) {
    // strong_order gives the doubles a total order, and equal starts fall back to rank. Because
    // the sort is stable, transfers whose starts and ranks both tie keep their core order.
    const std::strong_ordering by_start = std::strong_order(a.start, b.start);
    return by_start != 0 ? by_start < 0 : a.rank < b.rank;
  });
  std::vector<std::size_t> sequence;
  for (const Solved& entry : solved) sequence.push_back(entry.transfer);
  return sequence;
}

}  // namespace quelm::exchange
