#include "quelm/low/program.h"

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
          return entry;
        }
      },
      item);
}

}  // namespace quelm::low
