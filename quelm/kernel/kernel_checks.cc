// Scenario checks of the kernel conventions and build plans: the GEMM and GELU kernels the planner
// uses most are implemented and called as promised, and a planned batched GEMM compiles one row
// specialization that every one of its runs calls.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "quelm/kernel/abi.h"
#include "quelm/kernel/build_plan.h"
#include "quelm/kernel/materialize.h"
#include "quelm/kernel/testing/runs.h"
#include "quelm/low/lower.h"
#include "quelm/mid/testing/builders.h"
#include "quelm/mid/testing/check_support.h"
#include "quelm/mid/testing/gemm_case.h"
#include "quelm/testing/check.h"

namespace quelm::kernel::tests {
namespace {

using quelm::testing::require;
using quelm::testing::seed_word;
using quelm::testing::WyRand;
using testing::requirement;

}  // namespace

// Every F16 or F32 GEMM variant is an implemented, row-specialized kernel of two pointer operands.
QUELM_CHECK(randomized_gemm_abis_resolve_to_retained_symbols) {
  // Draws 64 GEMM variants from a generator seeded by seed_word, so a failing case comes back on a
  // rerun.
  quelm::testing::for_each_case(seed_word("abi!"), 64, [](WyRand& rng, std::uint64_t) {
    const mid::Precision multiply = rng.coin() ? mid::Precision(mid::precision::F16{}) : mid::precision::F32{};
    const mid::GemmKernelMode mode = rng.coin() ? mid::GemmKernelMode::Initialize : mid::GemmKernelMode::Accumulate;
    mid::GemmWeightLoad weights = mid::GemmWeightLoad::Standard;
    // Interleaved weight loads are only drawn with F16 multiplies; F32 variants always load
    // weights the standard way.
    if (std::holds_alternative<mid::precision::F16>(multiply) && rng.coin()) weights = mid::GemmWeightLoad::Interleaved;
    constexpr std::uint32_t columns[] = {32, 64, 128};
    // wide_range(0, 2) indexes the three widths, so output columns are 32, 64 or 128.
    const std::uint32_t output_columns = columns[rng.wide_range(0, 2)];

    // Accumulation precision and the 64 stay fixed; only precision, mode, weight load and output
    // columns vary between cases.
    const mid::TileKernelSpec spec =
        mid::tile_kernel_spec::Gemm{multiply, mid::AccumulationPrecision::F32, mode, weights, 64, output_columns};
    // Both inputs and the output share one untiled requirement in the multiply precision.
    const mid::OperandRequirement operand = requirement(multiply, testing::untiled_layout());
    const KernelAbi abi = require(tile_kernel_abi(spec, testing::operator_requirements({operand, operand}, operand)));

    QASSERT_EQ(abi.implementation, KernelImplementation::Implemented);
    QASSERT(std::holds_alternative<kernel_symbols::RowSpecialized>(abi.symbols));
    // Every variant drawn must use pointer registers 3 and 4 and link register 10, whatever its
    // precision, mode or width.
    QASSERT_EQ(abi.pointer_registers, (std::vector<std::uint8_t>{3, 4}));
    QASSERT_EQ(abi.link_register, 10);
  });
}

// A GELU whose input and output share one layout gets the supported kernel.
QUELM_CHECK(randomized_gelu_abis_select_supported_layout_paths) {
  quelm::testing::for_each_case(seed_word("gelu"), 64, [](WyRand& rng, std::uint64_t) {
    // The partition count is always a power of two, and both layouts below split by it.
    const auto partitions = static_cast<std::uint16_t>(1u << rng.range(0, 5));
    // Half the cases use the AMP left-role order, an extra zero-padded 64-wide tiling and
    // interleaved memory; the other half use row-major standard memory. The same kernel is
    // expected for either.
    const mid::Layout layout =
        rng.coin() ? mid::Layout{mid::element_order::Amp{mid::AmpMatrixRole::Left},
                                 mid::TensorTiling{partitions,
                                                   1,
                                                   {mid::builders::from_end(2, partitions, 1, mid::Padding::Reject),
                                                    mid::builders::from_end(1, 1, 64, mid::Padding::Zero)}},
                                 mid::MemoryClass::Ipu21Interleaved}
                   : mid::Layout{mid::element_order::RowMajor{},
                                 mid::TensorTiling{
                                     partitions, 1, {mid::builders::from_end(2, partitions, 1, mid::Padding::Reject)}},
                                 mid::MemoryClass::Ipu21Standard};
    const mid::OperandRequirement operand = requirement(mid::precision::F16{}, layout);
    const KernelAbi abi =
        require(tile_kernel_abi(mid::tile_kernel_spec::Gelu{}, testing::operator_requirements({operand}, operand)));

    QASSERT_EQ(abi.implementation, KernelImplementation::Implemented);
    QASSERT_EQ(abi.pointer_registers, (std::vector<std::uint8_t>{3}));
    // The emptiness check guards the index read below. The one scalar, after the input pointer in
    // register 3, goes in register 4.
    if (abi.scalar_parameters.empty())
      quelm::testing::fail_check("index out of range: the convention has no scalar parameter");
    QASSERT_EQ(abi.scalar_parameters[0].register_, 4);
    // The symbol is the same exact name for both layouts, with no plan lookup.
    QASSERT_EQ(abi.symbols, KernelSymbols(kernel_symbols::Exact{"tarsk_gelu_tanh_approx_f16"}));
  });
}

// A batched GEMM whose runs all have one row count compiles a single-row specialization, and every
// run calls a retained symbol of it and materialises.
QUELM_CHECK(randomized_gemm_plans_compile_and_select_scheduled_row_specializations) {
  quelm::testing::for_each_case(seed_word("spec"), 32, [](WyRand& rng, std::uint64_t) {
    // The tile count is a power of two, and each run of the batch gets the same row count, so one
    // row specialization should cover them all.
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range(0, 3));
    const std::uint32_t row_multiple = rng.range(1, 12);
    const std::uint32_t batch = rng.range(1, 4);

    const mid::checks::GemmCase c = mid::checks::gemm_case(tiles, row_multiple, 64, batch);
    // The config is limited to the drawn tile count before lowering, so the program only uses
    // those tiles.
    const mid::PipelineConfig config = c.config.with_active_tile_counts(tiles);

    // Each stage consumes the one before: mid graph, then tile program, then build plan. require
    // ends the check on any error.
    const mid::MidGraph mid_graph = require(mid::checks::lower_on_standard_road(c.graph, config));
    const low::LowProgram program = require(low::lower_to_tiles(mid_graph, config));
    const KernelBuildPlan plan = require(KernelBuildPlan::from_program(program));
    ShardAddresses addresses;
    for (const low::LowShard& shard : program.shards) {
      // Shards are placed 0x10000 bytes apart from 0x60000. An id whose address passes 32 bits
      // fails the check instead of being truncated by the cast.
      const std::uint64_t address = 0x60000 + std::uint64_t{0x10000} * shard.id.value;
      if (address > 0xFFFFFFFF) {
        quelm::testing::fail_check(fmt::format("shard {} has no 32-bit address", shard.id.value));
      }
      addresses.emplace(shard.id, static_cast<std::uint32_t>(address));
    }

    // Only one compilation is expected, because every run shares one row count.
    QASSERT_EQ(plan.compilations.size(), 1u);
    if (plan.planned_gemm_rows.empty())
      quelm::testing::fail_check("absent optional: the plan has no planned GEMM rows");
    // Only the first planned key is inspected; its first row count must appear in the
    // -DGEMM_SMALL_ROWS flag.
    const std::vector<std::uint32_t>& rows = plan.planned_gemm_rows.begin()->second;
    if (rows.empty()) quelm::testing::fail_check("index out of range: the planned GEMM rows are empty");
    const std::vector<std::string>& flags = plan.compilations[0].flags;
    const std::string small_rows = fmt::format("-DGEMM_SMALL_ROWS={}", rows[0]);
    QASSERT(std::ranges::find(flags, small_rows) != flags.end());
    QASSERT(std::ranges::find(flags, "-DGEMM_SINGLE_ROWS=1") != flags.end());
    // That single compilation must export exactly two symbols.
    QASSERT_EQ(plan.compilations[0].symbols.size(), 2u);

    // The retained symbols are copied into a vector so each run's symbol can be searched for.
    const std::vector<std::string> retained(plan.retained_symbols().begin(), plan.retained_symbols().end());
    for (const low::TileWorkList& tile : program.tiles) {
      for (const low::TileWorkRef& item : program.work(tile)) {
        // Work items that are not kernel runs are skipped.
        const auto* kernel = std::get_if<low::work_ref::Kernel>(&item);
        if (kernel == nullptr) continue;
        const KernelCall call = require(plan.call(kernel->run));
        QASSERT(std::ranges::find(retained, call.symbol) != retained.end());
        // GEMM calls take no scalar arguments.
        QASSERT(call.arguments.empty());
        // Materialising with no repeat pointers must give the same symbol as the call and one
        // operand for each of the two inputs.
        const tile_step::Compute step =
            require(materialize_kernel_run(kernel->run, program.shards, addresses, plan, RepeatPointers{}));
        QASSERT_EQ(step.symbol, call.symbol);
        QASSERT_EQ(step.inputs.size(), 2u);
      }
    }
  });
}

}  // namespace quelm::kernel::tests
