/*
 * Turns a materialized schedule into a physical exchange phase. It encodes every tile's program
 * through the schedule's builder. Tiles that got a program are marked active. Idle tiles receive a
 * one-word return program. Each tile starts with an empty repeat-patch list for the caller to
 * fill.
 */
#include "quelm/exchange/finish.h"

#include <utility>

#include "drovan/words.h"
#include "quelm/support/try.h"

namespace quelm::exchange {

ExchangeResult<FinishedPhase> finish_phase(low::ExchangePhaseId id, MaterializedSchedule&& schedule,
                                           std::vector<std::uint32_t> incoming_bases) {
  // Read before the builder is moved into finish(), because the builder is consumed there.
  const std::uint16_t tile_count = schedule.builder.tile_count();
  QUELM_TRY(drovan::PhasePrograms programs, from_fabric(std::move(schedule.builder).finish()));
  // Two cycle counts are kept apart: event_cycles comes from the schedule's horizon, while
  // program_event_cycles is the builder's own count.
  FinishedPhase finished{
      .phase =
          PhysicalExchangePhase{
              .id = id,
              .active = std::vector<bool>(tile_count, false),
              .programs = std::vector<std::vector<std::uint32_t>>(tile_count),
              .incoming_bases = std::move(incoming_bases),
              .tile_event_cycles = std::move(programs.tile_event_cycles),
              .event_cycles = schedule.horizon,
              .activities = std::move(schedule.activities),
              .repeat_patches = std::vector<std::vector<ExchangeRowPatch>>(tile_count),
          },
      .program_event_cycles = programs.event_cycles,
  };
  // programs.programs is indexed directly by tile, so it must hold at least tile_count entries.
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    std::optional<std::vector<std::uint32_t>>& program = programs.programs[tile];
    finished.phase.active[tile] = program.has_value();
    finished.phase.programs[tile] =
        program ? std::move(*program) : std::vector<std::uint32_t>{drovan::RETURN_INSTRUCTION};
  }
  return finished;
}

}  // namespace quelm::exchange
