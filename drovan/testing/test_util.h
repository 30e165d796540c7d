// Rows, words and error readers shared by the library's unit tests (kept out of the installed
// headers).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "drovan/error.h"
#include "drovan/rows.h"
#include "drovan/words.h"

namespace drovan::test {

// The error of a call that should fail; none when it succeeded.
template <class T>
std::optional<ExchangeError> error_of(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

inline std::optional<ExchangeError> schedule_failure(std::string_view text) {
  return ExchangeError(exchange_error::Schedule{text});
}

// A row of the given words, padded with zero words.
inline TransferRow row_of(const std::vector<std::uint32_t>& words) {
  TransferRow row{};
  std::copy(words.begin(), words.end(), row.begin());
  return row;
}

// Words of every form with random fields, and wholly random words.
inline std::uint32_t random_word(std::mt19937_64& random) {
  const std::uint32_t bits = static_cast<std::uint32_t>(random());
  switch (random() % 12) {
    case 0:
      return 0x40A00000u | (bits & 0x7FFFFu);
    case 1:
      return 0x60000000u | (bits & 0x3FFFFFFu);
    case 2:
      return 0x64000000u | (bits & 0x3FFFFFFu);
    case 3:
      return 0x78000000u | (bits & 0x7FFFFFFu);
    case 4:
      return 0x70000000u | (bits & 0x7EFFFFFu);
    case 5:
      return 0x70100000u | (bits & 0x7EFFFFFu);
    case 6:
      return 0xF0000000u | (bits & 0xFFFFFFFu);
    case 7:
      return 0x41800000u | (bits & 0xFFu);
    case 8:
      return RETURN_INSTRUCTION;
    case 9:
      return 0x40A7FFFFu;
    default:
      return bits;
  }
}

}  // namespace drovan::test
