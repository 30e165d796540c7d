// What later operations can observe of a beam branch, and the deferred outputs that a branch's
// score charges until some consumer claims them.
#pragma once

#include <compare>
#include <cstdint>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "quelm/graph/graph.h"
#include "quelm/graph/ids.h"
#include "quelm/mid/lowering_state.h"
#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/plan.h"
#include "quelm/mid_types/slice.h"
#include "quelm/support/debug.h"

namespace quelm::mid {

// One live graph value as a later operation sees it. Storage classes are renumbered by first
// visit so that the key does not depend on mid value numbering.
struct FutureValueState {
  graph::ValueId origin;
  TensorType tensor_type;
  bool automatic_input = false;
  bool parameter = false;
  std::uint32_t allocation_copies = 1;
  std::uint32_t storage_class = 0;
  friend bool operator==(const FutureValueState&, const FutureValueState&) = default;
  friend auto operator<=>(const FutureValueState&, const FutureValueState&) = default;
};
QUELM_RECORD(FutureValueState, (origin, tensor_type, automatic_input, parameter, allocation_copies, storage_class))

// A live value whose producer left it deferred, with what a consumer would read instead.
struct FutureDeferredState {
  graph::ValueId origin;
  TensorType source_type;
  bool source_automatic_input = false;
  bool source_parameter = false;
  std::uint32_t source_storage_class = 0;
  DeferredTransform transform;
  std::uint64_t unfused_cycles = 0;
  bool claimed = false;
  friend bool operator==(const FutureDeferredState&, const FutureDeferredState&) = default;
  friend auto operator<=>(const FutureDeferredState&, const FutureDeferredState&) = default;
};
QUELM_RECORD(FutureDeferredState, (origin, source_type, source_automatic_input, source_parameter, source_storage_class,
                                   transform, unfused_cycles, claimed))

// The key by which the beam groups branches that leave the rest of the region the same choices.
struct FutureBeamState {
  // One per live graph value the branch holds, in ascending graph value id.
  std::vector<FutureValueState> values;
  // One per value of `values` whose producer has a deferred output, in the same order.
  std::vector<FutureDeferredState> deferred;
  // One per equal-format pair of the region: (a, b, whether their formats are equal now).
  std::vector<std::tuple<graph::ValueId, graph::ValueId, bool>> equal_formats_satisfied;
  friend bool operator==(const FutureBeamState&, const FutureBeamState&) = default;
  friend auto operator<=>(const FutureBeamState&, const FutureBeamState&) = default;
};
QUELM_RECORD(FutureBeamState, (values, deferred, equal_formats_satisfied))

// The graph values an operation reads: its inputs, then for a repeat every value of each iterated
// sequence, in sequence order.
std::vector<graph::ValueId> operation_graph_inputs(const graph::Operation& operation, const graph::ComputeGraph& graph);

// The operation of the branch whose result `value` is (the last one whose first result it is), when
// it leaves that result deferred with a valid source input; null otherwise.
const MidOperation* deferred_producer(const BeamBranch& branch, MidValueId value);

// The deferred results that some operator of the list reads through (the producers named by its
// deferred inputs).
std::set<MidValueId> claimed_deferred_outputs(std::span<const MidOperation> operations);

FutureBeamState future_beam_state(const BeamBranch& branch, const std::set<graph::ValueId>& live,
                                  const RegionPlanningConstraints& constraints);

// The same state written over `key`, whose lists keep their storage: a worker reuses one key for
// every branch it ranks.
void write_future_beam_state(FutureBeamState& key, const BeamBranch& branch, const std::set<graph::ValueId>& live,
                             const RegionPlanningConstraints& constraints);

// The branch's cycles plus the unfused cycles of every deferred output that nobody claimed and
// that no later operation can claim any more (its value has left the live set). Saturating.
std::uint64_t deferred_aware_branch_score(const BeamBranch& branch, const std::set<graph::ValueId>& live);

// Charges every unclaimed deferred output its unfused cycles, once the region's plan is final.
void restore_unclaimed_deferred_costs(std::vector<MidOperation>& operations);

}  // namespace quelm::mid
