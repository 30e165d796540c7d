// Records shared by the GEMM lowerings: the partial results of a parallel-reduction GEMM, grouped by
// the output block they belong to, and the interleaved-memory budget of staged weight blocks.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "quelm/low_shard/shard.h"
#include "quelm/support/debug.h"

namespace quelm::low {

// Staged weight blocks go to interleaved memory only while a tile's interleaved shards, with the
// new block and the kernels' read tails, stay within this many bytes.
inline constexpr std::uint32_t kInterleavedGemmStagingLimit = 0x68000;

// One partial result of a parallel-reduction GEMM: where it was computed and the view holding it.
struct PartialMember {
  std::uint16_t tile = 0;
  ShardView view;
  friend bool operator==(const PartialMember&, const PartialMember&) = default;
};
QUELM_RECORD(PartialMember, (tile, view))

// The partials of one output block, keyed by the (start, physical end) of each of their extents in
// axis order; members in the order they were made.
using PartialGroups = std::map<std::vector<std::pair<std::uint32_t, std::uint32_t>>, std::vector<PartialMember>>;

}  // namespace quelm::low
