#include "drovan/topology.h"

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <memory>

namespace drovan {

Result<Topology> Topology::create(std::vector<std::uint16_t> physical_ids) {
  if (physical_ids.empty()) return std::unexpected(exchange_error::ReceiverSet{});
  auto seen = std::make_unique<std::bitset<65536>>();
  for (const std::uint16_t id : physical_ids) {
    if (seen->test(id)) return std::unexpected(exchange_error::ReceiverSet{});
    seen->set(id);
  }
  return Topology(std::move(physical_ids));
}

Topology Topology::c600() {
  // Every 92 logical tiles fill one column group: 46 walk the rows up with bit 0 clear, the next 46
  // walk them back down with bit 0 set; each consecutive pair shares a row and differs in bit 1.
  std::vector<std::uint16_t> ids(C600_TILE_COUNT);
  for (unsigned i = 0; i < C600_TILE_COUNT; ++i) {
    const unsigned walked = (i / 2) % 23;
    const unsigned back = (i / 46) % 2;
    const unsigned group = i / 92;
    const unsigned row = back == 0 ? walked : 22 - walked;
    ids[i] = static_cast<std::uint16_t>(row * 64 + group * 4 + (i % 2) * 2 + back);
  }
  return Topology(std::move(ids));
}

namespace {

// The bit fields of a physical id that the timing reads.
struct TileBits {
  std::int32_t b0, b1, g, h, row, m;
};

TileBits bits_of(std::uint16_t id) {
  TileBits t{};
  t.b0 = id & 1;
  t.b1 = (id >> 1) & 1;
  t.g = (id >> 2) & 0xF;
  t.h = (id >> 5) & 1;
  t.row = (id >> 6) & 0x1F;
  t.m = t.g < 8 ? t.g : 15 - t.g;
  return t;
}

// Signed distance term between sender and receiver; its sign gives the direction.
std::int32_t distance(const TileBits& s, const TileBits& r) {
  std::int32_t e = 0;
  if (r.b1 == 0) {
    e = r.h == r.b0 ? 1 : 5;
  } else {
    e = r.h == r.b0 ? 2 : 4;
  }
  return 6 * (r.m - s.m - (s.b0 ^ s.h)) + e;
}

}  // namespace

std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver) {
  const TileBits s = bits_of(sender);
  const TileBits r = bits_of(receiver);
  const std::int32_t a = ((s.g / 2) % 4) + 8 * s.h;
  const std::int32_t b = ((s.g % 8) / 2) ^ 3;
  const std::int32_t c = s.h == r.h ? (s.g % 8) + 1 : 16 - (s.g % 8);
  return a + b + c + 4 * s.m - r.g - 4 * r.m + 2 * (s.row - r.row) + std::abs(distance(s, r)) - 34;
}

std::uint32_t direction(std::uint16_t sender, std::uint16_t receiver) {
  return distance(bits_of(sender), bits_of(receiver)) <= 0 ? 2 : 1;
}

std::optional<std::size_t> detail::first_repeated_tile(std::span<const std::uint16_t> tiles) {
  if (tiles.size() <= 32) {
    for (std::size_t i = 1; i < tiles.size(); ++i) {
      if (std::find(tiles.begin(), tiles.begin() + static_cast<std::ptrdiff_t>(i), tiles[i]) !=
          tiles.begin() + static_cast<std::ptrdiff_t>(i)) {
        return i;
      }
    }
    return std::nullopt;
  }
  std::vector<std::pair<std::uint16_t, std::size_t>> sorted;
  sorted.reserve(tiles.size());
  for (std::size_t i = 0; i < tiles.size(); ++i) sorted.emplace_back(tiles[i], i);
  std::sort(sorted.begin(), sorted.end());
  std::optional<std::size_t> first;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].first == sorted[i - 1].first) first = std::min(first.value_or(sorted[i].second), sorted[i].second);
  }
  return first;
}

}  // namespace drovan
