/*
 * Maps each tile-kernel spec, under the requirements it was planned with, to a calling convention:
 * an exact symbol or a symbol family, the pointer and scalar registers, and whether the kernel is
 * Implemented or only Required. tile_kernel_abi dispatches on the spec's kind to per-kind helpers,
 * and each path ends in convention(), which numbers registers in one fixed order.
 * validate_kernel_run reads the spec and requirements from the run's metadata and builds the
 * convention. check_kernel_run then compares the run's inputs and element counts against it.
 * gemm_rows and attention_shape read shapes from a run's padded extents and return a
 * KernelAbiError rather than overflow 32 bits.
 */
#include "quelm/kernel/abi.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "quelm/kernel/extents.h"
#include "quelm/support/assert.h"
#include "quelm/support/try.h"

namespace quelm::kernel {

namespace {

using mid::Precision;
namespace spec = mid::tile_kernel_spec;
namespace error = kernel_abi_error;

bool is_f16(const Precision& precision) { return std::holds_alternative<mid::precision::F16>(precision); }
bool is_f32(const Precision& precision) { return std::holds_alternative<mid::precision::F32>(precision); }

// The Operator form nests its output inside `requirements`; every other alternative of
// KernelRequirements is read through its own `output` member, so they must all have one for this
// to compile.
const mid::OperandRequirement& output_requirement(const low::KernelRequirements& requirements) {
  return std::visit(
      [](const auto& form) -> const mid::OperandRequirement& {
        if constexpr (std::is_same_v<std::decay_t<decltype(form)>, low::kernel_requirements::Operator>) {
          return form.requirements.output;
        } else {
          return form.output;
        }
      },
      requirements);
}

const Precision& output_precision(const low::KernelRequirements& requirements) {
  return output_requirement(requirements).format.precision;
}

// Null for any form other than Operator. GEMM and gemm_rows turn null into RequirementMismatch,
// while GELU and flash attention treat it as unsupported and still return a convention.
const mid::OperatorRequirements* operator_form(const low::KernelRequirements& requirements) {
  const auto* form = std::get_if<low::kernel_requirements::Operator>(&requirements);
  return form == nullptr ? nullptr : &form->requirements;
}

// Input i in register 3 + i, parameter j in register 3 + inputs + j.
KernelAbi convention(std::size_t inputs, std::initializer_list<std::string_view> parameters, KernelSymbols symbols,
                     KernelImplementation implementation) {
  KernelAbi abi{.pointer_registers = {},
                .scalar_parameters = {},
                .symbols = std::move(symbols),
                .implementation = implementation,
                .output_register = KERNEL_OUTPUT_REGISTER,
                .link_register = KERNEL_LINK_REGISTER};
  // Registers are handed out in one pass. For example, two inputs and {"scale_exponent"} give
  // pointers in 3 and 4 and scale_exponent in 5, while the output stays in 2 and the link in 10.
  std::uint8_t reg = KERNEL_FIRST_INPUT_REGISTER;
  for (std::size_t i = 0; i < inputs; ++i) abi.pointer_registers.push_back(reg++);
  for (std::string_view name : parameters) abi.scalar_parameters.push_back(ScalarParameter{name, reg++});
  return abi;
}

KernelAbiResult<KernelAbi> gemm_abi(const spec::Gemm& gemm, const low::KernelRequirements& requirements) {
  // Only the Operator form is accepted. Interleaved weight loading is refused for any multiply
  // precision other than F16, before the F8 branch below could pick it up.
  if (operator_form(requirements) == nullptr) return std::unexpected(error::RequirementMismatch{});
  if (gemm.weights == mid::GemmWeightLoad::Interleaved && !is_f16(gemm.multiply)) {
    return std::unexpected(error::RequirementMismatch{});
  }
  const bool initialize = gemm.mode == mid::GemmKernelMode::Initialize;
  // A multiply precision that is neither F16 nor F32 takes the F8 kernels. These have one exact
  // symbol per mode and take an extra scale_exponent argument, and they are Required, so nothing
  // builds them.
  if (!is_f16(gemm.multiply) && !is_f32(gemm.multiply)) {
    return convention(2, {"scale_exponent"},
                      kernel_symbols::Exact{initialize ? "tarsk_gemm_f8_init" : "tarsk_gemm_f8_accumulate"},
                      KernelImplementation::Required);
  }
  const std::string_view precision = is_f16(gemm.multiply) ? "f16" : "f32";
  const std::string_view mode = initialize ? "init" : "accumulate";
  const std::string_view weights = gemm.weights == mid::GemmWeightLoad::Interleaved ? "_interleaved" : "";
  // Example: F16, Initialize, interleaved weights and 64 output columns give
  // "tarsk_gemm_f16_init_small_rows_interleaved_c64" and the matching "large_rows" family name.
  return convention(
      2, {},
      kernel_symbols::RowSpecialized{
          .small = fmt::format("tarsk_gemm_{}_{}_small_rows{}_c{}", precision, mode, weights, gemm.output_columns),
          .large = fmt::format("tarsk_gemm_{}_{}_large_rows{}_c{}", precision, mode, weights, gemm.output_columns),
      },
      KernelImplementation::Implemented);
}

// Only a layout-preserving F16 GELU has a kernel.
KernelAbi gelu_abi(const low::KernelRequirements& requirements) {
  // Supported means exactly one input, F16 on both sides, and the same layout in and out. An
  // unsupported GELU still gets the same registers, but with a placeholder symbol marked Required.
  const mid::OperatorRequirements* form = operator_form(requirements);
  const bool supported = form != nullptr && form->inputs.size() == 1 && is_f16(form->output.format.precision) &&
                         is_f16(form->inputs[0].format.precision) &&
                         form->inputs[0].format.layout == form->output.format.layout;
  if (supported) {
    return convention(1, {"element_count"}, kernel_symbols::Exact{"tarsk_gelu_tanh_approx_f16"},
                      KernelImplementation::Implemented);
  }
  return convention(1, {"element_count"}, kernel_symbols::Exact{"tarsk_unsupported_gelu"},
                    KernelImplementation::Required);
}

// F8F143 output gets a placeholder symbol, F16 gets the F16 add, and any other precision gets the
// F32 add. tile_kernel_abi marks every add convention Required regardless.
std::string_view add_symbol(const Precision& output) {
  return std::visit(
      [](const auto& precision) -> std::string_view {
        using P = std::decay_t<decltype(precision)>;
        if constexpr (std::is_same_v<P, mid::precision::F8F143>) {
          return "tarsk_unsupported_f8_kernel";
        } else if constexpr (std::is_same_v<P, mid::precision::F16>) {
          return "tarsk_add_f16";
        } else {
          return "tarsk_add_f32";
        }
      },
      output);
}

// By the kinds of the two precisions; the F8F143 scale exponent plays no part.
std::string_view cast_symbol(const Precision& from, const Precision& to) {
  // The two-argument visit expands to every pair of precision kinds. Equal kinds give the identity
  // cast; otherwise the source picks the branch and the target picks the name, so F16 to F32 gives
  // "tarsk_cast_f16_f32".
  return std::visit(
      [](const auto& source, const auto& target) -> std::string_view {
        using F = std::decay_t<decltype(source)>;
        using T = std::decay_t<decltype(target)>;
        using F8 = mid::precision::F8F143;
        using F16 = mid::precision::F16;
        if constexpr (std::is_same_v<F, T>) {
          return "tarsk_cast_identity";
        } else if constexpr (std::is_same_v<F, F8>) {
          return std::is_same_v<T, F16> ? "tarsk_cast_f8_f16" : "tarsk_cast_f8_f32";
        } else if constexpr (std::is_same_v<F, F16>) {
          return std::is_same_v<T, F8> ? "tarsk_cast_f16_f8" : "tarsk_cast_f16_f32";
        } else {
          return std::is_same_v<T, F8> ? "tarsk_cast_f32_f8" : "tarsk_cast_f32_f16";
        }
      },
      from, to);
}

KernelAbi flash_attention_abi(const low::KernelRequirements& requirements) {
  const mid::OperatorRequirements* form = operator_form(requirements);
  // Implemented only for an F32 output with every input in F16. An Operator form with no inputs
  // passes the loop unchanged; check_kernel_run later holds the run to the three pointer
  // registers.
  bool supported = form != nullptr && is_f32(form->output.format.precision);
  if (supported) {
    for (const mid::OperandRequirement& input : form->inputs) supported = supported && is_f16(input.format.precision);
  }
  return convention(3, {}, kernel_symbols::AttentionSpecialized{},
                    supported ? KernelImplementation::Implemented : KernelImplementation::Required);
}

KernelAbi rearrange_abi(const spec::Rearrange& rearrange, const low::KernelRequirements& requirements) {
  // Implemented only for F16 output read from row-major order into a target that
  // rearrange_target_of recognises. The five scalars then sit in registers 4 to 8, after the
  // single input in 3.
  const bool supported = is_f16(output_precision(requirements)) &&
                         std::holds_alternative<mid::element_order::RowMajor>(rearrange.from.order) &&
                         rearrange_target_of(rearrange.to).has_value();
  if (supported) {
    return convention(1, {"logical_rows", "physical_rows", "target_order", "logical_columns", "physical_columns"},
                      kernel_symbols::RearrangeSpecialized{}, KernelImplementation::Implemented);
  }
  return convention(1, {}, kernel_symbols::Exact{"tarsk_rearrange"}, KernelImplementation::Required);
}

// The element count of the output view, for the kernels that process a flat run of elements.
KernelAbiResult<std::uint32_t> output_element_count(const low::KernelRun& run) {
  // A nullopt from padded_product, meaning the product passed 32 bits, is reported as overflow.
  const std::optional<std::uint32_t> count = padded_product(run.output.extents);
  if (!count) return std::unexpected(error::ElementCountOverflow{});
  return *count;
}

}  // namespace

std::optional<RearrangeTarget> rearrange_target_of(const mid::Layout& to) {
  // Only the Left and TransposedRight Amp roles have a compiled target; any other role, such as
  // TransposedOutput, gives none.
  if (const auto* amp = std::get_if<mid::element_order::Amp>(&to.order)) {
    if (amp->role == mid::AmpMatrixRole::Left) return rearrange_target::AmpLeft{};
    if (amp->role == mid::AmpMatrixRole::TransposedRight) return rearrange_target::AmpTransposedRight{};
    return std::nullopt;
  }
  if (const auto* blocks = std::get_if<mid::element_order::BlockMajor>(&to.order)) {
    // Block-major orders other than Matrix fall through to none.
    if (const auto* matrix = std::get_if<mid::block_major_order::Matrix>(&blocks->order)) {
      return rearrange_target::BlockMajor{matrix->row_block, matrix->column_block};
    }
  }
  return std::nullopt;
}

// The codes follow the order of the variant's alternatives, which is also the order
// RearrangeTarget sorts by.
std::uint32_t target_code(const RearrangeTarget& target) {
  return std::visit(
      [](const auto& alternative) -> std::uint32_t {
        using T = std::decay_t<decltype(alternative)>;
        if constexpr (std::is_same_v<T, rearrange_target::AmpLeft>) {
          return 0;
        } else if constexpr (std::is_same_v<T, rearrange_target::AmpTransposedRight>) {
          return 1;
        } else {
          return 2;
        }
      },
      target);
}

const mid::TileKernelSpec& kernel_spec(const low::KernelRun& run) {
  // Stops the process on a run without metadata. validate_kernel_run checks this first so that it
  // can return InvalidProgram instead.
  QUELM_ASSERT(run.metadata != nullptr, "kernel run without metadata");
  return std::visit([](const low::tile_kernel::Planned& planned) -> const mid::TileKernelSpec& { return planned.spec; },
                    run.kernel());
}

KernelAbiResult<KernelAbi> tile_kernel_abi(const mid::TileKernelSpec& kernel,
                                           const low::KernelRequirements& requirements) {
  // A chain of if constexpr branches ends in a static_assert, so adding a spec kind without a
  // branch here fails to compile.
  return std::visit(
      [&](const auto& kind) -> KernelAbiResult<KernelAbi> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, spec::Gemm>) {
          return gemm_abi(kind, requirements);
        } else if constexpr (std::is_same_v<K, spec::Gelu>) {
          return gelu_abi(requirements);
        } else if constexpr (std::is_same_v<K, spec::ReductionSum>) {
          // The reduction kernel exists only for F16 output; any other output precision is refused
          // outright rather than marked Required.
          if (!is_f16(output_precision(requirements))) return std::unexpected(error::RequirementMismatch{});
          return convention(2, {"num_partials", "element_count"}, kernel_symbols::Exact{"tarsk_reduce_sum_f16"},
                            KernelImplementation::Implemented);
        } else if constexpr (std::is_same_v<K, spec::Add>) {
          return convention(2, {"element_count", "left_broadcast_stride", "right_broadcast_stride"},
                            kernel_symbols::Exact{add_symbol(output_precision(requirements))},
                            KernelImplementation::Required);
        } else if constexpr (std::is_same_v<K, spec::FlashAttention>) {
          return flash_attention_abi(requirements);
        } else if constexpr (std::is_same_v<K, spec::AttentionSoftmax>) {
          // The softmax stage takes one input. The merge stage takes two, plus the bounds of the
          // blocks it merges.
          return convention(1, {}, kernel_symbols::AttentionStageSpecialized{}, KernelImplementation::Implemented);
        } else if constexpr (std::is_same_v<K, spec::AttentionMerge>) {
          return convention(2, {"initial_block", "final_block"}, kernel_symbols::AttentionStageSpecialized{},
                            KernelImplementation::Implemented);
        } else if constexpr (std::is_same_v<K, spec::Cast>) {
          return convention(1, {"element_count"}, kernel_symbols::Exact{cast_symbol(kind.from, kind.to)},
                            KernelImplementation::Required);
        } else {
          static_assert(std::is_same_v<K, spec::Rearrange>);
          return rearrange_abi(kind, requirements);
        }
      },
      kernel);
}

KernelAbiResult<void> check_kernel_run(const low::KernelRun& run, const KernelAbi& abi) {
  // The order is arity first, then one view per input, then the kernel-specific element counts.
  // Later checks may therefore assume well-formed inputs.
  if (run.inputs.size() != abi.pointer_registers.size()) {
    return std::unexpected(error::PointerArity{.expected = abi.pointer_registers.size(), .actual = run.inputs.size()});
  }
  for (std::size_t i = 0; i < run.inputs.size(); ++i) {
    if (run.inputs[i].views.size() != 1) return std::unexpected(error::FragmentedOperand{i});
  }
  const mid::TileKernelSpec& kernel = kernel_spec(run);
  // A GELU needs an Exact symbol to name in its error, and an even output count. For example, a 3
  // by 5 output gives 15, which is rejected with divisor 2.
  if (std::holds_alternative<spec::Gelu>(kernel)) {
    const auto* exact = std::get_if<kernel_symbols::Exact>(&abi.symbols);
    if (exact == nullptr) return std::unexpected(error::RequirementMismatch{});
    QUELM_TRY(const std::uint32_t count, output_element_count(run));
    if (count % 2 != 0) return std::unexpected(error::UnsupportedElementCount{exact->symbol, count, 2});
  } else if (const auto* reduction = std::get_if<spec::ReductionSum>(&kernel)) {
    QUELM_TRY(const std::uint32_t count, output_element_count(run));
    // The kernel sums at least two partials, eight elements at a time.
    if (count % 8 != 0 || reduction->partials <= 1) {
      return std::unexpected(error::UnsupportedElementCount{"tarsk_reduce_sum_f16", count, 8});
    }
  }
  return {};
}

KernelAbiResult<KernelAbi> validate_kernel_run(const low::KernelRun& run) {
  // The kernel and its requirements are the metadata's: a run without it has nothing to validate.
  if (run.metadata == nullptr) return std::unexpected(error::InvalidProgram{"kernel run without metadata"});
  // kernel_spec asserts on missing metadata, so the null check above must run first.
  QUELM_TRY(KernelAbi abi, tile_kernel_abi(kernel_spec(run), run.requirements()));
  QUELM_TRY_VOID(check_kernel_run(run, abi));
  return abi;
}

KernelAbiResult<std::uint32_t> gemm_rows(const low::KernelRun& run) {
  const low::KernelRequirements& requirements = run.requirements();
  if (operator_form(requirements) == nullptr) return std::unexpected(error::RequirementMismatch{});
  // A TransposedOutput result holds its columns on the second-to-last axis.
  const auto* amp = std::get_if<mid::element_order::Amp>(&output_requirement(requirements).format.layout.order);
  // Example: row-major padded extents [2, 16, 64] treat the last axis as columns, giving rows 2 ×
  // 16 = 32.
  const std::size_t column_from_end = amp != nullptr && amp->role == mid::AmpMatrixRole::TransposedOutput ? 2 : 1;
  const std::vector<low::ShardExtent>& extents = run.output.extents;
  // Too few axes for the column position, a product past 32 bits, and a zero product all report
  // MissingGemmRows.
  if (extents.size() < column_from_end) return std::unexpected(error::MissingGemmRows{});
  const std::optional<std::uint32_t> rows = padded_product(extents, extents.size() - column_from_end);
  if (!rows || *rows == 0) return std::unexpected(error::MissingGemmRows{});
  return *rows;
}

KernelAbiResult<AttentionShape> attention_shape(const low::KernelRun& run) {
  const auto* attention = std::get_if<spec::FlashAttention>(&kernel_spec(run));
  // Only non-causal attention accumulating in F32 has a shape. Any other spec kind is refused the
  // same way.
  if (attention == nullptr || attention->options.causal || attention->accumulate != mid::AccumulationPrecision::F32) {
    return std::unexpected(error::RequirementMismatch{});
  }
  if (run.inputs.size() != 3) return std::unexpected(error::RequirementMismatch{});
  std::vector<std::uint32_t> operands[3];
  for (std::size_t i = 0; i < 3; ++i) {
    if (run.inputs[i].views.size() != 1) return std::unexpected(error::RequirementMismatch{});
    std::optional<std::vector<std::uint32_t>> lengths = padded_lengths(run.inputs[i].views[0].extents);
    if (!lengths) return std::unexpected(error::RequirementMismatch{});
    operands[i] = std::move(*lengths);
  }
  const auto& [q, k, v] = operands;
  const std::size_t rank = q.size();
  // Query, key and value must share a rank of at least two and all batch axes; query and key share
  // the last axis, and key and value share the second-to-last.
  if (rank < 2 || k.size() != rank || v.size() != rank) return std::unexpected(error::RequirementMismatch{});
  for (std::size_t axis = 0; axis + 2 < rank; ++axis) {
    if (q[axis] != k[axis] || q[axis] != v[axis]) return std::unexpected(error::RequirementMismatch{});
  }
  // Example: q [2, 4, 128, 64], k [2, 4, 256, 64] and v [2, 4, 256, 32] give matrices 8,
  // query_rows 128, key_rows 256, head_dimension 64 and value_dimension 32.
  if (q[rank - 1] != k[rank - 1] || k[rank - 2] != v[rank - 2]) return std::unexpected(error::RequirementMismatch{});

  std::uint32_t matrices = 1;
  for (std::size_t axis = 0; axis + 2 < rank; ++axis) {
    // Each batch extent is multiplied in with an overflow check, so a batch product past 32 bits
    // returns ElementCountOverflow instead of wrapping.
    const std::optional<std::uint32_t> product = checked_mul(matrices, q[axis]);
    if (!product) return std::unexpected(error::ElementCountOverflow{});
    matrices = *product;
  }
  const std::uint32_t head_dimension = q[rank - 1];
  // An explicit ValueBits scale is passed through unchanged. Otherwise the scale is the float 1 /
  // sqrt(head_dimension) stored by its bits, so a head width of 64 gives the bits of 0.125.
  const std::uint32_t scale_bits = std::visit(
      [&](const auto& scale) -> std::uint32_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(scale)>, graph::attention_scale::ValueBits>) {
          return scale.bits;
        } else {
          return std::bit_cast<std::uint32_t>(1.0f / std::sqrt(static_cast<float>(head_dimension)));
        }
      },
      attention->options.scale);
  return AttentionShape{
      .matrices = matrices,
      .query_rows = q[rank - 2],
      .key_rows = k[rank - 2],
      .head_dimension = head_dimension,
      .value_dimension = v[rank - 1],
      .scale_bits = scale_bits,
  };
}

}  // namespace quelm::kernel
