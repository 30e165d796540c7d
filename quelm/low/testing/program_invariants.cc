/*
 * Checks a low program's structural rules and returns a message for each breach instead of
 * stopping at the first. `Checker` goes through the shards, the exchange phases, the tile work
 * lists and the value shard lists in that order, collecting messages in `violations_`. Checking
 * the work lists also fills `phase_level_`, which records the region level where each phase is
 * entered, so that phases entered twice or never can be reported. Repeat bodies are checked
 * recursively, both item by item and as the next level down.
 */
#include "quelm/low/testing/program_invariants.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quelm::low::testing {
namespace {

// Single-use checker: `run` must be called on an rvalue and moves the collected messages out.
class Checker {
 public:
  explicit Checker(const LowProgram& program) : program_(program) {}

  // The order matters only within `check_work`, which fills `phase_level_` before it reads it; the
  // other checks are independent of each other.
  std::vector<std::string> run() && {
    check_shards();
    check_phases();
    check_work();
    check_values();
    return std::move(violations_);
  }

 private:
  // Formats and records a message; checking goes on after a failure.
  template <class... Args>
  void fail(fmt::format_string<Args...> format, Args&&... args) {
    violations_.push_back(fmt::format(format, std::forward<Args>(args)...));
  }

  // Shard ids index `shards` directly, so an id exists exactly when its index is in range.
  bool shard_exists(LowShardId id) const { return id.index() < program_.shards.size(); }

  void check_extents(std::string_view what, const std::vector<ShardExtent>& extents, std::size_t rank) {
    if (extents.size() != rank) fail("{} has {} extents for rank {}", what, extents.size(), rank);
    for (std::size_t axis = 0; axis < extents.size(); ++axis) {
      const ShardExtent& extent = extents[axis];
      // Each extent must name its own axis position and satisfy start <= logical_end <=
      // physical_end. For example, start 2, logical end 5 and physical end 8 passes, while logical
      // end 9 with physical end 8 fails.
      if (extent.axis != axis || extent.start > extent.logical_end || extent.logical_end > extent.physical_end) {
        fail("{} has a malformed extent {} at {}", what, debug(extent), axis);
      }
    }
  }

  // Each shard's id must equal its position, which every other lookup by `index()` relies on.
  void check_shards() {
    for (std::size_t index = 0; index < program_.shards.size(); ++index) {
      const LowShard& shard = program_.shards[index];
      const std::string what = fmt::format("shard {}", index);
      if (shard.id.index() != index) fail("{} has id {}", what, shard.id.value);
      if (shard.tile >= program_.tile_count) fail("{} is on tile {} of {}", what, shard.tile, program_.tile_count);
      check_extents(what, shard.extents, shard.tensor_type.shape.size());
      // Only local copies and aliases refer to another shard; other definitions have nothing to
      // check here.
      std::visit(
          [&](const auto& definition) {
            using Definition = std::decay_t<decltype(definition)>;
            if constexpr (std::is_same_v<Definition, shard_definition::LocalCopy>) {
              if (!shard_exists(definition.source)) fail("{} copies missing shard {}", what, definition.source.value);
            } else if constexpr (std::is_same_v<Definition, shard_definition::Alias> ||
                                 std::is_same_v<Definition, shard_definition::WritableAlias>) {
              if (!shard_exists(definition.target)) fail("{} aliases missing shard {}", what, definition.target.value);
            }
          },
          shard.definition);
    }
  }

  // A view of an existing shard, inside it; on `tile` when one is given.
  void check_view(std::string_view what, const ShardView& view, std::optional<std::uint16_t> tile) {
    // A missing shard is reported once and the rest is skipped, because the checks below index
    // into it.
    if (!shard_exists(view.shard)) {
      fail("{} names missing shard {}", what, view.shard.value);
      return;
    }
    const LowShard& shard = program_.shards[view.shard.index()];
    check_extents(what, view.extents, shard.extents.size());
    // The view must lie within the shard on every axis: it may not start before the shard's start
    // or end past its physical end. Only the axes both have are compared, since a rank mismatch is
    // already reported.
    for (std::size_t axis = 0; axis < std::min(view.extents.size(), shard.extents.size()); ++axis) {
      if (view.extents[axis].start < shard.extents[axis].start ||
          view.extents[axis].physical_end > shard.extents[axis].physical_end) {
        fail("{} leaves shard {} on axis {}", what, view.shard.value, axis);
      }
    }
    // Kernel operands pass their work list's tile; exchange views pass none, because transfers
    // cross tiles.
    if (tile && shard.tile != *tile)
      fail("{} names shard {} of tile {} on tile {}", what, view.shard.value, shard.tile, *tile);
  }

  void check_phases() {
    for (std::size_t index = 0; index < program_.exchange_phases.size(); ++index) {
      const ExchangePhase& phase = program_.exchange_phases[index];
      if (phase.id.index() != index) fail("exchange phase {} has id {}", index, phase.id.value);
      for (const LogicalExchange& transfer : phase.transfers) {
        const std::string what = fmt::format("a transfer of phase {}", index);
        check_view(what, transfer.source, std::nullopt);
        for (const ShardView& destination : transfer.destinations) {
          check_view(what, destination, std::nullopt);
          // A plain Alias may not be a transfer destination, but a WritableAlias may.
          if (shard_exists(destination.shard) &&
              std::holds_alternative<shard_definition::Alias>(program_.shards[destination.shard.index()].definition)) {
            fail("{} writes Alias shard {}", what, destination.shard.value);
          }
        }
        // Destinations must be strictly increasing, that is sorted with no two equal neighbours.
        if (!std::ranges::is_sorted(transfer.destinations) ||
            std::ranges::adjacent_find(transfer.destinations) != transfer.destinations.end()) {
          fail("{} has unsorted or repeated destinations", what);
        }
      }
    }
  }

  void check_work() {
    if (program_.tiles.size() != program_.tile_count) {
      fail("{} work lists for tile count {}", program_.tiles.size(), program_.tile_count);
    }
    // The top-level lists of all tiles form the first region level for `check_level`.
    std::vector<const TileWorkList*> top;
    for (std::size_t tile = 0; tile < program_.tiles.size(); ++tile) {
      const TileWorkList& list = program_.tiles[tile];
      if (list.tile != tile) fail("work list {} belongs to tile {}", tile, list.tile);
      check_items(list);
      top.push_back(&list);
    }
    check_level("the top level", top);
    // Runs after `check_level`, which has registered every phase it found at any level, so a phase
    // absent from every list shows up here.
    for (std::size_t phase = 0; phase < program_.exchange_phases.size(); ++phase) {
      if (!phase_level_.contains(phase)) fail("exchange phase {} is in no work list", phase);
    }
  }

  void check_items(const TileWorkList& list) {
    // Kernel views inside this list must be on the list's tile.
    const std::optional<std::uint16_t> tile = list.tile;
    const std::string where = fmt::format("on tile {}", list.tile);
    if (list.tile >= program_.tile_count) fail("a work list belongs to tile {} of {}", list.tile, program_.tile_count);
    for (const TileWorkItem& item : list.items) {
      std::visit(
          [&](const auto& entry) {
            using Entry = std::decay_t<decltype(entry)>;
            if constexpr (std::is_same_v<Entry, work_item::Exchange>) {
              if (entry.phase.index() >= program_.exchange_phases.size())
                fail("missing phase {} {}", entry.phase.value, where);
            } else if constexpr (std::is_same_v<Entry, work_item::LocalCopy>) {
              // Returning here skips the lookups below, which would index past the end of the
              // list.
              if (entry.index >= program_.local_copies.size()) return fail("missing copy {} {}", entry.index, where);
              const LocalCopy& copy = program_.local_copies[entry.index];
              for (const LowShardId id : {copy.source, copy.destination}) {
                if (!shard_exists(id)) {
                  fail("copy {} names missing shard {}", entry.index, id.value);
                } else if (program_.shards[id.index()].tile != list.tile) {
                  fail("copy {} names shard {} of another tile {}", entry.index, id.value, where);
                }
              }
            } else if constexpr (std::is_same_v<Entry, work_item::Kernel>) {
              if (entry.index >= program_.kernel_runs.size())
                return fail("missing kernel run {} {}", entry.index, where);
              const KernelRun& run = program_.kernel_runs[entry.index];
              const std::string what = fmt::format("kernel run {} {}", entry.index, where);
              for (const KernelOperand& operand : run.inputs) {
                for (const ShardView& view : operand.views) check_view(what, view, tile);
              }
              check_view(what, run.output, tile);
            } else if constexpr (std::is_same_v<Entry, work_item::Repeat>) {
              if (entry.index >= program_.repeats.size()) return fail("missing repeat run {} {}", entry.index, where);
              check_repeat(entry.index, list.tile);
            }
          },
          item);
    }
  }

  // Checks that the repeat body is on the same tile, that every shard it names exists, and that
  // each iterated operand has one shard per iteration, and then checks the body's items in the
  // same way as a top-level list.
  void check_repeat(std::uint32_t index, std::uint16_t tile) {
    const RepeatRun& repeat = program_.repeats[index];
    if (repeat.body.tile != tile) fail("repeat run {} on tile {} has a body of tile {}", index, tile, repeat.body.tile);
    for (const RepeatCarried& carried : repeat.carried) {
      for (const LowShardId id : {carried.input, carried.argument, carried.yielded, carried.result}) {
        if (!shard_exists(id)) fail("repeat run {} carries missing shard {}", index, id.value);
      }
    }
    for (const RepeatInvariant& invariant : repeat.invariant) {
      for (const LowShardId id : {invariant.input, invariant.argument}) {
        if (!shard_exists(id)) fail("repeat run {} names missing shard {}", index, id.value);
      }
    }
    for (const RepeatIterated& iterated : repeat.iterated) {
      if (iterated.shards.size() != repeat.count) {
        fail("repeat run {} iterates {} elements for count {}", index, iterated.shards.size(), repeat.count);
      }
      // The stride must be a non-zero multiple of a non-zero alignment: stride 64 with alignment
      // 16 passes, while stride 24 with alignment 16 fails.
      if (iterated.stride_bytes == 0 || iterated.alignment == 0 || iterated.stride_bytes % iterated.alignment != 0) {
        fail("repeat run {} has stride {} for alignment {}", index, iterated.stride_bytes, iterated.alignment);
      }
      for (const LowShardId id : iterated.shards) {
        if (!shard_exists(id)) fail("repeat run {} iterates missing shard {}", index, id.value);
      }
      if (!shard_exists(iterated.body_shard))
        fail("repeat run {} names missing shard {}", index, iterated.body_shard.value);
    }
    check_items(repeat.body);
  }

  // The lists of one region level name the same phases in increasing order; the bodies of their
  // k-th repeats form the next level down.
  void check_level(const std::string& level, std::span<const TileWorkList* const> lists) {
    // Returning when there are no lists keeps the dereferences of `expected` and `repeat_count`
    // below safe, because the first list always sets both.
    if (lists.empty()) return;
    std::optional<std::vector<ExchangePhaseId>> expected;
    std::optional<std::size_t> repeat_count;
    for (const TileWorkList* list : lists) {
      std::vector<ExchangePhaseId> phases;
      std::size_t repeats = 0;
      for (const TileWorkItem& item : list->items) {
        if (const auto* exchange = std::get_if<work_item::Exchange>(&item)) phases.push_back(exchange->phase);
        if (std::holds_alternative<work_item::Repeat>(item)) ++repeats;
      }
      // Phase ids within one list must be strictly increasing.
      if (!std::ranges::is_sorted(phases) || std::ranges::adjacent_find(phases) != phases.end()) {
        fail("tile {} names the phases of {} out of order: {}", list->tile, level, debug(phases));
      }
      // The first list sets the phases and repeat count that every other list at this level must
      // match.
      if (expected && phases != *expected) {
        fail("tile {} names phases {} at {}, tile {} names {}", list->tile, debug(phases), level, lists.front()->tile,
             debug(*expected));
      }
      if (repeat_count && repeats != *repeat_count) {
        fail("tile {} runs {} repeats at {}, tile {} runs {}", list->tile, repeats, level, lists.front()->tile,
             *repeat_count);
      }
      if (!expected) {
        expected = phases;
        repeat_count = repeats;
      }
    }
    // Registers the level's phases as entered here; a phase already registered by another level is
    // reported with both levels.
    for (const ExchangePhaseId phase : *expected) {
      const auto [it, fresh] = phase_level_.emplace(phase.index(), level);
      if (!fresh) fail("exchange phase {} is entered at {} and at {}", phase.value, it->second, level);
    }
    // The k-th repeat of each tile forms the k-th next-level group, and its bodies are checked in
    // the same way, one level deeper.
    for (std::size_t k = 0; k < *repeat_count; ++k) {
      std::vector<const TileWorkList*> bodies;
      for (const TileWorkList* list : lists) {
        std::size_t seen = 0;
        for (const TileWorkItem& item : list->items) {
          const auto* repeat = std::get_if<work_item::Repeat>(&item);
          // Skips items that are not repeats and repeats other than the k-th; the post-increment
          // counts only repeats.
          if (repeat == nullptr || seen++ != k) continue;
          // An out-of-range repeat index has already been reported by `check_items`, so it is left
          // out of the group.
          if (repeat->index < program_.repeats.size()) bodies.push_back(&program_.repeats[repeat->index].body);
        }
      }
      check_level(fmt::format("repeat {} of {}", k, level), bodies);
    }
  }

  // An empty list is reported, and so is each id in it that does not exist.
  void check_shard_list(std::string_view what, const std::vector<LowShardId>& shards) {
    if (shards.empty()) fail("{} has no shards", what);
    for (const LowShardId id : shards) {
      if (!shard_exists(id)) fail("{} names missing shard {}", what, id.value);
    }
  }

  void check_values() {
    for (const LowValue& value : program_.values)
      check_shard_list(fmt::format("value {}", value.value.value), value.shards);
    for (const LowValue& output : program_.outputs) {
      check_shard_list(fmt::format("output {}", output.value.value), output.shards);
    }
    for (const LowInput& input : program_.inputs) check_shard_list(fmt::format("input {}", input.name), input.shards);
  }

  const LowProgram& program_;
  std::vector<std::string> violations_;
  // The level each phase was entered at.
  std::map<std::size_t, std::string> phase_level_;
};

}  // namespace

// Builds a temporary checker, so `run`'s rvalue qualifier is satisfied; an empty result means no
// rule was broken.
std::vector<std::string> program_invariant_violations(const LowProgram& program) { return Checker(program).run(); }

}  // namespace quelm::low::testing
