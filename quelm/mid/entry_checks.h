// What the plan search checks of its request before planning: a graph its builders could have
// made, and explicit input formats that can hold their inputs.
#pragma once

#include <expected>

#include "quelm/graph/graph.h"
#include "quelm/mid_types/config.h"
#include "quelm/mid/lowering_state.h"

namespace quelm::mid {

// Whether `format` can hold a tensor of `shape`: the layout's padded shape on its tiles, then,
// for a tiled layout, whether its element order can number the matrix of every shard. Flat layouts
// are checked by their padded shape only.
[[nodiscard]] std::expected<void, InputFormatFault> check_input_format(const graph::TensorShape& shape,
                                                                       const TensorFormat& format);

// The graph's structure (graph::check_structure; a value used where it is not defined is the
// UnknownValue the search would give), then every graph input's explicit format, in input order.
[[nodiscard]] std::expected<void, LoweringError> check_lowering_request(const graph::ComputeGraph& graph,
                                                                        const PipelineConfig& config);

}  // namespace quelm::mid
