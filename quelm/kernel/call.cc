/*
 * Turns a validated kernel run into the call a tile makes, made of a symbol and its scalar
 * arguments in order. KernelBuildPlan::call validates the run to get its ABI and refuses kernels
 * whose ABI is only Required. resolve_symbol then picks a lookup by the ABI's symbol kind: an
 * exact name, or a search of the plan's maps keyed by GEMM rows, attention shape, attention stage
 * or rearrangement. The padded element count of the output is computed once, and argument supplies
 * each scalar parameter in ABI order. Any parameter the run cannot give fails the whole call as a
 * requirement mismatch.
 */
#include <algorithm>
#include <type_traits>

#include "quelm/kernel/build_plan.h"
#include "quelm/kernel/extents.h"
#include "quelm/support/try.h"

namespace quelm::kernel {

namespace {

namespace spec = mid::tile_kernel_spec;
namespace error = kernel_abi_error;

// Shorthand for the generic RequirementMismatch failure, typed for whichever result the caller
// returns.
template <class T>
KernelAbiResult<T> mismatch() {
  return std::unexpected(error::RequirementMismatch{});
}

// A row-specialized GEMM is resolved in two steps: the run's row count must be among the rows
// planned for its GEMM key, and then the symbol is looked up by key, mode and rows. Either miss
// reports UnplannedGemmRows with the run's count, so an unplanned key and an unplanned count look
// alike; a 128-column key at 8 rows gives UnplannedGemmRows{8}.
KernelAbiResult<std::string> gemm_symbol(const KernelBuildPlan& plan, const low::KernelRun& run) {
  const auto* gemm = std::get_if<spec::Gemm>(&kernel_spec(run));
  if (gemm == nullptr) return mismatch<std::string>();
  QUELM_TRY(const std::uint32_t rows, gemm_rows(run));
  const GemmKey key = gemm_key(*gemm);
  const auto planned = plan.planned_gemm_rows.find(key);
  // binary_search is only correct if each planned row list is sorted ascending.
  if (planned == plan.planned_gemm_rows.end() || !std::ranges::binary_search(planned->second, rows)) {
    return std::unexpected(error::UnplannedGemmRows{rows});
  }
  const auto symbol = plan.gemm_symbols.find(GemmSymbolKey{key, gemm->mode, rows});
  if (symbol == plan.gemm_symbols.end()) return std::unexpected(error::UnplannedGemmRows{rows});
  return symbol->second;
}

// Only a FlashAttention spec is accepted, and its shape derived from the run is the whole key. An
// uncompiled shape is a plain mismatch, not an unplanned-rows error.
KernelAbiResult<std::string> attention_symbol(const KernelBuildPlan& plan, const low::KernelRun& run) {
  if (!std::holds_alternative<spec::FlashAttention>(kernel_spec(run))) return mismatch<std::string>();
  QUELM_TRY(const AttentionShape shape, attention_shape(run));
  const auto symbol = plan.attention_symbols.find(shape);
  if (symbol == plan.attention_symbols.end()) return mismatch<std::string>();
  return symbol->second;
}

KernelAbiResult<std::string> stage_symbol(const KernelBuildPlan& plan, const low::KernelRun& run) {
  // gemm_rows refuses the conversion form with RequirementMismatch, as a stage run must be.
  QUELM_TRY(const std::uint32_t rows, gemm_rows(run));
  const mid::TileKernelSpec& kernel = kernel_spec(run);
  // Stage calls are a list searched in order, and both the row count and the whole spec must
  // match. A softmax planned at 8 rows therefore finds nothing at 16.
  const auto call = std::ranges::find_if(plan.attention_stage_calls, [&](const AttentionStageCall& entry) {
    return entry.rows == rows && entry.kernel == kernel;
  });
  if (call == plan.attention_stage_calls.end()) return mismatch<std::string>();
  return call->symbol;
}

// The key from rearrange_key describes the run's rearrangement; one not seen when the plan was
// built has no entry.
KernelAbiResult<std::string> rearrange_symbol(const KernelBuildPlan& plan, const low::KernelRun& run) {
  QUELM_TRY(const RearrangeKey key, rearrange_key(run));
  const auto symbol = plan.rearrange_symbols.find(key);
  if (symbol == plan.rearrange_symbols.end()) return mismatch<std::string>();
  return symbol->second;
}

// One branch is compiled for each alternative of abi.symbols. The static_assert turns a new symbol
// kind without its own branch into a compile error instead of letting it fall into the
// rearrangement lookup.
KernelAbiResult<std::string> resolve_symbol(const KernelBuildPlan& plan, const KernelAbi& abi,
                                            const low::KernelRun& run) {
  return std::visit(
      [&](const auto& symbols) -> KernelAbiResult<std::string> {
        using S = std::decay_t<decltype(symbols)>;
        if constexpr (std::is_same_v<S, kernel_symbols::Exact>) {
          // Exact symbols need no plan lookup; the same name serves every run of that ABI.
          return std::string(symbols.symbol);
        } else if constexpr (std::is_same_v<S, kernel_symbols::RowSpecialized>) {
          return gemm_symbol(plan, run);
        } else if constexpr (std::is_same_v<S, kernel_symbols::AttentionSpecialized>) {
          return attention_symbol(plan, run);
        } else if constexpr (std::is_same_v<S, kernel_symbols::AttentionStageSpecialized>) {
          return stage_symbol(plan, run);
        } else {
          static_assert(std::is_same_v<S, kernel_symbols::RearrangeSpecialized>);
          return rearrange_symbol(plan, run);
        }
      },
      abi.symbols);
}

// The value of one named scalar parameter; none when the run has nothing to give it.
std::optional<std::uint32_t> argument(std::string_view name, const low::KernelRun& run, std::uint32_t element_count) {
  const mid::TileKernelSpec& kernel = kernel_spec(run);
  const std::vector<low::ShardExtent>& extents = run.output.extents;
  // Rows and columns are the last two output extents. A one-dimensional output has columns but no
  // rows, and an empty one has neither, so the row and column parameters yield none for them.
  const low::ShardExtent* rows = extents.size() >= 2 ? &extents[extents.size() - 2] : nullptr;
  const low::ShardExtent* columns = extents.empty() ? nullptr : &extents.back();
  if (name == "element_count") return element_count;
  if (name == "num_partials") {
    const auto* reduction = std::get_if<spec::ReductionSum>(&kernel);
    if (reduction == nullptr) return std::nullopt;
    // The kernel takes the partial count less one, narrowed to 16 bits; ReductionSum{2} gives 1,
    // as in the call {1, 32}.
    return static_cast<std::uint16_t>(reduction->partials - 1);
  }
  if (name == "initial_block" || name == "final_block") {
    const auto* merge = std::get_if<spec::AttentionMerge>(&kernel);
    if (merge == nullptr) return std::nullopt;
    // Each flag becomes 1 or 0, so a merge with initial set and final unset passes {1, 0}.
    return (name == "initial_block" ? merge->initial : merge->final_block) ? 1u : 0u;
  }
  if (name == "scale_exponent") {
    const auto* gemm = std::get_if<spec::Gemm>(&kernel);
    const auto* f8 = gemm == nullptr ? nullptr : std::get_if<mid::precision::F8F143>(&gemm->multiply);
    if (f8 == nullptr) return std::nullopt;
    // Going through int32 keeps a negative exponent's two's-complement bits in the unsigned
    // argument.
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(f8->scale_exponent));
  }
  // The length helpers return none when an end lies before its start, and that also becomes a
  // missing argument.
  if (name == "logical_rows") return rows == nullptr ? std::nullopt : logical_length(*rows);
  if (name == "physical_rows") return rows == nullptr ? std::nullopt : padded_length(*rows);
  if (name == "logical_columns") return columns == nullptr ? std::nullopt : logical_length(*columns);
  if (name == "physical_columns") return columns == nullptr ? std::nullopt : padded_length(*columns);
  if (name == "target_order") {
    const auto* rearrange = std::get_if<spec::Rearrange>(&kernel);
    const std::optional<RearrangeTarget> target =
        rearrange == nullptr ? std::nullopt : rearrange_target_of(rearrange->to);
    if (!target) return std::nullopt;
    return target_code(*target);
  }
  // An unknown parameter name yields none, which call reports as a mismatch.
  return std::nullopt;
}

}  // namespace

// Validation comes first, so an invalid run reports its validation error even when symbol
// resolution would also fail.
KernelAbiResult<KernelCall> KernelBuildPlan::call(const low::KernelRun& run) const {
  QUELM_TRY(const KernelAbi abi, validate_kernel_run(run));
  // A kernel that is only Required has no implementation, so it fails as Unavailable with its spec
  // before any symbol lookup.
  if (abi.implementation == KernelImplementation::Required)
    return std::unexpected(error::Unavailable{kernel_spec(run)});
  QUELM_TRY(std::string symbol, resolve_symbol(*this, abi, run));
  // Counted for every kernel, whether or not it takes the count.
  const std::optional<std::uint32_t> element_count = padded_product(run.output.extents);
  // An output whose padded product passes 32 bits fails even for a GEMM with no scalar parameters:
  // 8 × 0x20000000 is 2^32.
  if (!element_count) return std::unexpected(error::ElementCountOverflow{});
  KernelCall call{.symbol = std::move(symbol), .arguments = {}};
  for (const ScalarParameter& parameter : abi.scalar_parameters) {
    const std::optional<std::uint32_t> value = argument(parameter.name, run, *element_count);
    // A single missing value fails the whole call; arguments keep the ABI's parameter order.
    if (!value) return mismatch<KernelCall>();
    call.arguments.push_back(*value);
  }
  return call;
}

}  // namespace quelm::kernel
