/*
 * Pins the exact words TileCode emits for each builder, the operand ranges each builder rejects,
 * address arithmetic, byte order and symbol lookup. Each table case runs one operation on a fresh
 * code list through emitted(), which also checks that a failed builder left the list empty, and
 * compares the words or the error. Range failures come back as Exchange(Schedule) errors naming
 * the instruction, while address and symbol failures are Invalid errors, so the two helpers below
 * build the expected error of each kind.
 */
#include "quelm/tile_code.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quelm {
namespace {

using Words = std::vector<std::uint32_t>;

// Operand-range failures of the builders arrive in this wrapped form, with the instruction's name
// as the text, for example "call operand".
CodegenError operand(std::string_view text) { return codegen_error::Exchange{drovan::exchange_error::Schedule{text}}; }
CodegenError invalid_error(std::string text) { return codegen_error::Invalid{std::move(text)}; }

// The words one operation appends to an empty code list, or its error; a failure must append
// nothing.
CodegenResult<Words> emitted(const std::function<CodegenResult<void>(TileCode&)>& operation) {
  TileCode code;
  auto result = operation(code);
  // Copied before the result is inspected, so the empty-on-failure rule is checked against the
  // list exactly as the failed operation left it.
  const Words words(code.words().begin(), code.words().end());
  if (!result) {
    EXPECT_TRUE(words.empty()) << debug(words);
    return std::unexpected(result.error());
  }
  return words;
}

TEST(TileCodeTest, WordsAndOperandRanges) {
  struct Case {
    const char* name;
    std::function<CodegenResult<void>(TileCode&)> operation;
    CodegenResult<Words> expected;
  };
  // Worked encodings: setzi(3, 0x123456) splits into the high part 0x123 and the low 12 bits
  // 0x456, which appear in the first and third words; 0xFFFFF is the largest one-word value, and
  // 0x100000 already takes three words. A call stores target / 4, so 0x51000 becomes 0x14400, and
  // 0x1FFFFC is the last target accepted. add_immediate keeps the low 16 bits of the two's
  // complement, so -1 becomes 0xFFFF and -32768 becomes 0x8000.
  const Case cases[] = {
      {"setzi long", [](TileCode& c) { return c.setzi(3, 0x123456); }, Words{0x19300123, 0x4233A00C, 0x22330456}},
      {"setzi short", [](TileCode& c) { return c.setzi(0, 0xFFFFF); }, Words{0x190FFFFF}},
      {"setzi 2^20", [](TileCode& c) { return c.setzi(0, 0x100000); }, Words{0x19000100, 0x4200A00C, 0x22000000}},
      {"setzi top register", [](TileCode& c) { return c.setzi(15, 0xFFFFFFFF); },
       Words{0x19FFFFFF, 0x42FFA00C, 0x22FF0FFF}},
      {"setzi register 16 short", [](TileCode& c) { return c.setzi(16, 1); },
       std::unexpected(operand("setzi operand"))},
      {"setzi register 16 long", [](TileCode& c) { return c.setzi(16, 0x123456); },
       std::unexpected(operand("setzi operand"))},
      {"call kernel", [](TileCode& c) { return c.call(Link::Kernel, 0x51000); }, Words{0x18A14400}},
      {"call routine", [](TileCode& c) { return c.call(0x50014); }, Words{0x18914005}},
      {"call barrier", [](TileCode& c) { return c.call(Link::Barrier, 0x50000); }, Words{0x18714000}},
      {"call last target", [](TileCode& c) { return c.call(0x1FFFFC); }, Words{0x1897FFFF}},
      {"call 2 MiB", [](TileCode& c) { return c.call(0x200000); }, std::unexpected(operand("call operand"))},
      {"call unaligned", [](TileCode& c) { return c.call(Link::Kernel, 0x51002); },
       std::unexpected(operand("call operand"))},
      {"jump", [](TileCode& c) { return c.jump(0x50004); }, Words{0x19050004, 0x43000000}},
      {"jump long", [](TileCode& c) { return c.jump(0x52000000); },
       Words{0x19052000, 0x4200A00C, 0x22000000, 0x43000000}},
      {"add -1", [](TileCode& c) { return c.add_immediate(0, 0, -1); }, Words{0x2200FFFF}},
      {"push 8", [](TileCode& c) { return c.add_immediate(11, 11, -8); }, Words{0x22BBFFF8}},
      {"pop 8", [](TileCode& c) { return c.add_immediate(11, 11, 8); }, Words{0x22BB0008}},
      {"add max", [](TileCode& c) { return c.add_immediate(2, 2, 32767); }, Words{0x22227FFF}},
      {"add min", [](TileCode& c) { return c.add_immediate(11, 11, -32768); }, Words{0x22BB8000}},
      {"add too large", [](TileCode& c) { return c.add_immediate(0, 0, 32768); },
       std::unexpected(operand("add immediate operand"))},
      {"add too small", [](TileCode& c) { return c.add_immediate(0, 0, -32769); },
       std::unexpected(operand("add immediate operand"))},
      {"ld32 slot 0", [](TileCode& c) { return c.load_slot(0, 0); }, Words{0x01B0F000}},
      {"ld32 into m4", [](TileCode& c) { return c.load_slot(4, 0); }, Words{0x01B4F000}},
      {"ld32 last slot", [](TileCode& c) { return c.load_slot(15, 0xFFF); }, Words{0x01BFFFFF}},
      {"ld32 slot 4096", [](TileCode& c) { return c.load_slot(0, 0x1000); }, std::unexpected(operand("ld32 operand"))},
      {"ld32 register 16", [](TileCode& c) { return c.load_slot(16, 0); }, std::unexpected(operand("ld32 operand"))},
      {"st32 slot 1", [](TileCode& c) { return c.store_slot(0, 1); }, Words{0x4FB0F001}},
      {"st32 last slot", [](TileCode& c) { return c.store_slot(3, 0xFFF); }, Words{0x4FB3FFFF}},
      {"st32 slot 4096", [](TileCode& c) { return c.store_slot(0, 0x1000); }, std::unexpected(operand("st32 operand"))},
  };
  // Comparing whole results checks both directions: a case that expects words fails on any error,
  // and an error case fails on any words.
  for (const Case& c : cases) EXPECT_EQ(emitted(c.operation), c.expected) << c.name;
}

TEST(TileCodeTest, BranchIfZeroIsSetInPlaceAndChecksItsTarget) {
  TileCode code;
  code.append(0x11111111);
  const std::size_t branch = code.branch_if_zero_placeholder();
  code.append(0x22222222);
  // 0x5206C / 4 = 0x1481B fills the low bits of the word at index 1, which is rewritten in place;
  // the words around it stay as they were appended.
  ASSERT_TRUE(code.set_branch_if_zero(branch, 0x5206C));
  EXPECT_EQ(Words(code.words().begin(), code.words().end()), (Words{0x11111111, 0x1301481B, 0x22222222}));
  // Rejected targets: 0x200000 is 2^21, one past the range; 0x5206E is not a multiple of 4;
  // 0xFFFFFFFC lies far above 2^21.
  for (std::uint32_t target : {0x200000u, 0x5206Eu, 0xFFFFFFFCu}) {
    EXPECT_EQ(code.set_branch_if_zero(branch, target), std::unexpected(operand("brz operand"))) << target;
  }
  // A rejected target must leave the previously set branch word untouched.
  EXPECT_EQ(code.words()[1], 0x1301481Bu);
}

TEST(TileCodeTest, AddressesAreCheckedInOrder) {
  struct Case {
    std::uint64_t index;
    std::uint32_t base;
    CodegenResult<std::uint32_t> expected;
  };
  // The cases show the order of the checks. An index of 2^32 or more fails as "exceeds u32" first,
  // even with the largest base. Next, 4 * index must fit in 32 bits: 0x40000000 fails, while
  // 0x3FFFFFFF gives 0xFFFFFFFC. Last, base + 4 * index must fit. Index 27 at 0x52000 gives
  // 0x52000 + 108 = 0x5206C.
  const Case cases[] = {
      {0, 0x52000, 0x52000},
      {27, 0x52000, 0x5206C},
      {1, 0xFFFFFFF8, 0xFFFFFFFC},
      {0x3FFFFFFF, 0, 0xFFFFFFFC},
      {0x40000000, 0, std::unexpected(invalid_error("generated code size overflow"))},
      {1, 0xFFFFFFFC, std::unexpected(invalid_error("generated code address overflow"))},
      {0x3FFFFFFF, 4, std::unexpected(invalid_error("generated code address overflow"))},
      {0x100000000, 0, std::unexpected(invalid_error("generated code exceeds u32"))},
      {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFC, std::unexpected(invalid_error("generated code exceeds u32"))},
  };
  for (const Case& c : cases) EXPECT_EQ(TileCode::address(c.index, c.base), c.expected) << c.index << " " << c.base;
}

TEST(TileCodeTest, BytesAreLittleEndianWords) {
  TileCode code;
  code.append(0x18A14400);
  code.append(0x43000000);
  // 0x18A14400 becomes 00 44 A1 18, least significant byte first within each word, with the words
  // in order.
  EXPECT_EQ(code.bytes(), (std::vector<std::uint8_t>{0x00, 0x44, 0xA1, 0x18, 0x00, 0x00, 0x00, 0x43}));
  EXPECT_EQ(TileCode().bytes(), std::vector<std::uint8_t>{});
}

TEST(TileCodeTest, SymbolLookupIsExact) {
  const SymbolTable table{{"tarsk_static_complete", 0x50004}, {"gemm", 0xFFFFFFFF}};
  EXPECT_EQ(symbol(table, "tarsk_static_complete"), 0x50004u);
  // The address comes back unchanged; the call word tests it.
  EXPECT_EQ(symbol(table, "gemm"), 0xFFFFFFFFu);
  // Different case, a trailing space, a prefix and the empty name all miss, and the error quotes
  // the name exactly as it was looked up.
  for (std::string_view name : {"Tarsk_static_complete", "tarsk_static_complete ", "tarsk_static", ""}) {
    EXPECT_EQ(symbol(table, name), std::unexpected(invalid_error(fmt::format("missing runtime symbol {}", name))))
        << name;
  }
}

TEST(CodegenErrorTest, DebugFormAndMessage) {
  const CodegenError exchange = codegen_error::Exchange{drovan::exchange_error::Schedule{"setzi operand"}};
  const CodegenError invalid = codegen_error::Invalid{"repeat count must be nonzero"};
  // debug shows the variant nesting and quotes the text, while display gives only the message.
  EXPECT_EQ(debug(exchange), "Exchange(Schedule(\"setzi operand\"))");
  EXPECT_EQ(debug(invalid), "Invalid(\"repeat count must be nonzero\")");
  EXPECT_EQ(display(exchange), "setzi operand");
  EXPECT_EQ(display(invalid), "repeat count must be nonzero");
  // The operand text is compared by content, not by where the literal lives.
  const std::string copy = "setzi operand";
  EXPECT_EQ(exchange, CodegenError(codegen_error::Exchange{drovan::exchange_error::Schedule{copy}}));
}

}  // namespace
}  // namespace quelm
