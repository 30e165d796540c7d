/*
 * Reports a broken internal invariant by writing file, line, condition and any message to stderr,
 * then aborting.
 */
#include "quelm/support/assert.h"

#include <cstdio>
#include <cstdlib>

namespace quelm {

void fail_invariant(std::string_view file, int line, std::string_view condition, std::string_view message) {
  std::string text = fmt::format("quelm: internal invariant violated at {}:{}: {}", file, line, condition);
  if (!message.empty()) {
    text += ": ";
    text += message;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  // Flushes so the report is written before abort ends the process.
  std::fflush(stderr);
  std::abort();
}

}  // namespace quelm
