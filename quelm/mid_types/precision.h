// Element precisions of tensors on the tiles.
#pragma once

#include <compare>
#include <cstdint>
#include <variant>

#include "quelm/support/debug.h"

namespace quelm::mid {

namespace precision {

// An 8-bit float element that carries its own signed scale exponent: two values with different
// exponents are different precisions.
struct F8F143 {
  static constexpr std::uint32_t kElementBytes = 1;
  std::int8_t scale_exponent = 0;
  friend bool operator==(const F8F143&, const F8F143&) = default;
  friend auto operator<=>(const F8F143&, const F8F143&) = default;
};
QUELM_RECORD(F8F143, (scale_exponent))

struct F16 {
  static constexpr std::uint32_t kElementBytes = 2;
  friend bool operator==(const F16&, const F16&) = default;
  friend auto operator<=>(const F16&, const F16&) = default;
};
QUELM_RECORD(F16, ())

struct F32 {
  static constexpr std::uint32_t kElementBytes = 4;
  friend bool operator==(const F32&, const F32&) = default;
  friend auto operator<=>(const F32&, const F32&) = default;
};
QUELM_RECORD(F32, ())

}  // namespace precision

// Ordered by kind (F8F143 < F16 < F32), then by the signed scale exponent: the plan search keys
// ordered maps by formats.
using Precision = std::variant<precision::F8F143, precision::F16, precision::F32>;

// Bytes of one element: 1, 2 or 4.
constexpr std::uint32_t element_bytes(const Precision& precision) {
  return std::visit([](const auto& alternative) { return alternative.kElementBytes; }, precision);
}

// Elements that fill one 32-byte word group: 32, 16 or 8.
constexpr std::uint32_t elements_per_32_bytes(const Precision& precision) { return 32 / element_bytes(precision); }

}  // namespace quelm::mid
