// The memory of one IPU21 tile: its map and the sizes that follow from it. Planning bounds its
// estimates by these sizes, placement hands out addresses inside the map, and tile programs keep
// their exchange code below the interleaved memory.
#pragma once

#include <cstdint>

namespace quelm {

// The lowest data address: the standard memory class starts here.
inline constexpr std::uint32_t IPU21_DATA_BASE = 0x586E0;
// Where interleaved memory starts; the standard class and the exchange code memory end here.
inline constexpr std::uint32_t IPU21_INTERLEAVED_MEMORY_BASE = 0x80000;
// The end (exclusive) of interleaved memory and of all data memory.
inline constexpr std::uint32_t IPU21_INTERLEAVED_REGION_LIMIT = 0xE8000;

// Memory elements: storage that must not share one with other storage takes whole elements. They
// are 16 KiB below IPU21_INTERLEAVED_MEMORY_BASE and 32 KiB from there on, so an interleaved
// allocation also grows in 32 KiB steps.
inline constexpr std::uint32_t IPU21_STANDARD_ELEMENT_BYTES = 0x4000;
inline constexpr std::uint32_t IPU21_INTERLEAVED_ELEMENT_BYTES = 0x8000;

// The data bytes of a tile in all (588064), in the interleaved class (425984) and in the standard
// class below the interleaved memory (162080).
inline constexpr std::uint32_t IPU21_TILE_MEMORY_BYTES = IPU21_INTERLEAVED_REGION_LIMIT - IPU21_DATA_BASE;
inline constexpr std::uint32_t IPU21_INTERLEAVED_BYTES = IPU21_INTERLEAVED_REGION_LIMIT - IPU21_INTERLEAVED_MEMORY_BASE;
inline constexpr std::uint32_t IPU21_STANDARD_BYTES = IPU21_INTERLEAVED_MEMORY_BASE - IPU21_DATA_BASE;

static_assert(IPU21_TILE_MEMORY_BYTES == 588064 && IPU21_INTERLEAVED_BYTES == 0x68000 &&
              IPU21_STANDARD_BYTES == 162080);

}  // namespace quelm
