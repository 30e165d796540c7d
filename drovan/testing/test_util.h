// Rows and error readers shared by the library's unit tests (kept out of the installed headers).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "drovan/error.h"
#include "drovan/rows.h"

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

}  // namespace drovan::test
