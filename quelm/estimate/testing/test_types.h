// The old home of the test builders, kept while the low-stage tests written against it move over
// to quelm/mid/testing/builders.h (same functions, same meanings). Include builders.h instead.
#pragma once

#include "quelm/mid/testing/builders.h"

namespace quelm::estimate::testing {
using namespace mid::builders;
}  // namespace quelm::estimate::testing
