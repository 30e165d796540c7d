// How long tests that need the MILP solver's answers let one solve run.
#pragma once

namespace quelm::exchange::testing {

// Out of the solver's reach: the limit is not what these tests are about. Under ThreadSanitizer
// the solver runs about a hundred times slower, and on a loaded machine one random core has taken
// over two minutes; ctest's own timeout still stops a solve that hangs.
inline constexpr double kPatientSeconds = 600.0;

}  // namespace quelm::exchange::testing
