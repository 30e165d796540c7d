// Why a graph builder refused a request. Shown by its debug form; only InvalidShape carries text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "quelm/graph/ids.h"
#include "quelm/support/debug.h"

namespace quelm::graph {

namespace graph_error {
// An input, parameter or sequence was given an empty name.
struct EmptyName {
  friend bool operator==(const EmptyName&, const EmptyName&) = default;
};
QUELM_RECORD(EmptyName, ())
// A value that is not defined where it is used.
struct UnknownValue {
  ValueId value;
  friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
};
QUELM_TUPLE(UnknownValue, (value))
struct UnknownSequence {
  ValueSequenceId sequence;
  friend bool operator==(const UnknownSequence&, const UnknownSequence&) = default;
};
QUELM_TUPLE(UnknownSequence, (sequence))
// A repeat of zero iterations.
struct EmptyRepeat {
  friend bool operator==(const EmptyRepeat&, const EmptyRepeat&) = default;
};
QUELM_RECORD(EmptyRepeat, ())
// A sequence holds fewer values than the repeat has iterations.
struct ShortSequence {
  ValueSequenceId sequence;
  std::size_t available = 0;
  std::uint32_t required = 0;
  friend bool operator==(const ShortSequence&, const ShortSequence&) = default;
};
QUELM_RECORD(ShortSequence, (sequence, available, required))
// A repeat body yields a different number of values than there are carried values.
struct YieldArity {
  std::size_t expected = 0;
  std::size_t actual = 0;
  friend bool operator==(const YieldArity&, const YieldArity&) = default;
};
QUELM_RECORD(YieldArity, (expected, actual))
// The inputs have shapes the operation kind does not accept; the text is one of the fixed
// messages of shape inference.
struct InvalidShape {
  std::string message;
  friend bool operator==(const InvalidShape&, const InvalidShape&) = default;
};
QUELM_TUPLE(InvalidShape, (message))
// A sequence entry whose shape differs from the first entry's.
struct SequenceShape {
  std::size_t entry = 0;
  friend bool operator==(const SequenceShape&, const SequenceShape&) = default;
};
QUELM_RECORD(SequenceShape, (entry))
// A repeat body yields a value whose shape differs from its carried value's.
struct YieldShape {
  std::size_t index = 0;
  friend bool operator==(const YieldShape&, const YieldShape&) = default;
};
QUELM_RECORD(YieldShape, (index))
// The ids a request needs would pass the largest 32-bit id: the value, operation or sequence
// counter would wrap and hand out an id again.
struct IdsExhausted {
  friend bool operator==(const IdsExhausted&, const IdsExhausted&) = default;
};
QUELM_RECORD(IdsExhausted, ())
}  // namespace graph_error

using GraphError = std::variant<graph_error::EmptyName, graph_error::UnknownValue, graph_error::UnknownSequence,
                                graph_error::EmptyRepeat, graph_error::ShortSequence, graph_error::YieldArity,
                                graph_error::InvalidShape, graph_error::SequenceShape, graph_error::YieldShape,
                                graph_error::IdsExhausted>;

}  // namespace quelm::graph
