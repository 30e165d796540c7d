// Saturating and checked unsigned arithmetic: costs saturate, sizes and addresses report
// overflow instead of wrapping.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>

#include "quelm/support/assert.h"

namespace quelm {

template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
  T result;
  return __builtin_add_overflow(a, b, &result) ? std::numeric_limits<T>::max() : result;
}

template <std::unsigned_integral T>
constexpr T saturating_sub(T a, T b) {
  return a > b ? static_cast<T>(a - b) : T{0};
}

template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) {
  T result;
  return __builtin_mul_overflow(a, b, &result) ? std::numeric_limits<T>::max() : result;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T result;
  if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
  return result;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  if (b > a) return std::nullopt;
  return static_cast<T>(a - b);
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T result;
  if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
  return result;
}

// Narrows an unsigned value when it fits.
template <std::unsigned_integral To, std::unsigned_integral From>
constexpr std::optional<To> checked_cast(From value) {
  if (value > std::numeric_limits<To>::max()) return std::nullopt;
  return static_cast<To>(value);
}

// Narrows an unsigned value, saturating at the target's largest value.
template <std::unsigned_integral To, std::unsigned_integral From>
constexpr To saturating_cast(From value) {
  return value > std::numeric_limits<To>::max() ? std::numeric_limits<To>::max() : static_cast<To>(value);
}

// Ceiling division; a zero divisor is the caller's fault and stops the process.
template <std::unsigned_integral T>
constexpr T div_ceil(T a, T b) {
  QUELM_ASSERT(b != 0, "ceiling division by zero");
  return a / b + (a % b != 0 ? 1 : 0);
}

// The smallest multiple of `multiple` not below `value`, saturating; a zero multiple is the
// caller's fault and stops the process.
template <std::unsigned_integral T>
constexpr T saturating_round_up(T value, T multiple) {
  QUELM_ASSERT(multiple != 0, "rounding up to a multiple of zero");
  const T rest = value % multiple;
  return rest == 0 ? value : saturating_add(static_cast<T>(value - rest), multiple);
}

}  // namespace quelm
