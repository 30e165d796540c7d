/*
 * Lays out one tile's exchange rows, phase by phase from `start`. A counting pass keys each
 * phase's program by its normalised words, plus the phase id when the tile has repeat patches, and
 * records where each program differs from its key. A placing pass then puts each key's row once,
 * at the next 8-aligned address. A row used by two or more phases holds the normalised words with
 * a byte-offset table behind it, and each phase gets a values table that turns the row back into
 * its own program, then its repeat patch tables. Tiles at or past tile_count run a single return
 * word, inactive.
 */
#include "quelm/tile/rows.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "drovan/words.h"
#include "quelm/exchange/diagnostics.h"
#include "quelm/support/try.h"

namespace quelm::tile {

namespace {

using exchange::PhysicalExchangePhase;

// Every table must end by this address, so the end cursor fits 32 bits.
constexpr std::uint64_t LAST_ADDRESS = 0xFFFFFFFF;
// The last start from which an 8-aligned row can still begin.
constexpr std::uint64_t LAST_ROW_START = 0xFFFFFFF8;
// Rows and tables are counted in words, their offsets in bytes: both must fit 32 bits.
constexpr std::size_t TABLE_WORD_LIMIT = std::size_t{1} << 30;

const std::uint32_t IDLE_ROW[] = {drovan::RETURN_INSTRUCTION};

// The tile's part in one phase.
struct TileEntry {
  std::span<const std::uint32_t> program;
  std::span<const exchange::ExchangeRowPatch> patches;
  std::uint32_t incoming_base = 0;
  bool active = false;
};

TileResult<TileEntry> tile_entry(const PhysicalExchangePhase& phase, std::uint16_t tile, std::uint16_t tile_count) {
  // An idle tile gets the return row, with no patches and inactive, whatever the phase holds.
  if (tile >= tile_count) return TileEntry{.program = IDLE_ROW, .patches = {}, .incoming_base = 0, .active = false};
  // A program tile needs an entry in each of the phase's four per-tile lists; if any list is
  // short, the result is MissingExchangeRow.
  if (tile >= phase.programs.size() || tile >= phase.active.size() || tile >= phase.incoming_bases.size() ||
      tile >= phase.repeat_patches.size()) {
    return fail(tile_lowering_error::MissingExchangeRow{tile});
  }
  return TileEntry{.program = phase.programs[tile],
                   .patches = phase.repeat_patches[tile],
                   .incoming_base = phase.incoming_bases[tile],
                   .active = phase.active[tile]};
}

// Programs that normalise alike share a row; a program with repeat patches keeps its own, by the
// phase id in its key.
struct RowKey {
  std::vector<std::uint32_t> words;
  // Set only when the tile has repeat patches in this phase, so such a row is never shared with
  // another phase.
  std::optional<low::ExchangePhaseId> phase;
  friend auto operator<=>(const RowKey&, const RowKey&) = default;
};

struct RowUse {
  // The number of phases whose program fell under this key; two or more make the row shared.
  std::size_t count = 0;
  // Word indices at which some phase of the key differs from the normalised words; sorted and
  // unique once counting is done.
  std::vector<std::uint32_t> differences;
  // Set when the first phase with this key is placed; later phases reuse it.
  std::optional<SharedRow> placed;
};

// For example, 0x4D001 rounds up to 0x4D008; an aligned address stays as it is.
std::uint64_t align8(std::uint64_t address) { return (address + 7) & ~std::uint64_t{7}; }

// Advances the cursor past a table of `words` words.
TileResult<std::uint64_t> past_table(std::uint64_t cursor, std::size_t words) {
  // Keeping words below 2^30 keeps 4 * words, and every byte offset, inside 32 bits.
  if (words >= TABLE_WORD_LIMIT) return fail(tile_lowering_error::Overflow{});
  const std::uint64_t end = cursor + 4 * std::uint64_t{words};
  if (end > LAST_ADDRESS) return fail(tile_lowering_error::Overflow{});
  return end;
}

// Places the row of `key` at the cursor, with its offsets table behind it when some phase of the
// row differs from it; returns the cursor after them.
TileResult<std::uint64_t> place_row(std::uint64_t cursor, const RowKey& key, RowUse& use,
                                    std::span<const std::uint32_t> program) {
  // A cursor past 0xFFFFFFF8 would align to 0x100000000.
  if (cursor > LAST_ROW_START) return fail(tile_lowering_error::Overflow{});
  const std::uint64_t address = align8(cursor);
  // A key used by one phase keeps that phase's own words, so it needs no setup patch even where
  // they differ from the normalised words.
  const bool shared = use.count >= 2;
  const std::span<const std::uint32_t> words = shared ? std::span<const std::uint32_t>(key.words) : program;
  QUELM_TRY(const std::uint64_t row_end, past_table(address, words.size()));
  SharedRow row{.words = std::vector<std::uint32_t>(words.begin(), words.end()),
                .address = static_cast<std::uint32_t>(address),
                .offsets = std::nullopt,
                .offsets_address = static_cast<std::uint32_t>(row_end)};
  std::uint64_t end = row_end;
  if (shared && !use.differences.empty()) {
    QUELM_TRY(end, past_table(row_end, use.differences.size()));
    std::vector<std::uint32_t> offsets;
    offsets.reserve(use.differences.size());
    // Offsets are in bytes: word index 3 becomes 12.
    for (const std::uint32_t index : use.differences) offsets.push_back(4 * index);
    row.offsets = std::move(offsets);
  }
  use.placed = std::move(row);
  return end;
}

// The tile's transfers must not read or write the memory elements its row runs from.
TileResult<void> check_row_data(const PhysicalExchangePhase& phase, std::uint16_t tile, std::uint32_t row_address) {
  const exchange::ExchangeResult<exchange::ExchangeTileDiagnostic> diagnostic =
      exchange::diagnose_exchange_tile(phase, tile, row_address);
  if (!diagnostic) return fail(tile_lowering_error::ExchangeDiagnostic{diagnostic.error()});
  for (const exchange::ExchangeActivityDiagnostic& activity : diagnostic->activities) {
    if (!activity.overlaps_row) continue;
    return fail(tile_lowering_error::ExchangeRowDataConflict{.tile = tile,
                                                             .phase = phase.id,
                                                             .row_address = row_address,
                                                             .transfer = activity.transfer,
                                                             .kind = activity.kind,
                                                             .data_address = activity.address});
  }
  return {};
}

}  // namespace

TileResult<ExchangeRowLayout> layout_exchange_rows(std::span<const PhysicalExchangePhase> phases, std::uint16_t tile,
                                                   std::uint16_t tile_count, std::uint32_t start, bool diagnostics) {
  if (start > LAST_ROW_START) return fail(tile_lowering_error::Overflow{});

  // Counting pass: how many phases use each row, and where any of them differs from its
  // normalised words.
  std::map<RowKey, RowUse> uses;
  std::vector<TileEntry> entries;
  std::vector<std::map<RowKey, RowUse>::iterator> keys;
  entries.reserve(phases.size());
  keys.reserve(phases.size());
  for (const PhysicalExchangePhase& phase : phases) {
    QUELM_TRY(const TileEntry entry, tile_entry(phase, tile, tile_count));
    RowKey key{.words = drovan::normalized_exchange_address_words(entry.program),
               .phase = entry.patches.empty() ? std::nullopt : std::optional(phase.id)};
    const auto [it, inserted] = uses.try_emplace(std::move(key));
    RowUse& use = it->second;
    ++use.count;
    const std::vector<std::uint32_t>& normalized = it->first.words;
    // A program whose word 2 differs from its normalised word adds index 2; two such phases add it
    // twice, hence the sort and unique below.
    for (std::size_t i = 0; i < normalized.size(); ++i) {
      if (entry.program[i] == normalized[i]) continue;
      // An index at or past 2^30 would give a byte offset 4 * i past 32 bits.
      if (i >= TABLE_WORD_LIMIT) return fail(tile_lowering_error::Overflow{});
      use.differences.push_back(static_cast<std::uint32_t>(i));
    }
    entries.push_back(entry);
    // std::map iterators stay valid across later insertions, so each phase keeps its key's entry
    // for the placing pass.
    keys.push_back(it);
  }
  for (auto& [key, use] : uses) {
    std::ranges::sort(use.differences);
    const auto repeated = std::ranges::unique(use.differences);
    use.differences.erase(repeated.begin(), repeated.end());
  }

  // Placing pass.
  ExchangeRowLayout layout{.phases = {}, .end = 0};
  std::uint64_t cursor = align8(start);
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const PhysicalExchangePhase& phase = phases[p];
    const TileEntry& entry = entries[p];
    auto& [key, use] = *keys[p];
    // Only the first phase with this key places the row; its offsets table goes right behind it.
    if (!use.placed) {
      QUELM_TRY(cursor, place_row(cursor, key, use, entry.program));
    }
    const SharedRow& row = *use.placed;

    std::optional<ExchangeSetupPatch> setup;
    if (row.offsets) {
      std::vector<std::uint32_t> values;
      values.reserve(use.differences.size());
      // These are this phase's own words at the differing indices; written at the offsets, they
      // restore its program in the shared row.
      for (const std::uint32_t index : use.differences) values.push_back(entry.program[index]);
      // The values and patch tables are not aligned; only the next row is.
      const auto values_address = static_cast<std::uint32_t>(cursor);
      QUELM_TRY(cursor, past_table(cursor, values.size()));
      setup = ExchangeSetupPatch{.offsets = *row.offsets,
                                 .offsets_address = row.offsets_address,
                                 .values = std::move(values),
                                 .values_address = values_address};
    }

    std::vector<ExchangePatch> patches;
    patches.reserve(entry.patches.size());
    for (const exchange::ExchangeRowPatch& patch : entry.patches) {
      const auto address = static_cast<std::uint32_t>(cursor);
      QUELM_TRY(cursor, past_table(cursor, patch.values.size()));
      patches.push_back(ExchangePatch{.values = patch.values, .address = address, .offset = patch.word_offset});
    }

    // Inactive entries, including every idle tile's, are not checked against the data.
    if (diagnostics && entry.active) QUELM_TRY_VOID(check_row_data(phase, tile, row.address));

    // A phase id seen twice keeps its last placement.
    layout.phases.insert_or_assign(phase.id, PlacedExchange{.program = row.words,
                                                            .address = row.address,
                                                            .patches = std::move(patches),
                                                            .setup = std::move(setup),
                                                            .incoming_base = entry.incoming_base,
                                                            .active = entry.active});
  }
  // Each step bounds the cursor by 0xFFFFFFFF, or by 0xFFFFFFF8 when no table was placed, so the
  // cast keeps its value.
  layout.end = static_cast<std::uint32_t>(cursor);
  return layout;
}

}  // namespace quelm::tile
