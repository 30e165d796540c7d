/*
 * Builds candidate orders for one exchange phase by re-sequencing a single bottleneck tile, and
 * places each candidate in full. A candidate takes the highest unfixed tile that ends at the
 * horizon and collects the transfers that use it in the role it frees later. It then builds a
 * constraint graph from the hazards plus every other tile's send and receive chains in the working
 * order. Heads, tails, ancestor bit sets, durations and ranks from that graph feed
 * solve_bottleneck_core on the core's last transfers, and the answer is written back into the
 * core's slots. The search repeats this once per tile.
 */
#include "quelm/exchange/shifting_bottleneck.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <queue>
#include <ranges>
#include <utility>

#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/try.h"

namespace quelm::exchange {

namespace {

using Role = ExchangeActivityKind;

// Any role but Send counts as receiving, so the tile must then be one of the destinations.
bool uses(const PendingTransfer& transfer, std::uint16_t tile, Role role) {
  if (role == Role::Send) return transfer.source_tile == tile;
  return std::ranges::any_of(transfer.destinations, [&](const TransferDestination& d) { return d.tile == tile; });
}

// A tile beyond the builder's per-tile schedules counts as ending at cycle 0.
std::uint32_t tile_event_cycles(const MaterializedSchedule& schedule, std::size_t tile) {
  const auto& schedules = schedule.builder.schedules();
  return tile < schedules.size() ? schedules[tile].horizon() : 0;
}

// At least one cycle, so that every edge of the constraint graph adds to a head or a tail.
std::uint32_t span_cycles(std::uint32_t start, std::uint32_t end) {
  // Saturation turns an end before its start into 0 before the floor of 1 applies. Start 10 and
  // end 25 give 15; start 10 and end 10 give 1.
  return std::max(saturating_sub(end, start), std::uint32_t{1});
}

// The order every transfer must keep while the bottleneck is re-sequenced: the hazards, and the
// working schedule's sequence of sends and of receives on every tile but the bottleneck in its role.
struct ConstraintGraph {
  // successors and predecessors hold the same edges seen from either end, both indexed by
  // transfer.
  std::vector<std::vector<std::size_t>> successors;
  std::vector<std::vector<std::size_t>> predecessors;
};

// Edges come from every hazard (earlier before later) and from consecutive users of each tile in
// the given order: one chain of senders and one chain of receivers per tile. The bottleneck's
// chain in the role being re-sequenced is left out, so only hazards and other chains constrain its
// transfers.
ConstraintGraph constraint_graph(const ScheduleInputs& inputs, std::span<const HazardPair> hazards,
                                 std::span<const std::size_t> order, std::uint16_t bottleneck, Role role) {
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  edges.reserve(hazards.size() + order.size());
  for (const HazardPair& pair : hazards) edges.emplace_back(pair.earlier, pair.later);
  std::vector<std::optional<std::size_t>> last_sender(inputs.tile_count);
  std::vector<std::optional<std::size_t>> last_receiver(inputs.tile_count);
  // Links f after the tile's previous user in this chain, then makes f that user, so each tile's
  // users form a path in order.
  const auto follow = [&](std::optional<std::size_t>& last, std::size_t f) {
    if (last) edges.emplace_back(*last, f);
    last = f;
  };
  for (const std::size_t f : order) {
    const PendingTransfer& transfer = at(inputs.transfers, f);
    // Only the chain matching both the bottleneck and the role is skipped; the same transfer still
    // joins the chains of its other tiles.
    if (role != Role::Send || transfer.source_tile != bottleneck) follow(at(last_sender, transfer.source_tile), f);
    for (const TransferDestination& d : transfer.destinations) {
      if (role != Role::Receive || d.tile != bottleneck) follow(at(last_receiver, d.tile), f);
    }
  }
  // A hazard may repeat a chain edge, so sorting then unique leaves each pair once. It also leaves
  // every adjacency list in ascending order.
  std::ranges::sort(edges);
  const auto [first, last] = std::ranges::unique(edges);
  edges.erase(first, last);

  ConstraintGraph graph{.successors = std::vector<std::vector<std::size_t>>(inputs.transfers.size()),
                        .predecessors = std::vector<std::vector<std::size_t>>(inputs.transfers.size())};
  for (const auto& [before, after] : edges) {
    graph.successors[before].push_back(after);
    graph.predecessors[after].push_back(before);
  }
  return graph;
}

// Kahn's order, the smallest ready index first; nothing when a cycle leaves transfers unreached.
std::optional<std::vector<std::size_t>> topological_order(const ConstraintGraph& graph) {
  const std::size_t n = graph.successors.size();
  std::vector<std::size_t> waiting(n);
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t t = 0; t < n; ++t) {
    // A transfer waits for as many completions as it has predecessors, and is released when the
    // count reaches zero.
    waiting[t] = graph.predecessors[t].size();
    if (waiting[t] == 0) ready.push(t);
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    const std::size_t t = ready.top();
    ready.pop();
    order.push_back(t);
    for (const std::size_t s : graph.successors[t]) {
      if (--waiting[s] == 0) ready.push(s);
    }
  }
  // A transfer on a cycle never reaches zero waits, so a short order means the constraints
  // contradict each other.
  if (order.size() != n) return std::nullopt;
  return order;
}

// What the core model reads of every transfer.
struct CoreData {
  // Per transfer, heads is the longest chain of placement spans leading into it, and tails the
  // longest chain after its own span. positions gives its index in the core, if it is in the core.
  // ancestors is the bit set of core positions that must come before it, durations its time on the
  // bottleneck in the role, and ranks its index in the working order.
  std::vector<std::uint64_t> heads;
  std::vector<std::uint64_t> tails;
  std::vector<std::optional<std::size_t>> positions;
  std::vector<std::vector<std::uint64_t>> ancestors;
  std::vector<std::uint32_t> durations;
  std::vector<std::uint64_t> ranks;
};

CoreData core_data(const ScheduleInputs& inputs, const MaterializedSchedule& working, const ConstraintGraph& graph,
                   std::span<const std::size_t> topological, std::span<const std::size_t> core,
                   std::uint16_t bottleneck, Role role) {
  const std::size_t n = inputs.transfers.size();
  CoreData data;

  // Heads and tails from the working schedule's placement spans along the constraint graph.
  std::vector<std::uint32_t> placed(n, 1);
  // Transfers with no placement keep a span of 1.
  for (std::size_t t = 0; t < n; ++t) {
    if (const std::optional<TransferPlacement>& p = working.placements[t]) {
      placed[t] = span_cycles(p->start_cycle, p->end_cycle);
    }
  }
  data.heads.assign(n, 0);
  // Topological order finalises every predecessor's head before it is used. A successor of a
  // transfer with head 0 and span 15 gets at least 15; another predecessor with head 5 and span 20
  // lifts it to 25.
  for (const std::size_t t : topological) {
    const std::uint64_t reach = saturating_add<std::uint64_t>(data.heads[t], placed[t]);
    for (const std::size_t s : graph.successors[t]) data.heads[s] = std::max(data.heads[s], reach);
  }
  data.tails.assign(n, 0);
  // Walked backward, so each successor's tail is final before it is read. A tail excludes the
  // transfer's own span, which heads add instead.
  for (const std::size_t t : std::views::reverse(topological)) {
    for (const std::size_t s : graph.successors[t]) {
      data.tails[t] = std::max(data.tails[t], saturating_add<std::uint64_t>(placed[s], data.tails[s]));
    }
  }

  // Ancestor sets over core positions, closed along the graph.
  data.positions.assign(n, std::nullopt);
  for (std::size_t i = 0; i < core.size(); ++i) data.positions[core[i]] = i;
  // One 64-bit word per 64 core positions, rounded up: 8 core transfers need 1 word and 65 need 2.
  const std::size_t words = (core.size() + 63) / 64;
  data.ancestors.assign(n, std::vector<std::uint64_t>(words, 0));
  // In topological order every predecessor's set is already complete. A transfer's set is
  // therefore each predecessor's own position, when that predecessor is in the core, plus that
  // predecessor's ancestors.
  for (const std::size_t c : topological) {
    std::vector<std::uint64_t>& set = data.ancestors[c];
    for (const std::size_t p : graph.predecessors[c]) {
      if (const std::optional<std::size_t> position = data.positions[p]) {
        set[*position / 64] |= std::uint64_t{1} << (*position % 64);
      }
      for (std::size_t w = 0; w < words; ++w) set[w] |= data.ancestors[p][w];
    }
  }

  // The bottleneck's own occupation by each of its transfers in the role.
  data.durations.assign(n, 1);
  // Transfers with no activity of this role on the bottleneck keep a duration of 1.
  for (const ExchangeActivity& activity : at(working.activities, bottleneck)) {
    if (activity.kind == role) {
      at(data.durations, activity.transfer) = span_cycles(activity.start_cycle, activity.end_cycle);
    }
  }

  data.ranks.assign(n, 0);
  for (std::size_t position = 0; position < working.order.size(); ++position) {
    at(data.ranks, working.order[position]) = position;
  }
  return data;
}

// Maps each transfer to its position in order and requires each hazard's earlier transfer to sit
// before its later one. order must list each transfer index once.
bool runs_every_hazard_forward(std::span<const std::size_t> order, std::span<const HazardPair> hazards) {
  std::vector<std::size_t> positions(order.size());
  for (std::size_t position = 0; position < order.size(); ++position) at(positions, order[position]) = position;
  return std::ranges::all_of(
      hazards, [&](const HazardPair& pair) { return at(positions, pair.earlier) < at(positions, pair.later); });
}

}  // namespace

PlateauScore schedule_plateau_score(const MaterializedSchedule& schedule) {
  // Tiles beyond the builder's schedules count as 0, so with a horizon of 0 every tile counts as
  // ending there.
  PlateauScore score{.horizon = schedule.horizon, .tiles = 0, .sum = 0};
  for (std::size_t tile = 0; tile < schedule.builder.tile_count(); ++tile) {
    const std::uint32_t cycles = tile_event_cycles(schedule, tile);
    if (cycles == schedule.horizon) ++score.tiles;
    score.sum += cycles;
  }
  return score;
}

std::string plateau_text(const PlateauScore& score) {
  return fmt::format("({}, {}, {})", score.horizon, score.tiles, score.sum);
}

std::optional<BottleneckCandidate> shifting_bottleneck_candidate(const ScheduleInputs& inputs,
                                                                 std::span<const HazardPair> hazards,
                                                                 const MaterializedSchedule& working,
                                                                 const std::vector<bool>& fixed,
                                                                 double time_limit_seconds) {
  // Every transfer must already be placed, since the core, the ranks and the refill all walk
  // working.order.
  QUELM_ASSERT(working.order.size() == inputs.transfers.size(), "the working schedule places {} of {} transfers",
               working.order.size(), inputs.transfers.size());
  BottleneckCandidate candidate;

  // The highest tile that ends at the horizon and has not been treated.
  std::optional<std::uint16_t> bottleneck;
  // Counts down so the highest qualifying tile wins; the post-decrement also stops cleanly after
  // tile 0.
  for (std::size_t tile = inputs.tile_count; tile-- > 0;) {
    if (!at(fixed, tile) && tile_event_cycles(working, tile) == working.horizon) {
      bottleneck = static_cast<std::uint16_t>(tile);
      break;
    }
  }
  if (!bottleneck) return std::nullopt;
  candidate.tile = *bottleneck;
  const TileFreeCycles free = at(working.tile_free, candidate.tile);
  // Receive only when receiving frees strictly later; a tie picks Send.
  candidate.role = free.receive > free.send ? Role::Receive : Role::Send;

  // The core is collected in working order, which the refill below relies on.
  for (const std::size_t t : working.order) {
    if (uses(at(inputs.transfers, t), candidate.tile, candidate.role)) candidate.core.push_back(t);
  }
  const std::span<const std::size_t> core = candidate.core;
  // A core of one transfer has nothing to re-sequence, and a core above the limit is left to other
  // tiles.
  if (core.size() < 2 || core.size() > kLargestBottleneckCore) return std::nullopt;

  const ConstraintGraph graph = constraint_graph(inputs, hazards, working.order, candidate.tile, candidate.role);
  const std::optional<std::vector<std::size_t>> topological = topological_order(graph);
  if (!topological) return std::nullopt;
  const CoreData data = core_data(inputs, working, graph, *topological, core, candidate.tile, candidate.role);

  // The prefix keeps its sequence; the suffix may not start before the prefix has gone through the
  // bottleneck.
  const std::size_t k = std::min(core.size(), kBottleneckSuffix);
  const std::span<const std::size_t> prefix = core.first(core.size() - k);
  const std::span<const std::size_t> suffix = core.last(k);
  std::uint64_t release_floor = 0;
  // The prefix runs back to back on the bottleneck, each transfer starting no earlier than its
  // head. Heads 0 and 30 with durations 20 and 5 give 20, then max(20, 30) + 5 = 35.
  for (const std::size_t t : prefix) {
    release_floor = saturating_add<std::uint64_t>(std::max(release_floor, data.heads[t]), data.durations[t]);
  }

  const std::optional<std::vector<std::size_t>> solved = solve_bottleneck_core(
      BottleneckCoreProblem{
          .core = suffix,
          .core_positions = data.positions,
          .ancestor_sets = data.ancestors,
          .heads = data.heads,
          .tails = data.tails,
          .durations = data.durations,
          .release_floor = release_floor,
          .tail_floor = 0,
          .ranks = data.ranks,
      },
      time_limit_seconds);
  // An unchanged suffix would only rebuild the working order, so it yields no candidate.
  if (!solved || std::ranges::equal(*solved, suffix)) return std::nullopt;

  // The core's slots in the working order, refilled in slot order from the new core sequence.
  std::vector<std::size_t> sequence(prefix.begin(), prefix.end());
  sequence.insert(sequence.end(), solved->begin(), solved->end());
  candidate.order = working.order;
  // The core was collected in working order and sequence has the same length, so each core slot
  // takes the next entry and the iterator ends exactly at the end. For example, order 4, 7, 2, 9
  // with core 7, 9 and new sequence 9, 7 becomes 4, 9, 2, 7.
  auto next = sequence.begin();
  for (std::size_t& slot : candidate.order) {
    if (uses(inputs.transfers[slot], candidate.tile, candidate.role)) slot = *next++;
  }
  // Moving a core transfer into an earlier core slot can place it before a non-core transfer it
  // depends on, so the whole order is checked.
  if (!runs_every_hazard_forward(candidate.order, hazards)) return std::nullopt;
  return candidate;
}

ExchangeResult<std::size_t> shifting_bottleneck_search(const ScheduleInputs& inputs, OptimizedSchedule& best,
                                                       double time_limit_seconds) {
  const std::size_t n = inputs.transfers.size();
  // With fewer than two transfers no core can reach two, so nothing is materialised.
  if (n < 2) return 0;
  const std::vector<HazardPair> hazards = memory_dependencies(inputs.transfers, inputs.tile_count);
  // Tiles stay fixed across passes, so each tile is tried at most once.
  std::vector<bool> fixed_tiles(inputs.tile_count, false);
  MaterializedSchedule working = best.schedule;
  std::size_t materialised = 0;
  for (std::size_t pass = 0; pass < kShiftingBottleneckPasses; ++pass) {
    std::optional<BottleneckCandidate> candidate =
        shifting_bottleneck_candidate(inputs, hazards, working, fixed_tiles, time_limit_seconds);
    if (!candidate) break;
    // The tile is fixed before materialising, so a later pass moves on even when this candidate is
    // not kept.
    fixed_tiles[candidate->tile] = true;
    QUELM_TRY(MaterializedSchedule schedule, materialize_schedule_order(inputs, candidate->order));
    ++materialised;
    // The report compares the working schedule's score before this pass with the candidate's
    // score.
    if (n > kShiftingBottleneckReportTransfers) {
      fmt::print(stderr, "exchange shifting-bottleneck candidate: transfers={} state={} candidate={}\n", n,
                 plateau_text(schedule_plateau_score(working)), plateau_text(schedule_plateau_score(schedule)));
    }
    // Only a strictly shorter horizon replaces the best and sets its kind.
    if (schedule.horizon < best.schedule.horizon) {
      best.schedule = schedule;
      best.selected_kind = SHIFTING_BOTTLENECK_CANDIDATE;
    }
    // An equal horizon is also taken as working, so later passes start from a different order on
    // the same plateau.
    if (schedule.horizon <= working.horizon) working = std::move(schedule);
  }
  return materialised;
}

}  // namespace quelm::exchange
