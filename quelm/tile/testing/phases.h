// Physical exchange phases made up by hand or at random: per-tile programs of address-bearing
// fabric words, as the tile tests and benchmark lay them out.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "drovan/words.h"
#include "quelm/exchange/records.h"
#include "quelm/testing/wyrand.h"

namespace quelm::tile::testing {

using Program = std::vector<std::uint32_t>;

// The program of a tile without transfers.
inline const Program IDLE_PROGRAM = {drovan::RETURN_INSTRUCTION};

// `delay` cycles, a 4-word send from word address `send`, a receive pointer at word address
// `receive`, the return word. Addresses below 2^18; an address of 0 leaves its field clear, so that
// the word equals its normalised form.
inline Program program(std::uint32_t send, std::uint32_t receive, std::uint32_t delay = 1) {
  return {drovan::delay_word(delay), drovan::send_word(4, 0, send), drovan::receive_pointer_word(1, receive),
          drovan::RETURN_INSTRUCTION};
}

// Phase `id` in which tile t runs programs[t], with incoming base 0x60000 + 0x100 * t, active
// where the program does more than return, and no repeat patches unless given (one list per tile).
inline exchange::PhysicalExchangePhase phase(std::uint32_t id, std::vector<Program> programs,
                                             std::vector<std::vector<exchange::ExchangeRowPatch>> patches = {}) {
  exchange::PhysicalExchangePhase result;
  result.id = low::ExchangePhaseId{id};
  const std::size_t tiles = programs.size();
  for (std::size_t t = 0; t < tiles; ++t) {
    result.active.push_back(programs[t].size() > 1);
    result.incoming_bases.push_back(static_cast<std::uint32_t>(0x60000 + 0x100 * t));
    result.tile_event_cycles.push_back(0);
  }
  result.programs = std::move(programs);
  result.activities.resize(tiles);
  result.repeat_patches = std::move(patches);
  result.repeat_patches.resize(tiles);
  return result;
}

// `phases` random phases over `tiles` tiles. Programs come from a few shapes (delays) and a few
// addresses, so that rows are shared, differ at varying positions and sometimes carry no
// addresses at all; some tiles idle, some carry repeat patches of `iterations` values.
inline std::vector<exchange::PhysicalExchangePhase> random_phases(quelm::testing::WyRand& rng, std::uint16_t tiles,
                                                                  std::uint32_t phases, std::uint32_t iterations) {
  std::vector<exchange::PhysicalExchangePhase> result;
  for (std::uint32_t id = 0; id < phases; ++id) {
    std::vector<Program> programs;
    std::vector<std::vector<exchange::ExchangeRowPatch>> patches(tiles);
    for (std::uint16_t t = 0; t < tiles; ++t) {
      if (rng.range(0, 4) == 0) {
        programs.push_back(IDLE_PROGRAM);
        continue;
      }
      const auto address = [&] { return rng.coin() ? 0u : 0x100 * rng.range(1, 4); };
      programs.push_back(program(address(), address(), rng.range(1, 2)));
      if (rng.range(0, 5) == 0) {
        std::vector<std::uint32_t> values;
        for (std::uint32_t i = 0; i < iterations; ++i) values.push_back(programs.back()[1] + 8 * i);
        patches[t].push_back(exchange::ExchangeRowPatch{.word_offset = 1, .values = std::move(values)});
      }
    }
    result.push_back(phase(id, std::move(programs), std::move(patches)));
  }
  return result;
}

}  // namespace quelm::tile::testing
