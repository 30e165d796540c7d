#include "quelm/low/testing/program_executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>

#include "quelm/low/extents.h"
#include "quelm/storage/spans.h"
#include "quelm/support/debug.h"

namespace quelm::low::testing {
namespace {

using Spans = std::vector<storage::ByteSpan>;

std::unexpected<std::string> fault(std::string message) { return std::unexpected(std::move(message)); }

// The view without its padding: only the elements that carry data.
ShardView logical_part(ShardView view) {
  for (ShardExtent& extent : view.extents) extent.physical_end = extent.logical_end;
  return view;
}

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
  gathered.reserve(total(spans));
  for (const storage::ByteSpan& span : spans) {
    if (std::size_t{span.offset} + span.bytes > bytes.size()) return fault("a span passes its shard's storage");
    gathered.insert(gathered.end(), bytes.begin() + span.offset, bytes.begin() + span.offset + span.bytes);
  }
  return gathered;
}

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

ProgramExecutor::ProgramExecutor(const LowProgram& program) : program_(program) {
  roots_.reserve(program.shards.size());
  for (const LowShard& shard : program.shards) {
    LowShardId root = shard.id;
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
    const std::size_t bytes = shard_storage_bytes(shard).value_or(0);
    std::vector<std::byte>& held = storage_[root];
    held.resize(std::max(held.size(), bytes));
  }
}

std::vector<std::byte>& ProgramExecutor::storage(LowShardId shard) { return storage_.at(roots_.at(shard.index())); }
const std::vector<std::byte>& ProgramExecutor::storage(LowShardId shard) const {
  return storage_.at(roots_.at(shard.index()));
}

std::expected<std::vector<std::byte>, std::string> ProgramExecutor::read(const ShardView& view) const {
  const ShardView part = logical_part(view);
  auto spans = spans_of(program_, part, true);
  if (!spans) return fault(std::move(spans.error()));
  return gather(storage(view.shard), *spans);
}

std::expected<void, std::string> ProgramExecutor::write(const ShardView& view, std::span<const std::byte> bytes) {
  const ShardView part = logical_part(view);
  auto spans = spans_of(program_, part, true);
  if (!spans) return fault(std::move(spans.error()));
  return scatter(storage(view.shard), *spans, bytes);
}

std::expected<std::vector<std::uint16_t>, std::string> ProgramExecutor::read_u16(const ShardView& view) const {
  auto bytes = read(view);
  if (!bytes) return fault(std::move(bytes.error()));
  std::vector<std::uint16_t> elements(bytes->size() / 2);
  std::memcpy(elements.data(), bytes->data(), elements.size() * 2);
  return elements;
}

std::expected<void, std::string> ProgramExecutor::write_u16(const ShardView& view,
                                                            std::span<const std::uint16_t> elements) {
  return write(view, std::as_bytes(elements));
}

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
      for (; cursor < items.size(); ++cursor) {
        if (const auto* exchange = std::get_if<work_item::Exchange>(&items[cursor])) {
          if (next && *next != exchange->phase) {
            return fault(fmt::format("tile {} enters phase {} where another tile enters phase {}", tile,
                                     exchange->phase.value, next->value));
          }
          next = exchange->phase;
          break;
        }
        if (auto ran = run_item(items[cursor], static_cast<std::uint16_t>(tile), handler); !ran) return ran;
      }
      done = done && cursor == items.size();
    }
    if (!next) {
      if (!done) return fault("the tiles' work lists end at different phases");
      return {};
    }
    for (std::size_t tile = 0; tile < program_.tiles.size(); ++tile) {
      if (cursors[tile] == program_.tiles[tile].items.size()) {
        return fault(fmt::format("tile {} never enters phase {}", tile, next->value));
      }
      ++cursors[tile];
    }
    if (auto ran = run_phase(program_.exchange_phases.at(next->value)); !ran) return ran;
  }
}

std::expected<void, std::string> ProgramExecutor::run_item(const TileWorkItem& item, std::uint16_t tile,
                                                           const KernelHandler& handler) {
  if (const auto* copied = std::get_if<work_item::LocalCopy>(&item)) {
    return copy(program_.local_copies.at(copied->index));
  }
  if (const auto* kernel = std::get_if<work_item::Kernel>(&item)) {
    const KernelRun& run = program_.kernel_runs.at(kernel->index);
    const auto& spec = std::get<tile_kernel::Planned>(run.kernel()).spec;
    if (std::holds_alternative<mid::tile_kernel_spec::Rearrange>(spec)) {
      if (run.inputs.size() != 1 || run.inputs.front().views.size() != 1) {
        return fault("a rearrangement of other than one view");
      }
      auto elements = read(run.inputs.front().views.front());
      if (!elements) return fault(std::move(elements.error()));
      return write(run.output, *elements);
    }
    if (std::string message = handler(*this, run, tile); !message.empty()) return fault(std::move(message));
    return {};
  }
  if (std::holds_alternative<work_item::Checkpoint>(item)) return {};
  return fault("the executor does not run repeats");
}

std::expected<void, std::string> ProgramExecutor::copy(const LocalCopy& copy) {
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

std::expected<void, std::string> ProgramExecutor::run_phase(const ExchangePhase& phase) {
  // Every transfer reads the storage as it was when the phase began.
  std::vector<std::pair<ShardView, std::pair<Spans, std::vector<std::byte>>>> writes;
  for (const LogicalExchange& transfer : phase.transfers) {
    const mid::ElementOrder& order = program_.shards.at(transfer.source.shard.index()).tensor_type.format.layout.order;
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
      writes.emplace_back(destination, std::pair{std::move(*spans), *bytes});
    }
  }
  for (auto& [destination, write] : writes) {
    if (auto written = scatter(storage(destination.shard), write.first, write.second); !written) {
      return fault(fmt::format("phase {}, transfer into {}: {}", phase.id.value, debug(destination), written.error()));
    }
  }
  return {};
}

std::vector<std::vector<std::uint32_t>> logical_coordinates(const ShardView& view) {
  std::vector<std::vector<std::uint32_t>> coordinates;
  std::vector<std::uint32_t> current;
  for (const ShardExtent& extent : view.extents) {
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
    if (current.empty()) return coordinates;
  }
}

}  // namespace quelm::low::testing
