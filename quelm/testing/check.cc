/*
 * Builds the failure text for the assertion macros and throws it as CheckFailure, so a failed
 * check unwinds to the runner with its message and source location.
 */
#include "quelm/testing/check.h"

namespace quelm::testing {

void fail_check(std::string message, std::source_location where) { throw CheckFailure(std::move(message), where); }

namespace detail {

void fail_comparison(std::string_view relation, std::string_view left_text, std::string_view right_text,
                     const std::string& left, const std::string& right, const std::string& message,
                     std::source_location where) {
  std::string text = fmt::format("assertion failed: expected `{}` and `{}` to be {}", left_text, right_text, relation);
  // The check's own message goes after the relation and before the two debug forms, which each get
  // their own line.
  if (!message.empty()) text += fmt::format(": {}", message);
  text += fmt::format("\n  left: {}\n right: {}", left, right);
  fail_check(std::move(text), where);
}

}  // namespace detail
}  // namespace quelm::testing
