// Checked invariants: a violated internal invariant stops the process with a message naming it.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace quelm {

[[noreturn]] void fail_invariant(std::string_view file, int line, std::string_view condition, std::string_view message);

}  // namespace quelm

// QUELM_ASSERT(cond) or QUELM_ASSERT(cond, "format {}", args...): always checked, also in
// optimised builds.
#define QUELM_ASSERT(cond, ...)                                                                        \
  do {                                                                                                 \
    if (!(cond)) [[unlikely]] {                                                                        \
      ::quelm::fail_invariant(__FILE__, __LINE__, #cond, ::quelm::detail_assert_message(__VA_ARGS__)); \
    }                                                                                                  \
  } while (false)

// Stops the process: a state the code must never reach.
#define QUELM_UNREACHABLE(...) \
  ::quelm::fail_invariant(__FILE__, __LINE__, "unreachable", ::quelm::detail_assert_message(__VA_ARGS__))

namespace quelm {

inline std::string detail_assert_message() { return {}; }
template <class... Args>
std::string detail_assert_message(fmt::format_string<Args...> format, Args&&... args) {
  return fmt::format(format, std::forward<Args>(args)...);
}

// Bounds-checked element access for indices that come from data rather than from the code's own
// loops: an index out of range is an internal fault, never undefined behaviour.
template <class Container>
decltype(auto) at(Container& container, std::size_t index) {
  QUELM_ASSERT(index < container.size(), "index {} out of range for size {}", index, container.size());
  return container[index];
}

}  // namespace quelm
