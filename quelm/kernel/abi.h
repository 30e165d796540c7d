// How each tile kernel is called: which symbol or family of symbols implements it, which
// registers receive its operand addresses and scalar arguments, and whether the kernel build plan
// compiles it. Also the checks a kernel run must pass before it can be called, and the two shape
// readers that the build plan and call resolution share.
//
// Every kernel takes its output address in $m2, its input addresses in $m3, $m4, ... in input order
// and its scalar arguments in the registers after the last input, and is called with link $m10.
// Everything here is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quelm/low/work.h"
#include "quelm/mid_types/operator.h"
#include "quelm/support/debug.h"

namespace quelm::kernel {

inline constexpr std::uint8_t KERNEL_OUTPUT_REGISTER = 2;
inline constexpr std::uint8_t KERNEL_FIRST_INPUT_REGISTER = 3;
inline constexpr std::uint8_t KERNEL_LINK_REGISTER = 10;

namespace kernel_symbols {

// The symbol itself.
struct Exact {
  std::string_view symbol;
  friend bool operator==(const Exact&, const Exact&) = default;
};
QUELM_TUPLE(Exact, (symbol))

// A GEMM kernel compiled per planned row count. `small` and `large` name the families of its
// small-rows and large-rows entry points; they carry no row count, so a call is resolved through
// the build plan, never through them.
struct RowSpecialized {
  std::string small;
  std::string large;
  friend bool operator==(const RowSpecialized&, const RowSpecialized&) = default;
};
QUELM_RECORD(RowSpecialized, (small, large))

// A flash-attention kernel compiled per attention shape.
struct AttentionSpecialized {
  friend bool operator==(const AttentionSpecialized&, const AttentionSpecialized&) = default;
};
QUELM_RECORD(AttentionSpecialized, ())

// A softmax or merge stage of blocked attention, compiled per stage kernel and row count.
struct AttentionStageSpecialized {
  friend bool operator==(const AttentionStageSpecialized&, const AttentionStageSpecialized&) = default;
};
QUELM_RECORD(AttentionStageSpecialized, ())

// A row-major-to-panel rearrangement compiled per panel shape and target order.
struct RearrangeSpecialized {
  friend bool operator==(const RearrangeSpecialized&, const RearrangeSpecialized&) = default;
};
QUELM_RECORD(RearrangeSpecialized, ())

}  // namespace kernel_symbols

// How the symbol of a run is found.
using KernelSymbols =
    std::variant<kernel_symbols::Exact, kernel_symbols::RowSpecialized, kernel_symbols::AttentionSpecialized,
                 kernel_symbols::AttentionStageSpecialized, kernel_symbols::RearrangeSpecialized>;

// Implemented: the build plan compiles and retains the kernel. Required: the convention is known but
// no source of the build plan implements it, so a program that runs it cannot be built.
enum class KernelImplementation : std::uint8_t { Implemented, Required };
QUELM_ENUM(KernelImplementation, Implemented, Required)

// One named 32-bit argument and the register that receives it. (`register_` prints as `register`.)
struct ScalarParameter {
  std::string_view name;
  std::uint8_t register_ = 0;
  friend bool operator==(const ScalarParameter&, const ScalarParameter&) = default;
};
QUELM_RECORD(ScalarParameter, (name, register_))

// The calling convention of one kernel.
struct KernelAbi {
  // One per kernel input, in input order: 3 + i for input i.
  std::vector<std::uint8_t> pointer_registers;
  // In argument order: parameter i is in register 3 + inputs + i.
  std::vector<ScalarParameter> scalar_parameters;
  KernelSymbols symbols;
  KernelImplementation implementation = KernelImplementation::Implemented;
  std::uint8_t output_register = KERNEL_OUTPUT_REGISTER;
  std::uint8_t link_register = KERNEL_LINK_REGISTER;
  friend bool operator==(const KernelAbi&, const KernelAbi&) = default;
};
QUELM_RECORD(KernelAbi, (pointer_registers, scalar_parameters, symbols, implementation, output_register, link_register))

namespace rearrange_target {

// Target code 0.
struct AmpLeft {
  friend bool operator==(const AmpLeft&, const AmpLeft&) = default;
  friend auto operator<=>(const AmpLeft&, const AmpLeft&) = default;
};
QUELM_RECORD(AmpLeft, ())

// Target code 1.
struct AmpTransposedRight {
  friend bool operator==(const AmpTransposedRight&, const AmpTransposedRight&) = default;
  friend auto operator<=>(const AmpTransposedRight&, const AmpTransposedRight&) = default;
};
QUELM_RECORD(AmpTransposedRight, ())

// Target code 2: a block-major matrix with these blocks.
struct BlockMajor {
  std::uint16_t row_block = 0;
  std::uint16_t column_block = 0;
  friend bool operator==(const BlockMajor&, const BlockMajor&) = default;
  friend auto operator<=>(const BlockMajor&, const BlockMajor&) = default;
};
QUELM_RECORD(BlockMajor, (row_block, column_block))

}  // namespace rearrange_target

// The panel order a compiled rearrangement writes from row-major input; ordered by target code,
// then by block sizes.
using RearrangeTarget =
    std::variant<rearrange_target::AmpLeft, rearrange_target::AmpTransposedRight, rearrange_target::BlockMajor>;

// The target of a rearrangement into this layout's element order; none for an order no compiled
// rearrangement writes.
std::optional<RearrangeTarget> rearrange_target_of(const mid::Layout& to);

// The code the kernel receives as its "target_order" argument: 0, 1 or 2.
std::uint32_t target_code(const RearrangeTarget& target);

// The shape of one flash-attention run. Ordered field by field, the scale by its bits: the build
// plan keys its attention kernels by it.
struct AttentionShape {
  // Product of the batch extents shared by query, key and value.
  std::uint32_t matrices = 0;
  std::uint32_t query_rows = 0;
  // Shared by key and value.
  std::uint32_t key_rows = 0;
  // Shared by query and key.
  std::uint32_t head_dimension = 0;
  std::uint32_t value_dimension = 0;
  // The bit pattern of the 32-bit float scale.
  std::uint32_t scale_bits = 0;
  friend bool operator==(const AttentionShape&, const AttentionShape&) = default;
  friend auto operator<=>(const AttentionShape&, const AttentionShape&) = default;
};
QUELM_RECORD(AttentionShape, (matrices, query_rows, key_rows, head_dimension, value_dimension, scale_bits))

namespace kernel_abi_error {

// A kernel kind met requirements or a run shape it has no convention for.
struct RequirementMismatch {
  friend bool operator==(const RequirementMismatch&, const RequirementMismatch&) = default;
};
QUELM_RECORD(RequirementMismatch, ())

// The run's input count differs from the convention's pointer count.
struct PointerArity {
  std::size_t expected = 0;
  std::size_t actual = 0;
  friend bool operator==(const PointerArity&, const PointerArity&) = default;
};
QUELM_RECORD(PointerArity, (expected, actual))

// The input at this index has no view or several views.
struct FragmentedOperand {
  std::size_t input = 0;
  friend bool operator==(const FragmentedOperand&, const FragmentedOperand&) = default;
};
QUELM_TUPLE(FragmentedOperand, (input))

// The kernel's convention is Required: nothing in the build plan implements it.
struct Unavailable {
  mid::TileKernelSpec kernel;
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
QUELM_TUPLE(Unavailable, (kernel))

// No positive GEMM row count follows from the output view.
struct MissingGemmRows {
  friend bool operator==(const MissingGemmRows&, const MissingGemmRows&) = default;
};
QUELM_RECORD(MissingGemmRows, ())

// An element count or a product of extents passes 32 bits.
struct ElementCountOverflow {
  friend bool operator==(const ElementCountOverflow&, const ElementCountOverflow&) = default;
};
QUELM_RECORD(ElementCountOverflow, ())

// A GEMM run's row count has no compiled specialization.
struct UnplannedGemmRows {
  std::uint32_t rows = 0;
  friend bool operator==(const UnplannedGemmRows&, const UnplannedGemmRows&) = default;
};
QUELM_TUPLE(UnplannedGemmRows, (rows))

// An element count the kernel cannot process: not a multiple of `divisor`.
struct UnsupportedElementCount {
  std::string_view symbol;
  std::uint32_t count = 0;
  std::uint32_t divisor = 0;
  friend bool operator==(const UnsupportedElementCount&, const UnsupportedElementCount&) = default;
};
QUELM_RECORD(UnsupportedElementCount, (symbol, count, divisor))

// A run or program that breaks the low program's own rules where the conventions and the build plan
// depend on them: a kernel run without metadata, a work item index out of range, or a repeat inside
// its own body. `what` names the rule.
struct InvalidProgram {
  std::string_view what;
  friend bool operator==(const InvalidProgram&, const InvalidProgram&) = default;
};
QUELM_TUPLE(InvalidProgram, (what))

}  // namespace kernel_abi_error

// Why a kernel run has no convention, no build or no call. It has no text of its own: it is shown
// by its debug form.
using KernelAbiError =
    std::variant<kernel_abi_error::RequirementMismatch, kernel_abi_error::PointerArity,
                 kernel_abi_error::FragmentedOperand, kernel_abi_error::Unavailable, kernel_abi_error::MissingGemmRows,
                 kernel_abi_error::ElementCountOverflow, kernel_abi_error::UnplannedGemmRows,
                 kernel_abi_error::UnsupportedElementCount, kernel_abi_error::InvalidProgram>;

template <class T>
using KernelAbiResult = std::expected<T, KernelAbiError>;

// The convention of a kernel kind under the requirements it was planned with.
[[nodiscard]] KernelAbiResult<KernelAbi> tile_kernel_abi(const mid::TileKernelSpec& spec,
                                                         const low::KernelRequirements& requirements);

// The convention of the run's kernel, after checking the run against it: the input count, one view
// per input, and the element counts the GELU and reduction kernels can process. InvalidProgram for a
// run without metadata.
[[nodiscard]] KernelAbiResult<KernelAbi> validate_kernel_run(const low::KernelRun& run);

// The checks of validate_kernel_run after the convention: the run against `abi`, the convention of
// its own kernel and requirements.
[[nodiscard]] KernelAbiResult<void> check_kernel_run(const low::KernelRun& run, const KernelAbi& abi);

// The output row count of a GEMM (or blocked-attention stage) run: the product of the output
// view's padded extents other than its column axis, which is the last axis, or the second-to-last
// under a TransposedOutput output.
[[nodiscard]] KernelAbiResult<std::uint32_t> gemm_rows(const low::KernelRun& run);

// The shape of a non-causal flash-attention run accumulating in F32.
[[nodiscard]] KernelAbiResult<AttentionShape> attention_shape(const low::KernelRun& run);

// The kernel spec a run executes.
const mid::TileKernelSpec& kernel_spec(const low::KernelRun& run);

}  // namespace quelm::kernel
