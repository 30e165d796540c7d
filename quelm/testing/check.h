// Assertions, the case loop and the definition form of the scenario checks.
//
// A failing assertion throws CheckFailure with its message and where it stopped; the check runner
// (runner.h) reports both as the check's failure, and unwinding releases everything the case built.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quelm/support/debug.h"
#include "quelm/testing/wyrand.h"

namespace quelm::testing {

class CheckFailure : public std::runtime_error {
 public:
  CheckFailure(std::string message, std::source_location where) : std::runtime_error(message), where_(where) {}

  // The assertion (or the call of fail_check) that stopped the check.
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void fail_check(std::string message, std::source_location where = std::source_location::current());

namespace detail {

[[noreturn]] void fail_comparison(std::string_view relation, std::string_view left_text, std::string_view right_text,
                                  const std::string& left, const std::string& right, const std::string& message,
                                  std::source_location where = std::source_location::current());

inline std::string format_message() { return {}; }
template <class... Args>
std::string format_message(fmt::format_string<Args...> format, Args&&... args) {
  return fmt::format(format, std::forward<Args>(args)...);
}

}  // namespace detail

// The value of a stage call whose success the check requires; an error stops the check with the
// error's debug form.
template <class T, class E>
T require(std::expected<T, E> result, std::string_view what = {},
          std::source_location where = std::source_location::current()) {
  if (!result) {
    fail_check(fmt::format("{}{}required call failed: {}", what, what.empty() ? "" : ": ", debug(result.error())),
               where);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Asserts that the call failed with the error alternative Expected (of a variant error type) and
// returns it; a success or any other error stops the check.
template <class Expected, class T, class E>
Expected require_error(const std::expected<T, E>& result, std::string_view what = {},
                       std::source_location where = std::source_location::current()) {
  const std::string prefix = what.empty() ? std::string() : fmt::format("{}: ", what);
  if (result) fail_check(fmt::format("{}expected an error, but the call succeeded", prefix), where);
  if constexpr (std::is_same_v<Expected, E>) {
    return result.error();
  } else {
    const auto* error = std::get_if<Expected>(&result.error());
    if (!error) fail_check(fmt::format("{}unexpected error: {}", prefix, debug(result.error())), where);
    return *error;
  }
}

// Where a check's name stands in its source file (lines and columns from 1; the end column is one
// past the name's last character).
struct SourcePosition {
  std::string_view file;
  std::uint32_t start_line = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
};

// One entry of the check table that the self-check executable hands to the runner.
struct CheckDescriptor {
  std::string_view name;  // registered name: "<module>::tests::<check>", or "tests::<check>" for the root
  const SourcePosition* position;
  void (*run)();
};

namespace detail {

// The position of `name` written as QUELM_CHECK(name) at `macro`, the macro's own position.
consteval SourcePosition check_position(std::source_location macro, std::string_view name) {
  const auto start = static_cast<std::uint32_t>(macro.column() + std::string_view("QUELM_CHECK(").size());
  return {.file = macro.file_name(),
          .start_line = macro.line(),
          .start_column = start,
          .end_line = macro.line(),
          .end_column = start + static_cast<std::uint32_t>(name.size())};
}

}  // namespace detail

// Runs `count` cases with one generator created from `seed`, cases numbered from `first` (0 unless
// the check counts from 1).
template <class Fn>
void for_each_case(std::uint64_t seed, std::uint64_t count, Fn&& fn, std::uint64_t first = 0) {
  WyRand rng(seed);
  for (std::uint64_t case_number = first; case_number < first + count; ++case_number) fn(rng, case_number);
}

}  // namespace quelm::testing

// QASSERT(cond): fails with "assertion failed: cond".
#define QASSERT(cond)                                                      \
  do {                                                                     \
    if (!(cond)) ::quelm::testing::fail_check("assertion failed: " #cond); \
  } while (false)

// QASSERT_MSG(cond, "random case {}", n): fails with the check's own text alone.
#define QASSERT_MSG(cond, ...)                                                                        \
  do {                                                                                                \
    if (!(cond)) ::quelm::testing::fail_check(::quelm::testing::detail::format_message(__VA_ARGS__)); \
  } while (false)

#define QUELM_DETAIL_COMPARE(op, relation, left, right, ...)                                            \
  do {                                                                                                  \
    const auto& quelm_left_ = (left);                                                                   \
    const auto& quelm_right_ = (right);                                                                 \
    if (!(quelm_left_ op quelm_right_)) {                                                               \
      ::quelm::testing::detail::fail_comparison(relation, #left, #right, ::quelm::debug(quelm_left_),   \
                                                ::quelm::debug(quelm_right_),                           \
                                                ::quelm::testing::detail::format_message(__VA_ARGS__)); \
    }                                                                                                   \
  } while (false)

// QASSERT_EQ(a, b) / QASSERT_EQ(a, b, "case {}", n): shows both debug forms on failure.
#define QASSERT_EQ(left, right, ...) QUELM_DETAIL_COMPARE(==, "equal", left, right __VA_OPT__(, ) __VA_ARGS__)
#define QASSERT_NE(left, right, ...) QUELM_DETAIL_COMPARE(!=, "different", left, right __VA_OPT__(, ) __VA_ARGS__)

// QUELM_CHECK(name) { ... } defines a scenario check, in its module's `tests` namespace, as the
// function `name` with the position `name_position` that the check table names.
#define QUELM_CHECK(name)                                                               \
  extern const ::quelm::testing::SourcePosition name##_position;                        \
  constexpr ::quelm::testing::SourcePosition name##_position =                          \
      ::quelm::testing::detail::check_position(std::source_location::current(), #name); \
  void name()
