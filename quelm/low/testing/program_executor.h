// A test-only executor of low programs that follows bytes of any meaning through them: every shard
// is a byte array, copies and exchange transfers move bytes as placement and exchange scheduling
// would, rearrangements copy in logical order, and every other kernel goes to the test's handler.
// IntegerGemmKernels is the handler that computes GEMMs on integer-valued F16 data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "quelm/graph/ids.h"
#include "quelm/low/program.h"
#include "quelm/mid_types/operator.h"

namespace quelm::low::testing {

class ProgramExecutor {
 public:
  // Runs one kernel (other than Rearrange) on its tile; an empty string when it succeeded.
  using KernelHandler = std::function<std::string(ProgramExecutor&, const KernelRun&, std::uint16_t tile)>;

  // Every storage root starts zeroed.
  explicit ProgramExecutor(const LowProgram& program);

  // Runs the top-level work lists: every tile up to its next exchange phase, then the phase, and so
  // on. A `Rearrange` run copies its input's logical elements into its output's, in logical order;
  // every other kernel goes to `handler`. The first fault ends the run.
  [[nodiscard]] std::expected<void, std::string> run(const KernelHandler& handler);

  // The bytes of the view's logical elements (padding left out), in logical row-major order.
  [[nodiscard]] std::expected<std::vector<std::byte>, std::string> read(const ShardView& view) const;
  // Writes the bytes, in logical row-major order, into the view's logical elements.
  [[nodiscard]] std::expected<void, std::string> write(const ShardView& view, std::span<const std::byte> bytes);

  // The same for 16-bit elements.
  [[nodiscard]] std::expected<std::vector<std::uint16_t>, std::string> read_u16(const ShardView& view) const;
  [[nodiscard]] std::expected<void, std::string> write_u16(const ShardView& view,
                                                           std::span<const std::uint16_t> elements);

  // The bytes of the view in storage order (ascending offsets, padding included), as a kernel that
  // works on its operands' storage sees them.
  [[nodiscard]] std::expected<std::vector<std::byte>, std::string> read_stored(const ShardView& view) const;
  [[nodiscard]] std::expected<void, std::string> write_stored(const ShardView& view, std::span<const std::byte> bytes);

  const LowProgram& program() const { return program_; }

 private:
  std::vector<std::byte>& storage(LowShardId shard);
  const std::vector<std::byte>& storage(LowShardId shard) const;
  std::expected<void, std::string> run_item(const TileWorkItem& item, std::uint16_t tile, const KernelHandler& handler);
  std::expected<void, std::string> run_phase(const ExchangePhase& phase);
  std::expected<void, std::string> copy(const LocalCopy& copy);

  const LowProgram& program_;
  // Indexed by shard id: the root whose storage the shard shares.
  std::vector<LowShardId> roots_;
  std::map<LowShardId, std::vector<std::byte>> storage_;
};

// Every logical coordinate of the view, in logical row-major order (last axis fastest).
std::vector<std::vector<std::uint32_t>> logical_coordinates(const ShardView& view);

// --- GEMMs on integer-valued F16 data ---
// Small integers are exact in F16, so matching a program's result with a plain matrix product shows
// wrong staging, double accumulation or a stale accumulator as wrong numbers.

// F16 bits of a small integer (|value| <= 2048, so exact) and back.
std::uint16_t f16_bits(int value);
int f16_integer(std::uint16_t bits);

// Row-major integers of a whole tensor.
struct Tensor {
  graph::TensorShape shape;
  std::vector<int> values;
};

// Writes the tensor into the logical elements of every shard of the list.
[[nodiscard]] std::expected<void, std::string> fill_tensor(ProgramExecutor& executor,
                                                           std::span<const LowShardId> shards, const Tensor& tensor);
// The tensor of `shape` gathered from the shards' logical elements (zero where no shard holds one).
[[nodiscard]] std::expected<Tensor, std::string> read_tensor(const ProgramExecutor& executor,
                                                             std::span<const LowShardId> shards,
                                                             const graph::TensorShape& shape);

// The kernel handler that computes Gemm runs (in the GEMM's orientation) and ReductionSum runs by
// their meaning; any other kernel is a fault.
class IntegerGemmKernels {
 public:
  explicit IntegerGemmKernels(mid::GemmOrientation orientation = mid::GemmOrientation::Normal)
      : orientation_(orientation) {}
  std::string operator()(ProgramExecutor& executor, const KernelRun& run, std::uint16_t tile) const;

 private:
  mid::GemmOrientation orientation_;
};

// The plain product of [.., m, k] and [.., k, n] (batch of the left, the right broadcast when its
// batch is 1).
Tensor matrix_product(const Tensor& left, const Tensor& right);

}  // namespace quelm::low::testing
