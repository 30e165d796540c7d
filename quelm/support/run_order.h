// An order of the elements of several lists that takes them in runs: the first `run` elements of
// every list, then the next `run` of every list, and so on.
//
// Parallel loops over such an order start their workers far apart in it, so that at any time they
// work on different positions of the lists rather than on the same position of different lists
// (which, when equal positions share work that is done once and waited for, puts every worker in
// the same queue).
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "quelm/support/assert.h"

namespace quelm {

class RunOrder {
 public:
  // Lists of the given lengths, taken `run` elements (at least 1) at a time.
  RunOrder(std::span<const std::size_t> lengths, std::size_t run)
      : lists_(lengths.size()), run_(std::max<std::size_t>(run, 1)) {
    const std::size_t longest = lengths.empty() ? 0 : *std::max_element(lengths.begin(), lengths.end());
    const std::size_t runs = (longest + run_ - 1) / run_;
    ends_.reserve(runs * lists_);
    std::size_t end = 0;
    for (std::size_t r = 0; r < runs; ++r) {
      for (const std::size_t length : lengths) {
        const std::size_t first = r * run_;
        if (length > first) end += std::min(length - first, run_);
        ends_.push_back(end);
      }
    }
  }

  // How many elements all lists hold.
  std::size_t size() const { return ends_.empty() ? 0 : ends_.back(); }

  // The `i`-th element of the order (i < size()): its list and its position in that list.
  std::pair<std::size_t, std::size_t> at(std::size_t i) const {
    QUELM_ASSERT(i < size(), "element {} of an order of {}", i, size());
    // The first run ending after `i` holds it (empty runs end where the one before them does).
    const auto slot = static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), i) - ends_.begin());
    const std::size_t start = slot == 0 ? 0 : ends_[slot - 1];
    return {slot % lists_, (slot / lists_) * run_ + (i - start)};
  }

 private:
  std::size_t lists_ = 0;
  std::size_t run_ = 1;
  // Per run and list (run-major), where that list's run ends in the order.
  std::vector<std::size_t> ends_;
};

}  // namespace quelm
