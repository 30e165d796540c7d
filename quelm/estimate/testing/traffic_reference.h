// A brute-force model of re-tiling traffic, which the conversion traffic estimate is compared
// against in tests and checks.
#pragma once

#include "quelm/estimate/traffic.h"
#include "quelm/graph/ids.h"
#include "quelm/mid_types/layout.h"

namespace quelm::estimate::testing {

// Re-tiling traffic counted box by box on the per-tile boxes of both layouts, every element 2
// bytes. A region that a source box on the target box's own tile can supply is local; any other
// comes from the first source box (in box order) that gives exactly that region, and a region that
// several target boxes need from one source tile is sent once.
//
// It sums and counts all local fragments of a target box, where the estimate takes the largest one
// and counts one, so the two agree only where no target box has two local fragments.
ConversionTraffic conversion_traffic_reference(const graph::TensorShape& shape, const mid::Layout& from,
                                               const mid::Layout& to);

}  // namespace quelm::estimate::testing
