// A test-only interpreter of low programs that hold GEMMs: shards are byte arrays, copies and
// transfers move bytes, and Gemm and ReductionSum runs compute by their meaning on integer-valued
// F16 data. Matching its results with a plain matrix product shows wrong staging, double
// accumulation or a stale accumulator as wrong numbers.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "quelm/low/extents.h"
#include "quelm/low/program.h"
#include "quelm/storage/spans.h"

namespace quelm::low::testing {

// F16 bits of a small integer (|v| <= 2048, so exact) and back.
inline std::uint16_t f16_bits(int value) {
  // Encodes by taking the highest set bit as the exponent and keeping the next ten bits: 5 (binary
  // 101) gives exponent 2, mantissa ((5 << 10) >> 2) & 0x3FF = 256, and bits (17 << 10) | 256 =
  // 0x4500.
  if (value == 0) return 0;
  const unsigned sign = value < 0 ? 0x8000u : 0u;
  unsigned magnitude = static_cast<unsigned>(value < 0 ? -value : value);
  int exponent = 0;
  while ((magnitude >> (exponent + 1)) != 0) ++exponent;
  const unsigned mantissa = ((magnitude << 10) >> exponent) & 0x3FF;
  return static_cast<std::uint16_t>(sign | (static_cast<unsigned>(exponent + 15) << 10) | mantissa);
}

// Decodes by restoring the implicit leading bit and shifting by the unbiased exponent: 0x4500
// gives exponent 2 and ((256 | 1024) << 2) >> 10 = 5. Both signed zeros decode to 0.
inline int f16_integer(std::uint16_t bits) {
  if ((bits & 0x7FFF) == 0) return 0;
  const int exponent = ((bits >> 10) & 0x1F) - 15;
  const int magnitude = static_cast<int>((((bits & 0x3FFu) | 0x400u) << exponent) >> 10);
  return (bits & 0x8000) != 0 ? -magnitude : magnitude;
}

// Row-major integers of a whole tensor.
struct Tensor {
  graph::TensorShape shape;
  // Holds the product of the shape's extents in row-major order; fill and read index into it
  // through global_indices.
  std::vector<int> values;
};

class Executor {
 public:
  // Keeps a reference to the program, which must outlive the executor; the orientation decides
  // which Gemm input is the row operand.
  explicit Executor(const LowProgram& program, mid::GemmOrientation orientation = mid::GemmOrientation::Normal)
      : program_(program), orientation_(orientation) {}

  // Writes the tensor into every shard of the shard list.
  void fill(const std::vector<LowShardId>& shards, const Tensor& tensor) {
    // Each shard receives only the part of the tensor its own extents cover, stored at logical
    // offsets, so bytes outside those offsets are left untouched.
    for (const LowShardId id : shards) {
      const ShardView view{id, shard(id).extents};
      const std::vector<std::uint32_t> offsets = element_offsets(view, true);
      const std::vector<std::size_t> indices = global_indices(view, tensor.shape);
      for (std::size_t i = 0; i < offsets.size(); ++i) store(id, offsets[i], tensor.values.at(indices[i]));
    }
  }

  // The tensor gathered from the shards' logical elements.
  Tensor read(const std::vector<LowShardId>& shards, const graph::TensorShape& shape) {
    // Elements that no shard covers stay 0; where shards overlap, the later shard in the list
    // wins.
    std::size_t count = 1;
    for (const std::uint32_t extent : shape) count *= extent;
    Tensor tensor{shape, std::vector<int>(count, 0)};
    for (const LowShardId id : shards) {
      const ShardView view{id, shard(id).extents};
      const std::vector<std::uint32_t> offsets = element_offsets(view, true);
      const std::vector<std::size_t> indices = global_indices(view, shape);
      for (std::size_t i = 0; i < offsets.size(); ++i) tensor.values.at(indices[i]) = load(id, offsets[i]);
    }
    return tensor;
  }

  // Runs every tile's top-level work, the tiles in lockstep from one exchange phase to the next.
  void run() {
    // next holds each tile's position in its items. Each round runs every tile in index order up
    // to and including its next Exchange. Tiles that stop at an exchange must name the same phase,
    // and tiles already at their end take no part. A round with no exchange ends the run;
    // otherwise the phase's transfers are applied before the next round.
    std::vector<std::size_t> next(program_.tiles.size(), 0);
    while (true) {
      std::optional<ExchangePhaseId> phase;
      for (std::size_t tile = 0; tile < program_.tiles.size(); ++tile) {
        const std::vector<TileWorkItem>& items = program_.tiles[tile].items;
        while (next[tile] < items.size()) {
          const TileWorkItem& item = items[next[tile]++];
          if (const auto* exchange = std::get_if<work_item::Exchange>(&item)) {
            if (phase && *phase != exchange->phase) throw std::logic_error("tiles disagree on the next phase");
            phase = exchange->phase;
            break;
          }
          execute(item);
        }
      }
      if (!phase) return;
      for (const LogicalExchange& transfer : program_.exchange_phases.at(phase->index()).transfers) {
        // Byte copies pair elements in storage order and other transfers pair them in logical
        // order; each destination must hold exactly as many elements as the source.
        const std::vector<std::uint32_t> from = element_offsets(transfer.source, !transfer.byte_copy);
        for (const ShardView& destination : transfer.destinations) {
          const std::vector<std::uint32_t> to = element_offsets(destination, !transfer.byte_copy);
          if (to.size() != from.size()) throw std::logic_error("a transfer between views of different sizes");
          for (std::size_t i = 0; i < from.size(); ++i) {
            store(destination.shard, to[i], load(transfer.source.shard, from[i]));
          }
        }
      }
    }
  }

 private:
  const LowShard& shard(LowShardId id) const { return program_.shards.at(id.index()); }

  // Follows Alias and WritableAlias links until it reaches a shard with another definition, so
  // every alias shares its root's bytes in memory_.
  LowShardId root(LowShardId id) const {
    while (true) {
      const ShardDefinition& definition = shard(id).definition;
      if (const auto* alias = std::get_if<shard_definition::Alias>(&definition)) {
        id = alias->target;
      } else if (const auto* writable = std::get_if<shard_definition::WritableAlias>(&definition)) {
        id = writable->target;
      } else {
        return id;
      }
    }
  }

  // Storage is made on first use, zero-filled, and grows to the largest size that any shard
  // sharing the root asks for, so aliases of different sizes see one buffer.
  std::vector<std::uint8_t>& bytes(LowShardId id) {
    std::vector<std::uint8_t>& storage = memory_[root(id)];
    const std::uint32_t size = shard_storage_bytes(shard(id)).value();
    if (storage.size() < size) storage.resize(size, 0);
    return storage;
  }

  std::uint8_t* element(LowShardId id, std::uint32_t offset) {
    std::vector<std::uint8_t>& storage = bytes(id);
    // Each element is 2 bytes, so the whole pair must lie inside the storage.
    if (std::size_t{offset} + 2 > storage.size()) throw std::logic_error("an element past its shard");
    return storage.data() + offset;
  }
  int load(LowShardId id, std::uint32_t offset) {
    std::uint16_t bits = 0;
    std::memcpy(&bits, element(id, offset), 2);
    return f16_integer(bits);
  }
  void store(LowShardId id, std::uint32_t offset, int value) {
    const std::uint16_t bits = f16_bits(value);
    std::memcpy(element(id, offset), &bits, 2);
  }

  // The byte offset of every 2-byte element of the view: in logical row-major order, or in storage
  // order.
  std::vector<std::uint32_t> element_offsets(const ShardView& view, bool logical) const {
    // Each span is cut into 2-byte steps, kept in the order the storage helpers return the spans.
    const auto spans = logical ? storage::logical_view_byte_spans(shard(view.shard), view)
                               : storage::view_byte_spans(shard(view.shard), view);
    if (!spans) throw std::logic_error("a view without byte spans");
    std::vector<std::uint32_t> offsets;
    for (const storage::ByteSpan& span : *spans) {
      for (std::uint32_t byte = 0; byte < span.bytes; byte += 2) offsets.push_back(span.offset + byte);
    }
    return offsets;
  }

  // The row-major index in the whole tensor of each logical element of the view.
  static std::vector<std::size_t> global_indices(const ShardView& view, const graph::TensorShape& shape) {
    // Builds the index product axis by axis, scaling earlier indices by the axis extent: a view of
    // rows [2, 4) and columns [0, 3) in shape [4, 3] gives indices 6 to 11. This order matches the
    // logical offsets from element_offsets, which fill and read pair with it.
    std::vector<std::size_t> indices{0};
    for (std::size_t axis = 0; axis < view.extents.size(); ++axis) {
      std::vector<std::size_t> next;
      for (const std::size_t index : indices) {
        for (std::uint32_t i = view.extents[axis].start; i < view.extents[axis].logical_end; ++i) {
          next.push_back(index * shape.at(axis) + i);
        }
      }
      indices = std::move(next);
    }
    return indices;
  }

  std::vector<int> values(const ShardView& view, bool logical) {
    std::vector<int> out;
    for (const std::uint32_t offset : element_offsets(view, logical)) out.push_back(load(view.shard, offset));
    return out;
  }

  void execute(const TileWorkItem& item) {
    if (const auto* copy_item = std::get_if<work_item::LocalCopy>(&item)) {
      const LocalCopy& copy = program_.local_copies.at(copy_item->index);
      // Each chunk is copied out before the write, so the read finishes first even when source and
      // destination share one root buffer.
      const auto move = [&](std::uint32_t from, std::uint32_t to, std::uint32_t count) {
        const std::vector<std::uint8_t> chunk(bytes(copy.source).begin() + from,
                                              bytes(copy.source).begin() + from + count);
        std::vector<std::uint8_t>& target = bytes(copy.destination);
        if (to + count > target.size()) throw std::logic_error("a copy past its destination");
        std::memcpy(target.data() + to, chunk.data(), count);
      };
      if (const auto* strided = std::get_if<copy_pattern::Strided>(&copy.pattern)) {
        // A strided copy moves count blocks of block_bytes each, stepping each side by its own
        // stride.
        for (std::uint32_t k = 0; k < strided->count; ++k) {
          move(copy.source_offset + k * strided->source_stride,
               copy.destination_offset + k * strided->destination_stride, strided->block_bytes);
        }
      } else {
        move(copy.source_offset, copy.destination_offset, copy.bytes);
      }
      return;
    }
    const auto* kernel_item = std::get_if<work_item::Kernel>(&item);
    if (!kernel_item) throw std::logic_error("only copies, kernels and exchanges are interpreted");
    const KernelRun& run = program_.kernel_runs.at(kernel_item->index);
    const mid::TileKernelSpec& spec = std::get<tile_kernel::Planned>(run.kernel()).spec;
    // The first input is this tile's partial, and the second holds the remaining sum->partials - 1
    // partials back to back, both in storage order. With 3 partials of 4 elements, incoming has 8
    // values, and elements 0 to 3 and then 4 to 7 are added in turn.
    if (const auto* sum = std::get_if<mid::tile_kernel_spec::ReductionSum>(&spec)) {
      std::vector<int> total = values(run.inputs.at(0).views.at(0), false);
      const std::vector<int> incoming = values(run.inputs.at(1).views.at(0), false);
      for (std::size_t part = 0; part + 1 < sum->partials; ++part) {
        for (std::size_t i = 0; i < total.size(); ++i) total[i] += incoming.at(part * total.size() + i);
      }
      write(run.output, total);
      return;
    }
    const auto& gemm = std::get<mid::tile_kernel_spec::Gemm>(spec);
    const ShardView& first = run.inputs.at(0).views.at(0);
    const ShardView& second = run.inputs.at(1).views.at(0);
    const std::vector<int> a = values(first, true);
    const std::vector<int> b = values(second, true);
    // Accumulate mode starts from the output's current values; any other mode starts from zeros.
    std::vector<int> out = gemm.mode == mid::GemmKernelMode::Accumulate ? values(run.output, true)
                                                                        : std::vector<int>(count(run.output), 0);
    // Normal: output = first x second. Swapped: the first operand is the row operand [k, n] and the
    // second the column operand [m, k]: output [m, n] = second x first.
    const std::vector<int>& left = orientation_ == mid::GemmOrientation::Normal ? a : b;
    const std::vector<int>& right = orientation_ == mid::GemmOrientation::Normal ? b : a;
    const ShardView& right_view = orientation_ == mid::GemmOrientation::Normal ? second : first;
    // Shapes come from the right operand's view: its last extent gives the columns, and the sizes
    // give the rest. A left of 2x3 (6 values) and a right of 3x4 (12 values) give columns 4, inner
    // 3, rows 2 and 8 outputs.
    const std::size_t columns = length(right_view.extents.back());
    const std::size_t inner = right.size() / columns;
    const std::size_t rows = left.size() / inner;
    if (out.size() != rows * columns || left.size() != rows * inner) throw std::logic_error("GEMM operand sizes");
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t j = 0; j < columns; ++j) {
        for (std::size_t k = 0; k < inner; ++k) out[i * columns + j] += left[i * inner + k] * right[k * columns + j];
      }
    }
    write(run.output, out);
  }

  // Counts logical elements only, from start to logical_end.
  static std::size_t length(const ShardExtent& extent) { return extent.logical_end - extent.start; }
  static std::size_t count(const ShardView& view) {
    std::size_t total = 1;
    for (const ShardExtent& extent : view.extents) total *= length(extent);
    return total;
  }

  void write(const ShardView& view, const std::vector<int>& out) {
    // A single-axis view is written in storage order, and any other view in logical row-major
    // order.
    const bool flat = view.extents.size() == 1;
    const std::vector<std::uint32_t> offsets = element_offsets(view, !flat);
    if (offsets.size() != out.size()) throw std::logic_error("an output of the wrong size");
    for (std::size_t i = 0; i < out.size(); ++i) store(view.shard, offsets[i], out[i]);
  }

  const LowProgram& program_;
  mid::GemmOrientation orientation_;
  // Buffers are keyed by root shard, so aliases write to one place.
  std::map<LowShardId, std::vector<std::uint8_t>> memory_;
};

// The plain product of [.., m, k] and [.., k, n] (batch of the left, the right broadcast when its
// batch is 1).
inline Tensor matrix_product(const Tensor& left, const Tensor& right) {
  // The batch count is the product of the left's leading axes; the right is shared when it holds a
  // single k x n matrix and is otherwise indexed by the same batch. A left of [2, 3, 4] with a
  // right of [4, 5] gives k = 4, n = 5, one right batch and a result of [2, 3, 5].
  const std::size_t rank = left.shape.size();
  const std::size_t m = left.shape[rank - 2];
  const std::size_t k = left.shape[rank - 1];
  const std::size_t n = right.shape.back();
  std::size_t batches = 1;
  for (std::size_t axis = 0; axis + 2 < rank; ++axis) batches *= left.shape[axis];
  const std::size_t right_batches = right.values.size() / (k * n);
  Tensor out{left.shape, std::vector<int>(batches * m * n, 0)};
  out.shape.back() = static_cast<std::uint32_t>(n);
  for (std::size_t b = 0; b < batches; ++b) {
    const std::size_t rb = right_batches == 1 ? 0 : b;
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        int total = 0;
        for (std::size_t x = 0; x < k; ++x) {
          total += left.values[(b * m + i) * k + x] * right.values[(rb * k + x) * n + j];
        }
        out.values[(b * m + i) * n + j] = total;
      }
    }
  }
  return out;
}

}  // namespace quelm::low::testing
