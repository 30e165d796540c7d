// Planned attention graphs built by hand, in the layouts the planner gives blocked attention: with
// resident query, key and value, or with all three read from deferred head splits of projections.
#pragma once

#include <array>
#include <cstdint>

#include "quelm/mid_types/config.h"
#include "quelm/mid_types/plan.h"
#include "quelm/support/debug.h"

namespace quelm::low::testing {

struct AttentionShape {
  std::uint32_t batch = 1;
  std::uint32_t heads = 1;
  std::uint32_t head_width = 16;
  // Query rows; with `deferred`, also the key rows.
  std::uint32_t rows = 64;
  // Ignored with `deferred`: the key and value come from the same input as the query.
  std::uint32_t key_rows = 64;
  std::uint32_t value_width = 16;
  // Parts of every (batch, head) query the result rows are cut into.
  std::uint16_t query_partitions = 1;
  // Query, key and value are head splits of three projections [batch, rows, heads x head width],
  // rows spread over `projection_tiles` tiles, that only the attention reads.
  bool deferred = false;
  std::uint16_t projection_tiles = 1;
};
QUELM_RECORD(AttentionShape,
             (batch, heads, head_width, rows, key_rows, value_width, query_partitions, deferred, projection_tiles))

struct AttentionGraph {
  mid::MidGraph graph;
  // The schedule capacity: enough tiles for every value.
  std::uint16_t tiles = 0;
  // The attention's operands, as [batch x heads, rows, width] values.
  mid::MidValueId query;
  mid::MidValueId key;
  mid::MidValueId value;
  mid::MidValueId result;
  // With `deferred`: the projections the operands split.
  std::array<mid::MidValueId, 3> projections{};
  // The attention operation's source.
  std::uint32_t attention_source = 0;
};

AttentionGraph attention_graph(const AttentionShape& shape);

// The blocked attention dispatch the planner gives these shapes.
mid::operator_dispatch::BlockedAttention attention_dispatch(const AttentionShape& shape);

}  // namespace quelm::low::testing
