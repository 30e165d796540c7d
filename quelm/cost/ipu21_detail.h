// Internal to the IPU21 cost model: device constants and the GEMM cycle formula.
#pragma once

#include <cstdint>
#include <span>

#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/operator.h"
#include "quelm/support/arith.h"

namespace quelm::cost::ipu21 {

inline constexpr std::uint64_t kCallOverhead = 11;
// One exchange phase or synchronisation.
inline constexpr std::uint64_t kExchangePhase = 600;

// The formulas' arithmetic, saturating.
inline std::uint64_t add(std::uint64_t a, std::uint64_t b) { return saturating_add(a, b); }
inline std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return saturating_mul(a, b); }

// The number of reduction rounds of a parallel-reduction GEMM: one for Complete staging over more
// than one inner partition, one per extra partition when Streamed.
std::uint64_t reduction_rounds(const mid::gemm_distribution::ParallelReduction& reduction);

std::uint64_t gemm_cycles(const mid::mid_operator::Gemm& op, const mid::OperatorDispatch& dispatch,
                          const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> inputs,
                          const mid::TensorType& output);

}  // namespace quelm::cost::ipu21
