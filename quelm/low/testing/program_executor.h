// A test-only executor of low programs that follows bytes of any meaning through them: every shard
// is a byte array, copies and exchange transfers move bytes as placement and exchange scheduling
// would, rearrangements copy in logical order, and every other kernel goes to the test's handler.
// (executor.h computes GEMMs on integer-valued F16 data instead.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "quelm/low/program.h"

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

}  // namespace quelm::low::testing
