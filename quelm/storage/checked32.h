// Checked 32-bit arithmetic that reads like the formulas it computes. Internal to the storage
// mappings.
#pragma once

#include <cstdint>
#include <limits>

namespace quelm::storage::detail {

// A 32-bit quantity whose every product and sum is checked: a step that passes 32 bits marks the
// result, and everything computed from it, as overflowed. Operands of a valid value are below
// 2^32, so the 64-bit step itself never wraps.
struct U32 {
  std::uint64_t value = 0;
  bool overflow = false;

  U32(std::uint32_t v) : value(v) {}  // NOLINT(google-explicit-constructor): formulas read as written
  U32(std::uint64_t v, bool overflowed)
      : value(v), overflow(overflowed || v > std::numeric_limits<std::uint32_t>::max()) {}

  std::uint32_t get() const { return static_cast<std::uint32_t>(value); }

  friend U32 operator*(U32 a, U32 b) { return a.overflow || b.overflow ? U32(0, true) : U32(a.value * b.value, false); }
  friend U32 operator+(U32 a, U32 b) { return a.overflow || b.overflow ? U32(0, true) : U32(a.value + b.value, false); }
  // Divisors are never zero: the callers test the shapes first.
  friend U32 operator/(U32 a, U32 b) { return a.overflow || b.overflow ? U32(0, true) : U32(a.value / b.value, false); }
  friend U32 operator%(U32 a, U32 b) { return a.overflow || b.overflow ? U32(0, true) : U32(a.value % b.value, false); }
};

}  // namespace quelm::storage::detail
