// Why a tile's exchange rows could not be laid out or its work could not become a tile program.
// It has no text of its own: it is shown by its debug form.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <variant>

#include "quelm/exchange/error.h"
#include "quelm/exchange/records.h"
#include "quelm/kernel/materialize.h"
#include "quelm/low/work.h"
#include "quelm/low_shard/shard.h"
#include "quelm/support/debug.h"

namespace quelm::tile {

namespace tile_lowering_error {

// A kernel run that cannot be turned into a Compute step.
struct Kernel {
  kernel::KernelMaterializationError error;
  friend bool operator==(const Kernel&, const Kernel&) = default;
};
QUELM_TUPLE(Kernel, (error))

// The exchange diagnostic of a row failed.
struct ExchangeDiagnostic {
  exchange::ExchangeLoweringError error;
  friend bool operator==(const ExchangeDiagnostic&, const ExchangeDiagnostic&) = default;
};
QUELM_TUPLE(ExchangeDiagnostic, (error))

// A work item names an exchange phase without a placed row.
struct UnknownExchange {
  friend bool operator==(const UnknownExchange&, const UnknownExchange&) = default;
};
QUELM_RECORD(UnknownExchange, ())

// A phase has no program, participation, incoming base or repeat-patch entry for the tile.
struct MissingExchangeRow {
  std::uint16_t tile = 0;
  friend bool operator==(const MissingExchangeRow&, const MissingExchangeRow&) = default;
};
QUELM_TUPLE(MissingExchangeRow, (tile))

// A repeat inside a repeat body.
struct NestedRepeat {
  friend bool operator==(const NestedRepeat&, const NestedRepeat&) = default;
};
QUELM_RECORD(NestedRepeat, ())

// An address, table size or count passes its width.
struct Overflow {
  friend bool operator==(const Overflow&, const Overflow&) = default;
};
QUELM_RECORD(Overflow, ())

// A repeat whose iterated storage or patches do not fit its count and stride.
struct InvalidRepeat {
  friend bool operator==(const InvalidRepeat&, const InvalidRepeat&) = default;
};
QUELM_RECORD(InvalidRepeat, ())

// Fewer execution tiles than the program needs, or a tile beyond them.
struct MissingExecutionTiles {
  std::uint16_t scheduled = 0;
  std::uint16_t execution = 0;
  friend bool operator==(const MissingExecutionTiles&, const MissingExecutionTiles&) = default;
};
QUELM_RECORD(MissingExecutionTiles, (scheduled, execution))

// The exchange rows pass the end of exchange code memory, or run into data placed on their tile.
struct ExchangeCodeMemory {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t limit = 0;
  friend bool operator==(const ExchangeCodeMemory&, const ExchangeCodeMemory&) = default;
};
QUELM_RECORD(ExchangeCodeMemory, (start, end, limit))

// A transfer's data shares a memory element with the tile's row.
struct ExchangeRowDataConflict {
  std::uint16_t tile = 0;
  low::ExchangePhaseId phase;
  std::uint32_t row_address = 0;
  std::uint32_t transfer = 0;
  exchange::ExchangeActivityKind kind = exchange::ExchangeActivityKind::Send;
  std::uint32_t data_address = 0;
  friend bool operator==(const ExchangeRowDataConflict&, const ExchangeRowDataConflict&) = default;
};
QUELM_RECORD(ExchangeRowDataConflict, (tile, phase, row_address, transfer, kind, data_address))

// A local copy that cannot be addressed or fits no copy routine.
struct InvalidLocalCopy {
  std::uint16_t tile = 0;
  low::LowShardId source_shard;
  std::uint32_t source_offset = 0;
  low::LowShardId destination_shard;
  std::uint32_t destination_offset = 0;
  std::uint32_t bytes = 0;
  friend bool operator==(const InvalidLocalCopy&, const InvalidLocalCopy&) = default;
};
QUELM_RECORD(InvalidLocalCopy, (tile, source_shard, source_offset, destination_shard, destination_offset, bytes))

// A program that breaks the low program's own rules where tile lowering depends on them: a work
// item index out of range, a repeat inside its own body, not one work list per tile, a shard on a
// tile beyond the tile count, or a placed shard without a storage size or past the end of the
// tile's memory. `what` names the rule.
struct InvalidProgram {
  std::string_view what;
  friend bool operator==(const InvalidProgram&, const InvalidProgram&) = default;
};
QUELM_TUPLE(InvalidProgram, (what))

}  // namespace tile_lowering_error

using TileLoweringError =
    std::variant<tile_lowering_error::Kernel, tile_lowering_error::ExchangeDiagnostic,
                 tile_lowering_error::UnknownExchange, tile_lowering_error::MissingExchangeRow,
                 tile_lowering_error::NestedRepeat, tile_lowering_error::Overflow, tile_lowering_error::InvalidRepeat,
                 tile_lowering_error::MissingExecutionTiles, tile_lowering_error::ExchangeCodeMemory,
                 tile_lowering_error::ExchangeRowDataConflict, tile_lowering_error::InvalidLocalCopy,
                 tile_lowering_error::InvalidProgram>;

template <class T>
using TileResult = std::expected<T, TileLoweringError>;

inline std::unexpected<TileLoweringError> fail(TileLoweringError error) { return std::unexpected(std::move(error)); }

}  // namespace quelm::tile
