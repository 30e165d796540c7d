/*
 * Tests that the QUELM_RECORD, QUELM_TUPLE and QUELM_ENUM declarations give the expected debug
 * text, hashing, GoogleTest printing and error display. The sample types cover a tuple identifier,
 * a payload-free enumeration and a variant of records. These are combined into one record with a
 * list, an optional and a string.
 */
#include "quelm/support/debug.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace quelm {
namespace {

struct SampleId {
  std::uint32_t value;
  friend bool operator==(const SampleId&, const SampleId&) = default;
};
QUELM_TUPLE(SampleId, (value))

enum class Role : std::uint8_t { Left, Output };
QUELM_ENUM(Role, Left, Output)

namespace sample_order {
struct RowMajor {
  friend bool operator==(const RowMajor&, const RowMajor&) = default;
};
// A record without fields prints as its bare name, as the RowMajor case below checks.
QUELM_RECORD(RowMajor, ())
struct Matrix {
  std::uint16_t row_block;
  std::uint16_t column_block;
  friend bool operator==(const Matrix&, const Matrix&) = default;
};
QUELM_RECORD(Matrix, (row_block, column_block))
struct Amp {
  Role role;
  friend bool operator==(const Amp&, const Amp&) = default;
};
QUELM_TUPLE(Amp, (role))
}  // namespace sample_order
using SampleOrder = std::variant<sample_order::RowMajor, sample_order::Matrix, sample_order::Amp>;

struct SampleRecord {
  SampleId id;
  SampleOrder order;
  std::vector<std::uint32_t> extents;
  std::optional<std::uint16_t> stride;
  std::string name;
  friend bool operator==(const SampleRecord&, const SampleRecord&) = default;
};
QUELM_RECORD(SampleRecord, (id, order, extents, stride, name))

TEST(DebugTest, RendersRecordsVariantsListsAndOptionals) {
  // The name holds a quote so that the expected text shows it escaped, and the stride is empty so
  // that it shows None.
  const SampleRecord record{SampleId{3}, sample_order::Matrix{64, 16}, {2, 5}, std::nullopt, "q\"k"};
  EXPECT_EQ(debug(record),
            "SampleRecord { id: SampleId(3), order: Matrix { row_block: 64, column_block: 16 }, extents: [2, 5], "
            "stride: None, name: \"q\\\"k\" }");
  EXPECT_EQ(debug(SampleOrder(sample_order::Amp{Role::Output})), "Amp(Output)");
  EXPECT_EQ(debug(SampleOrder(sample_order::RowMajor{})), "RowMajor");
  EXPECT_EQ(debug(std::optional<std::uint16_t>(4)), "Some(4)");
  EXPECT_EQ(debug(std::vector<SampleId>{}), "[]");
  EXPECT_EQ(debug(std::map<std::string, int>{{"a", 1}, {"b", 2}}), "{\"a\": 1, \"b\": 2}");
  // A set prints in its own sorted order, not in the order its elements were given.
  EXPECT_EQ(debug(std::set<int>{3, 1}), "{1, 3}");
  EXPECT_EQ(debug(std::pair<int, bool>{1, true}), "(1, true)");
  // std::int8_t is signed char, not char, so it takes the integer branch and prints -1 rather than
  // a quoted character.
  EXPECT_EQ(debug(std::int8_t{-1}), "-1");
  EXPECT_EQ(debug(std::make_shared<const SampleId>(SampleId{5})), "SampleId(5)");
  EXPECT_EQ(debug(std::shared_ptr<const SampleId>()), "null");
  EXPECT_EQ(fmt::format("axis {} is outside", dbg(SampleId{7})), "axis SampleId(7) is outside");
}

TEST(DebugTest, FloatsUseShortestRoundTripForm) {
  struct Case {
    double value;
    bool as_float;
    const char* text;
  };
  // Cases marked as_float go through the float overload, so 0.1 prints as 0.1 rather than as the
  // digits of the nearest double. 1e16 as a double shows the '+' of fmt's exponent removed.
  const Case cases[] = {
      {1.0, true, "1.0"},    {0.1, true, "0.1"},       {-2.5, false, "-2.5"},    {1e-7, true, "1e-7"},
      {1e16, false, "1e16"}, {1.0 / 0.0, true, "inf"}, {0.0 / 0.0, true, "NaN"}, {100.0, false, "100.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.as_float ? debug(static_cast<float>(c.value)) : debug(c.value), c.text) << c.text;
  }
}

TEST(DebugTest, HashAgreesWithEquality) {
  const SampleRecord a{SampleId{1}, sample_order::Matrix{64, 16}, {2, 5}, 3, "x"};
  SampleRecord b = a;
  EXPECT_EQ(hash_of(a), hash_of(b));
  b.stride = std::nullopt;
  // Clearing the optional, or swapping the two Matrix field values, must each change the hash.
  EXPECT_NE(hash_of(a), hash_of(b));
  b = a;
  b.order = sample_order::Matrix{16, 64};
  EXPECT_NE(hash_of(a), hash_of(b));
}

TEST(DebugTest, GoogleTestPrintsTheDebugForm) {
  // These go through the PrintTo overloads that the declaration macros define.
  EXPECT_EQ(::testing::PrintToString(sample_order::Matrix{1, 2}), "Matrix { row_block: 1, column_block: 2 }");
  EXPECT_EQ(::testing::PrintToString(Role::Left), "Left");
}

namespace sample_error {
struct Worded {
  std::uint32_t code = 0;
  std::string message() const { return "worded failure"; }
  friend bool operator==(const Worded&, const Worded&) = default;
};
QUELM_TUPLE(Worded, (code))
}  // namespace sample_error

TEST(DebugTest, ErrorsDisplayTheirTextOrElseTheirDebugForm) {
  using SampleError = std::variant<sample_error::Worded, sample_order::Matrix>;
  // Worded has message(), so its fixed text is used instead of its code. Matrix has none and falls
  // back to its debug form.
  EXPECT_EQ(display(SampleError(sample_error::Worded{7})), "worded failure");
  EXPECT_EQ(display(SampleError(sample_order::Matrix{1, 2})), "Matrix { row_block: 1, column_block: 2 }");
}

}  // namespace
}  // namespace quelm
