/*
 * Runs a low program on plain byte arrays so that tests can check its results. The constructor
 * resolves every Alias or WritableAlias chain to a root shard, and each root gets one zeroed byte
 * vector sized for the largest shard that shares it. `run` steps each tile's work list up to the
 * next exchange phase, then performs that phase's transfers, and repeats this until the lists end.
 * Views are turned into byte spans by the storage helpers, either logical (padding dropped) or
 * stored (padding kept), and `gather` and `scatter` move the bytes. The free functions encode
 * small integers as F16, fill and read whole tensors through shards, and give a reference matrix
 * product to compare with.
 */
#include "quelm/low/testing/program_executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>

#include "quelm/low/extents.h"
#include "quelm/storage/spans.h"
#include "quelm/support/debug.h"
#include "quelm/support/try.h"

namespace quelm::low::testing {
namespace {

using Spans = std::vector<storage::ByteSpan>;

// Wraps a message as the error of any `std::expected` result, so each helper can return
// `fault(...)` whatever its value type.
std::unexpected<std::string> fault(std::string message) { return std::unexpected(std::move(message)); }

// The view without its padding: only the elements that carry data.
ShardView logical_part(ShardView view) {
  // Pulling each physical end back to the logical end leaves out the padding past the data on
  // every axis, while the start stays the same.
  for (ShardExtent& extent : view.extents) extent.physical_end = extent.logical_end;
  return view;
}

// Looks up the view's shard by index, which throws if the id is out of range, and asks the storage
// helpers for its byte spans: the logical spans when `logical` is set, the full storage spans
// otherwise.
std::expected<Spans, std::string> spans_of(const LowProgram& program, const ShardView& view, bool logical) {
  const LowShard& shard = program.shards.at(view.shard.index());
  auto spans = logical ? storage::logical_view_byte_spans(shard, view) : storage::view_byte_spans(shard, view);
  if (!spans) return fault(fmt::format("spans of {}: {}", debug(view), debug(spans.error())));
  return std::move(*spans);
}

std::size_t total(const Spans& spans) {
  std::size_t bytes = 0;
  for (const storage::ByteSpan& span : spans) bytes += span.bytes;
  return bytes;
}

// Gathers the spans' bytes, in span order.
std::expected<std::vector<std::byte>, std::string> gather(const std::vector<std::byte>& bytes, const Spans& spans) {
  std::vector<std::byte> gathered;
  // Reserving the summed span length means the inserts below never reallocate.
  gathered.reserve(total(spans));
  for (const storage::ByteSpan& span : spans) {
    // The offset is widened to size_t before the addition, so the bound check compares the span's
    // end in full width against the root's byte count.
    if (std::size_t{span.offset} + span.bytes > bytes.size()) return fault("a span passes its shard's storage");
    gathered.insert(gathered.end(), bytes.begin() + span.offset, bytes.begin() + span.offset + span.bytes);
  }
  return gathered;
}

// Writes `data` into the spans in order, consuming it from the front. The sizes must match
// exactly: for spans of 4 and 6 bytes, `data` must hold 10 bytes, with bytes 0 to 3 going to the
// first span and 4 to 9 to the second.
std::expected<void, std::string> scatter(std::vector<std::byte>& bytes, const Spans& spans,
                                         std::span<const std::byte> data) {
  if (total(spans) != data.size()) {
    return fault(fmt::format("{} bytes written into spans of {} bytes", data.size(), total(spans)));
  }
  std::size_t position = 0;
  for (const storage::ByteSpan& span : spans) {
    if (std::size_t{span.offset} + span.bytes > bytes.size()) return fault("a span passes its shard's storage");
    std::memcpy(bytes.data() + span.offset, data.data() + position, span.bytes);
    position += span.bytes;
  }
  return {};
}

}  // namespace

// Every shard maps to one root shard that owns its bytes, so writes through an alias land where
// reads of its target will find them.
ProgramExecutor::ProgramExecutor(const LowProgram& program) : program_(program) {
  roots_.reserve(program.shards.size());
  for (const LowShard& shard : program.shards) {
    LowShardId root = shard.id;
    // At most one step per shard follows the alias targets, which stops a chain that loops back on
    // itself instead of running forever; the root is wherever it stops.
    for (std::size_t step = 0; step < program.shards.size(); ++step) {
      const ShardDefinition& definition = program.shards.at(root.index()).definition;
      if (const auto* alias = std::get_if<shard_definition::Alias>(&definition)) {
        root = alias->target;
      } else if (const auto* writable = std::get_if<shard_definition::WritableAlias>(&definition)) {
        root = writable->target;
      } else {
        break;
      }
    }
    roots_.push_back(root);
    // A shard whose storage size cannot be computed counts as 0 bytes and adds nothing to its
    // root.
    const std::size_t bytes = shard_storage_bytes(shard).value_or(0);
    std::vector<std::byte>& held = storage_[root];
    // Several shards can share a root, so the root keeps the largest size asked for; resize
    // zero-fills the new bytes.
    held.resize(std::max(held.size(), bytes));
  }
}

// Goes through `roots_`, so a shard and every alias of it return the same vector; both lookups use
// `at` and throw on an unknown shard.
std::vector<std::byte>& ProgramExecutor::storage(LowShardId shard) { return storage_.at(roots_.at(shard.index())); }
const std::vector<std::byte>& ProgramExecutor::storage(LowShardId shard) const {
  return storage_.at(roots_.at(shard.index()));
}

// Trims the view to its logical elements before taking logical spans, so padding bytes never reach
// the result.
std::expected<std::vector<std::byte>, std::string> ProgramExecutor::read(const ShardView& view) const {
  const ShardView part = logical_part(view);
  auto spans = spans_of(program_, part, true);
  if (!spans) return fault(std::move(spans.error()));
  return gather(storage(view.shard), *spans);
}

// Uses the same trimmed logical spans as `read`, so the bytes that `read` returns can be written
// back to the same view; a size mismatch is a fault from `scatter`.
std::expected<void, std::string> ProgramExecutor::write(const ShardView& view, std::span<const std::byte> bytes) {
  const ShardView part = logical_part(view);
  auto spans = spans_of(program_, part, true);
  if (!spans) return fault(std::move(spans.error()));
  return scatter(storage(view.shard), *spans, bytes);
}

std::expected<std::vector<std::uint16_t>, std::string> ProgramExecutor::read_u16(const ShardView& view) const {
  auto bytes = read(view);
  if (!bytes) return fault(std::move(bytes.error()));
  // Two bytes per element; an odd trailing byte is dropped. The copy is in host byte order.
  std::vector<std::uint16_t> elements(bytes->size() / 2);
  std::memcpy(elements.data(), bytes->data(), elements.size() * 2);
  return elements;
}

std::expected<void, std::string> ProgramExecutor::write_u16(const ShardView& view,
                                                            std::span<const std::uint16_t> elements) {
  // Hands the elements' own bytes to `write` without copying them, so `bytes` is twice the element
  // count.
  return write(view, std::as_bytes(elements));
}

// Passes the view as given, untrimmed, with `logical` false, so the bytes include padding in
// storage order.
std::expected<std::vector<std::byte>, std::string> ProgramExecutor::read_stored(const ShardView& view) const {
  auto spans = spans_of(program_, view, false);
  if (!spans) return fault(std::move(spans.error()));
  return gather(storage(view.shard), *spans);
}

std::expected<void, std::string> ProgramExecutor::write_stored(const ShardView& view,
                                                               std::span<const std::byte> bytes) {
  auto spans = spans_of(program_, view, false);
  if (!spans) return fault(std::move(spans.error()));
  return scatter(storage(view.shard), *spans, bytes);
}

// Each tile's cursor survives across rounds. For example, with tile 0 holding [Kernel, Exchange 1,
// Kernel] and tile 1 holding [Exchange 1, Kernel], the first round runs tile 0's kernel and stops
// both tiles at Exchange 1, phase 1 runs, and the second round runs both remaining kernels and
// finds no further phase.
std::expected<void, std::string> ProgramExecutor::run(const KernelHandler& handler) {
  // Each tile's work between two exchange phases touches only the tile's own storage, so the tiles
  // run one after another up to the phase.
  std::vector<std::size_t> cursors(program_.tiles.size(), 0);
  for (;;) {
    std::optional<ExchangePhaseId> next;
    bool done = true;
    for (std::size_t tile = 0; tile < program_.tiles.size(); ++tile) {
      const std::vector<TileWorkItem>& items = program_.tiles[tile].items;
      std::size_t& cursor = cursors[tile];
      // Runs items until this tile reaches an exchange item, and leaves the cursor on it; tiles
      // are run in index order.
      for (; cursor < items.size(); ++cursor) {
        if (const auto* exchange = std::get_if<work_item::Exchange>(&items[cursor])) {
          // The first tile to stop at an exchange fixes the phase; any later tile stopping at a
          // different phase ends the run.
          if (next && *next != exchange->phase) {
            return fault(fmt::format("tile {} enters phase {} where another tile enters phase {}", tile,
                                     exchange->phase.value, next->value));
          }
          next = exchange->phase;
          break;
        }
        if (auto ran = run_item(items[cursor], static_cast<std::uint16_t>(tile), handler); !ran) return ran;
      }
      // Records whether every tile has used up its whole list.
      done = done && cursor == items.size();
    }
    if (!next) {
      if (!done) return fault("the tiles' work lists end at different phases");
      return {};
    }
    // Every tile must be waiting on the phase; a tile whose list has ended cannot take part in it.
    for (std::size_t tile = 0; tile < program_.tiles.size(); ++tile) {
      if (cursors[tile] == program_.tiles[tile].items.size()) {
        return fault(fmt::format("tile {} never enters phase {}", tile, next->value));
      }
      // Steps each tile past its exchange item, so the next round resumes after the phase.
      ++cursors[tile];
    }
    // Phase ids index `exchange_phases` directly; `at` throws on an id past the end.
    if (auto ran = run_phase(program_.exchange_phases.at(next->value)); !ran) return ran;
  }
}

std::expected<void, std::string> ProgramExecutor::run_item(const TileWorkItem& item, std::uint16_t tile,
                                                           const KernelHandler& handler) {
  // A local copy moves bytes between two shards' roots, as described in `copy`.
  if (const auto* copied = std::get_if<work_item::LocalCopy>(&item)) {
    return copy(program_.local_copies.at(copied->index));
  }
  if (const auto* kernel = std::get_if<work_item::Kernel>(&item)) {
    const KernelRun& run = program_.kernel_runs.at(kernel->index);
    const auto& spec = std::get<tile_kernel::Planned>(run.kernel()).spec;
    // Rearrange is handled here: the single input view's logical bytes are written, in logical
    // order, into the output's logical elements, so their logical sizes must match.
    if (std::holds_alternative<mid::tile_kernel_spec::Rearrange>(spec)) {
      if (run.inputs.size() != 1 || run.inputs.front().views.size() != 1) {
        return fault("a rearrangement of other than one view");
      }
      auto elements = read(run.inputs.front().views.front());
      if (!elements) return fault(std::move(elements.error()));
      return write(run.output, *elements);
    }
    // Any other planned kernel goes to the handler; a non-empty string from it is the fault.
    if (std::string message = handler(*this, run, tile); !message.empty()) return fault(std::move(message));
    return {};
  }
  // Checkpoints do nothing here, and the only case left after this is a repeat.
  if (std::holds_alternative<work_item::Checkpoint>(item)) return {};
  return fault("the executor does not run repeats");
}

// Copies `count` blocks of `block` bytes. Without a Strided pattern this is one block of
// `copy.bytes` with zero strides.
std::expected<void, std::string> ProgramExecutor::copy(const LocalCopy& copy) {
  // The source is taken by value, as a snapshot, so when the source and destination share a root,
  // later blocks still read the bytes as they were before the copy.
  const std::vector<std::byte> source = storage(copy.source);
  std::vector<std::byte>& destination = storage(copy.destination);
  std::uint32_t count = 1;
  std::uint32_t block = copy.bytes;
  std::uint32_t source_stride = 0;
  std::uint32_t destination_stride = 0;
  if (const auto* strided = std::get_if<copy_pattern::Strided>(&copy.pattern)) {
    count = strided->count;
    block = strided->block_bytes;
    source_stride = strided->source_stride;
    destination_stride = strided->destination_stride;
  }
  // Block k runs from source_offset + k * source_stride to destination_offset + k *
  // destination_stride. For example, with count 3, block 4, source stride 8 and destination stride
  // 4, the sources are at 0, 8 and 16 and the destinations at 0, 4 and 8. The 64-bit arithmetic
  // keeps the products from wrapping.
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t from = copy.source_offset + k * source_stride;
    const std::uint64_t to = copy.destination_offset + k * destination_stride;
    if (from + block > source.size() || to + block > destination.size()) {
      return fault(fmt::format("copy {} passes a shard's storage", debug(copy)));
    }
    std::memcpy(destination.data() + to, source.data() + from, block);
  }
  return {};
}

// Gathers every transfer's bytes first and writes them only after all have been read, so a
// transfer whose source is another transfer's destination still sees the old bytes.
std::expected<void, std::string> ProgramExecutor::run_phase(const ExchangePhase& phase) {
  // Every transfer reads the storage as it was when the phase began.
  std::vector<std::pair<ShardView, std::pair<Spans, std::vector<std::byte>>>> writes;
  for (const LogicalExchange& transfer : phase.transfers) {
    const mid::ElementOrder& order = program_.shards.at(transfer.source.shard.index()).tensor_type.format.layout.order;
    // Logical spans are used only when the transfer is not a byte copy and some destination stores
    // its elements in a different order from the source; otherwise bytes move in storage order,
    // padding included.
    const bool logical = !transfer.byte_copy && std::ranges::any_of(transfer.destinations, [&](const ShardView& view) {
      return program_.shards.at(view.shard.index()).tensor_type.format.layout.order != order;
    });
    auto source_spans = spans_of(program_, transfer.source, logical);
    if (!source_spans) return fault(std::move(source_spans.error()));
    auto bytes = gather(storage(transfer.source.shard), *source_spans);
    if (!bytes) return fault(std::move(bytes.error()));
    for (const ShardView& destination : transfer.destinations) {
      auto spans = spans_of(program_, destination, logical);
      if (!spans) return fault(std::move(spans.error()));
      // Each destination gets its own copy of the gathered bytes, which must match the
      // destination's span total or the second pass faults.
      writes.emplace_back(destination, std::pair{std::move(*spans), *bytes});
    }
  }
  // Writes are applied in transfer order, then destination order, so if two of them overlap, the
  // later one wins.
  for (auto& [destination, write] : writes) {
    if (auto written = scatter(storage(destination.shard), write.first, write.second); !written) {
      return fault(fmt::format("phase {}, transfer into {}: {}", phase.id.value, debug(destination), written.error()));
    }
  }
  return {};
}

// Counts like an odometer: the last axis goes up first, and when it reaches its logical end it
// wraps to its start and carries into the axis before. For extents [0,2) and [1,3) this gives
// [0,1], [0,2], [1,1], [1,2].
std::vector<std::vector<std::uint32_t>> logical_coordinates(const ShardView& view) {
  std::vector<std::vector<std::uint32_t>> coordinates;
  std::vector<std::uint32_t> current;
  for (const ShardExtent& extent : view.extents) {
    // If any axis has no logical elements, the view has no coordinates at all.
    if (extent.start >= extent.logical_end) return coordinates;
    current.push_back(extent.start);
  }
  for (;;) {
    coordinates.push_back(current);
    std::size_t axis = current.size();
    while (axis > 0) {
      --axis;
      if (++current[axis] < view.extents[axis].logical_end) break;
      current[axis] = view.extents[axis].start;
      if (axis == 0) return coordinates;
    }
    // A rank-0 view yields one empty coordinate and stops here, because the carry loop has no axis
    // to advance.
    if (current.empty()) return coordinates;
  }
}

// Builds an F16 from the integer's highest set bit. For 5 (binary 101), the exponent is 2, the
// mantissa is ((5 << 10) >> 2) & 0x3FF = 256, and the result is ((2 + 15) << 10) | 256 = 0x4500.
std::uint16_t f16_bits(int value) {
  if (value == 0) return 0;
  const unsigned sign = value < 0 ? 0x8000u : 0u;
  unsigned magnitude = static_cast<unsigned>(value < 0 ? -value : value);
  int exponent = 0;
  while ((magnitude >> (exponent + 1)) != 0) ++exponent;
  const unsigned mantissa = ((magnitude << 10) >> exponent) & 0x3FF;
  return static_cast<std::uint16_t>(sign | (static_cast<unsigned>(exponent + 15) << 10) | mantissa);
}

// Inverse of `f16_bits`; zero with either sign gives 0.
int f16_integer(std::uint16_t bits) {
  if ((bits & 0x7FFF) == 0) return 0;
  const int exponent = ((bits >> 10) & 0x1F) - 15;
  // Restores the implicit leading bit and shifts by the exponent. For 0x4500: the exponent is 17 -
  // 15 = 2, and ((256 | 1024) << 2) >> 10 = 5.
  const int magnitude = static_cast<int>((((bits & 0x3FFu) | 0x400u) << exponent) >> 10);
  return (bits & 0x8000) != 0 ? -magnitude : magnitude;
}

namespace {

std::vector<int> integers(std::span<const std::uint16_t> elements) {
  std::vector<int> values;
  values.reserve(elements.size());
  for (const std::uint16_t bits : elements) values.push_back(f16_integer(bits));
  return values;
}

// Reads the bytes as 16-bit F16 elements, in the same way as `read_u16`, and decodes each one.
std::vector<int> integers(std::span<const std::byte> bytes) {
  std::vector<std::uint16_t> elements(bytes.size() / 2);
  std::memcpy(elements.data(), bytes.data(), elements.size() * 2);
  return integers(elements);
}

std::vector<std::uint16_t> f16_elements(std::span<const int> values) {
  std::vector<std::uint16_t> elements;
  elements.reserve(values.size());
  for (const int value : values) elements.push_back(f16_bits(value));
  return elements;
}

// The whole of a shard, as the view its tensor's elements are filled into and read from.
ShardView whole_shard(const ProgramExecutor& executor, LowShardId id) {
  return ShardView{id, executor.program().shards.at(id.index()).extents};
}

// The row-major index in the whole tensor of each logical element of the view.
std::expected<std::vector<std::size_t>, std::string> tensor_indices(const ShardView& view,
                                                                    const graph::TensorShape& shape) {
  // Each view axis must line up with a tensor axis, because the index below takes one coordinate
  // per axis.
  if (view.extents.size() != shape.size()) {
    return fault(fmt::format("a view of rank {} in a tensor of rank {}", view.extents.size(), shape.size()));
  }
  std::size_t count = 1;
  // The element count of the whole tensor, used to catch a coordinate past its end.
  for (const std::uint32_t extent : shape) count *= extent;
  std::vector<std::size_t> indices;
  for (const std::vector<std::uint32_t>& at : logical_coordinates(view)) {
    std::size_t index = 0;
    // Row-major flattening: for shape [4, 6], coordinate [2, 3] gives 2 * 6 + 3 = 15.
    for (std::size_t axis = 0; axis < at.size(); ++axis) index = index * shape[axis] + at[axis];
    if (index >= count) return fault(fmt::format("{} reaches past the tensor {}", debug(view), debug(shape)));
    indices.push_back(index);
  }
  return indices;
}

// A flat (rank 1) output is written in storage order, any other in logical order.
std::expected<void, std::string> write_integers(ProgramExecutor& executor, const ShardView& view,
                                                std::span<const int> values) {
  const std::vector<std::uint16_t> elements = f16_elements(values);
  // A rank-1 output goes through `write_stored`, so the values must cover its stored bytes,
  // padding included; any other rank goes through the logical `write_u16`.
  if (view.extents.size() == 1) return executor.write_stored(view, std::as_bytes(std::span(elements)));
  return executor.write_u16(view, elements);
}

std::size_t length(const ShardExtent& extent) { return extent.logical_end - extent.start; }

// The first input holds one partial and the second holds the other `partials` - 1 partials one
// after another, each of the first partial's length. With 3 partials of 4 elements, the second
// input must hold at least 8 elements, and total[i] gains incoming[i] and incoming[4 + i].
std::expected<void, std::string> sum_partials(ProgramExecutor& executor, const KernelRun& run,
                                              const mid::tile_kernel_spec::ReductionSum& sum) {
  // The partials are summed as stored, element by element.
  QUELM_TRY(const std::vector<std::byte> first, executor.read_stored(run.inputs.at(0).views.at(0)));
  QUELM_TRY(const std::vector<std::byte> others, executor.read_stored(run.inputs.at(1).views.at(0)));
  std::vector<int> total = integers(first);
  const std::vector<int> incoming = integers(others);
  // When `partials` is 0 or 1, nothing is added and the first input is written back unchanged.
  if (sum.partials > 0 && incoming.size() < (sum.partials - std::size_t{1}) * total.size()) {
    return fault(fmt::format("{} partials of {} elements summed from {} incoming elements", sum.partials, total.size(),
                             incoming.size()));
  }
  for (std::size_t part = 0; part + 1 < sum.partials; ++part) {
    for (std::size_t i = 0; i < total.size(); ++i) total[i] += incoming[part * total.size() + i];
  }
  return write_integers(executor, run.output, total);
}

// Computes the GEMM on the integer values of the operands' logical elements, both read in
// row-major order.
std::expected<void, std::string> multiply(ProgramExecutor& executor, const KernelRun& run,
                                          const mid::tile_kernel_spec::Gemm& gemm, mid::GemmOrientation orientation) {
  const ShardView& first = run.inputs.at(0).views.at(0);
  const ShardView& second = run.inputs.at(1).views.at(0);
  QUELM_TRY(const std::vector<std::uint16_t> a, executor.read_u16(first));
  QUELM_TRY(const std::vector<std::uint16_t> b, executor.read_u16(second));
  std::vector<int> out;
  // Accumulate mode adds onto the output's current values; any other mode starts from zeros, one
  // for each logical element of the output.
  if (gemm.mode == mid::GemmKernelMode::Accumulate) {
    QUELM_TRY(const std::vector<std::uint16_t> accumulator, executor.read_u16(run.output));
    out = integers(accumulator);
  } else {
    std::size_t count = 1;
    for (const ShardExtent& extent : run.output.extents) count *= length(extent);
    out.assign(count, 0);
  }
  // Normal: output = first x second. Swapped: the first operand is the row operand [k, n] and the
  // second the column operand [m, k]: output [m, n] = second x first.
  const bool normal = orientation == mid::GemmOrientation::Normal;
  const std::vector<int> left = integers(normal ? a : b);
  const std::vector<int> right = integers(normal ? b : a);
  const ShardView& right_view = normal ? second : first;
  // The shape comes from the right operand's last axis. For a left of 6 elements and a right of 12
  // whose view's last axis has length 4: columns = 4, inner = 12 / 4 = 3, rows = 6 / 3 = 2, and
  // the output must hold 2 * 4 = 8 elements.
  const std::size_t columns = right_view.extents.empty() ? 0 : length(right_view.extents.back());
  const std::size_t inner = columns == 0 ? 0 : right.size() / columns;
  const std::size_t rows = inner == 0 ? 0 : left.size() / inner;
  // An empty right view or a zero-length last axis gives inner 0 and is a fault, as are sizes that
  // do not factor exactly.
  if (inner == 0 || out.size() != rows * columns || left.size() != rows * inner) {
    return fault(fmt::format("GEMM operand sizes: {} x {} into {}", left.size(), right.size(), out.size()));
  }
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < columns; ++j) {
      // A plain triple loop over row-major operands, adding into whatever `out` started with.
      for (std::size_t k = 0; k < inner; ++k) out[i * columns + j] += left[i * inner + k] * right[k * columns + j];
    }
  }
  return write_integers(executor, run.output, out);
}

}  // namespace

// Each shard receives the tensor's elements at its own coordinates, so shards that overlap or
// replicate the tensor all get consistent values.
std::expected<void, std::string> fill_tensor(ProgramExecutor& executor, std::span<const LowShardId> shards,
                                             const Tensor& tensor) {
  for (const LowShardId id : shards) {
    const ShardView view = whole_shard(executor, id);
    QUELM_TRY(const std::vector<std::size_t> indices, tensor_indices(view, tensor.shape));
    std::vector<int> values;
    values.reserve(indices.size());
    // `at` throws if the tensor holds fewer values than its shape implies.
    for (const std::size_t index : indices) values.push_back(tensor.values.at(index));
    QUELM_TRY_VOID(executor.write_u16(view, f16_elements(values)));
  }
  return {};
}

// Starts from an all-zero tensor and overwrites the elements that some shard holds; where shards
// overlap, the later shard in the list wins.
std::expected<Tensor, std::string> read_tensor(const ProgramExecutor& executor, std::span<const LowShardId> shards,
                                               const graph::TensorShape& shape) {
  std::size_t count = 1;
  for (const std::uint32_t extent : shape) count *= extent;
  Tensor tensor{shape, std::vector<int>(count, 0)};
  for (const LowShardId id : shards) {
    const ShardView view = whole_shard(executor, id);
    QUELM_TRY(const std::vector<std::size_t> indices, tensor_indices(view, shape));
    QUELM_TRY(const std::vector<std::uint16_t> elements, executor.read_u16(view));
    // Each shard's logical elements must match its coordinates one for one.
    if (elements.size() != indices.size()) return fault(fmt::format("{} read a size apart", debug(view)));
    for (std::size_t i = 0; i < indices.size(); ++i) tensor.values[indices[i]] = f16_integer(elements[i]);
  }
  return tensor;
}

// Dispatches on the planned kernel's spec. The tile is not used, because the result depends only
// on the run's views.
std::string IntegerGemmKernels::operator()(ProgramExecutor& executor, const KernelRun& run, std::uint16_t) const {
  const mid::TileKernelSpec& spec = std::get<tile_kernel::Planned>(run.kernel()).spec;
  std::expected<void, std::string> ran;
  if (const auto* sum = std::get_if<mid::tile_kernel_spec::ReductionSum>(&spec)) {
    ran = sum_partials(executor, run, *sum);
  } else if (const auto* gemm = std::get_if<mid::tile_kernel_spec::Gemm>(&spec)) {
    ran = multiply(executor, run, *gemm, orientation_);
  } else {
    return fmt::format("the GEMM kernels do not run {}", debug(spec));
  }
  // Converts the expected result into the handler convention, where an empty string means success.
  return ran ? std::string{} : ran.error();
}

// Reference product in row-major order. The batch count is the product of the left's leading axes;
// for left [2, 3, 4] and right [4, 5], batches = 2, and the output shape is [2, 3, 5].
Tensor matrix_product(const Tensor& left, const Tensor& right) {
  const std::size_t rank = left.shape.size();
  const std::size_t m = left.shape[rank - 2];
  const std::size_t k = left.shape[rank - 1];
  const std::size_t n = right.shape.back();
  std::size_t batches = 1;
  for (std::size_t axis = 0; axis + 2 < rank; ++axis) batches *= left.shape[axis];
  // The right's batch count is derived from its value count. When it is 1, every left batch uses
  // right batch 0; otherwise batch b pairs with right batch b.
  const std::size_t right_batches = right.values.size() / (k * n);
  Tensor out{left.shape, std::vector<int>(batches * m * n, 0)};
  // The output keeps the left's shape except for its last axis, which becomes n.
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
