// The device's tile numbering and the fabric timing between two tiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "drovan/error.h"
#include "drovan/rows.h"

namespace drovan {

// The table from logical tile number (what the rest of the system uses) to physical tile id (where
// the tile sits on the fabric). Built once, then only read; any number of readers may share it.
class Topology {
 public:
  // The ids become the table unchanged and in their order. An empty list or a repeated id gives
  // ReceiverSet; the ids are not compared with any bound.
  [[nodiscard]] static Result<Topology> create(std::vector<std::uint16_t> physical_ids);

  // The 1472-tile C600 numbering.
  static Topology c600();

  std::size_t size() const { return physical_ids_.size(); }
  std::span<const std::uint16_t> physical_ids() const { return physical_ids_; }
  // The physical id of a logical tile, or none beyond the table.
  std::optional<std::uint16_t> physical_id(std::uint16_t logical) const {
    if (logical >= physical_ids_.size()) return std::nullopt;
    return physical_ids_[logical];
  }

  // The rows of a transfer of `words` words from `sender` to one `receiver` (logical tiles).
  [[nodiscard]] Result<PointToPointRows> point_to_point(std::uint16_t sender, std::uint16_t receiver,
                                                        std::uint32_t words) const;

  // The rows of a transfer to every tile of `receivers` (logical tiles, in that order), started
  // `schedule_offset` cycles into the rows.
  [[nodiscard]] Result<TransferRows> multicast(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                               std::uint32_t words, std::uint32_t schedule_offset) const;

  friend bool operator==(const Topology&, const Topology&) = default;

 private:
  explicit Topology(std::vector<std::uint16_t> physical_ids) : physical_ids_(std::move(physical_ids)) {}

  std::vector<std::uint16_t> physical_ids_;
};

// The number of C600 tiles.
inline constexpr std::uint16_t C600_TILE_COUNT = 1472;

// The fabric timing term from sender to receiver (physical ids). On the C600 it lies in -78..112.
std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver);

// The direction code, 1 or 2, of a send from sender to receiver (physical ids).
std::uint32_t direction(std::uint16_t sender, std::uint16_t receiver);

namespace detail {

// The index of the first tile of the list that repeats an earlier one, if any.
std::optional<std::size_t> first_repeated_tile(std::span<const std::uint16_t> tiles);

}  // namespace detail

}  // namespace drovan
