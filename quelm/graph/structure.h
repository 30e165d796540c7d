// Whether a compute graph has the structure its builders give every graph: each id defined once,
// every use after its definition, each operation with the inputs and results its kind takes, and
// repeat bodies one level deep. The graph's fields are public, so a graph filled by hand can lack
// any of these; the stages that read a graph check it here first.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "quelm/graph/graph.h"
#include "quelm/graph/ids.h"
#include "quelm/support/debug.h"

namespace quelm::graph {

namespace graph_fault {

// A value id defined twice: by two inputs, results or body parameters, in the graph or a body.
struct DuplicateValue {
  ValueId value;
  std::string message() const;
  friend bool operator==(const DuplicateValue&, const DuplicateValue&) = default;
};
QUELM_TUPLE(DuplicateValue, (value))

struct DuplicateOperation {
  OperationId operation;
  std::string message() const;
  friend bool operator==(const DuplicateOperation&, const DuplicateOperation&) = default;
};
QUELM_TUPLE(DuplicateOperation, (operation))

// A value read (by an operation, a sequence, a yield or the outputs) where it is not defined.
struct UnknownValue {
  ValueId value;
  std::string message() const;
  friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
};
QUELM_TUPLE(UnknownValue, (value))

// An operation whose inputs or results (or, for a repeat, body parameters or yields) are not as
// many as its kind takes.
struct Arity {
  OperationId operation;
  std::string message() const;
  friend bool operator==(const Arity&, const Arity&) = default;
};
QUELM_TUPLE(Arity, (operation))

// A repeat inside a repeat body; the builders cannot nest repeats.
struct NestedRepeat {
  OperationId operation;
  std::string message() const;
  friend bool operator==(const NestedRepeat&, const NestedRepeat&) = default;
};
QUELM_TUPLE(NestedRepeat, (operation))

struct EmptyRepeat {
  OperationId operation;
  std::string message() const;
  friend bool operator==(const EmptyRepeat&, const EmptyRepeat&) = default;
};
QUELM_TUPLE(EmptyRepeat, (operation))

// A repeat iterating a sequence id that is not the position of a sequence with that id.
struct UnknownSequence {
  OperationId operation;
  ValueSequenceId sequence;
  std::string message() const;
  friend bool operator==(const UnknownSequence&, const UnknownSequence&) = default;
};
QUELM_RECORD(UnknownSequence, (operation, sequence))

// A repeat running more times than an iterated sequence has values.
struct ShortSequence {
  OperationId operation;
  ValueSequenceId sequence;
  std::string message() const;
  friend bool operator==(const ShortSequence&, const ShortSequence&) = default;
};
QUELM_RECORD(ShortSequence, (operation, sequence))

}  // namespace graph_fault

using GraphFault = std::variant<graph_fault::DuplicateValue, graph_fault::DuplicateOperation, graph_fault::UnknownValue,
                                graph_fault::Arity, graph_fault::NestedRepeat, graph_fault::EmptyRepeat,
                                graph_fault::UnknownSequence, graph_fault::ShortSequence>;

// The first fault in evaluation order (inputs, then each operation with its body, then the
// outputs); success when the builders could have made the graph's structure. Shapes are not
// compared. Runs in one pass without recursion, whatever the graph.
[[nodiscard]] std::expected<void, GraphFault> check_structure(const ComputeGraph& graph);

}  // namespace quelm::graph
