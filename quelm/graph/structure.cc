/*
 * Walks a compute graph in evaluation order and stops at the first structural fault: graph inputs
 * are defined, then each operation is checked and its results defined, then the outputs must be
 * visible. Two sets travel through the walk. Seen holds every id met anywhere, so duplicates are
 * caught across the graph and its bodies. A visibility set holds only what the current scope may
 * read. A repeat body gets a fresh visibility set, and its operations are checked as plain ones,
 * so the walk never recurses.
 */
#include "quelm/graph/structure.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <vector>

#include "quelm/graph/shape.h"

namespace quelm::graph {

namespace graph_fault {

std::string DuplicateValue::message() const { return fmt::format("value {} is defined more than once", value.value); }

std::string DuplicateOperation::message() const {
  return fmt::format("operation {} appears more than once", operation.value);
}

std::string UnknownValue::message() const {
  return fmt::format("value {} is used where it is not defined", value.value);
}

std::string Arity::message() const {
  return fmt::format("operation {} has inputs, results, parameters or yields its kind does not take", operation.value);
}

// The texts here are compared exactly by the structure tests, for NestedRepeat and ShortSequence
// among others.
std::string NestedRepeat::message() const {
  return fmt::format("repeat {} sits inside the body of another repeat", operation.value);
}

std::string EmptyRepeat::message() const { return fmt::format("repeat {} runs zero times", operation.value); }

std::string UnknownSequence::message() const {
  return fmt::format("repeat {} iterates sequence {}, which the graph does not hold", operation.value, sequence.value);
}

std::string ShortSequence::message() const {
  return fmt::format("repeat {} runs more times than sequence {} has values", operation.value, sequence.value);
}

}  // namespace graph_fault

namespace {

// The first fault found, or none. (The faults travel as optionals and become the result once:
// g++ 12 sees moves of a variant through std::expected as maybe uninitialized.)
using Found = std::optional<GraphFault>;

// The ids met so far: every value defined anywhere (ids are unique across the graph and its
// bodies) and every operation.
struct Seen {
  // Global across scopes, unlike visibility: a body id equal to a graph id is a duplicate even
  // though the body cannot read that graph id.
  std::set<ValueId> values;
  std::set<OperationId> operations;
};

// Reports the first unknown id in list order; an empty list passes.
Found first_invisible(const std::vector<ValueId>& used, const std::set<ValueId>& visible) {
  for (const ValueId value : used) {
    if (!visible.contains(value)) return graph_fault::UnknownValue{value};
  }
  return std::nullopt;
}

// On a duplicate the id is not made visible and earlier ids of the list stay recorded, which is
// harmless because the walk stops at the returned fault.
Found define(const std::vector<ValueId>& defined, Seen& seen, std::set<ValueId>& visible) {
  for (const ValueId value : defined) {
    if (!seen.values.insert(value).second) return graph_fault::DuplicateValue{value};
    visible.insert(value);
  }
  return std::nullopt;
}

// An operation of any kind but Repeat: known inputs, the kind's number of inputs, one fresh result.
Found check_plain(const Operation& operation, Seen& seen, std::set<ValueId>& visible) {
  // Inputs are checked before arity, so an operation that both reads an unknown value and has the
  // wrong count reports UnknownValue.
  if (Found fault = first_invisible(operation.inputs, visible)) return fault;
  // A kind with no fixed arity is refused here as Arity; first_fault and the body loop send
  // repeats elsewhere before this point.
  const auto arity = input_arity(operation.kind);
  if (!arity || operation.inputs.size() != *arity || operation.results.size() != 1) {
    return graph_fault::Arity{operation.id};
  }
  return define(operation.results, seen, visible);
}

Found check_repeat(const ComputeGraph& graph, const Operation& operation, const operation_kind::Repeat& repeat,
                   Seen& seen, std::set<ValueId>& visible) {
  const OperationId id = operation.id;
  if (Found fault = first_invisible(operation.inputs, visible)) return fault;
  if (repeat.count == 0) return graph_fault::EmptyRepeat{id};
  for (const ValueSequenceId sequence : repeat.sequences) {
    // The first test guards the indexing; the second requires the sequence at that position to
    // carry that id, so a sequence renumbered to 3 at position 0 makes id 0 unknown.
    if (sequence.value >= graph.sequences.size() || graph.sequences[sequence.value].id != sequence) {
      return graph_fault::UnknownSequence{id, sequence};
    }
    const std::vector<ValueId>& values = graph.sequences[sequence.value].values;
    // Two values with count 2 pass, count 3 fails. The values must be visible in the enclosing
    // scope, not in the body.
    if (values.size() < repeat.count) return graph_fault::ShortSequence{id, sequence};
    if (Found fault = first_invisible(values, visible)) return fault;
  }
  const Region& body = repeat.body;
  // Inputs are the carried ones followed by the invariant ones, with one result and one yield per
  // carried input, and one body parameter per input plus one per sequence. The first term guards
  // the unsigned subtraction. In the test graph, 1 input (1 carried, 0 invariant) and 1 sequence
  // need 2 parameters, 1 yield and 1 result.
  const bool arity_holds = repeat.carried_inputs <= operation.inputs.size() &&
                           operation.inputs.size() - repeat.carried_inputs == repeat.invariant_inputs &&
                           operation.results.size() == repeat.carried_inputs &&
                           body.parameters.size() == operation.inputs.size() + repeat.sequences.size() &&
                           body.results.size() == repeat.carried_inputs;
  if (!arity_holds) return graph_fault::Arity{id};

  // The body sees its parameters and its own results only; a repeat inside it is refused before
  // anything below it is looked at.
  std::set<ValueId> body_visible;
  // Parameters also enter Seen, so a parameter reusing a graph id is a DuplicateValue.
  if (Found fault = define(body.parameters, seen, body_visible)) return fault;
  for (const Operation& inner : body.operations) {
    if (!seen.operations.insert(inner.id).second) return graph_fault::DuplicateOperation{inner.id};
    // The nested repeat's own body is never read, which keeps the walk one level deep.
    if (std::holds_alternative<operation_kind::Repeat>(inner.kind)) return graph_fault::NestedRepeat{inner.id};
    if (Found fault = check_plain(inner, seen, body_visible)) return fault;
  }
  if (Found fault = first_invisible(body.results, body_visible)) return fault;
  // The repeat's results become visible outside only after its whole body has passed.
  return define(operation.results, seen, visible);
}

Found first_fault(const ComputeGraph& graph) {
  Seen seen;
  std::set<ValueId> visible;
  for (const GraphInput& input : graph.inputs) {
    if (Found fault = define({input.value}, seen, visible)) return fault;
  }
  for (const Operation& operation : graph.operations) {
    if (!seen.operations.insert(operation.id).second) return graph_fault::DuplicateOperation{operation.id};
    const auto* repeat = std::get_if<operation_kind::Repeat>(&operation.kind);
    Found fault =
        repeat ? check_repeat(graph, operation, *repeat, seen, visible) : check_plain(operation, seen, visible);
    if (fault) return fault;
  }
  // Body values never enter this outer set, so an output naming one is an UnknownValue.
  return first_invisible(graph.outputs, visible);
}

}  // namespace

std::expected<void, GraphFault> check_structure(const ComputeGraph& graph) {
  const Found fault = first_fault(graph);
  if (fault) return std::expected<void, GraphFault>(std::unexpect, *fault);
  return {};
}

}  // namespace quelm::graph
