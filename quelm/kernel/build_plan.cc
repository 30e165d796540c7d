/*
 * Builds the list of kernel compilations a low program needs, along with tables mapping each GEMM,
 * rearrange, attention and stage key to the symbol its runs must call. from_program first checks
 * program-wide rules. It then walks every tile's work list, descending into repeat bodies, and
 * validates each kernel run against its convention, looked up once per metadata record. Needs are
 * gathered into a Collection: GEMM row counts by key, GELU and reduction flags, attention shapes,
 * stage pairs and rearrange keys. Each need becomes compilations with preprocessor flags, exported
 * symbols and a source. A Required convention, or stages one kernel set cannot serve, fails the
 * whole plan.
 */
#include "quelm/kernel/build_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <boost/unordered/unordered_flat_map.hpp>
#include <charconv>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "quelm/kernel/extents.h"
#include "quelm/support/assert.h"
#include "quelm/support/try.h"

namespace quelm::kernel {

namespace {

namespace spec = mid::tile_kernel_spec;
namespace error = kernel_abi_error;

// A blocked-attention stage kernel at one row count.
struct StagePair {
  // Either a softmax or a merge spec; the other kinds never land here.
  mid::TileKernelSpec kernel;
  // The count gemm_rows derives from the run's output.
  std::uint32_t rows = 0;
};

// What the program's kernel runs need compiled.
struct Collection {
  // Sets keep row counts sorted and distinct, so add_gemm_compilations pairs them from the
  // smallest up.
  std::map<GemmKey, std::set<std::uint32_t>> gemm_rows;
  // GELU and reduction each compile one fixed kernel, so presence is all that matters.
  bool gelu = false;
  bool reduction = false;
  // Distinct shapes; each one gets its own codelet and wrapper.
  std::set<AttentionShape> attention_shapes;
  // Distinct pairs in first-use order.
  std::vector<StagePair> stages;
  // Distinct after rearrange_key has zeroed partial-panel lengths.
  std::set<RearrangeKey> rearrange_keys;
};

// The conventions of the metadata records met so far: runs of one operation share their record,
// and its convention depends on nothing else.
using Conventions = boost::unordered_flat_map<const low::KernelRunMetadata*, KernelAbi>;

// The returned pointer points into a flat map. Callers use it before the next call, whose
// insertion may move entries.
KernelAbiResult<const KernelAbi*> convention_of(const low::KernelRun& run, Conventions& conventions) {
  const auto known = conventions.find(run.metadata.get());
  if (known != conventions.end()) return &known->second;
  // An error is not stored, but the first error ends the plan anyway.
  QUELM_TRY(KernelAbi abi, tile_kernel_abi(kernel_spec(run), run.requirements()));
  return &conventions.emplace(run.metadata.get(), std::move(abi)).first->second;
}

// The checks run in the order validate_kernel_run uses; then the Required check and the per-kind
// collection follow.
KernelAbiResult<void> collect_run(const low::KernelRun& run, Conventions& conventions, Collection& collection) {
  // validate_kernel_run, with the convention looked up once per metadata record.
  QUELM_TRY(const KernelAbi* convention, convention_of(run, conventions));
  const KernelAbi& abi = *convention;
  QUELM_TRY_VOID(check_kernel_run(run, abi));
  const mid::TileKernelSpec& kernel = kernel_spec(run);
  // Any run without a compiled kernel fails the whole plan and names the kernel.
  if (abi.implementation == KernelImplementation::Required) return std::unexpected(error::Unavailable{kernel});
  return std::visit(
      [&](const auto& kind) -> KernelAbiResult<void> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, spec::Gemm>) {
          QUELM_TRY(const std::uint32_t rows, gemm_rows(run));
          // Init and accumulate runs share a GemmKey, so both modes pool their row counts into one
          // set.
          collection.gemm_rows[gemm_key(kind)].insert(rows);
        } else if constexpr (std::is_same_v<K, spec::Gelu>) {
          collection.gelu = true;
        } else if constexpr (std::is_same_v<K, spec::ReductionSum>) {
          collection.reduction = true;
        } else if constexpr (std::is_same_v<K, spec::FlashAttention>) {
          QUELM_TRY(const AttentionShape shape, attention_shape(run));
          collection.attention_shapes.insert(shape);
        } else if constexpr (std::is_same_v<K, spec::AttentionSoftmax> || std::is_same_v<K, spec::AttentionMerge>) {
          // Stage kernels take their row count the same way GEMM does.
          QUELM_TRY(const std::uint32_t rows, gemm_rows(run));
          // A linear search rather than a set keeps first-use order, which the stage call list and
          // wrapper symbols follow.
          const bool known = std::ranges::any_of(
              collection.stages, [&](const StagePair& pair) { return pair.rows == rows && pair.kernel == kernel; });
          if (!known) collection.stages.push_back(StagePair{kernel, rows});
        } else if constexpr (std::is_same_v<K, spec::Rearrange>) {
          QUELM_TRY(const RearrangeKey key, rearrange_key(run));
          collection.rearrange_keys.insert(key);
        } else {
          // Add and Cast have Required conventions only.
          static_assert(std::is_same_v<K, spec::Add> || std::is_same_v<K, spec::Cast>);
          QUELM_UNREACHABLE("an implemented convention for {}", debug(kernel));
        }
        return {};
      },
      kernel);
}

// One work list in order, repeat bodies where their repeats stand; from_program has refused a repeat
// inside its own body, so the walk ends.
KernelAbiResult<void> collect_kernels(const low::LowProgram& program, const low::TileWorkList& list,
                                      Conventions& conventions, Collection& collection) {
  // Items other than kernels and repeats add nothing.
  for (const low::TileWorkRef& item : program.work(list)) {
    if (const auto* kernel = std::get_if<low::work_ref::Kernel>(&item)) {
      QUELM_TRY_VOID(collect_run(kernel->run, conventions, collection));
    } else if (const auto* repeat = std::get_if<low::work_ref::Repeat>(&item)) {
      // Recursion ends because check_program has refused any repeat body that contains itself.
      QUELM_TRY_VOID(collect_kernels(program, repeat->repeat.body, conventions, collection));
    }
  }
  return {};
}

// The rules of the program the walk and the conventions rely on.
KernelAbiResult<void> check_program(const low::LowProgram& program) {
  // Runs are checked all together before the walk, including runs no work list reaches; the
  // convention cache is keyed by the metadata pointer.
  const auto invalid = [](std::string_view what) { return std::unexpected(error::InvalidProgram{what}); };
  for (const low::KernelRun& run : program.kernel_runs) {
    if (run.metadata == nullptr) return invalid("kernel run without metadata");
  }
  // broken_work_list_rule returns the broken rule's text, or nothing when all hold.
  if (const std::optional<std::string_view> rule = low::broken_work_list_rule(program)) return invalid(*rule);
  return {};
}

// The multiply precision's name in GEMM symbols; F8F143 GEMMs have no compiled kernel.
std::string_view precision_word(const mid::Precision& precision) {
  // collect_run refuses F8 GEMMs as Required, so only F16 and F32 keys reach here.
  if (std::holds_alternative<mid::precision::F16>(precision)) return "f16";
  if (std::holds_alternative<mid::precision::F32>(precision)) return "f32";
  QUELM_UNREACHABLE("no GEMM kernel is compiled for {}", debug(precision));
}

// Sorted row counts go two at a time into one compilation, with a small and a large row count. For
// rows {8, 16, 40}: 8 and 16 share a compilation, and 40 stands alone with small = large = 40.
// Each symbol names both counts, so entry points of different pairs never collide. For example,
// tarsk_gemm_f16_init_small_rows_k64_c128_r8_r16 for inner block 64 and 128 columns.
void add_gemm_compilations(const GemmKey& key, const std::set<std::uint32_t>& row_set, KernelBuildPlan& plan) {
  const std::vector<std::uint32_t> rows(row_set.begin(), row_set.end());
  // Keeps the full sorted row list for the key, including an unpaired last count.
  plan.planned_gemm_rows.emplace(key, rows);
  const std::string_view precision = precision_word(key.multiply);
  const bool interleaved = key.weights == mid::GemmWeightLoad::Interleaved;
  const std::string_view weights = interleaved ? "_interleaved" : "";
  for (std::size_t i = 0; i < rows.size(); i += 2) {
    // Only the last entry of an odd-length list is single.
    const bool single = i + 1 == rows.size();
    const std::uint32_t small = rows[i];
    const std::uint32_t large = single ? small : rows[i + 1];
    const auto symbol = [&](std::string_view mode, std::string_view size) {
      return fmt::format("tarsk_gemm_{}_{}_{}_rows{}_k{}_c{}_r{}_r{}", precision, mode, size, weights, key.inner_block,
                         key.output_columns, small, large);
    };
    const std::string init_small = symbol("init", "small");
    const std::string init_large = symbol("init", "large");
    const std::string accumulate_small = symbol("accumulate", "small");
    const std::string accumulate_large = symbol("accumulate", "large");

    // Runs look up their symbol by key, mode and exact row count. A single's only count maps to
    // its small entry points.
    plan.gemm_symbols.emplace(GemmSymbolKey{key, mid::GemmKernelMode::Initialize, small}, init_small);
    plan.gemm_symbols.emplace(GemmSymbolKey{key, mid::GemmKernelMode::Accumulate, small}, accumulate_small);
    if (!single) {
      plan.gemm_symbols.emplace(GemmSymbolKey{key, mid::GemmKernelMode::Initialize, large}, init_large);
      plan.gemm_symbols.emplace(GemmSymbolKey{key, mid::GemmKernelMode::Accumulate, large}, accumulate_large);
    }

    std::vector<std::string> flags = {
        fmt::format("-DGEMM_SMALL_ROWS={}", small),
        fmt::format("-DGEMM_LARGE_ROWS={}", large),
        fmt::format("-DGEMM_OUTPUT_COLUMNS={}", key.output_columns),
        fmt::format("-DGEMM_INNER_BLOCK_DIMENSION={}", key.inner_block),
        fmt::format("-DGEMM_INIT_SMALL_SYMBOL={}", init_small),
        fmt::format("-DGEMM_INIT_LARGE_SYMBOL={}", init_large),
        fmt::format("-DGEMM_ACCUMULATE_SMALL_SYMBOL={}", accumulate_small),
        fmt::format("-DGEMM_ACCUMULATE_LARGE_SYMBOL={}", accumulate_large),
    };
    if (single) flags.emplace_back("-DGEMM_SINGLE_ROWS=1");
    if (interleaved) flags.emplace_back("-DGEMM_INTERLEAVED_WEIGHTS=1");
    // A single compiles its large-rows entry points too, but nothing reaches them.
    std::vector<std::string> symbols =
        single ? std::vector<std::string>{init_small, accumulate_small}
               : std::vector<std::string>{init_small, init_large, accumulate_small, accumulate_large};
    plan.compilations.push_back(KernelCompilation{
        .name = fmt::format("gemm_{}{}_k{}_c{}_r{}_r{}", precision, weights, key.inner_block, key.output_columns, small,
                            large),
        .flags = std::move(flags),
        .symbols = std::move(symbols),
        .source = std::holds_alternative<mid::precision::F16>(key.multiply) ? kernel_source::GEMM_F16
                                                                            : kernel_source::GEMM_F32,
    });
  }
}

// The compilation that turns a compiled codelet into its call symbol, the one symbol it retains;
// `kind` names its defines (REARRANGE, ATTENTION).
KernelCompilation codelet_wrapper(std::string name, std::string_view kind, std::string call_symbol,
                                  std::string_view vertex, std::string_view source) {
  // The codelet symbol is __runCodelet_ plus the vertex name, which must match the VERTEX_NAME
  // define given to the codelet compilation.
  return KernelCompilation{
      .name = std::move(name),
      .flags = {fmt::format("-D{}_CALL_SYMBOL={}", kind, call_symbol),
                fmt::format("-D{}_CODELET_SYMBOL=__runCodelet_{}", kind, vertex)},
      .symbols = {std::move(call_symbol)},
      .source = source,
  };
}

// The suffix names the target code and the logical and padded lengths, e.g. the code followed by
// r64_p64_c16_p16 for a whole 64 × 16 panel. The same suffix names the call symbol, the vertex and
// both compilations.
void add_rearrange_compilations(const RearrangeKey& key, KernelBuildPlan& plan) {
  const std::uint32_t code = target_code(key.target);
  const std::string suffix = fmt::format("o{}_r{}_p{}_c{}_p{}", code, key.logical_rows, key.physical_rows,
                                         key.logical_columns, key.physical_columns);
  std::string call_symbol = fmt::format("tarsk_rearrange_row_major_to_amp_f16_{}", suffix);
  // Registered before the source is chosen, so both paths export the same call symbol.
  plan.rearrange_symbols.emplace(key, call_symbol);

  // Whole 64 x 16 transposed-right panels have a hand-written kernel.
  if (std::holds_alternative<rearrange_target::AmpTransposedRight>(key.target) && key.logical_rows == 64 &&
      key.physical_rows == 64 && key.logical_columns == 16 && key.physical_columns == 16) {
    // Exports the call symbol directly, with no codelet or wrapper.
    plan.compilations.push_back(KernelCompilation{
        .name = fmt::format("rearrange_transposed_right_f16_{}", suffix),
        .flags = {fmt::format("-DREARRANGE_CALL_SYMBOL={}", call_symbol)},
        .symbols = {std::move(call_symbol)},
        .source = kernel_source::REARRANGE_TRANSPOSED_RIGHT,
    });
    return;
  }
  const auto* block_major = std::get_if<rearrange_target::BlockMajor>(&key.target);
  // Block sizes come from a block-major target; amp targets use 64 × 16.
  const std::uint32_t row_block = block_major != nullptr ? block_major->row_block : 64;
  const std::uint32_t column_block = block_major != nullptr ? block_major->column_block : 16;
  const std::string vertex = fmt::format("RearrangeRowMajorToAmpF16_{}", suffix);
  // The codelet exports no symbols; only its wrapper keeps the call symbol.
  plan.compilations.push_back(KernelCompilation{
      .name = fmt::format("rearrange_f16_codelet_{}", suffix),
      .flags =
          {
              "-O2",
              fmt::format("-DREARRANGE_TARGET_ORDER={}", code),
              fmt::format("-DREARRANGE_LOGICAL_ROWS={}", key.logical_rows),
              fmt::format("-DREARRANGE_PHYSICAL_ROWS={}", key.physical_rows),
              fmt::format("-DREARRANGE_LOGICAL_COLUMNS={}", key.logical_columns),
              fmt::format("-DREARRANGE_PHYSICAL_COLUMNS={}", key.physical_columns),
              "-DREARRANGE_INNER_DIMENSION=16",
              fmt::format("-DREARRANGE_ROW_BLOCK={}", row_block),
              fmt::format("-DREARRANGE_COLUMN_BLOCK={}", column_block),
              fmt::format("-DREARRANGE_VERTEX_NAME={}", vertex),
          },
      .symbols = {},
      .source = kernel_source::REARRANGE_CODELET,
  });
  plan.compilations.push_back(codelet_wrapper(fmt::format("rearrange_f16_wrapper_{}", suffix), "REARRANGE",
                                              std::move(call_symbol), vertex, kernel_source::REARRANGE_WRAPPER));
}

// The shortest fixed-notation text that reads back as the same float: 0.125, 1, 0.088388346.
std::string scale_text(std::uint32_t bits) {
  // Fixed notation of the largest finite float is 39 integer digits plus a sign, so 128 bytes is
  // ample.
  char buffer[128];
  const auto [end, status] =
      std::to_chars(buffer, buffer + sizeof(buffer), std::bit_cast<float>(bits), std::chars_format::fixed);
  QUELM_ASSERT(status == std::errc{}, "float text of bits {:08x} does not fit", bits);
  return std::string(buffer, end);
}

void add_attention_compilations(const AttentionShape& shape, KernelBuildPlan& plan) {
  // The scale bits go into the suffix as 8 hex digits, so shapes that differ only in scale get
  // separate kernels. The define carries the scale as decimal text.
  const std::string suffix = fmt::format("m{}_q{}_k{}_d{}_v{}_{:08x}", shape.matrices, shape.query_rows, shape.key_rows,
                                         shape.head_dimension, shape.value_dimension, shape.scale_bits);
  std::string call_symbol = fmt::format("tarsk_flash_attention_online_f16_{}", suffix);
  const std::string vertex = fmt::format("FlashAttentionOnlineF16_{}", suffix);
  plan.attention_symbols.emplace(shape, call_symbol);
  plan.compilations.push_back(KernelCompilation{
      .name = fmt::format("flash_attention_codelet_{}", suffix),
      .flags =
          {
              fmt::format("-DATTENTION_MATRICES={}", shape.matrices),
              fmt::format("-DATTENTION_QUERY_ROWS={}", shape.query_rows),
              fmt::format("-DATTENTION_KEY_ROWS={}", shape.key_rows),
              fmt::format("-DATTENTION_QUERY_DIMENSION={}", shape.head_dimension),
              fmt::format("-DATTENTION_VALUE_DIMENSION={}", shape.value_dimension),
              fmt::format("-DATTENTION_SCALE={}", scale_text(shape.scale_bits)),
              fmt::format("-DATTENTION_VERTEX_NAME={}", vertex),
          },
      .symbols = {},
      .source = kernel_source::ATTENTION_CODELET,
  });
  plan.compilations.push_back(codelet_wrapper(fmt::format("flash_attention_wrapper_{}", suffix), "ATTENTION",
                                              std::move(call_symbol), vertex, kernel_source::ATTENTION_WRAPPER));
}

// The least and the greatest of the values.
std::pair<std::uint32_t, std::uint32_t> bounds(const std::set<std::uint32_t>& values) {
  // Precondition: values is not empty.
  return {*values.begin(), *values.rbegin()};
}

// One set of stage kernels serves the whole program: one head dimension, one value shape, and at
// most two query-row and two key-row counts. A stage list it cannot represent is refused rather
// than run on kernels compiled for another shape.
KernelAbiResult<void> add_stage_compilations(const std::vector<StagePair>& stages, KernelBuildPlan& plan) {
  // Query rows come from every pair. Key rows and head dimension come from softmax stages only,
  // and value shapes from merges only.
  std::set<std::uint32_t> query_rows;
  std::set<std::uint32_t> key_rows;
  std::set<std::uint32_t> head_dimensions;
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> value_shapes;
  for (const StagePair& pair : stages) {
    query_rows.insert(pair.rows);
    if (const auto* softmax = std::get_if<spec::AttentionSoftmax>(&pair.kernel)) {
      key_rows.insert(softmax->key_block_columns);
      head_dimensions.insert(softmax->head_dimension);
    } else if (const auto* merge = std::get_if<spec::AttentionMerge>(&pair.kernel)) {
      value_shapes.emplace(merge->value_dimension, merge->padded_value_dimension, merge->key_block_columns);
    }
  }
  // An empty key set means no softmax, so this also guarantees head_dimensions has exactly one
  // entry for the dereference below. Merges without a softmax are refused.
  if (key_rows.empty() || query_rows.size() > 2 || key_rows.size() > 2 || head_dimensions.size() > 1 ||
      value_shapes.size() > 1) {
    return std::unexpected(error::RequirementMismatch{});
  }
  const auto [small_query, large_query] = bounds(query_rows);
  const auto [small_key, large_key] = bounds(key_rows);
  const std::uint32_t head = *head_dimensions.begin();
  const auto [value, padded_value, key_block_columns] =
      value_shapes.empty() ? std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>{0, 0, 64} : *value_shapes.begin();

  plan.compilations.push_back(KernelCompilation{
      .name = fmt::format("flash_attention_blocks_q{}_q{}_d{}_v{}", small_query, large_query, head, value),
      .flags =
          {
              "-Os",
              fmt::format("-DATTENTION_HEAD_DIMENSION={}", head),
              // In 64 bits: the largest head dimensions round up past 32 bits.
              fmt::format("-DATTENTION_PADDED_HEAD_DIMENSION={}", (std::uint64_t{head} + 15) / 16 * 16),
              fmt::format("-DATTENTION_VALUE_DIMENSION={}", value),
              fmt::format("-DATTENTION_PADDED_VALUE_DIMENSION={}", padded_value),
              fmt::format("-DATTENTION_KEY_BLOCK_COLUMNS={}", key_block_columns),
              fmt::format("-DATTENTION_SMALL_QUERY_ROWS={}", small_query),
              fmt::format("-DATTENTION_LARGE_QUERY_ROWS={}", large_query),
              fmt::format("-DATTENTION_SMALL_KEY_ROWS={}", small_key),
              fmt::format("-DATTENTION_LARGE_KEY_ROWS={}", large_key),
          },
      .symbols = {},
      .source = kernel_source::ATTENTION_BLOCKS,
  });

  std::vector<std::string> wrapper_symbols;
  for (const StagePair& pair : stages) {
    // With one query count, small and large are equal, so every pair takes the small symbols.
    const std::string_view query = pair.rows == small_query ? "small" : "large";
    std::string symbol;
    if (const auto* softmax = std::get_if<spec::AttentionSoftmax>(&pair.kernel)) {
      // For example, softmaxes at rows 8 and 32 with 64 key columns give small_query 8,
      // large_query 32, and small_key = large_key = 64. Both then call the small-key symbol.
      symbol = fmt::format("tarsk_attention_softmax_{}_query_{}_key_f16", query,
                           softmax->key_block_columns == small_key ? "small" : "large");
    } else {
      symbol = fmt::format("tarsk_attention_merge_{}_query_f16", query);
    }
    // Several pairs may share a symbol; the wrapper exports each one once, in first-use order.
    if (std::ranges::find(wrapper_symbols, symbol) == wrapper_symbols.end()) wrapper_symbols.push_back(symbol);
    // Every distinct pair gets a call entry, even when its symbol repeats.
    plan.attention_stage_calls.push_back(AttentionStageCall{pair.kernel, pair.rows, std::move(symbol)});
  }
  plan.compilations.push_back(KernelCompilation{
      .name = "flash_attention_blocks_wrapper",
      .flags = {},
      .symbols = std::move(wrapper_symbols),
      .source = kernel_source::ATTENTION_BLOCKS_WRAPPER,
  });
  return {};
}

}  // namespace

// The mode is left out, so init and accumulate runs of one shape share a compilation.
GemmKey gemm_key(const mid::tile_kernel_spec::Gemm& gemm) {
  return GemmKey{gemm.multiply, gemm.weights, gemm.inner_block, gemm.output_columns};
}

KernelAbiResult<RearrangeKey> rearrange_key(const low::KernelRun& run) {
  const auto* rearrange = std::get_if<spec::Rearrange>(&kernel_spec(run));
  if (rearrange == nullptr) return std::unexpected(error::RequirementMismatch{});
  const std::optional<RearrangeTarget> target = rearrange_target_of(rearrange->to);
  const std::vector<low::ShardExtent>& extents = run.output.extents;
  // The last two output extents are taken as rows and columns; fewer than two cannot be
  // rearranged.
  if (!target || extents.size() < 2) return std::unexpected(error::RequirementMismatch{});
  const low::ShardExtent& rows = extents[extents.size() - 2];
  const low::ShardExtent& columns = extents.back();
  const std::optional<std::uint32_t> logical_rows = logical_length(rows);
  const std::optional<std::uint32_t> physical_rows = padded_length(rows);
  const std::optional<std::uint32_t> logical_columns = logical_length(columns);
  const std::optional<std::uint32_t> physical_columns = padded_length(columns);
  if (!logical_rows || !physical_rows || !logical_columns || !physical_columns) {
    return std::unexpected(error::RequirementMismatch{});
  }
  RearrangeKey key{*target, *logical_rows, *physical_rows, *logical_columns, *physical_columns};
  // For targets other than AmpLeft, a partial panel of exactly 64 padded rows has its logical rows
  // and columns zeroed. Every such run of one target and padded column count then shares one key
  // and one compilation: 48 of 64 rows by 16 columns becomes r0_p64_c0_p16.
  if (!std::holds_alternative<rearrange_target::AmpLeft>(key.target) && key.physical_rows == 64 &&
      key.logical_rows < 64) {
    key.logical_rows = 0;
    key.logical_columns = 0;
  }
  return key;
}

KernelAbiResult<KernelBuildPlan> KernelBuildPlan::from_program(const low::LowProgram& program) {
  // The walk relies on these rules, so they are checked before any run is collected.
  QUELM_TRY_VOID(check_program(program));
  // One cache for all tiles, since runs of one operation share a metadata record across tiles.
  Conventions conventions;
  Collection collection;
  for (const low::TileWorkList& tile : program.tiles) {
    QUELM_TRY_VOID(collect_kernels(program, tile, conventions, collection));
  }

  KernelBuildPlan plan;
  // Compilations are emitted in a fixed order: GEMMs by key, GELU, reduction, rearranges, worker
  // support, attention shapes, then stages.
  for (const auto& [key, rows] : collection.gemm_rows) add_gemm_compilations(key, rows, plan);
  if (collection.gelu) {
    plan.compilations.push_back(KernelCompilation{
        .name = "gelu_f16", .flags = {}, .symbols = {"tarsk_gelu_tanh_approx_f16"}, .source = kernel_source::GELU});
  }
  if (collection.reduction) {
    plan.compilations.push_back(KernelCompilation{
        .name = "reduce_add_f16", .flags = {}, .symbols = {"tarsk_reduce_sum_f16"}, .source = kernel_source::REDUCE});
  }
  for (const RearrangeKey& key : collection.rearrange_keys) add_rearrange_compilations(key, plan);
  // Worker support is added once, and only when a rearrange, attention or stage kernel is present.
  if (!collection.rearrange_keys.empty() || !collection.attention_shapes.empty() || !collection.stages.empty()) {
    plan.compilations.push_back(KernelCompilation{
        .name = "worker_support", .flags = {}, .symbols = {}, .source = kernel_source::WORKER_SUPPORT});
  }
  for (const AttentionShape& shape : collection.attention_shapes) add_attention_compilations(shape, plan);
  // A stage refusal comes after other compilations were added, but the partial plan is dropped
  // with the error.
  if (!collection.stages.empty()) QUELM_TRY_VOID(add_stage_compilations(collection.stages, plan));
  return plan;
}

}  // namespace quelm::kernel
