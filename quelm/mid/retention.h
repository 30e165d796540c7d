// Pareto retention of costed GEMM candidates: a candidate is dropped when another one that offers
// the same interface to its neighbours is at least as good in all six objectives and better in one;
// of the survivors a width-limited selection is kept, always with the best of every interface.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quelm/cost/cost_model.h"
#include "quelm/graph/ids.h"
#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/operator.h"
#include "quelm/support/debug.h"

namespace quelm::mid {

// Six costs of a candidate, all minimized.
struct OperatorCandidateObjective {
  std::uint64_t cycles = 0;
  std::uint64_t peak_standard_bytes = 0;
  std::uint64_t peak_interleaved_bytes = 0;
  std::uint64_t peak_total_bytes = 0;
  std::uint64_t maximum_standard_temporary_allocation = 0;
  // 4 x (phases + 42 x the most transfer chunks of one tile), saturating.
  std::uint64_t exchange_cost = 0;

  // No worse in every field and not equal: an objective never dominates an equal one.
  bool dominates(const OperatorCandidateObjective& other) const;

  friend bool operator==(const OperatorCandidateObjective&, const OperatorCandidateObjective&) = default;
};
QUELM_RECORD(OperatorCandidateObjective, (cycles, peak_standard_bytes, peak_interleaved_bytes, peak_total_bytes,
                                          maximum_standard_temporary_allocation, exchange_cost))

namespace element_order_compatibility {

struct RowMajor {
  friend bool operator==(const RowMajor&, const RowMajor&) = default;
  friend auto operator<=>(const RowMajor&, const RowMajor&) = default;
};
QUELM_RECORD(RowMajor, ())

struct BlockMajor {
  friend bool operator==(const BlockMajor&, const BlockMajor&) = default;
  friend auto operator<=>(const BlockMajor&, const BlockMajor&) = default;
};
QUELM_RECORD(BlockMajor, ())

struct TransposedBlockMajor {
  friend bool operator==(const TransposedBlockMajor&, const TransposedBlockMajor&) = default;
  friend auto operator<=>(const TransposedBlockMajor&, const TransposedBlockMajor&) = default;
};
QUELM_RECORD(TransposedBlockMajor, ())

struct Amp {
  AmpMatrixRole role = AmpMatrixRole::Left;
  friend bool operator==(const Amp&, const Amp&) = default;
  friend auto operator<=>(const Amp&, const Amp&) = default;
};
QUELM_TUPLE(Amp, (role))

}  // namespace element_order_compatibility

// An element order reduced to what neighbouring operators must agree on: block sizes are ignored.
using ElementOrderCompatibility =
    std::variant<element_order_compatibility::RowMajor, element_order_compatibility::BlockMajor,
                 element_order_compatibility::TransposedBlockMajor, element_order_compatibility::Amp>;

ElementOrderCompatibility element_order_compatibility_of(const ElementOrder& order);

struct OperandCompatibility {
  MemoryClass memory_class = MemoryClass::Ipu21Standard;
  ElementOrderCompatibility order;
  LocalOperandStaging local_staging = LocalOperandStaging::Direct;
  friend bool operator==(const OperandCompatibility&, const OperandCompatibility&) = default;
  friend auto operator<=>(const OperandCompatibility&, const OperandCompatibility&) = default;
};
QUELM_RECORD(OperandCompatibility, (memory_class, order, local_staging))

// What neighbouring operators and later planning can observe of a candidate; only candidates with
// equal summaries are compared for dominance.
struct OperatorCandidateCompatibility {
  std::vector<OperandCompatibility> inputs;
  MemoryClass output_memory_class = MemoryClass::Ipu21Standard;
  ElementOrderCompatibility output_order;
  // The axis of every output tiling, in tiling order.
  std::vector<TensorAxis> output_axes;
  // Present for a BlockedGemm dispatch.
  std::optional<GemmOrientation> orientation;
  // Present for a parallel-reduction GEMM.
  std::optional<ReductionStaging> reduction_staging;
  friend bool operator==(const OperatorCandidateCompatibility&, const OperatorCandidateCompatibility&) = default;
  friend auto operator<=>(const OperatorCandidateCompatibility&, const OperatorCandidateCompatibility&) = default;
};
QUELM_RECORD(OperatorCandidateCompatibility,
             (inputs, output_memory_class, output_order, output_axes, orientation, reduction_staging))

OperatorCandidateCompatibility operator_candidate_compatibility(const OperatorCandidate& candidate);

// The objectives of a candidate for a GEMM with these inputs and output shape: cycles and exchange
// footprint from the cost model, peaks from the operator memory estimate, all on the candidate's
// required formats.
OperatorCandidateObjective operator_candidate_objective(const OperatorCandidate& candidate,
                                                        std::span<const TensorType> inputs,
                                                        const graph::TensorShape& output_shape,
                                                        const cost::CostModel& cost_model);

struct CostedOperatorCandidate {
  OperatorCandidate candidate;
  OperatorCandidateObjective objective;
  OperatorCandidateCompatibility compatibility;
};

// A candidate with its objectives (as above) and its compatibility class.
CostedOperatorCandidate costed_operator_candidate(OperatorCandidate candidate, std::span<const TensorType> inputs,
                                                  const graph::TensorShape& output_shape,
                                                  const cost::CostModel& cost_model);

// The Pareto frontier of each compatibility class (ties kept, earlier first), sorted by cycles,
// total peak, interleaved peak and exchange cost (stable), reduced to the first `width` positions
// plus the best member of every class.
std::vector<OperatorCandidate> retain_costed_operator_candidates(std::vector<CostedOperatorCandidate> costed,
                                                                 std::size_t width);

// The same over candidates that arrive in segments, one after the other.
std::vector<OperatorCandidate> retain_costed_operator_candidate_segments(
    std::vector<std::vector<CostedOperatorCandidate>> segments, std::size_t width);

// Costs every candidate in order and retains them as above.
std::vector<OperatorCandidate> retain_precise_operator_candidates(std::vector<OperatorCandidate> candidates,
                                                                  std::span<const TensorType> inputs,
                                                                  const graph::TensorShape& output_shape,
                                                                  const cost::CostModel& cost_model, std::size_t width);

}  // namespace quelm::mid
