// Random phase lists laid out for every tile: each phase's row, with its setup patch applied, is the
// tile's own program of the phase, and no two rows or tables share a byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "quelm/testing/wyrand.h"
#include "quelm/tile/rows.h"
#include "quelm/tile/testing/phases.h"

namespace quelm::tile {
namespace {

// The words a phase runs: the row with the setup patch's values written at its offsets.
std::vector<std::uint32_t> patched_row(const PlacedExchange& placed) {
  std::vector<std::uint32_t> words = placed.program;
  if (!placed.setup) return words;
  const ExchangeSetupPatch& setup = *placed.setup;
  EXPECT_EQ(setup.offsets.size(), setup.values.size());
  for (std::size_t i = 0; i < std::min(setup.offsets.size(), setup.values.size()); ++i) {
    EXPECT_EQ(setup.offsets[i] % 4, 0u);
    words.at(setup.offsets[i] / 4) = setup.values[i];
  }
  return words;
}

TEST(ExchangeRowsPropertyTest, PatchedRowsAreTheProgramsAndNothingOverlaps) {
  quelm::testing::WyRand rng(0x726F7773);  // "rows"
  for (int round = 0; round < 200; ++round) {
    const auto tiles = static_cast<std::uint16_t>(rng.range(1, 6));
    const std::uint32_t iterations = rng.range(1, 4);
    const std::vector<exchange::PhysicalExchangePhase> phases =
        testing::random_phases(rng, tiles, rng.range(0, 8), iterations);
    const std::uint32_t start = rng.range(0, 0x100);

    // One idle tile beyond the program's tiles as well.
    for (std::uint16_t tile = 0; tile <= tiles; ++tile) {
      const TileResult<ExchangeRowLayout> layout = layout_exchange_rows(phases, tile, tiles, start, false);
      ASSERT_TRUE(layout.has_value()) << debug(layout.error());
      ASSERT_EQ(layout->phases.size(), phases.size());
      // The phases move no data, so the diagnostics pass and change nothing.
      EXPECT_EQ(layout_exchange_rows(phases, tile, tiles, start, true), layout);

      // Every row, table and patch table by address: a shared row or offsets table appears once.
      std::map<std::uint32_t, std::uint32_t> extents;
      const auto occupy = [&](std::uint32_t address, std::size_t words) {
        const auto bytes = static_cast<std::uint32_t>(4 * words);
        const auto [it, inserted] = extents.try_emplace(address, bytes);
        if (!inserted) {
          EXPECT_EQ(it->second, bytes) << "two tables at " << address;
        }
      };
      for (const exchange::PhysicalExchangePhase& phase : phases) {
        const PlacedExchange& placed = layout->phases.at(phase.id);
        const bool program_tile = tile < tiles;
        EXPECT_EQ(patched_row(placed), program_tile ? phase.programs[tile] : testing::IDLE_PROGRAM);
        EXPECT_EQ(placed.active, program_tile && phase.active[tile]);
        EXPECT_EQ(placed.address % 8, 0u);
        EXPECT_EQ(placed.patches.size(), program_tile ? phase.repeat_patches[tile].size() : 0u);
        occupy(placed.address, placed.program.size());
        if (placed.setup) {
          occupy(placed.setup->offsets_address, placed.setup->offsets.size());
          occupy(placed.setup->values_address, placed.setup->values.size());
        }
        for (const ExchangePatch& patch : placed.patches) occupy(patch.address, patch.values.size());
      }
      std::uint64_t previous_end = (std::uint64_t{start} + 7) & ~std::uint64_t{7};
      for (const auto& [address, bytes] : extents) {
        EXPECT_GE(address, previous_end) << "tile " << tile;
        previous_end = std::uint64_t{address} + bytes;
      }
      EXPECT_EQ(previous_end, layout->end) << "tile " << tile;
    }
  }
}

}  // namespace
}  // namespace quelm::tile
