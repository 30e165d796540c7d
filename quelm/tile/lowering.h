// Tile-program lowering: one tile's share of a placed low program becomes the TileProgram that
// emission compiles, with every address resolved: exchange rows laid out in the tile's exchange code
// memory, kernel runs turned into calls of their build-plan symbols, local copies into calls of copy
// routines, and the iterated storage of repeats walked by repeat pointers.
//
// Tiles at or beyond the program's tile count (idle tiles) only pass through the exchanges: they
// follow tile 0's work list with one inactive Exchange step per exchange, the repeats without
// pointers and the checkpoints, and nothing else.
#pragma once

#include <cstdint>
#include <span>

#include "quelm/exchange/records.h"
#include "quelm/kernel/build_plan.h"
#include "quelm/low/program.h"
#include "quelm/place/place.h"
#include "quelm/tile/error.h"
#include "quelm/tile_program.h"

namespace quelm::tile {

// Where every tile's exchange code memory ends: the interleaved memory begins there.
inline constexpr std::uint32_t EXCHANGE_CODE_LIMIT = 0x80000;

// Built once per program; read-only afterwards, so tiles can be lowered in any order, any number of
// times and from several threads at once. Borrows the program, the placement, the build plan and
// the phases, which must outlive it; keeps nothing else of them.
class TileProgramLowering {
 public:
  // Lays out the rows of every execution tile from `exchange_code_start` to size the exchange code
  // memory. MissingExecutionTiles when `execution_tiles` is below the program's tile count;
  // InvalidProgram, before anything is laid out, when the program breaks a rule the tile code rests
  // on: a work item index out of range, a repeat inside its own body, not one work list per tile, a
  // shard on a tile beyond the tile count, or a placed shard whose bytes end past the tile's memory
  // (IPU21_INTERLEAVED_REGION_LIMIT); ExchangeCodeMemory when the rows end past EXCHANGE_CODE_LIMIT,
  // or when a program tile's rows share a byte with the storage of a shard placed on that tile (`end`
  // that tile's row end, `limit` the first such byte); the row-layout errors of any tile.
  [[nodiscard]] static TileResult<TileProgramLowering> create(const low::LowProgram& program,
                                                              const place::Placement& placement,
                                                              const kernel::KernelBuildPlan& kernels,
                                                              std::span<const exchange::PhysicalExchangePhase> phases,
                                                              std::uint32_t exchange_code_start,
                                                              std::uint16_t execution_tiles, bool diagnostics);

  // The program of one execution tile; MissingExecutionTiles for a tile beyond them. With
  // diagnostics, every row the tile takes part in is checked against the data it moves.
  [[nodiscard]] TileResult<TileProgram> lower_tile(std::uint16_t tile) const;

  std::uint32_t exchange_code_start() const { return exchange_code_start_; }
  // The first byte after every tile's exchange rows.
  std::uint32_t exchange_code_end() const { return exchange_code_end_; }
  std::uint16_t execution_tiles() const { return execution_tiles_; }

 private:
  TileProgramLowering(const low::LowProgram& program, const place::Placement& placement,
                      const kernel::KernelBuildPlan& kernels, std::span<const exchange::PhysicalExchangePhase> phases,
                      std::uint32_t exchange_code_start, std::uint32_t exchange_code_end, std::uint16_t execution_tiles,
                      bool diagnostics);

  const low::LowProgram* program_;
  const place::Placement* placement_;
  const kernel::KernelBuildPlan* kernels_;
  std::span<const exchange::PhysicalExchangePhase> phases_;
  std::uint32_t exchange_code_start_;
  std::uint32_t exchange_code_end_;
  std::uint16_t execution_tiles_;
  bool diagnostics_;
};

}  // namespace quelm::tile
