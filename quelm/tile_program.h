// The records emission reads and writes: a tile's program of resolved steps, the host phases and
// options around it, the symbol table it calls through, and the generated words and rows.
//
// Every record is a plain owned value; producers fill them field by field and emission only reads
// them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quelm/support/debug.h"

namespace quelm {

// An address operand of a Compute step.
namespace tile_operand {

// The byte address itself.
struct Absolute {
  std::uint32_t address = 0;
  friend bool operator==(const Absolute&, const Absolute&) = default;
};
QUELM_TUPLE(Absolute, (address))

// The current value of pointer `pointer` of the enclosing repeat, plus `offset` bytes. Valid only
// inside a repeat body whose repeat has more than `pointer` pointers.
struct RepeatRelative {
  std::uint16_t pointer = 0;
  std::uint32_t offset = 0;
  friend bool operator==(const RepeatRelative&, const RepeatRelative&) = default;
};
QUELM_RECORD(RepeatRelative, (pointer, offset))

}  // namespace tile_operand

using TileOperand = std::variant<tile_operand::Absolute, tile_operand::RepeatRelative>;

// Rewrites one word of an exchange program in every iteration of the enclosing repeat.
struct ExchangePatch {
  // The word for iteration 0, 1, 2, ...: one per iteration of the enclosing repeat.
  std::vector<std::uint32_t> values;
  // Where the `values` table is placed; a multiple of 4.
  std::uint32_t address = 0;
  // Index, in words, of the program word to rewrite.
  std::uint32_t offset = 0;
  friend bool operator==(const ExchangePatch&, const ExchangePatch&) = default;
};
QUELM_RECORD(ExchangePatch, (values, address, offset))

// Rewrites several words of an exchange program once, before it is called: several phases of a
// tile can share one program row. Both lists are non-empty and of equal length.
struct ExchangeSetupPatch {
  // Byte offsets, within the program row, of the words to rewrite.
  std::vector<std::uint32_t> offsets;
  std::uint32_t offsets_address = 0;
  // The words to write, one per offset.
  std::vector<std::uint32_t> values;
  std::uint32_t values_address = 0;
  friend bool operator==(const ExchangeSetupPatch&, const ExchangeSetupPatch&) = default;
};
QUELM_RECORD(ExchangeSetupPatch, (offsets, offsets_address, values, values_address))

struct TileStep;

namespace tile_step {

// The tile's part in one timed exchange phase.
struct Exchange {
  // The tile's exchange program for the phase in fabric words, ending with the return word; a tile
  // without transfers of its own has the one-word program [0x43A00000].
  std::vector<std::uint32_t> program;
  // Where the program is placed; a multiple of 4.
  std::uint32_t address = 0;
  // Rewritten in every iteration of the enclosing repeat; empty outside a repeat body.
  std::vector<ExchangePatch> patches;
  std::optional<ExchangeSetupPatch> setup;
  std::optional<std::uint32_t> cycle_sample_before;
  std::optional<std::uint32_t> cycle_sample_after;
  // The tile's incoming base address in the phase, 0 where it has none.
  std::uint32_t incoming_base = 0;
  // The tile has transfers of its own: exactly when `program` has more than one word.
  bool active = false;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};
QUELM_RECORD(Exchange,
             (program, address, patches, setup, cycle_sample_before, cycle_sample_after, incoming_base, active))

// One call of a kernel or runtime routine.
struct Compute {
  std::string symbol;
  // Loaded into $m3, $m4, ... in order; at least one.
  std::vector<TileOperand> inputs;
  // Loaded into the registers after the inputs; inputs and arguments together at most 7.
  std::vector<std::uint32_t> arguments;
  // Loaded into $m2.
  TileOperand output;
  std::optional<std::uint32_t> cycle_sample_before;
  std::optional<std::uint32_t> cycle_sample_after;
  friend bool operator==(const Compute&, const Compute&) = default;
};
QUELM_RECORD(Compute, (symbol, inputs, arguments, output, cycle_sample_before, cycle_sample_after))

// A pointer of a repeat: its byte address in the first iteration and its increment per iteration.
struct RepeatPointer {
  std::uint32_t base = 0;
  std::uint32_t stride = 0;
  friend bool operator==(const RepeatPointer&, const RepeatPointer&) = default;
};
QUELM_RECORD(RepeatPointer, (base, stride))

// A counted loop over a body that holds no repeat of its own.
struct Repeat {
  // Pointer i is named by index i in repeat-relative operands; at most 4095.
  std::vector<RepeatPointer> pointers;
  std::vector<TileStep> body;
  // Taken once before and once after the whole loop.
  std::optional<std::uint32_t> cycle_sample_before;
  std::optional<std::uint32_t> cycle_sample_after;
  // At least 1.
  std::uint32_t count = 0;
  friend bool operator==(const Repeat&, const Repeat&) = default;
};
QUELM_RECORD(Repeat, (pointers, body, cycle_sample_before, cycle_sample_after, count))

// A marker after a lowered graph operation.
struct Checkpoint {
  // The source graph operation; not emitted.
  std::uint32_t id = 0;
  // 0 or 1; carried in the checkpoint word.
  std::uint8_t breakpoint = 0;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};
QUELM_RECORD(Checkpoint, (id, breakpoint))

}  // namespace tile_step

// One step of a tile program. A record around the variant only because a repeat's body holds
// steps itself; build it from any of the four kinds: `TileStep{tile_step::Checkpoint{...}}`.
struct TileStep {
  std::variant<tile_step::Exchange, tile_step::Compute, tile_step::Repeat, tile_step::Checkpoint> kind;
  friend bool operator==(const TileStep&, const TileStep&) = default;
};
QUELM_TUPLE(TileStep, (kind))

struct TileProgram {
  // In execution order.
  std::vector<TileStep> steps;
  // Used only in messages.
  std::uint16_t tile = 0;
  friend bool operator==(const TileProgram&, const TileProgram&) = default;
};
QUELM_RECORD(TileProgram, (steps, tile))

// One host interaction, emitted as a call of a runtime routine; consecutive phases share a call.
struct HostPhase {
  // Handed to the host runner; required when `active`.
  std::optional<std::uint32_t> run_table;
  std::uint32_t key = 0;
  // Run through the host runner when true, through the repeat helper when false.
  bool active = false;
  friend bool operator==(const HostPhase&, const HostPhase&) = default;
};
QUELM_RECORD(HostPhase, (run_table, key, active))

struct HostProgram {
  // Once, before the invocation loop.
  std::vector<HostPhase> before_loop;
  // At the start of every invocation, before the start cycle sample.
  std::vector<HostPhase> before_steps;
  // At the end of every invocation, after the end cycle sample.
  std::vector<HostPhase> after_steps;
  friend bool operator==(const HostProgram&, const HostProgram&) = default;
};
QUELM_RECORD(HostProgram, (before_loop, before_steps, after_steps))

struct CodegenOptions {
  // Taken in every invocation before the first step and after the last one.
  std::optional<std::uint32_t> start_cycle_sample;
  std::optional<std::uint32_t> end_cycle_sample;
  // Where the first word is placed; every branch target and loop address derives from it.
  std::uint32_t code_base = 0;
  // How many times the body runs; at least 1.
  std::uint32_t invocation_count = 1;
  friend bool operator==(const CodegenOptions&, const CodegenOptions&) = default;
};
QUELM_RECORD(CodegenOptions, (start_cycle_sample, end_cycle_sample, code_base, invocation_count))

// Runtime-routine and kernel symbols to their tile code addresses, from the kernels' link.
using SymbolTable = std::map<std::string, std::uint32_t, std::less<>>;

// Words to write into tile memory beside the code.
struct PlacedExchangeRow {
  std::vector<std::uint32_t> words;
  // Byte address of the first word.
  std::uint32_t address = 0;
  friend bool operator==(const PlacedExchangeRow&, const PlacedExchangeRow&) = default;
};
QUELM_RECORD(PlacedExchangeRow, (words, address))

struct GeneratedProgram {
  // The instruction words in order, each least significant byte first; the first belongs at
  // `code_base`.
  std::vector<std::uint8_t> bytes;
  // Sorted by address, one per address.
  std::vector<PlacedExchangeRow> exchange_rows;
  friend bool operator==(const GeneratedProgram&, const GeneratedProgram&) = default;
};
QUELM_RECORD(GeneratedProgram, (bytes, exchange_rows))

}  // namespace quelm
