// The instruction words of a tile program: their builders with operand checks, the runtime
// routines the emitted code calls, and the lookup of their addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quelm/codegen_error.h"
#include "quelm/tile_program.h"

namespace quelm {

// Runtime routines, called by symbol. Each returns through its link register to the word after its
// call (the halfword copy past its inline address pairs) and leaves $m11 and the stack slots as it
// found them; the completion routine never returns.
inline constexpr std::string_view COMPLETE_ROUTINE = "tarsk_static_complete";
inline constexpr std::string_view WORKER_BARRIER_ROUTINE = "tarsk_static_worker_barrier";
// $m4 = number of (source, destination) pairs, which follow the call word.
inline constexpr std::string_view COPY_U16_ROUTINE = "tarsk_static_copy_u16";
// $m2 = program address, $m3 = offsets table, $m4 = values table, $m5 = entries.
inline constexpr std::string_view PATCH_ROW_ROUTINE = "tarsk_static_patch_row";
// $m2 = patched word's address, $m3 = values table, $m4 = iterations still to run, $m5 = count.
inline constexpr std::string_view PATCH_WORD_ROUTINE = "tarsk_static_patch_word";
// $m2 = sample id.
inline constexpr std::string_view SAMPLE_CYCLE_ROUTINE = "tarsk_static_sample_cycle";
// $m2 = run length, $m3 = run table, $m4 = key.
inline constexpr std::string_view HOST_RUN_ROUTINE = "tarsk_static_host_run";
// $m2 = run length, $m3 = key.
inline constexpr std::string_view REPEAT_CALL_ROUTINE = "tarsk_static_repeat_call";

// Register roles: $m0 scratch (counters, pointer stepping, jump targets), $m2 the first operand,
// $m3... further operands, $m8 the value of the exchange words, $m11 the stack pointer.
inline constexpr std::uint32_t SCRATCH = 0;
inline constexpr std::uint32_t FIRST_OPERAND = 2;
inline constexpr std::uint32_t EXCHANGE_VALUE = 8;
inline constexpr std::uint32_t STACK_POINTER = 11;

// The link register a call writes its return address to.
enum class Link : std::uint32_t {
  Barrier = 7,  // the worker barrier
  Routine = 9,  // patch and host routines
  Kernel = 10,  // kernels, exchange programs, cycle samples, halfword copies; 0x43A00000 returns
};

// Fixed words. The exchange words hand $m8 (the incoming base, then 1 in an active exchange) and
// $m15 to the exchange in the order the device requires.
inline constexpr std::uint32_t EXCHANGE_INCOMING_BASE = 0x438080A4;
inline constexpr std::uint32_t EXCHANGE_M15 = 0x43F080A7;
inline constexpr std::uint32_t EXCHANGE_ACTIVE = 0x438080A6;
inline constexpr std::uint32_t EXCHANGE_INACTIVE = 0x40C00000;
inline constexpr std::uint32_t EXCHANGE_INACTIVE_SYNC = 0x41800001;
inline constexpr std::uint32_t CHECKPOINT = 0x41801000;
inline constexpr std::uint32_t BRANCH_TO_REGISTER = 0x43000000;

// The growing list of a tile's instruction words. The word at index i is placed at
// `code_base` + 4 * i. A failed operation appends nothing.
class TileCode {
 public:
  // Loads a 32-bit value: one word below 2^20, three (high part, shift by 12, add low 12 bits)
  // otherwise.
  [[nodiscard]] CodegenResult<void> setzi(std::uint32_t reg, std::uint32_t value);
  // A call with link $m9. The target is a multiple of 4 below 2^21.
  [[nodiscard]] CodegenResult<void> call(std::uint32_t target) { return call(Link::Routine, target); }
  [[nodiscard]] CodegenResult<void> call(Link link, std::uint32_t target);
  // A setzi of the target into $m0 and the branch to $m0.
  [[nodiscard]] CodegenResult<void> jump(std::uint32_t target);
  // $mA = $mB + imm, imm a signed 16-bit value.
  [[nodiscard]] CodegenResult<void> add_immediate(std::uint32_t a, std::uint32_t b, std::int64_t imm);
  // $mD = stack slot (ld32) and stack slot = $mS (st32); slots are words at $m11 + 4 * slot.
  [[nodiscard]] CodegenResult<void> load_slot(std::uint32_t reg, std::uint64_t slot);
  [[nodiscard]] CodegenResult<void> store_slot(std::uint32_t reg, std::uint64_t slot);
  // A branch-if-$m0-is-zero whose target is set later; returns its index.
  std::size_t branch_if_zero_placeholder();
  [[nodiscard]] CodegenResult<void> set_branch_if_zero(std::size_t index, std::uint32_t target);
  // A word appended as it is: fixed words and inline data.
  void append(std::uint32_t word) { words_.push_back(word); }

  // The byte address of word `index` at `base`; every address of the code is computed here.
  [[nodiscard]] static CodegenResult<std::uint32_t> address(std::uint64_t index, std::uint32_t base);
  // The address of the next word to be appended.
  [[nodiscard]] CodegenResult<std::uint32_t> next_address(std::uint32_t base) const {
    return address(words_.size(), base);
  }

  std::size_t size() const { return words_.size(); }
  std::span<const std::uint32_t> words() const { return words_; }
  // Every word as 4 bytes, least significant first.
  std::vector<std::uint8_t> bytes() const;

 private:
  std::vector<std::uint32_t> words_;
};

// The code address of a runtime routine: an exact, case-sensitive match.
[[nodiscard]] CodegenResult<std::uint32_t> symbol(const SymbolTable& table, std::string_view name);

}  // namespace quelm
