/*
 * TileCode collects instruction words in words_. Each emitter checks its operands and, when one is
 * out of range, returns an operand error before appending anything. A forward branch takes two
 * calls: branch_if_zero_placeholder reserves a zero word and returns its index, and
 * set_branch_if_zero later overwrites that word once the target is known. address turns a word
 * index into a byte address from a base, bytes gives the words low byte first, and symbol looks up
 * a runtime symbol by name.
 */
#include "quelm/tile_code.h"

#include <fmt/format.h>

#include "quelm/support/assert.h"
#include "quelm/support/try.h"

namespace quelm {

namespace {

// Register fields hold 0 to 15.
constexpr std::uint32_t kRegisterLimit = 15;
constexpr std::uint32_t kShortSetziLimit = 1u << 20;
constexpr std::uint64_t kSlotLimit = 0xFFF;
// A call or branch target: a multiple of 4 below 2^21.
constexpr std::uint32_t kTargetMask = 0xFFE00003;

constexpr std::uint32_t kSetzi = 0x19000000;
constexpr std::uint32_t kShiftLeft12 = 0x4200A00C;
constexpr std::uint32_t kAddImmediate = 0x22000000;
constexpr std::uint32_t kCall = 0x18000000;
constexpr std::uint32_t kBranchIfZero = 0x13000000;
constexpr std::uint32_t kLoadSlot = 0x01B0F000;
constexpr std::uint32_t kStoreSlot = 0x4FB0F000;

}  // namespace

CodegenResult<void> TileCode::setzi(std::uint32_t reg, std::uint32_t value) {
  if (reg > kRegisterLimit) return operand_error("setzi operand");
  // Values below 2^20 fit in one word, and larger ones take three. For example, 0x12345678 sets
  // 0x12345, shifts it left 12 to 0x12345000, then adds 0x678.
  if (value < kShortSetziLimit) {
    words_.push_back(kSetzi | reg << 20 | value);
    return {};
  }
  words_.push_back(kSetzi | reg << 20 | value >> 12);
  words_.push_back(kShiftLeft12 | reg << 20 | reg << 16);
  words_.push_back(kAddImmediate | reg << 20 | reg << 16 | (value & 0xFFF));
  return {};
}

CodegenResult<void> TileCode::call(Link link, std::uint32_t target) {
  // The target is stored as a word count, so 0x1000 goes in as 0x400.
  if ((target & kTargetMask) != 0) return operand_error("call operand");
  words_.push_back(kCall | static_cast<std::uint32_t>(link) << 20 | target >> 2);
  return {};
}

CodegenResult<void> TileCode::jump(std::uint32_t target) {
  // Overwrites SCRATCH, and emits two or four words depending on the size of the target.
  QUELM_TRY_VOID(setzi(SCRATCH, target));
  words_.push_back(BRANCH_TO_REGISTER | SCRATCH << 20);
  return {};
}

CodegenResult<void> TileCode::add_immediate(std::uint32_t a, std::uint32_t b, std::int64_t imm) {
  if (a > kRegisterLimit || b > kRegisterLimit || imm < -32768 || imm > 32767) {
    return operand_error("add immediate operand");
  }
  // The immediate is stored as 16-bit two's complement, so -1 becomes 0xFFFF.
  words_.push_back(kAddImmediate | a << 20 | b << 16 | (static_cast<std::uint32_t>(imm) & 0xFFFF));
  return {};
}

CodegenResult<void> TileCode::load_slot(std::uint32_t reg, std::uint64_t slot) {
  if (reg > kRegisterLimit || slot > kSlotLimit) return operand_error("ld32 operand");
  words_.push_back(kLoadSlot | reg << 16 | static_cast<std::uint32_t>(slot));
  return {};
}

CodegenResult<void> TileCode::store_slot(std::uint32_t reg, std::uint64_t slot) {
  if (reg > kRegisterLimit || slot > kSlotLimit) return operand_error("st32 operand");
  words_.push_back(kStoreSlot | reg << 16 | static_cast<std::uint32_t>(slot));
  return {};
}

std::size_t TileCode::branch_if_zero_placeholder() {
  words_.push_back(0);
  return words_.size() - 1;
}

CodegenResult<void> TileCode::set_branch_if_zero(std::size_t index, std::uint32_t target) {
  QUELM_ASSERT(index < words_.size(), "branch placeholder inside the code");
  if ((target & kTargetMask) != 0) return operand_error("brz operand");
  words_[index] = kBranchIfZero | target >> 2;
  return {};
}

CodegenResult<std::uint32_t> TileCode::address(std::uint64_t index, std::uint32_t base) {
  if (index > 0xFFFFFFFFull) return invalid("generated code exceeds u32");
  // The index must stay below 2^30 so that 4 * index fits in 32 bits. For example, base 0x4D000
  // with index 3 gives 0x4D00C.
  if (index > 0x3FFFFFFFull) return invalid("generated code size overflow");
  const std::uint64_t address = std::uint64_t{base} + 4 * index;
  if (address > 0xFFFFFFFFull) return invalid("generated code address overflow");
  return static_cast<std::uint32_t>(address);
}

std::vector<std::uint8_t> TileCode::bytes() const {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(words_.size() * 4);
  for (std::uint32_t word : words_) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
  }
  return bytes;
}

CodegenResult<std::uint32_t> symbol(const SymbolTable& table, std::string_view name) {
  const auto found = table.find(name);
  if (found == table.end()) return invalid(fmt::format("missing runtime symbol {}", name));
  return found->second;
}

}  // namespace quelm
