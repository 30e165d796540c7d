// Builders of tile-program steps for tests and checks: every field given, optional ones empty, so
// a test states only what it is about and adjusts the rest on the returned record.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "drovan/words.h"
#include "quelm/tile_program.h"

namespace quelm::testing {

inline TileOperand absolute(std::uint32_t address) { return tile_operand::Absolute{address}; }

inline TileOperand relative(std::uint16_t pointer, std::uint32_t offset = 0) {
  return tile_operand::RepeatRelative{pointer, offset};
}

// A tile without transfers of its own: the one-word program, inactive.
inline const std::vector<std::uint32_t> kIdleProgram{drovan::RETURN_INSTRUCTION};

inline tile_step::Exchange exchange(std::vector<std::uint32_t> program, std::uint32_t address, bool active,
                                    std::uint32_t incoming_base = 0) {
  return tile_step::Exchange{
      .program = std::move(program),
      .address = address,
      .patches = {},
      .setup = std::nullopt,
      .cycle_sample_before = std::nullopt,
      .cycle_sample_after = std::nullopt,
      .incoming_base = incoming_base,
      .active = active,
  };
}

inline tile_step::Compute compute(std::string symbol, std::vector<TileOperand> inputs,
                                  std::vector<std::uint32_t> arguments, TileOperand output) {
  return tile_step::Compute{
      .symbol = std::move(symbol),
      .inputs = std::move(inputs),
      .arguments = std::move(arguments),
      .output = output,
      .cycle_sample_before = std::nullopt,
      .cycle_sample_after = std::nullopt,
  };
}

// A copy of `halfwords` consecutive halfwords from `source` to `destination`.
inline tile_step::Compute halfword_copy(std::uint32_t source, std::uint32_t destination, std::uint32_t halfwords = 1) {
  return compute("tarsk_static_copy_u16", {absolute(source)}, {halfwords}, absolute(destination));
}

inline tile_step::Repeat repeat(std::vector<tile_step::RepeatPointer> pointers, std::vector<TileStep> body,
                                std::uint32_t count) {
  return tile_step::Repeat{
      .pointers = std::move(pointers),
      .body = std::move(body),
      .cycle_sample_before = std::nullopt,
      .cycle_sample_after = std::nullopt,
      .count = count,
  };
}

inline tile_step::Checkpoint checkpoint(std::uint32_t id, std::uint8_t breakpoint = 0) {
  return tile_step::Checkpoint{id, breakpoint};
}

// A step list from step kinds, in order.
template <class... Kinds>
std::vector<TileStep> steps(Kinds&&... kinds) {
  std::vector<TileStep> list;
  list.reserve(sizeof...(kinds));
  (list.push_back(TileStep{std::forward<Kinds>(kinds)}), ...);
  return list;
}

}  // namespace quelm::testing
