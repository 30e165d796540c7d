/*
 * Tests the assertion forms, require and require_error, and the case loop. Each one runs inside
 * failure_of, which catches the CheckFailure a failing check throws and returns its text, so every
 * test compares whole messages. The sample error variant gives require and require_error a debug
 * form to show.
 */
#include "quelm/testing/check.h"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quelm::testing {
namespace {

namespace sample_error {
struct Missing {
  std::uint32_t value;
  std::string message() const { return "missing"; }
};
QUELM_RECORD(Missing, (value))
struct Broken {
  std::string message() const { return "broken"; }
};
QUELM_RECORD(Broken, ())
}  // namespace sample_error
using SampleError = std::variant<sample_error::Missing, sample_error::Broken>;

// Returns the marker text when fn finishes without throwing, so a passing assertion can be tested
// with the same comparison.
std::string failure_of(auto&& fn) {
  try {
    fn();
  } catch (const CheckFailure& failure) {
    return failure.what();
  }
  return "<no failure>";
}

TEST(CheckTest, AssertionFormsCarryTheirMessages) {
  EXPECT_EQ(failure_of([] { QASSERT(1 + 1 == 3); }), "assertion failed: 1 + 1 == 3");
  EXPECT_EQ(failure_of([] { QASSERT_MSG(false, "random case {}", 17); }), "random case 17");
  EXPECT_EQ(failure_of([] {
              // The vectors are in parentheses because the comma inside their braces would
              // otherwise split the macro arguments; the parentheses then show up in the quoted
              // source text.
              QASSERT_EQ((std::vector<int>{1, 2}), (std::vector<int>{1}), "case {}", 4);
            }),
            "assertion failed: expected `(std::vector<int>{1, 2})` and `(std::vector<int>{1})` to be equal: case 4\n"
            "  left: [1, 2]\n right: [1]");
  EXPECT_EQ(failure_of([] { QASSERT_NE(std::optional<int>(3), std::optional<int>(3)); }),
            "assertion failed: expected `std::optional<int>(3)` and `std::optional<int>(3)` to be different\n"
            "  left: Some(3)\n right: Some(3)");
  EXPECT_EQ(failure_of([] { QASSERT_EQ(2, 2); }), "<no failure>");
}

TEST(CheckTest, RequireShowsTheErrorsDebugForm) {
  std::expected<int, SampleError> ok = 5;
  EXPECT_EQ(require(ok), 5);
  std::expected<int, SampleError> bad = std::unexpected(SampleError(sample_error::Missing{3}));
  EXPECT_EQ(failure_of([&] { require(bad, "building graph"); }),
            "building graph: required call failed: Missing { value: 3 }");
}

TEST(CheckTest, RequireErrorAcceptsOnlyTheExpectedVariant) {
  std::expected<int, SampleError> bad = std::unexpected(SampleError(sample_error::Missing{3}));
  EXPECT_EQ(require_error<sample_error::Missing>(bad).value, 3u);
  // No description is passed, so the prefix stays empty and the message is only the debug form of
  // the other alternative.
  EXPECT_EQ(failure_of([&] { require_error<sample_error::Broken>(bad); }), "unexpected error: Missing { value: 3 }");
  std::expected<int, SampleError> ok = 1;
  EXPECT_EQ(failure_of([&] { require_error<sample_error::Missing>(ok); }), "expected an error, but the call succeeded");
}

TEST(CheckTest, CaseLoopRunsEveryCaseWithOneGenerator) {
  std::vector<std::uint64_t> cases, draws;
  for_each_case(seed_word("attn"), 3, [&](WyRand& rng, std::uint64_t case_number) {
    cases.push_back(case_number);
    draws.push_back(rng.next());
  });
  EXPECT_EQ(cases, (std::vector<std::uint64_t>{0, 1, 2}));
  // One generator is shared by all cases, so each case continues the sequence instead of starting
  // again from the seed.
  EXPECT_EQ(draws, (std::vector<std::uint64_t>{0x3026cc8796dde4e9, 0x08b990c4dae96eec, 0x1be7afade44010bc}));

  std::vector<std::uint64_t> from_one;
  // With first set to 1 and count 2, the loop runs while case_number is below 3, which gives cases
  // 1 and 2.
  for_each_case(
      1, 2, [&](WyRand&, std::uint64_t case_number) { from_one.push_back(case_number); }, 1);
  EXPECT_EQ(from_one, (std::vector<std::uint64_t>{1, 2}));
}

TEST(CheckTest, FailingCaseStopsTheLoop) {
  int runs = 0;
  auto message = failure_of([&] {
    for_each_case(0, 10, [&](WyRand&, std::uint64_t case_number) {
      ++runs;
      QASSERT_MSG(case_number != 2, "random case {}", case_number);
    });
  });
  EXPECT_EQ(message, "random case 2");
  // Cases 0, 1 and 2 run, and the throw in case 2 leaves the loop, so later cases never start.
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace quelm::testing
