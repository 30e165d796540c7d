// Passing an error upward: the one form every stage uses instead of writing the test out.
//
//   QUELM_TRY(auto extents, shard_extents(layout, shape));   // declares `extents` on success
//   QUELM_TRY_VOID(check_order(layout));                     // a result whose value is not needed
//
// On failure the enclosing function returns the error, converted to its own error type where that
// type is constructible from it (a wrapping variant, say). Both forms are statements. The error is
// copied, not moved: errors are small, and moving a variant out of a std::expected trips g++ 12's
// maybe-uninitialized analysis.
#pragma once

#include <expected>
#include <utility>

#define QUELM_TRY_DETAIL_CONCAT_INNER(a, b) a##b
#define QUELM_TRY_DETAIL_CONCAT(a, b) QUELM_TRY_DETAIL_CONCAT_INNER(a, b)

#define QUELM_TRY(declaration, expression) \
  QUELM_TRY_DETAIL(declaration, expression, QUELM_TRY_DETAIL_CONCAT(quelm_try_result_, __COUNTER__))
#define QUELM_TRY_DETAIL(declaration, expression, name) \
  auto name = (expression);                             \
  if (!name) [[unlikely]]                               \
    return ::std::unexpected(name.error());             \
  declaration = ::std::move(*name)

#define QUELM_TRY_VOID(expression)                                            \
  do {                                                                        \
    if (auto quelm_try_result = (expression); !quelm_try_result) [[unlikely]] \
      return ::std::unexpected(quelm_try_result.error());                     \
  } while (false)
