// The entry of exchange scheduling: every exchange phase of a placed low program becomes a
// cycle-exact physical phase with one exchange program per tile, its activities and the patches a
// repeat loop applies per iteration, beside the captured scheduling problem of the phase.
#pragma once

#include <map>
#include <vector>

#include "drovan/topology.h"
#include "quelm/exchange/error.h"
#include "quelm/exchange/materialize.h"
#include "quelm/exchange/records.h"
#include "quelm/low/program.h"
#include "quelm/place/place.h"

namespace quelm::exchange {

// Lowers the phases one after another, in phase order; the first error ends the call. Only the
// chunk build of a phase runs on the worker pool; the result does not depend on the thread count.
// With `diagnostics`, every phase also emits the event "exchange scheduler diagnostics".
[[nodiscard]] ExchangeResult<LoweredExchanges> lower_exchanges(const low::LowProgram& program,
                                                               const place::Placement& placement,
                                                               const drovan::Topology& topology, bool diagnostics);

// For every body shard that a repeat iterates, the shard of each iteration, in iteration order.
using RepeatRowMap = std::map<low::LowShardId, std::vector<low::LowShardId>>;

// The row map of every repeat run of the program; IncompatibleRepeatRows when two runs give one
// body shard different lists.
[[nodiscard]] ExchangeResult<RepeatRowMap> repeat_row_map(const low::LowProgram& program);

struct LoweredPhase {
  PhysicalExchangePhase phase;
  ExchangeScheduleProblem problem;
};

// One phase of lower_exchanges.
[[nodiscard]] ExchangeResult<LoweredPhase> lower_static_exchanges(const low::LowProgram& program,
                                                                  const place::Placement& placement,
                                                                  const drovan::Topology& topology, bool diagnostics,
                                                                  const RepeatRowMap& rows,
                                                                  const low::ExchangePhase& phase);

// The patches of one tile's program: for every send that reads a body shard of `rows`, each of its
// address words with one value per iteration, pointing at that iteration's shard at the same offset.
// The k-th send group of the program belongs to the k-th send of `sends`.
[[nodiscard]] ExchangeResult<std::vector<ExchangeRowPatch>> repeat_patches(std::span<const std::uint32_t> program,
                                                                           std::span<const SendSource> sends,
                                                                           const RepeatRowMap& rows,
                                                                           const place::Placement& placement);

}  // namespace quelm::exchange
