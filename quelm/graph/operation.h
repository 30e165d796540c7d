// Operations of the compute graph: their kinds with options, and the bodies of repeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <variant>
#include <vector>

#include "quelm/graph/ids.h"
#include "quelm/support/debug.h"

namespace quelm::graph {

struct GemmOptions {
  bool transpose_left = false;
  bool transpose_right = false;
  friend bool operator==(const GemmOptions&, const GemmOptions&) = default;
};
QUELM_RECORD(GemmOptions, (transpose_left, transpose_right))

enum class AddBroadcasting : std::uint8_t { Numpy };
QUELM_ENUM(AddBroadcasting, Numpy)

struct AddOptions {
  AddBroadcasting broadcasting = AddBroadcasting::Numpy;
  friend bool operator==(const AddOptions&, const AddOptions&) = default;
};
QUELM_RECORD(AddOptions, (broadcasting))

struct SplitHeadsOptions {
  std::uint32_t heads = 0;
  friend bool operator==(const SplitHeadsOptions&, const SplitHeadsOptions&) = default;
};
QUELM_RECORD(SplitHeadsOptions, (heads))

namespace attention_scale {
// One over the square root of the query width.
struct InverseSqrtQueryWidth {
  friend bool operator==(const InverseSqrtQueryWidth&, const InverseSqrtQueryWidth&) = default;
};
QUELM_RECORD(InverseSqrtQueryWidth, ())
// The bit pattern of a 32-bit IEEE float; kept as bits so that options compare and hash exactly.
struct ValueBits {
  std::uint32_t bits = 0;
  friend bool operator==(const ValueBits&, const ValueBits&) = default;
};
QUELM_TUPLE(ValueBits, (bits))
}  // namespace attention_scale
using AttentionScale = std::variant<attention_scale::InverseSqrtQueryWidth, attention_scale::ValueBits>;

struct AttentionOptions {
  bool causal = false;
  AttentionScale scale;
  friend bool operator==(const AttentionOptions&, const AttentionOptions&) = default;
};
QUELM_RECORD(AttentionOptions, (causal, scale))

struct Operation;

// The body of a repeat. Its values take their ids from the enclosing graph's counters but live
// only here: they are not in the graph's value set or shape map.
struct Region {
  // Carried values, then invariant values, then one element parameter per iterated sequence.
  std::vector<ValueId> parameters;
  std::vector<Operation> operations;
  // What the body yields, one per carried value in a repeat.
  std::vector<ValueId> results;
  // Every parameter and every body result.
  std::map<ValueId, TensorShape> shapes;
  friend bool operator==(const Region&, const Region&) = default;
};
QUELM_RECORD(Region, (parameters, operations, results, shapes))

namespace operation_kind {
struct Gemm {
  GemmOptions options;
  friend bool operator==(const Gemm&, const Gemm&) = default;
};
QUELM_TUPLE(Gemm, (options))
struct Gelu {
  friend bool operator==(const Gelu&, const Gelu&) = default;
};
QUELM_RECORD(Gelu, ())
struct Add {
  AddOptions options;
  friend bool operator==(const Add&, const Add&) = default;
};
QUELM_TUPLE(Add, (options))
struct SplitHeads {
  SplitHeadsOptions options;
  friend bool operator==(const SplitHeads&, const SplitHeads&) = default;
};
QUELM_TUPLE(SplitHeads, (options))
struct FlashAttention {
  AttentionOptions options;
  friend bool operator==(const FlashAttention&, const FlashAttention&) = default;
};
QUELM_TUPLE(FlashAttention, (options))
// A body run `count` times over the sequences. The operation's inputs are the carried values
// followed by the invariant values; the sequences are referenced by id only.
struct Repeat {
  std::vector<ValueSequenceId> sequences;
  Region body;
  std::size_t carried_inputs = 0;
  std::size_t invariant_inputs = 0;
  std::uint32_t count = 0;
  friend bool operator==(const Repeat&, const Repeat&) = default;
};
QUELM_RECORD(Repeat, (sequences, body, carried_inputs, invariant_inputs, count))
}  // namespace operation_kind
using OperationKind = std::variant<operation_kind::Gemm, operation_kind::Gelu, operation_kind::Add,
                                   operation_kind::SplitHeads, operation_kind::FlashAttention, operation_kind::Repeat>;

struct Operation {
  OperationKind kind;
  // In argument order.
  std::vector<ValueId> inputs;
  // One per result shape: one for every kind but Repeat, which has one per carried value.
  std::vector<ValueId> results;
  OperationId id;
  friend bool operator==(const Operation&, const Operation&) = default;
};
QUELM_RECORD(Operation, (kind, inputs, results, id))

}  // namespace quelm::graph
