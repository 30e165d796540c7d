/*
 * Text helpers behind debug_append: integers and floats are formatted through fmt, and strings are
 * quoted with escapes. Floats are reshaped from fmt's shortest round-trip output into the notation
 * of the debug form.
 */
#include "quelm/support/debug.h"

#include <cmath>

namespace quelm::debug_detail {
namespace {

// Shortest round-trip digits, in the notation of the debug form: "1.0", "0.5", "1e-7", "inf", "NaN".
void append_float_text(std::string& out, std::string text, bool is_nan) {
  // NaN is detected from the value, not from the text, so any sign fmt gives it is dropped.
  if (is_nan) {
    out += "NaN";
    return;
  }
  if (text.find("inf") != std::string::npos) {
    out += text;
    return;
  }
  auto exponent = text.find('e');
  if (exponent == std::string::npos) {
    out += text;
    // A whole number such as "100" gains ".0" so that it still reads as a float.
    if (text.find('.') == std::string::npos) out += ".0";
    return;
  }
  // fmt writes "1e-07" / "1e+16"; the debug form writes "1e-7" / "1e16".
  out.append(text, 0, exponent + 1);
  // Example "1e-07": exponent is 1, out gets "1e", the '-' is kept, the leading zero is skipped,
  // and the result is "1e-7". The loop always keeps the last digit, so "1e+00" gives "1e0".
  std::size_t digits = exponent + 1;
  if (text[digits] == '-') {
    out += '-';
    ++digits;
  } else if (text[digits] == '+') {
    ++digits;
  }
  while (digits + 1 < text.size() && text[digits] == '0') ++digits;
  out.append(text, digits);
}

}  // namespace

void append_integer(std::string& out, long long value) { fmt::format_to(std::back_inserter(out), "{}", value); }

void append_integer(std::string& out, unsigned long long value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}

void append_float(std::string& out, float value) {
  append_float_text(out, fmt::format("{}", value), std::isnan(value));
}

void append_float(std::string& out, double value) {
  append_float_text(out, fmt::format("{}", value), std::isnan(value));
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace quelm::debug_detail
