// The checks' seeded generator: WyRand with 64-bit output and its bounded draws.
//
// The draws are part of every randomized check's contract: the same seed must produce the same
// cases on every run, so each draw consumes outputs exactly as written here.
#pragma once

#include <cstdint>
#include <string_view>

#include "quelm/support/assert.h"

namespace quelm::testing {

__extension__ using Uint128 = unsigned __int128;

// A seed word of one to eight ASCII characters, read as a big-endian number: "attn" -> 0x6174746E.
consteval std::uint64_t seed_word(std::string_view word) {
  if (word.empty() || word.size() > 8) throw "a seed word has one to eight characters";
  std::uint64_t seed = 0;
  for (char c : word) seed = (seed << 8) | static_cast<unsigned char>(c);
  return seed;
}

class WyRand;
template <class Source>
constexpr std::uint32_t draw_range(Source& next, std::uint32_t lo, std::uint32_t hi);
template <class Source>
constexpr std::uint64_t draw_wide_range(Source& next, std::uint64_t lo, std::uint64_t hi);
template <class Source>
float draw_unit_float(Source& next);

class WyRand {
 public:
  explicit constexpr WyRand(std::uint64_t seed) : state_(seed) {}

  constexpr std::uint64_t operator()() { return next(); }

  constexpr std::uint64_t next() {
    state_ += 0x2D358DCCAA6C78A5ull;
    Uint128 t = static_cast<Uint128>(state_) * (state_ ^ 0x8BB84B93962EACC9ull);
    return static_cast<std::uint64_t>(t) ^ static_cast<std::uint64_t>(t >> 64);
  }

  // Uniform in [lo, hi], both ends included (multiply-shift with rejection on 32-bit words).
  constexpr std::uint32_t range(std::uint32_t lo, std::uint32_t hi) { return draw_range(*this, lo, hi); }

  // The same draw over a signed range (the range is shifted by 2^31 and back).
  constexpr std::int32_t range_signed(std::int32_t lo, std::int32_t hi) {
    const auto shifted =
        range(static_cast<std::uint32_t>(lo) ^ 0x80000000u, static_cast<std::uint32_t>(hi) ^ 0x80000000u);
    return static_cast<std::int32_t>(shifted ^ 0x80000000u);
  }

  // The wide (64-bit) form of range().
  constexpr std::uint64_t wide_range(std::uint64_t lo, std::uint64_t hi) { return draw_wide_range(*this, lo, hi); }

  // True when the output's lowest bit is 0.
  constexpr bool coin() { return (next() & 1) == 0; }

  // Uniform in [0, 1).
  float unit_float() { return draw_unit_float(*this); }

 private:
  std::uint64_t state_;
};

// The draws over any source of 64-bit outputs (a callable), so that the rejection paths can be
// exercised with chosen outputs.
template <class Source>
constexpr std::uint32_t draw_range(Source& next, std::uint32_t lo, std::uint32_t hi) {
  QUELM_ASSERT(lo <= hi, "empty draw range {}..={}", lo, hi);
  const std::uint64_t n = std::uint64_t{hi} - lo + 1;
  if (n > 0xFFFFFFFFull) return static_cast<std::uint32_t>(next());  // the whole 32-bit range
  const auto n32 = static_cast<std::uint32_t>(n);
  std::uint64_t p = std::uint64_t{static_cast<std::uint32_t>(next())} * n32;
  if (static_cast<std::uint32_t>(p) < n32) {
    const std::uint32_t threshold = static_cast<std::uint32_t>(0u - n32) % n32;
    while (static_cast<std::uint32_t>(p) < threshold) p = std::uint64_t{static_cast<std::uint32_t>(next())} * n32;
  }
  return lo + static_cast<std::uint32_t>(p >> 32);
}

template <class Source>
constexpr std::uint64_t draw_wide_range(Source& next, std::uint64_t lo, std::uint64_t hi) {
  QUELM_ASSERT(lo <= hi, "empty draw range {}..={}", lo, hi);
  const std::uint64_t n = hi - lo + 1;
  if (n == 0) return next();  // the whole 64-bit range
  Uint128 p = static_cast<Uint128>(next()) * n;
  if (static_cast<std::uint64_t>(p) < n) {
    const std::uint64_t threshold = (0 - n) % n;
    while (static_cast<std::uint64_t>(p) < threshold) p = static_cast<Uint128>(next()) * n;
  }
  return lo + static_cast<std::uint64_t>(p >> 64);
}

// An output whose top 63 bits round up to 1.0 is thrown away and the next one used.
template <class Source>
float draw_unit_float(Source& next) {
  for (;;) {
    const float u = static_cast<float>(next() >> 1) * 0x1p-63f;
    if (u < 1.0f) return u;
  }
}

}  // namespace quelm::testing
