#include "quelm/support/try.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <variant>

namespace quelm {
namespace {

struct Inner {
  int code = 0;
};
struct Wrapped {
  Inner inner;
  Wrapped(Inner i) : inner(i) {}  // NOLINT: the implicit wrap is what the macro relies on
};
using Outer = std::variant<Wrapped, std::string>;

std::expected<std::unique_ptr<int>, Inner> make(int x) {
  if (x < 0) return std::unexpected(Inner{x});
  return std::make_unique<int>(x);
}
std::expected<void, Inner> check(int x) {
  if (x == 7) return std::unexpected(Inner{7});
  return {};
}

// A move-only value, a void result and a wrapping error type.
std::expected<int, Outer> twice(int x) {
  QUELM_TRY(auto first, make(x));
  QUELM_TRY(auto second, make(*first + 1));
  QUELM_TRY_VOID(check(*second));
  return *first + *second;
}

TEST(Try, PassesValuesAndConvertsErrorsUpward) {
  EXPECT_EQ(twice(2).value(), 5);
  ASSERT_FALSE(twice(-3).has_value());
  EXPECT_EQ(std::get<Wrapped>(twice(-3).error()).inner.code, -3);
  ASSERT_FALSE(twice(6).has_value());
  EXPECT_EQ(std::get<Wrapped>(twice(6).error()).inner.code, 7);
}

}  // namespace
}  // namespace quelm
