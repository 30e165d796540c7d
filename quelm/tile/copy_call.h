// The runtime routine that carries out a same-tile copy, chosen by byte count and shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quelm/low/work.h"
#include "quelm/support/debug.h"

namespace quelm::tile {

// A copy routine and its scalar arguments; it is called with the source address as its one input
// and the destination address as its output.
struct CopyCall {
  std::string_view symbol;
  std::vector<std::uint32_t> arguments;
  friend bool operator==(const CopyCall&, const CopyCall&) = default;
};
QUELM_RECORD(CopyCall, (symbol, arguments))

// Strided copies of at least two rows of whole 8-byte words go to `tarsk_copy_strided_u64`
// [words per row, rows, source stride, destination stride]. Contiguous copies of 48 bytes or more
// in whole 8-byte words go to the six-worker `tarsk_copy_u64` [words per worker, words left over],
// so that every worker copies at least one word; other even sizes go to `tarsk_static_copy_u32`
// [words] or, when not a multiple of 4, `tarsk_static_copy_u16` [halfwords]. None for an empty or
// odd copy, or a strided copy no routine fits.
[[nodiscard]] std::optional<CopyCall> local_copy_call(const low::LocalCopy& copy);

}  // namespace quelm::tile
