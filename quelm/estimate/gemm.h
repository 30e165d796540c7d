// Estimates of GEMM plans: the partial-sum tensor, the panel buffer, the operand bytes a tile
// fetches from other tiles and the exchange phases of the reduction.
#pragma once

#include <cstdint>
#include <span>

#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/operator.h"

namespace quelm::estimate {

// 0 for Normal, 1 for Swapped: the GEMM input that carries K on the side the formulas read. The
// other input, 1 - index, is the loaded operand.
std::size_t orientation_index(mid::GemmOrientation orientation);

// The tensor that holds a GEMM plan's partial sums: the output itself unless the dispatch is a
// parallel reduction, which accumulates on its own row x column grid in interleaved memory.
mid::TensorType gemm_partial_tensor(const mid::OperatorDispatch& dispatch, const mid::TensorType& output);

// Whether a blocked GEMM stages its loaded operand (the input the orientation does not name) in a
// panel buffer.
bool gemm_uses_panel_buffer(const mid::OperatorDispatch& dispatch, const mid::TensorType& operand,
                            const mid::TensorType& output);

// The operand bytes that the tile receiving the most must fetch from other tiles; the largest
// 64-bit value unless there are exactly two matrix inputs and every axis involved has a plan.
std::uint64_t gemm_remote_bytes_per_tile(std::span<const mid::TensorType> inputs, const mid::TensorType& output);

// Exchange phases of a blocked GEMM: one per inner block of K, none when nothing is remote.
std::uint64_t gemm_exchange_phase_count(const mid::OperatorDispatch& dispatch, std::span<const mid::TensorType> inputs,
                                        const mid::TensorType& output);

// The same for a caller that already has gemm_remote_bytes_per_tile(inputs, output), which walks
// every tile.
std::uint64_t gemm_exchange_phase_count_from_remote(const mid::OperatorDispatch& dispatch,
                                                    std::span<const mid::TensorType> inputs,
                                                    std::uint64_t remote_bytes);

}  // namespace quelm::estimate
