// Checks of each stage's output written apart from the stage: each returns the faults it finds, in
// a stable order, empty when there are none.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "quelm/exchange/records.h"
#include "quelm/kernel/build_plan.h"
#include "quelm/low/program.h"
#include "quelm/place/place.h"
#include "quelm/tile_program.h"

namespace quelm::road {

using Faults = std::vector<std::string>;

// Every exchange phase is entered, in phase order, in every tile's work list (repeat bodies read in
// place).
Faults verify_phase_items(const low::LowProgram& program);

// On each tile no two shards alive at one step share a byte unless they share storage (aliases,
// the shards of a carried value, an invariant and its body argument, an iterated sequence); the
// elements of an iterated sequence lie at its first element plus j times the stride.
Faults verify_placement(const low::LowProgram& program, const place::Placement& placement);

// Every tile's program of every phase decodes without an unknown word to the tile's cycles, no
// program holds the retired sync word, and phases without repeat patches are valid schedules of
// their captured problems.
Faults verify_exchanges(const low::LowProgram& program, const exchange::LoweredExchanges& exchanges);

// Every tile's steps replayed on a model of its memory, starting from its emitted rows: before each
// Exchange step its setup patch, then inside a repeat the iteration's patch words, each read from
// the tables in that memory. The row each step then calls holds that phase's program for the tile
// (the iteration's patch values in place; the return word alone on an idle tile). No row lies over
// another, the code or the data placed on its tile.
Faults verify_rows(const low::LowProgram& program, const place::Placement& placement,
                   const exchange::LoweredExchanges& exchanges, std::span<const TileProgram> tiles,
                   std::span<const GeneratedProgram> generated, std::uint32_t code_base);

// Every called symbol is a retained symbol of the plan or a copy routine.
Faults verify_symbols(const kernel::KernelBuildPlan& plan, std::span<const TileProgram> tiles);

// Every tile beyond the program's runs the same exchanges, repeats and checkpoints as tile 0, and
// computes nothing.
Faults verify_idle_tiles(std::span<const TileProgram> tiles, std::uint16_t program_tiles);

}  // namespace quelm::road
