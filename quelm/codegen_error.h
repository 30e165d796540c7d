// The error of emission and of the instruction-word builders.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "drovan/error.h"
#include "quelm/support/debug.h"

namespace quelm {

namespace codegen_error {

// An operand that does not fit its instruction word: always the fabric library's `Schedule` with
// the word's text ("setzi operand", "call operand", ...).
struct Exchange {
  drovan::ExchangeError error;
  std::string message() const;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};
QUELM_TUPLE(Exchange, (error))

// Everything else, with its fixed message, placeholders filled.
struct Invalid {
  std::string text;
  std::string message() const;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
QUELM_TUPLE(Invalid, (text))

}  // namespace codegen_error

using CodegenError = std::variant<codegen_error::Exchange, codegen_error::Invalid>;

template <class T>
using CodegenResult = std::expected<T, CodegenError>;

// An operand out of its word's range, named by the word's fixed text (a string literal).
inline std::unexpected<CodegenError> operand_error(std::string_view text) {
  return std::unexpected<CodegenError>(codegen_error::Exchange{drovan::exchange_error::Schedule{text}});
}

inline std::unexpected<CodegenError> invalid(std::string text) {
  return std::unexpected<CodegenError>(codegen_error::Invalid{std::move(text)});
}

}  // namespace quelm
