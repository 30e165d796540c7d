// Graphs filled field by field, with structures the builders cannot make.
#pragma once

#include <cstdint>
#include <utility>

#include "quelm/graph/graph.h"

namespace quelm::graph::hand_made {

// x[4, 8] carried through `depth` repeats nested inside one another (each running once), the
// innermost body a GELU; the outermost repeat's result is the output. Operation ids: the GELU 0,
// the repeat around it 1, ..., the outermost repeat depth.
inline ComputeGraph nested_repeat_graph(std::uint32_t depth) {
  ComputeGraph graph;
  const ValueId x = *graph.input("x", false, {4, 8});
  // Level 0 is the GELU body; level k wraps level k - 1 in a repeat. Body ids are 2k + 1 and 2k + 2.
  Region body{{ValueId{1}},
              {Operation{operation_kind::Gelu{}, {ValueId{1}}, {ValueId{2}}, OperationId{0}}},
              {ValueId{2}},
              {{ValueId{1}, {4, 8}}, {ValueId{2}, {4, 8}}}};
  for (std::uint32_t level = 1; level < depth; ++level) {
    const ValueId parameter{2 * level + 1};
    const ValueId result{2 * level + 2};
    Operation repeat{operation_kind::Repeat{{}, std::move(body), 1, 0, 1}, {parameter}, {result}, OperationId{level}};
    body = Region{{parameter}, {std::move(repeat)}, {result}, {{parameter, {4, 8}}, {result, {4, 8}}}};
  }
  const ValueId output{2 * depth + 1};
  graph.operations.push_back(
      Operation{operation_kind::Repeat{{}, std::move(body), 1, 0, 1}, {x}, {output}, OperationId{depth}});
  graph.values.insert(output);
  graph.shapes[output] = {4, 8};
  graph.outputs = {output};
  graph.next_value = output.value + 1;
  graph.next_operation = depth + 1;
  return graph;
}

}  // namespace quelm::graph::hand_made
