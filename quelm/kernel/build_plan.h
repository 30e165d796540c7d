// The kernel build plan of a low program: which kernel sources must be compiled, with which
// options and defines, and which symbols the final link must keep; and the tables with which a
// kernel run finds the symbol of the specialization compiled for it.
//
// The kernels are compiled and linked outside the library; the plan only lists the compilations.
// Most kernels are specialized at compile time: a GEMM per key and pair of row counts, a flash
// attention per shape, a rearrangement per panel shape and target, the blocked-attention stages per
// query and key row counts. The copy routines and the tarsk_static_* runtime routines are in no
// compilation of the plan: they come with the runtime.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "quelm/kernel/abi.h"
#include "quelm/low/program.h"
#include "quelm/mid_types/operator.h"
#include "quelm/support/debug.h"

namespace quelm::kernel {

// The kernel sources a plan compiles.
namespace kernel_source {
inline constexpr std::string_view GEMM_F16 = "gemm_f16_amp.S";
inline constexpr std::string_view GEMM_F32 = "gemm_f32_64_amp.S";
inline constexpr std::string_view GELU = "gelu_f16.S";
inline constexpr std::string_view REDUCE = "reduce_add_f16.S";
inline constexpr std::string_view REARRANGE_TRANSPOSED_RIGHT = "rearrange_transposed_right_f16.S";
inline constexpr std::string_view REARRANGE_CODELET = "rearrange_f16.cpp";
inline constexpr std::string_view REARRANGE_WRAPPER = "rearrange_f16.S";
inline constexpr std::string_view WORKER_SUPPORT = "worker_support.S";
inline constexpr std::string_view ATTENTION_CODELET = "flash_attention_online_f16.cpp";
inline constexpr std::string_view ATTENTION_WRAPPER = "flash_attention_online_f16.S";
inline constexpr std::string_view ATTENTION_BLOCKS = "flash_attention_f16.cpp";
inline constexpr std::string_view ATTENTION_BLOCKS_WRAPPER = "flash_attention_f16.S";
}  // namespace kernel_source

inline constexpr std::array<std::string_view, 12> KERNEL_SOURCES = {
    kernel_source::GEMM_F16,
    kernel_source::GEMM_F32,
    kernel_source::GELU,
    kernel_source::REDUCE,
    kernel_source::REARRANGE_TRANSPOSED_RIGHT,
    kernel_source::REARRANGE_CODELET,
    kernel_source::REARRANGE_WRAPPER,
    kernel_source::WORKER_SUPPORT,
    kernel_source::ATTENTION_CODELET,
    kernel_source::ATTENTION_WRAPPER,
    kernel_source::ATTENTION_BLOCKS,
    kernel_source::ATTENTION_BLOCKS_WRAPPER,
};

// One invocation of the kernel compiler.
struct KernelCompilation {
  // Unique within a plan.
  std::string name;
  // In order: an optimisation option where there is one, then -DNAME=value defines.
  std::vector<std::string> flags;
  // What the final link must keep; empty for a compilation that only provides code for another.
  std::vector<std::string> symbols;
  // One of KERNEL_SOURCES.
  std::string_view source;
  friend bool operator==(const KernelCompilation&, const KernelCompilation&) = default;
};
QUELM_RECORD(KernelCompilation, (name, flags, symbols, source))

// The fields of a GEMM spec that select its compiled kernel: one compilation serves both modes
// and every accumulation precision. Ordered field by field.
struct GemmKey {
  mid::Precision multiply;
  mid::GemmWeightLoad weights = mid::GemmWeightLoad::Standard;
  std::uint32_t inner_block = 0;
  std::uint32_t output_columns = 0;
  friend bool operator==(const GemmKey&, const GemmKey&) = default;
  friend auto operator<=>(const GemmKey&, const GemmKey&) = default;
};
QUELM_RECORD(GemmKey, (multiply, weights, inner_block, output_columns))

GemmKey gemm_key(const mid::tile_kernel_spec::Gemm& gemm);

// One entry point of a compiled GEMM.
struct GemmSymbolKey {
  GemmKey key;
  mid::GemmKernelMode mode = mid::GemmKernelMode::Initialize;
  std::uint32_t rows = 0;
  friend bool operator==(const GemmSymbolKey&, const GemmSymbolKey&) = default;
  friend auto operator<=>(const GemmSymbolKey&, const GemmSymbolKey&) = default;
};
QUELM_RECORD(GemmSymbolKey, (key, mode, rows))

// What a compiled rearrangement is specialized for. A partial 64-row panel into a transposed-right
// or block-major target is keyed with logical rows and columns 0: one compilation serves every
// such panel, and the run passes its true sizes as arguments.
struct RearrangeKey {
  RearrangeTarget target;
  std::uint32_t logical_rows = 0;
  std::uint32_t physical_rows = 0;
  std::uint32_t logical_columns = 0;
  std::uint32_t physical_columns = 0;
  friend bool operator==(const RearrangeKey&, const RearrangeKey&) = default;
  friend auto operator<=>(const RearrangeKey&, const RearrangeKey&) = default;
};
QUELM_RECORD(RearrangeKey, (target, logical_rows, physical_rows, logical_columns, physical_columns))

// The key of a rearrangement run: its target and the sizes of the output view's last two axes.
[[nodiscard]] KernelAbiResult<RearrangeKey> rearrange_key(const low::KernelRun& run);

// A blocked-attention stage kernel at one row count, and the symbol compiled for it.
struct AttentionStageCall {
  mid::TileKernelSpec kernel;
  std::uint32_t rows = 0;
  std::string symbol;
  friend bool operator==(const AttentionStageCall&, const AttentionStageCall&) = default;
};
QUELM_RECORD(AttentionStageCall, (kernel, rows, symbol))

// A kernel run resolved to its symbol and its scalar arguments.
struct KernelCall {
  std::string symbol;
  // One per scalar parameter of the kernel's convention, in order.
  std::vector<std::uint32_t> arguments;
  friend bool operator==(const KernelCall&, const KernelCall&) = default;
};
QUELM_RECORD(KernelCall, (symbol, arguments))

// Built once per program and only read afterwards.
struct KernelBuildPlan {
  // GEMMs by key and row pair, GELU, reduction, rearrangements, worker support, flash attentions,
  // blocked-attention stages.
  std::vector<KernelCompilation> compilations;
  // Every distinct stage kernel and row count, in first-use order.
  std::vector<AttentionStageCall> attention_stage_calls;
  // Every row count compiled for a GEMM key, ascending.
  std::map<GemmKey, std::vector<std::uint32_t>> planned_gemm_rows;
  std::map<GemmSymbolKey, std::string> gemm_symbols;
  std::map<AttentionShape, std::string> attention_symbols;
  std::map<RearrangeKey, std::string> rearrange_symbols;

  // The plan of every kernel the program runs, its repeat bodies included. A program that breaks
  // the rules its walk relies on (a kernel run without metadata, a work item index out of range, a
  // repeat inside its own body) is refused first, with InvalidProgram. Otherwise fails on the first
  // run that has no convention, whose kernel nothing implements (Unavailable), or whose shape no
  // compilation can serve.
  [[nodiscard]] static KernelAbiResult<KernelBuildPlan> from_program(const low::LowProgram& program);

  // The symbols of every compilation, compilation after compilation: every symbol a call can
  // resolve to is among them.
  auto retained_symbols() const {
    return compilations | std::views::transform([](const KernelCompilation& c) -> const std::vector<std::string>& {
             return c.symbols;
           }) |
           std::views::join;
  }

  // The symbol of the specialization compiled for the run, and the run's scalar arguments.
  [[nodiscard]] KernelAbiResult<KernelCall> call(const low::KernelRun& run) const;

  friend bool operator==(const KernelBuildPlan&, const KernelBuildPlan&) = default;
};
QUELM_RECORD(KernelBuildPlan, (compilations, attention_stage_calls, planned_gemm_rows, gemm_symbols, attention_symbols,
                               rearrange_symbols))

}  // namespace quelm::kernel
