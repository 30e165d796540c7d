// The exchange rows of one tile: where, in the tile's exchange code memory, each exchange phase's
// program and the tables that go with it are placed.
//
// Phases whose programs on the tile differ only in their address fields share one row, placed once
// with its address fields cleared; every phase that uses it gets a setup patch writing its own
// words into the row before it runs. A tile beyond the program's tiles gets a single return row
// for all phases. Rows start on 8-byte boundaries; their tables follow on 4-byte boundaries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "quelm/exchange/records.h"
#include "quelm/low/work.h"
#include "quelm/support/debug.h"
#include "quelm/tile/error.h"
#include "quelm/tile_program.h"

namespace quelm::tile {

// One phase of the tile: the row it runs and the tables that go with it.
struct PlacedExchange {
  // The row's words: the tile's program as the phase gives it for a row of its own, the program
  // with every address field cleared for a shared row.
  std::vector<std::uint32_t> program;
  std::uint32_t address = 0;
  // One per repeat patch of the tile in the phase, in the phase's order, each with its own table.
  std::vector<ExchangePatch> patches;
  // Present when the phase runs a shared row that some phase of it differs from.
  std::optional<ExchangeSetupPatch> setup;
  // Loaded into $m8 before the row runs; 0 for a tile beyond the program's tiles.
  std::uint32_t incoming_base = 0;
  // The tile sends or receives in the phase; false for a tile beyond the program's tiles.
  bool active = false;
  friend bool operator==(const PlacedExchange&, const PlacedExchange&) = default;
};
QUELM_RECORD(PlacedExchange, (program, address, patches, setup, incoming_base, active))

// A row placed once and reused by the later phases of its key.
struct SharedRow {
  std::vector<std::uint32_t> words;
  std::uint32_t address = 0;
  // The byte offsets of every word that some phase of the row writes before running it: the
  // positions at which any of those phases differs from the row. Absent when none does.
  std::optional<std::vector<std::uint32_t>> offsets;
  // Right behind the row.
  std::uint32_t offsets_address = 0;
  friend bool operator==(const SharedRow&, const SharedRow&) = default;
};
QUELM_RECORD(SharedRow, (words, address, offsets, offsets_address))

struct ExchangeRowLayout {
  std::map<low::ExchangePhaseId, PlacedExchange> phases;
  // The first byte after the last row or table placed (not aligned); the start aligned up to 8
  // when nothing was placed.
  std::uint32_t end = 0;
  friend bool operator==(const ExchangeRowLayout&, const ExchangeRowLayout&) = default;
};
QUELM_RECORD(ExchangeRowLayout, (phases, end))

// Lays out `tile`'s rows of `phases` from `start`. A tile at or beyond `tile_count` takes part in no
// phase. With `diagnostics`, every row the tile takes part in is checked against the data its
// transfers move: ExchangeRowDataConflict when they share a memory element.
//
// MissingExchangeRow when a phase's per-tile lists have no entry for a program tile; Overflow when
// the start lies above 0xFFFFFFF8, a row or table has 2^30 words or more, or an address passes 32
// bits.
[[nodiscard]] TileResult<ExchangeRowLayout> layout_exchange_rows(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tile, std::uint16_t tile_count,
    std::uint32_t start, bool diagnostics);

}  // namespace quelm::tile
