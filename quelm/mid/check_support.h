// Helpers shared by the plan-search checks and unit tests: the layouts they build, the standard
// check configuration, the standard planning road, the assertions on lowered graphs and the
// check-only cost model.
#pragma once

#include <cstdint>

#include "quelm/graph/ids.h"
#include "quelm/mid/layout.h"
#include "quelm/mid/precision.h"

namespace quelm::mid::checks {

// Row-major over `tiles` tiles, the second-to-last axis split into `tiles` parts (block 1, padding
// Reject, no tile stride).
Layout row_major(std::uint16_t tiles, MemoryClass memory_class = MemoryClass::Ipu21Standard);

// Row-major, every tile holding the whole tensor.
Layout replicated(std::uint16_t tiles, MemoryClass memory_class = MemoryClass::Ipu21Standard);

TensorType tensor(graph::TensorShape shape, Precision precision, Layout layout);

}  // namespace quelm::mid::checks
