// What one expansion changed in its source branch. The beam search keeps expansions as deltas over
// their sources and builds whole branches only for those it selects: copying every expanded branch
// would cost far more than the expansion itself.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "quelm/graph/ids.h"
#include "quelm/mid/lowering_state.h"
#include "quelm/mid/plan.h"

namespace quelm::mid {

// Applying a delta swaps its contents into the branch, so that undoing it afterwards restores both
// the branch and the delta: the same delta can be applied and undone any number of times.
struct BranchDelta {
  // Values of the source changed in place (an automatic input's layout, a sequence's storage class).
  std::vector<std::pair<MidValueId, MidValue>> replaced_values;
  std::vector<MidValue> appended_values;
  std::vector<MidValueId> automatic_added;
  std::vector<MidValueId> automatic_removed;
  std::vector<MidValueId> parameter_added;
  std::vector<MidValueId> parameter_removed;
  std::vector<MidOperation> appended_operations;
  // Value map entries that differ from the source's; none for an entry the branch does not have.
  std::vector<std::pair<graph::ValueId, std::optional<MidValueId>>> mapped;
};

// The changes of `changed` against `source`, whose values and operations it extends; `changed` is
// left equal to `source` (its peaks aside).
BranchDelta take_delta(const BeamBranch& source, BeamBranch& changed);

void apply_delta(BeamBranch& branch, BranchDelta& delta);
// Reverses the last apply_delta of this delta on this branch.
void undo_delta(BeamBranch& branch, BranchDelta& delta);

// The operator plan of the branch's last operation once the delta is applied.
const std::optional<OperatorPlan>& last_operator_plan(const BeamBranch& source, const BranchDelta& delta);

}  // namespace quelm::mid
