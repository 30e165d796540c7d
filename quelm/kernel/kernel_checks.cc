// Scenario checks of the kernel conventions: the GEMM and GELU kernels the planner uses most are
// implemented and called as promised.
#include <gtest/gtest.h>

#include <cstdint>
#include <variant>
#include <vector>

#include "quelm/kernel/abi.h"
#include "quelm/kernel/testing/runs.h"
#include "quelm/testing/check.h"

namespace quelm::kernel {
namespace {

using quelm::testing::require;
using quelm::testing::seed_word;
using quelm::testing::WyRand;
using testing::requirement;

mid::AxisTiling axis_tiling(std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block,
                            mid::Padding padding) {
  return mid::AxisTiling{mid::tensor_axis::FromEnd{from_end}, partitions, block, block, padding, std::nullopt};
}

// Every F16 or F32 GEMM variant is an implemented, row-specialized kernel of two pointer operands.
void randomized_gemm_abis_resolve_to_retained_symbols() {
  quelm::testing::for_each_case(seed_word("abi!"), 64, [](WyRand& rng, std::uint64_t) {
    const mid::Precision multiply = rng.coin() ? mid::Precision(mid::precision::F16{}) : mid::precision::F32{};
    const mid::GemmKernelMode mode = rng.coin() ? mid::GemmKernelMode::Initialize : mid::GemmKernelMode::Accumulate;
    mid::GemmWeightLoad weights = mid::GemmWeightLoad::Standard;
    if (std::holds_alternative<mid::precision::F16>(multiply) && rng.coin()) weights = mid::GemmWeightLoad::Interleaved;
    constexpr std::uint32_t columns[] = {32, 64, 128};
    const std::uint32_t output_columns = columns[rng.wide_range(0, 2)];

    const mid::TileKernelSpec spec =
        mid::tile_kernel_spec::Gemm{multiply, mid::AccumulationPrecision::F32, mode, weights, 64, output_columns};
    const mid::OperandRequirement operand = requirement(multiply, testing::untiled_layout());
    const KernelAbi abi = require(tile_kernel_abi(spec, testing::operator_requirements({operand, operand}, operand)));

    QASSERT_EQ(abi.implementation, KernelImplementation::Implemented);
    QASSERT(std::holds_alternative<kernel_symbols::RowSpecialized>(abi.symbols));
    QASSERT_EQ(abi.pointer_registers, (std::vector<std::uint8_t>{3, 4}));
    QASSERT_EQ(abi.link_register, 10);
  });
}

// A GELU whose input and output share one layout gets the supported kernel.
void randomized_gelu_abis_select_supported_layout_paths() {
  quelm::testing::for_each_case(seed_word("gelu"), 64, [](WyRand& rng, std::uint64_t) {
    const auto partitions = static_cast<std::uint16_t>(1u << rng.range(0, 5));
    const mid::Layout layout =
        rng.coin()
            ? mid::Layout{mid::element_order::Amp{mid::AmpMatrixRole::Left},
                          mid::TensorTiling{partitions,
                                            1,
                                            {axis_tiling(2, partitions, 1, mid::Padding::Reject),
                                             axis_tiling(1, 1, 64, mid::Padding::Zero)}},
                          mid::MemoryClass::Ipu21Interleaved}
            : mid::Layout{mid::element_order::RowMajor{},
                          mid::TensorTiling{partitions, 1, {axis_tiling(2, partitions, 1, mid::Padding::Reject)}},
                          mid::MemoryClass::Ipu21Standard};
    const mid::OperandRequirement operand = requirement(mid::precision::F16{}, layout);
    const KernelAbi abi =
        require(tile_kernel_abi(mid::tile_kernel_spec::Gelu{}, testing::operator_requirements({operand}, operand)));

    QASSERT_EQ(abi.implementation, KernelImplementation::Implemented);
    QASSERT_EQ(abi.pointer_registers, (std::vector<std::uint8_t>{3}));
    if (abi.scalar_parameters.empty())
      quelm::testing::fail_check("index out of range: the convention has no scalar parameter");
    QASSERT_EQ(abi.scalar_parameters[0].register_, 4);
    QASSERT_EQ(abi.symbols, KernelSymbols(kernel_symbols::Exact{"tarsk_gelu_tanh_approx_f16"}));
  });
}

TEST(kernel, randomized_gemm_abis_resolve_to_retained_symbols) { randomized_gemm_abis_resolve_to_retained_symbols(); }
TEST(kernel, randomized_gelu_abis_select_supported_layout_paths) {
  randomized_gelu_abis_select_supported_layout_paths();
}

}  // namespace
}  // namespace quelm::kernel
