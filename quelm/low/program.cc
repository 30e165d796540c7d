/*
 * Turns a work item into a reference to the program's own record, and checks the rules that every
 * walk of a program's work lists relies on. resolve chooses the variant alternative by type at
 * compile time: LocalCopy, Kernel and Repeat items are looked up by index through at, while
 * Exchange and Checkpoint items pass through as they are. broken_work_list_rule walks each tile's
 * list depth first with an explicit stack, going into the body of every repeat it reaches. It
 * returns the first broken rule as a fixed message.
 */
#include "quelm/low/program.h"

#include <limits>
#include <type_traits>

#include "quelm/support/assert.h"

namespace quelm::low {

TileWorkRef LowProgram::resolve(const TileWorkItem& item) const {
  return std::visit(
      [this](const auto& entry) -> TileWorkRef {
        using Entry = std::decay_t<decltype(entry)>;
        if constexpr (std::is_same_v<Entry, work_item::LocalCopy>) {
          return work_ref::LocalCopy{at(local_copies, entry.index)};
        } else if constexpr (std::is_same_v<Entry, work_item::Kernel>) {
          return work_ref::Kernel{at(kernel_runs, entry.index)};
        } else if constexpr (std::is_same_v<Entry, work_item::Repeat>) {
          return work_ref::Repeat{at(repeats, entry.index)};
        } else {
          // Exchange and Checkpoint alternatives are returned as themselves, because TileWorkRef
          // holds those two by value.
          return entry;
        }
      },
      item);
}

std::optional<std::string_view> broken_work_list_rule(const LowProgram& program, WorkListRules extra) {
  // Repeats on the walk's stack, to refuse a body that contains its own repeat.
  std::vector<bool> open(program.repeats.size(), false);
  // One list being walked: the index of its next item, and the repeat whose body it is, or
  // kNoRepeat for a tile's own list, so that repeat's open flag can be cleared when the body is
  // done.
  struct Frame {
    const TileWorkList* list;
    std::size_t next;
    std::uint32_t repeat;
  };
  constexpr std::uint32_t kNoRepeat = std::numeric_limits<std::uint32_t>::max();
  for (const TileWorkList& tile_list : program.tiles) {
    std::vector<Frame> stack{{&tile_list, 0, kNoRepeat}};
    while (!stack.empty()) {
      // The reference is taken again on every pass because push_back below can reallocate the
      // stack.
      Frame& frame = stack.back();
      // The check runs for repeat bodies as well as tile lists, since every frame passes through
      // here.
      if (extra.list_tiles && frame.list->tile >= program.tile_count) {
        return "work list on a tile beyond the tile count";
      }
      if (frame.next == frame.list->items.size()) {
        // Clearing the flag on leaving lets one repeat run again later in sequence. A tile list
        // [Repeat 0, Repeat 0] passes, but a body of repeat 0 that contains Repeat 0 fails.
        if (frame.repeat != kNoRepeat) open[frame.repeat] = false;
        stack.pop_back();
        continue;
      }
      const TileWorkItem& item = frame.list->items[frame.next++];
      const bool in_range = std::visit(
          [&](const auto& entry) {
            using Entry = std::decay_t<decltype(entry)>;
            if constexpr (std::is_same_v<Entry, work_item::Exchange>) {
              return !extra.exchange_phases || entry.phase.index() < program.exchange_phases.size();
            } else if constexpr (std::is_same_v<Entry, work_item::LocalCopy>) {
              return entry.index < program.local_copies.size();
            } else if constexpr (std::is_same_v<Entry, work_item::Kernel>) {
              return entry.index < program.kernel_runs.size();
            } else if constexpr (std::is_same_v<Entry, work_item::Repeat>) {
              return entry.index < program.repeats.size();
            } else {
              return true;
            }
          },
          item);
      // The range check runs before open is indexed by repeat->index below, so that lookup stays
      // inside the vector.
      if (!in_range) return "work item index out of range";
      if (const auto* repeat = std::get_if<work_item::Repeat>(&item)) {
        if (open[repeat->index]) return "repeat inside its own body";
        open[repeat->index] = true;
        stack.push_back({&program.repeats[repeat->index].body, 0, repeat->index});
      }
    }
  }
  return std::nullopt;
}

}  // namespace quelm::low
