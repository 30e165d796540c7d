/*
 * Cuts operator candidates down to a small set. Each candidate is priced once, which yields a
 * six-part objective and a compatibility key. Candidates with equal keys form a class, and each
 * class is reduced to the members no other member dominates. The class frontiers are merged and
 * sorted by cycles, total bytes, interleaved bytes and exchange cost. The cheapest member of each
 * class is always kept, then the remaining slots up to `width` are filled in sorted order, so the
 * result can exceed `width` when there are more classes than that.
 */
#include "quelm/mid/retention.h"

#include <algorithm>
#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <tuple>
#include <utility>

#include "quelm/estimate/operator_memory.h"
#include "quelm/mid_types/candidate.h"
#include "quelm/support/arith.h"
#include "quelm/support/parallel.h"

namespace quelm::mid {

bool OperatorCandidateObjective::dominates(const OperatorCandidateObjective& other) const {
  // Dominance means no worse in all six objectives and not identical, so two candidates with equal
  // objectives never dominate each other and both survive pruning.
  return cycles <= other.cycles && peak_standard_bytes <= other.peak_standard_bytes &&
         peak_interleaved_bytes <= other.peak_interleaved_bytes && peak_total_bytes <= other.peak_total_bytes &&
         maximum_standard_temporary_allocation <= other.maximum_standard_temporary_allocation &&
         exchange_cost <= other.exchange_cost && *this != other;
}

// Coarsens an element order to a key: Amp keeps its role, BlockMajor splits only on whether its
// inner order is Matrix, and every other order counts as RowMajor.
ElementOrderCompatibility element_order_compatibility_of(const ElementOrder& order) {
  namespace c = element_order_compatibility;
  if (const auto* amp = std::get_if<element_order::Amp>(&order)) return c::Amp{amp->role};
  if (const auto* block_major = std::get_if<element_order::BlockMajor>(&order)) {
    if (std::holds_alternative<block_major_order::Matrix>(block_major->order)) return c::BlockMajor{};
    return c::TransposedBlockMajor{};
  }
  return c::RowMajor{};
}

// Builds the key that decides which candidates compete. Per input it takes memory class, coarse
// order and local staging; for the output it takes memory class, coarse order and tiled axes. GEMM
// orientation and reduction staging are filled only for a BlockedGemm, and staging only when it
// uses ParallelReduction.
OperatorCandidateCompatibility operator_candidate_compatibility(const OperatorCandidate& candidate) {
  OperatorCandidateCompatibility compatibility;
  compatibility.inputs.reserve(candidate.inputs.size());
  for (const OperandRequirement& input : candidate.inputs) {
    const Layout& layout = input.format.layout;
    compatibility.inputs.push_back(
        OperandCompatibility{layout.memory_class, element_order_compatibility_of(layout.order), input.local_staging});
  }
  const Layout& output = candidate.output.format.layout;
  compatibility.output_memory_class = output.memory_class;
  compatibility.output_order = element_order_compatibility_of(output.order);
  compatibility.output_axes.reserve(output.tiling.axes.size());
  for (const AxisTiling& tiling : output.tiling.axes) compatibility.output_axes.push_back(tiling.axis);
  if (const auto* gemm = std::get_if<operator_dispatch::BlockedGemm>(&candidate.dispatch)) {
    compatibility.orientation = gemm->orientation;
    if (const auto* reduction = std::get_if<gemm_distribution::ParallelReduction>(&gemm->distribution)) {
      compatibility.reduction_staging = reduction->reduction_staging;
    }
  }
  return compatibility;
}

namespace {

// The objectives of a candidate given in parts, its requirements gathered.
OperatorCandidateObjective objective_of(const MidOperator& op, const OperatorDispatch& dispatch,
                                        const OperatorRequirements& requirements, std::span<const TensorType> inputs,
                                        const graph::TensorShape& output_shape, const cost::CostModel& cost_model) {
  const std::vector<TensorType> required = required_input_types(inputs, requirements.inputs);
  // The output type keeps the graph shape but takes the format the candidate requires.
  const TensorType output{output_shape, requirements.output.format};

  const estimate::MemoryEstimate memory = estimate::operator_memory_estimate(dispatch, requirements, required, output);
  const cost::ExchangeFootprint footprint = cost_model.operator_exchange_footprint(dispatch, required, output);
  const std::uint64_t cycles = cost_model.operator_cycles(op, dispatch, requirements, required, output);

  // Exchange cost is 4 × (phases + 42 × chunks per tile), saturating: 3 phases and 2 chunks give 4
  // × (3 + 84) = 348.
  return OperatorCandidateObjective{
      cycles,
      memory.peak.standard,
      memory.peak.interleaved,
      saturating_add(memory.peak.standard, memory.peak.interleaved),
      memory.maximum_standard_temporary_allocation,
      saturating_mul<std::uint64_t>(
          4, saturating_add(footprint.phases,
                            saturating_mul<std::uint64_t>(42, footprint.maximum_transfer_chunks_per_tile)))};
}

}  // namespace

OperatorCandidateObjective operator_candidate_objective(const OperatorCandidate& candidate,
                                                        std::span<const TensorType> inputs,
                                                        const graph::TensorShape& output_shape,
                                                        const cost::CostModel& cost_model) {
  // The candidate is const here, so its requirements are copied; costed_operator_candidate avoids
  // that copy by moving them.
  const OperatorRequirements requirements{candidate.inputs, candidate.output, candidate.output_aliasing,
                                          candidate.memory_relations};
  return objective_of(candidate.operator_, candidate.dispatch, requirements, inputs, output_shape, cost_model);
}

std::vector<OperatorCandidate> retain_costed_operator_candidates(std::vector<CostedOperatorCandidate> costed,
                                                                 std::size_t width) {
  std::vector<std::vector<CostedOperatorCandidate>> segments;
  // A single segment, so the arrival order is the vector's order.
  segments.push_back(std::move(costed));
  return retain_costed_operator_candidate_segments(std::move(segments), width);
}

std::vector<OperatorCandidate> retain_costed_operator_candidate_segments(
    std::vector<std::vector<CostedOperatorCandidate>> segments, std::size_t width) {
  // The candidates in arrival order, where they are: joining the segments would copy them all.
  std::size_t count = 0;
  for (const std::vector<CostedOperatorCandidate>& segment : segments) count += segment.size();
  // These pointers stay valid because `segments` is not resized after this point, and candidates
  // are later moved out through them.
  std::vector<CostedOperatorCandidate*> costed;
  costed.reserve(count);
  for (std::vector<CostedOperatorCandidate>& segment : segments) {
    for (CostedOperatorCandidate& candidate : segment) costed.push_back(&candidate);
  }

  // Classes never affect each other, so each keeps its own frontier. Classes are numbered by first
  // arrival; a member's arrival number breaks the ties of the sorts below.
  boost::unordered_flat_map<OperatorCandidateCompatibility, std::size_t, boost::hash<OperatorCandidateCompatibility>>
      class_of;
  std::vector<std::size_t> classes(costed.size());
  std::vector<std::vector<std::size_t>> members;
  for (std::size_t n = 0; n < costed.size(); ++n) {
    // The key is moved out of the candidate into the map, so a candidate's compatibility field is
    // emptied once it is classed; class numbers follow first arrival.
    const auto [entry, inserted] = class_of.try_emplace(std::move(costed[n]->compatibility), members.size());
    if (inserted) members.emplace_back();
    classes[n] = entry->second;
    members[entry->second].push_back(n);
  }

  // A member that dominates another is ahead of it in the order of all six objectives, so taking a
  // class in that order, a member is on the frontier exactly when no frontier member taken before
  // it dominates it (whatever dominates it is dominated by, or is, a frontier member). Ties are
  // never dominated, so every member with the objectives of a frontier member stays.
  const auto objectives = [&](std::size_t n) {
    const OperatorCandidateObjective& o = costed[n]->objective;
    // The arrival number comes last, making the order total, so equal objectives sort the same way
    // on every run.
    return std::tuple(o.cycles, o.peak_standard_bytes, o.peak_interleaved_bytes, o.peak_total_bytes,
                      o.maximum_standard_temporary_allocation, o.exchange_cost, n);
  };
  // Classes are filtered in parallel, and each task moves out only its own members entry.
  const std::vector<std::vector<std::size_t>> frontiers = parallel_map_index(members.size(), [&](std::size_t cls) {
    std::vector<std::size_t> order = std::move(members[cls]);
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return objectives(a) < objectives(b); });
    std::vector<std::size_t> frontier;
    for (const std::size_t n : order) {
      const OperatorCandidateObjective& objective = costed[n]->objective;
      // Compares against every frontier member so far, which is quadratic in frontier size.
      if (std::ranges::none_of(frontier, [&](std::size_t m) { return costed[m]->objective.dominates(objective); })) {
        frontier.push_back(n);
      }
    }
    return frontier;
  });

  std::vector<std::size_t> sorted;
  for (const auto& frontier : frontiers) sorted.insert(sorted.end(), frontier.begin(), frontier.end());
  const auto sort_key = [&](std::size_t n) {
    const OperatorCandidateObjective& o = costed[n]->objective;
    return std::tuple(o.cycles, o.peak_total_bytes, o.peak_interleaved_bytes, o.exchange_cost, n);
  };
  // The arrival number again breaks ties, so the merged order is deterministic regardless of how
  // the classes were scheduled.
  std::ranges::sort(sorted, [&](std::size_t a, std::size_t b) { return sort_key(a) < sort_key(b); });

  std::vector<bool> kept(sorted.size(), false);
  std::vector<bool> class_seen(frontiers.size(), false);
  std::size_t kept_count = 0;
  // Marks the first, and so cheapest by sort_key, member of each class, with no regard to `width`.
  for (std::size_t position = 0; position < sorted.size(); ++position) {
    const std::size_t cls = classes[sorted[position]];
    if (!class_seen[cls]) {
      class_seen[cls] = true;
      kept[position] = true;
      ++kept_count;
    }
  }
  // Fills the remaining slots in sorted order until `width` is reached; a zero width keeps only
  // the class representatives.
  for (std::size_t position = 0; position < sorted.size() && kept_count < width; ++position) {
    if (!kept[position]) {
      kept[position] = true;
      ++kept_count;
    }
  }

  std::vector<OperatorCandidate> result;
  result.reserve(kept_count);
  for (std::size_t position = 0; position < sorted.size(); ++position) {
    // Output keeps the sorted order, and each kept candidate is moved out of its segment.
    if (kept[position]) result.push_back(std::move(costed[sorted[position]]->candidate));
  }
  return result;
}

CostedOperatorCandidate costed_operator_candidate(OperatorCandidate candidate, std::span<const TensorType> inputs,
                                                  const graph::TensorShape& output_shape,
                                                  const cost::CostModel& cost_model) {
  // The requirements are lent to the costing and taken back: the search costs thousands of
  // variants per plan set, and a copy of each one's requirements is several heap blocks.
  OperatorRequirements requirements{std::move(candidate.inputs), std::move(candidate.output),
                                    std::move(candidate.output_aliasing), std::move(candidate.memory_relations)};
  const OperatorCandidateObjective objective =
      objective_of(candidate.operator_, candidate.dispatch, requirements, inputs, output_shape, cost_model);
  candidate.inputs = std::move(requirements.inputs);
  candidate.output = std::move(requirements.output);
  candidate.output_aliasing = std::move(requirements.output_aliasing);
  candidate.memory_relations = std::move(requirements.memory_relations);
  // Computed after the restore, because the key reads the candidate's inputs and output layout.
  OperatorCandidateCompatibility compatibility = operator_candidate_compatibility(candidate);
  return CostedOperatorCandidate{std::move(candidate), objective, std::move(compatibility)};
}

std::vector<OperatorCandidate> retain_precise_operator_candidates(std::vector<OperatorCandidate> candidates,
                                                                  std::span<const TensorType> inputs,
                                                                  const graph::TensorShape& output_shape,
                                                                  const cost::CostModel& cost_model,
                                                                  std::size_t width) {
  // Costing dominates the generators' time and each candidate is priced on its own, so the
  // candidates are costed on the worker pool; results come back in input order.
  std::vector<CostedOperatorCandidate> costed = parallel_map_index(candidates.size(), [&](std::size_t i) {
    // Each input candidate is moved from, and the results come back in index order, so retention's
    // arrival numbers follow the input order.
    return costed_operator_candidate(std::move(candidates[i]), inputs, output_shape, cost_model);
  });
  return retain_costed_operator_candidates(std::move(costed), width);
}

}  // namespace quelm::mid
