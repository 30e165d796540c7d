/*
 * Turns each tile's work list of a placed low program into a tile program of steps. create checks
 * the program's own rules once and lays out the exchange rows of every execution tile to find
 * where exchange code ends. It refuses rows past EXCHANGE_CODE_LIMIT or over placed data.
 * lower_tile then lays out one tile's rows again and visits its work items in order with
 * ItemLowering, whose repeat case lowers the body recursively with pointers to the iterated
 * storage. Execution tiles past the program's tile count get only the exchanges, repeats and
 * checkpoints of the first work list.
 */
#include "quelm/tile/lowering.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quelm/kernel/materialize.h"
#include "quelm/low/extents.h"
#include "quelm/support/arith.h"
#include "quelm/support/assert.h"
#include "quelm/support/tile_memory.h"
#include "quelm/support/try.h"
#include "quelm/tile/copy_call.h"
#include "quelm/tile/rows.h"
#include "quelm/tile_code.h"

namespace quelm::tile {

namespace {

using PlacedRows = std::map<low::ExchangePhaseId, PlacedExchange>;

// Rounds up to the next multiple of 8: 13 becomes 16, and 16 stays 16.
std::uint64_t align8(std::uint64_t address) { return (address + 7) & ~std::uint64_t{7}; }

// What the lowering of one tile reads.
struct WorkContext {
  // Holds references only, so a context must not outlive the program, placement, plan or rows it
  // was built from; lower_tile builds it over the row layout it has just made.
  const low::LowProgram& program;
  const place::Placement& placement;
  const kernel::KernelBuildPlan& kernels;
  // The rows of the one tile being lowered, keyed by phase.
  const PlacedRows& rows;
};

// Work items refer to program records by index; an index past the end is reported as a broken
// program rather than read.
template <class T>
TileResult<const T*> record_at(const std::vector<T>& records, std::uint32_t index) {
  if (index >= records.size()) return fail(tile_lowering_error::InvalidProgram{"a work item index out of range"});
  return &records[index];
}

// The Exchange step of a placed row; its repeat patches only inside a repeat body.
TileResult<TileStep> exchange_step(const PlacedRows& rows, low::ExchangePhaseId phase, bool with_patches) {
  const auto row = rows.find(phase);
  // A phase missing from this tile's laid-out rows.
  if (row == rows.end()) return fail(tile_lowering_error::UnknownExchange{});
  const PlacedExchange& placed = row->second;
  return TileStep{tile_step::Exchange{.program = placed.program,
                                      .address = placed.address,
                                      .patches = with_patches ? placed.patches : std::vector<ExchangePatch>{},
                                      .setup = placed.setup,
                                      .cycle_sample_before = std::nullopt,
                                      .cycle_sample_after = std::nullopt,
                                      .incoming_base = placed.incoming_base,
                                      .active = placed.active}};
}

// Declared ahead because lowering a Repeat item lowers its body through this function.
TileResult<std::vector<TileStep>> lower_work(const WorkContext& context, const low::TileWorkList& list,
                                             const kernel::RepeatPointers& pointers, bool in_repeat);

// One work item of a program tile as its step.
struct ItemLowering {
  const WorkContext& context;
  const low::TileWorkList& list;
  // Maps a body shard to the operand that addresses it; empty outside a repeat.
  const kernel::RepeatPointers& pointers;
  // True while lowering a repeat body: exchanges then keep their patches, and a further repeat is
  // refused.
  bool in_repeat;

  TileResult<TileStep> operator()(const low::work_item::Exchange& item) const {
    return exchange_step(context.rows, item.phase, in_repeat);
  }

  TileResult<TileStep> operator()(const low::work_item::LocalCopy& item) const {
    QUELM_TRY(const low::LocalCopy* copy, record_at(context.program.local_copies, item.index));
    // Reports the copy's shards, offsets and size together with the tile given.
    const auto invalid = [&](std::uint16_t tile) {
      return fail(tile_lowering_error::InvalidLocalCopy{.tile = tile,
                                                        .source_shard = copy->source,
                                                        .source_offset = copy->source_offset,
                                                        .destination_shard = copy->destination,
                                                        .destination_offset = copy->destination_offset,
                                                        .bytes = copy->bytes});
    };
    // An iterated element is addressed through its repeat pointer, as kernels address it, so that
    // every iteration copies its own element; an absolute address would be iteration 0's element in
    // every iteration.
    const auto address = [&](low::LowShardId shard, std::uint32_t offset) -> std::optional<TileOperand> {
      // A shard with a pointer entry keeps that entry's form and only has the copy offset added:
      // pointer 0 at offset 0 with a copy offset of 16 becomes pointer 0 at offset 16. A sum past
      // 32 bits gives no address.
      if (const auto pointer = pointers.find(shard); pointer != pointers.end()) {
        return std::visit(
            [&](const auto& entry) -> std::optional<TileOperand> {
              if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, tile_operand::RepeatRelative>) {
                const std::optional<std::uint32_t> relative = checked_add(entry.offset, offset);
                if (!relative) return std::nullopt;
                return tile_operand::RepeatRelative{entry.pointer, *relative};
              } else {
                const std::optional<std::uint32_t> absolute = checked_add(entry.address, offset);
                if (!absolute) return std::nullopt;
                return tile_operand::Absolute{*absolute};
              }
            },
            pointer->second);
      }
      // Outside any pointer the shard must have a placed address; an unplaced shard gives no
      // address.
      const auto placed = context.placement.addresses.find(shard);
      if (placed == context.placement.addresses.end()) return std::nullopt;
      const std::optional<std::uint32_t> absolute = checked_add(placed->second, offset);
      if (!absolute) return std::nullopt;
      return tile_operand::Absolute{*absolute};
    };
    std::optional<TileOperand> source = address(copy->source, copy->source_offset);
    std::optional<TileOperand> destination = address(copy->destination, copy->destination_offset);
    if (!source || !destination) {
      const std::vector<low::LowShard>& shards = context.program.shards;
      // The error names the source shard's tile when its index is in range, and the work list's
      // tile otherwise.
      return invalid(copy->source.index() < shards.size() ? shards[copy->source.index()].tile : list.tile);
    }
    std::optional<CopyCall> call = local_copy_call(*copy);
    // Empty, odd or unfitting strided copies have no routine.
    if (!call) return invalid(list.tile);
    // Emission batches halfword copies by their absolute addresses: one through a repeat pointer
    // has no routine.
    const auto relative = [](const TileOperand& operand) {
      return std::holds_alternative<tile_operand::RepeatRelative>(operand);
    };
    if (call->symbol == COPY_U16_ROUTINE && (relative(*source) || relative(*destination))) return invalid(list.tile);
    // The source is the one input and the destination the output, as CopyCall's routines expect.
    return TileStep{tile_step::Compute{.symbol = std::string(call->symbol),
                                       .inputs = {std::move(*source)},
                                       .arguments = std::move(call->arguments),
                                       .output = std::move(*destination),
                                       .cycle_sample_before = std::nullopt,
                                       .cycle_sample_after = std::nullopt}};
  }

  TileResult<TileStep> operator()(const low::work_item::Kernel& item) const {
    QUELM_TRY(const low::KernelRun* run, record_at(context.program.kernel_runs, item.index));
    // The repeat pointers go along so that kernels inside a body address iterated shards relative
    // to them.
    auto step = kernel::materialize_kernel_run(*run, context.program.shards, context.placement.addresses,
                                               context.kernels, pointers);
    if (!step) return fail(tile_lowering_error::Kernel{step.error()});
    return TileStep{std::move(*step)};
  }

  TileResult<TileStep> operator()(const low::work_item::Repeat& item) const {
    QUELM_TRY(const low::RepeatRun* run, record_at(context.program.repeats, item.index));
    // The record is looked up first, so a bad index is reported even for a nested repeat.
    if (in_repeat) return fail(tile_lowering_error::NestedRepeat{});
    const std::map<low::LowShardId, std::uint32_t>& addresses = context.placement.addresses;
    kernel::RepeatPointers body_pointers;
    std::vector<tile_step::RepeatPointer> repeat_pointers;
    // Each iterated group p becomes repeat pointer p, based at its first shard's address and
    // advancing by its stride.
    for (std::size_t p = 0; p < run->iterated.size(); ++p) {
      const low::RepeatIterated& iterated = run->iterated[p];
      if (iterated.shards.empty()) return fail(tile_lowering_error::InvalidRepeat{});
      const auto first = addresses.find(iterated.shards.front());
      if (first == addresses.end()) return fail(tile_lowering_error::InvalidRepeat{});
      const std::uint32_t base = first->second;
      for (std::size_t j = 0; j < iterated.shards.size(); ++j) {
        // Shard j must sit exactly j strides past the first: with base 0x1000 and stride 64, shard
        // 2 sits at 0x1080. The sum is formed in 64 bits so that it cannot wrap.
        const std::uint64_t expected = base + std::uint64_t{j} * iterated.stride_bytes;
        if (expected > std::numeric_limits<std::uint32_t>::max()) return fail(tile_lowering_error::Overflow{});
        const auto placed = addresses.find(iterated.shards[j]);
        if (placed == addresses.end() || placed->second != expected) {
          return fail(tile_lowering_error::InvalidRepeat{});
        }
      }
      // The pointer index is 16 bits wide.
      if (p > std::numeric_limits<std::uint16_t>::max()) return fail(tile_lowering_error::Overflow{});
      if (iterated.stride_bytes % 4 != 0) return fail(tile_lowering_error::InvalidRepeat{});
      // Inside the body the group's body shard is addressed through pointer p from offset 0; a
      // later group naming the same body shard replaces an earlier one.
      body_pointers.insert_or_assign(
          iterated.body_shard, tile_operand::RepeatRelative{.pointer = static_cast<std::uint16_t>(p), .offset = 0});
      repeat_pointers.push_back(tile_step::RepeatPointer{.base = base, .stride = iterated.stride_bytes});
    }
    // Lowered with in_repeat set, so exchanges keep their patches and a repeat in the body fails
    // as NestedRepeat.
    QUELM_TRY(std::vector<TileStep> body, lower_work(context, run->body, body_pointers, true));
    // Every patch must hold one value per iteration. Only top-level body steps are searched, which
    // covers the whole body because it can hold no repeat.
    for (const TileStep& step : body) {
      const auto* exchange = std::get_if<tile_step::Exchange>(&step.kind);
      if (exchange == nullptr) continue;
      for (const ExchangePatch& patch : exchange->patches) {
        if (patch.values.size() != run->count) return fail(tile_lowering_error::InvalidRepeat{});
      }
    }
    return TileStep{tile_step::Repeat{.pointers = std::move(repeat_pointers),
                                      .body = std::move(body),
                                      .cycle_sample_before = std::nullopt,
                                      .cycle_sample_after = std::nullopt,
                                      .count = run->count}};
  }

  TileResult<TileStep> operator()(const low::work_item::Checkpoint& item) const {
    // Carries the operation's value and the breakpoint through unchanged.
    return TileStep{tile_step::Checkpoint{.id = item.operation.value, .breakpoint = item.breakpoint}};
  }
};

TileResult<std::vector<TileStep>> lower_work(const WorkContext& context, const low::TileWorkList& list,
                                             const kernel::RepeatPointers& pointers, bool in_repeat) {
  std::vector<TileStep> steps;
  // Each item gives exactly one step, in order; the first failing item ends the walk with its
  // error.
  steps.reserve(list.items.size());
  const ItemLowering lowering{context, list, pointers, in_repeat};
  for (const low::TileWorkItem& item : list.items) {
    QUELM_TRY(TileStep step, std::visit(lowering, item));
    steps.push_back(std::move(step));
  }
  return steps;
}

// An idle tile's steps for a work list: the exchanges, repeats and checkpoints, nothing else.
TileResult<std::vector<TileStep>> lower_inactive_work(const WorkContext& context, const low::TileWorkList& list) {
  std::vector<TileStep> steps;
  // Local copies and kernels are left out. Exchanges lose their patches and repeats their
  // pointers, but repeats keep their count and body.
  for (const low::TileWorkItem& item : list.items) {
    if (const auto* exchange = std::get_if<low::work_item::Exchange>(&item)) {
      QUELM_TRY(TileStep step, exchange_step(context.rows, exchange->phase, false));
      steps.push_back(std::move(step));
    } else if (const auto* repeat = std::get_if<low::work_item::Repeat>(&item)) {
      QUELM_TRY(const low::RepeatRun* run, record_at(context.program.repeats, repeat->index));
      // The body is filtered the same way, at any depth of repeats.
      QUELM_TRY(std::vector<TileStep> body, lower_inactive_work(context, run->body));
      steps.push_back(TileStep{tile_step::Repeat{.pointers = {},
                                                 .body = std::move(body),
                                                 .cycle_sample_before = std::nullopt,
                                                 .cycle_sample_after = std::nullopt,
                                                 .count = run->count}});
    } else if (const auto* checkpoint = std::get_if<low::work_item::Checkpoint>(&item)) {
      steps.push_back(
          TileStep{tile_step::Checkpoint{.id = checkpoint->operation.value, .breakpoint = checkpoint->breakpoint}});
    }
  }
  return steps;
}

// The program's own rules that the tile code rests on, checked once for all tiles: the rules every
// walk of the work lists needs (an idle tile would follow a repeat inside its own body forever),
// one work list per program tile and none beyond, every shard on a program tile, and every placed
// shard inside the tile's memory. The standard class may lie in interleaved memory as well, so the
// one bound for both classes is the end of the interleaved region; a shard's bytes are its storage
// size, not the whole memory elements placement may round it up to.
TileResult<void> check_program(const low::LowProgram& program, const place::Placement& placement) {
  const auto invalid = [](std::string_view what) { return fail(tile_lowering_error::InvalidProgram{what}); };
  // The work lists must match tile_count one for one, since lower_tile indexes them by tile
  // number.
  if (program.tiles.size() < program.tile_count) return invalid("a program tile without a work list");
  if (program.tiles.size() > program.tile_count) return invalid("a work list beyond the tile count");
  if (const std::optional<std::string_view> rule = low::broken_work_list_rule(program)) return invalid(*rule);
  for (const low::LowShard& shard : program.shards) {
    if (shard.tile >= program.tile_count) return invalid("a shard on a tile beyond the tile count");
  }
  for (const auto& [id, address] : placement.addresses) {
    // Only ids naming a program shard are checked.
    if (id.index() >= program.shards.size()) continue;
    const auto bytes = low::shard_storage_bytes(program.shards[id.index()]);
    if (!bytes) return invalid("a placed shard without a storage size");
    // Summed in 64 bits so that a shard near the top of the 32-bit range cannot wrap below the
    // limit.
    if (std::uint64_t{address} + *bytes > IPU21_INTERLEAVED_REGION_LIMIT) {
      return invalid("a placed shard past the end of tile memory");
    }
  }
  return {};
}

// ExchangeCodeMemory for the lowest program tile whose rows [aligned start, its end) share a byte
// with the storage of a shard placed on it. check_program has refused shards beyond the tile count
// and placed shards without a storage size.
TileResult<void> check_rows_clear_of_data(const low::LowProgram& program, const place::Placement& placement,
                                          std::uint32_t start, std::span<const std::uint32_t> ends) {
  // Rows begin at the start rounded up to 8, so data ending at or before that point is clear: with
  // start 0x104, rows begin at 0x108.
  const std::uint64_t rows_start = align8(start);
  std::vector<std::optional<std::uint32_t>> limits(ends.size());
  for (const auto& [id, address] : placement.addresses) {
    if (id.index() >= program.shards.size()) continue;
    const low::LowShard& shard = program.shards[id.index()];
    // A shard starting at or past its tile's rows end cannot share a byte with them.
    if (address >= ends[shard.tile]) continue;
    const auto bytes = low::shard_storage_bytes(shard);
    QUELM_ASSERT(bytes.has_value(), "placed shard {} has no storage size", id.index());
    if (*bytes == 0 || address + std::uint64_t{*bytes} <= rows_start) continue;
    // The first shared byte: a shard at 0xF0 of 0x20 bytes against rows from 0x100 gives 0x100,
    // and a shard at 0x180 gives 0x180.
    const auto limit = static_cast<std::uint32_t>(std::max<std::uint64_t>(address, rows_start));
    std::optional<std::uint32_t>& tile_limit = limits[shard.tile];
    // Keeps the lowest such byte per tile.
    tile_limit = std::min(tile_limit.value_or(limit), limit);
  }
  // Tiles are scanned in order, so only the lowest conflicting tile is reported.
  for (std::size_t tile = 0; tile < limits.size(); ++tile) {
    if (limits[tile]) {
      return fail(tile_lowering_error::ExchangeCodeMemory{.start = start, .end = ends[tile], .limit = *limits[tile]});
    }
  }
  return {};
}

}  // namespace

// exchange_code_end is the highest rows end over all execution tiles, as worked out by create.
TileProgramLowering::TileProgramLowering(const low::LowProgram& program, const place::Placement& placement,
                                         const kernel::KernelBuildPlan& kernels,
                                         std::span<const exchange::PhysicalExchangePhase> phases,
                                         std::uint32_t exchange_code_start, std::uint32_t exchange_code_end,
                                         std::uint16_t execution_tiles, bool diagnostics)
    : program_(&program),
      placement_(&placement),
      kernels_(&kernels),
      phases_(phases),
      exchange_code_start_(exchange_code_start),
      exchange_code_end_(exchange_code_end),
      execution_tiles_(execution_tiles),
      diagnostics_(diagnostics) {}

TileResult<TileProgramLowering> TileProgramLowering::create(const low::LowProgram& program,
                                                            const place::Placement& placement,
                                                            const kernel::KernelBuildPlan& kernels,
                                                            std::span<const exchange::PhysicalExchangePhase> phases,
                                                            std::uint32_t exchange_code_start,
                                                            std::uint16_t execution_tiles, bool diagnostics) {
  // Every program tile needs an execution tile; extra execution tiles run the idle form.
  if (execution_tiles < program.tile_count) {
    return fail(
        tile_lowering_error::MissingExecutionTiles{.scheduled = program.tile_count, .execution = execution_tiles});
  }
  QUELM_TRY_VOID(check_program(program, placement));
  // Sized from the real start, so that an unaligned start is covered exactly too. Every idle tile
  // has the same rows.
  std::vector<std::uint32_t> ends;
  ends.reserve(execution_tiles);
  std::uint32_t end = exchange_code_start;
  // Tiles up to and including tile_count are laid out; from tile_count + 1 on, the first idle
  // tile's end is reused. back() has an entry there, since such a tile is at least 1.
  for (std::uint32_t tile = 0; tile < execution_tiles; ++tile) {
    if (tile > program.tile_count) {
      ends.push_back(ends.back());
      continue;
    }
    // Laid out here without diagnostics, whatever lower_tile later passes.
    QUELM_TRY(const ExchangeRowLayout layout, layout_exchange_rows(phases, static_cast<std::uint16_t>(tile),
                                                                   program.tile_count, exchange_code_start, false));
    ends.push_back(layout.end);
    // The highest end over all tiles, never below the start.
    end = std::max(end, layout.end);
  }
  if (end > EXCHANGE_CODE_LIMIT) {
    return fail(tile_lowering_error::ExchangeCodeMemory{
        .start = exchange_code_start, .end = end, .limit = EXCHANGE_CODE_LIMIT});
  }
  // Runs after the limit check, with one end per execution tile; check_program has already made
  // every shard's tile a valid index into ends.
  QUELM_TRY_VOID(check_rows_clear_of_data(program, placement, exchange_code_start, ends));
  return TileProgramLowering(program, placement, kernels, phases, exchange_code_start, end, execution_tiles,
                             diagnostics);
}

TileResult<TileProgram> TileProgramLowering::lower_tile(std::uint16_t tile) const {
  // The scheduled count is tile + 1, saturated so that tile 65535 does not wrap to 0.
  if (tile >= execution_tiles_) {
    return fail(tile_lowering_error::MissingExecutionTiles{.scheduled = saturating_add<std::uint16_t>(tile, 1),
                                                           .execution = execution_tiles_});
  }
  // The rows are laid out again for this tile alone, now with diagnostics as configured.
  QUELM_TRY(const ExchangeRowLayout layout,
            layout_exchange_rows(phases_, tile, program_->tile_count, exchange_code_start_, diagnostics_));
  const WorkContext context{*program_, *placement_, *kernels_, layout.phases};
  TileProgram result{.steps = {}, .tile = tile};
  if (tile < program_->tile_count) {
    QUELM_TRY(result.steps, lower_work(context, program_->tiles[tile], kernel::RepeatPointers{}, false));
  } else if (!program_->tiles.empty()) {
    QUELM_TRY(result.steps, lower_inactive_work(context, program_->tiles.front()));
  }
  return result;
}

}  // namespace quelm::tile
