// The entry of tile-level lowering: the planned mid graph becomes the low program.
#pragma once

#include <expected>

#include "quelm/low/error.h"
#include "quelm/low/program.h"
#include "quelm/mid_types/config.h"
#include "quelm/mid_types/plan.h"

namespace quelm::low {

// Cuts every mid value into shards by its layout, turning the owner groups of parameters (a
// parameter and the values derived from it, by storage class) so that their bytes spread over the
// tiles, lowers the operations into per-tile work and assembles the program. Reads the
// configuration's tile count (the schedule capacity) and its profiling and checkpoint flags; keeps
// and changes nothing of its arguments.
[[nodiscard]] std::expected<LowProgram, LowLoweringError> lower_to_tiles(const mid::MidGraph& graph,
                                                                         const mid::PipelineConfig& config);

}  // namespace quelm::low
