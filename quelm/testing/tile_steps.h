// Builders of tile-program steps for tests and checks (every field given, optional ones empty, so a
// test states only what it is about and adjusts the rest on the returned record), symbol tables,
// and the reading of generated code as words.
#pragma once

#include <cstddef>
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

// The symbol table of the emission checks: the routines their scenarios call and one kernel, "gemm".
inline SymbolTable emission_check_symbols() {
  return {
      {"tarsk_static_worker_barrier", 0x50000},
      {"tarsk_static_complete", 0x50004},
      {"tarsk_static_host_run", 0x50008},
      {"tarsk_static_repeat_call", 0x5000C},
      {"tarsk_static_sample_cycle", 0x50010},
      {"tarsk_static_patch_word", 0x50014},
      {"gemm", 0x51000},
  };
}

// Every runtime routine: the checks' table with the row patch and the halfword copy added.
inline SymbolTable all_routine_symbols() {
  SymbolTable symbols = emission_check_symbols();
  symbols.emplace("tarsk_static_patch_row", 0x50018);
  symbols.emplace("tarsk_static_copy_u16", 0x5001C);
  return symbols;
}

// The generated code read back as little-endian words; a trailing partial word is dropped.
inline std::vector<std::uint32_t> code_words(const GeneratedProgram& generated) {
  std::vector<std::uint32_t> words;
  const auto& bytes = generated.bytes;
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
    words.push_back(std::uint32_t{bytes[i]} | std::uint32_t{bytes[i + 1]} << 8 | std::uint32_t{bytes[i + 2]} << 16 |
                    std::uint32_t{bytes[i + 3]} << 24);
  }
  return words;
}

}  // namespace quelm::testing
