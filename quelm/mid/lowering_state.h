// The records every step of the plan search shares: its error, the mutable state of one partial
// lowering, the beam branch that carries it, and what a caller imposes on a planned region.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quelm/estimate/region_peak.h"
#include "quelm/graph/ids.h"
#include "quelm/graph/structure.h"
#include "quelm/mid_types/config.h"
#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/plan.h"
#include "quelm/support/debug.h"
#include "quelm/support/shared_chunks.h"

namespace quelm::mid {

namespace lowering_error {

struct EmptyTileGroup {
  std::string message() const;
  friend bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
};
QUELM_RECORD(EmptyTileGroup, ())

// A graph input with neither an explicit format nor an automatic precision.
struct MissingInputType {
  graph::ValueId value;
  std::string message() const;
  friend bool operator==(const MissingInputType&, const MissingInputType&) = default;
};
QUELM_TUPLE(MissingInputType, (value))

struct MissingShape {
  graph::ValueId value;
  std::string message() const;
  friend bool operator==(const MissingShape&, const MissingShape&) = default;
};
QUELM_TUPLE(MissingShape, (value))

// No branch was offered a plan for the operation, or none survived the final memory check.
struct NoCandidate {
  graph::OperationId operation;
  std::string message() const;
  friend bool operator==(const NoCandidate&, const NoCandidate&) = default;
};
QUELM_TUPLE(NoCandidate, (operation))

// Every expansion of the operation's step overflowed a tile; the numbers are those of the smallest
// rejected peak.
struct InsufficientMemory {
  graph::OperationId operation;
  std::uint64_t standard = 0;
  std::uint64_t standard_reservation = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t total = 0;
  std::uint64_t standard_contiguous_overflow = 0;
  std::string message() const;
  friend bool operator==(const InsufficientMemory&, const InsufficientMemory&) = default;
};
QUELM_RECORD(InsufficientMemory,
             (operation, standard, standard_reservation, interleaved, total, standard_contiguous_overflow))

// A GEMM whose right operand has a batch extent other than 1.
struct UnsupportedGemmBatching {
  graph::OperationId operation;
  std::string message() const;
  friend bool operator==(const UnsupportedGemmBatching&, const UnsupportedGemmBatching&) = default;
};
QUELM_TUPLE(UnsupportedGemmBatching, (operation))

struct UnknownValue {
  graph::ValueId value;
  std::string message() const;
  friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
};
QUELM_TUPLE(UnknownValue, (value))

// The configuration cannot be used (a dispatch_slice_mode other than 0, 1 or 2).
struct InvalidConfiguration {
  PipelineConfigError error;
  std::string message() const;
  friend bool operator==(const InvalidConfiguration&, const InvalidConfiguration&) = default;
};
QUELM_TUPLE(InvalidConfiguration, (error))

}  // namespace lowering_error

namespace input_format_fault {

// The layout cannot hold the input's shape.
struct Layout {
  LayoutError error;
  std::string message() const;
  friend bool operator==(const Layout&, const Layout&) = default;
};
QUELM_TUPLE(Layout, (error))

// A block-major or AMP order on an input of rank below 2: there is no matrix to number.
struct MatrixRank {
  ElementOrder order;
  std::size_t rank = 0;
  std::string message() const;
  friend bool operator==(const MatrixRank&, const MatrixRank&) = default;
};
QUELM_RECORD(MatrixRank, (order, rank))

// The element order cannot number a shard matrix of these rows and columns (its blocks do not
// divide them, or are empty).
struct OrderBlocks {
  ElementOrder order;
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::string message() const;
  friend bool operator==(const OrderBlocks&, const OrderBlocks&) = default;
};
QUELM_RECORD(OrderBlocks, (order, rows, columns))

}  // namespace input_format_fault

// Why an explicit input format cannot hold its input.
using InputFormatFault =
    std::variant<input_format_fault::Layout, input_format_fault::MatrixRank, input_format_fault::OrderBlocks>;

namespace lowering_error {

// An explicit input format that cannot hold its input's shape on its tiles.
struct InvalidInputFormat {
  graph::ValueId value;
  InputFormatFault fault;
  std::string message() const;
  friend bool operator==(const InvalidInputFormat&, const InvalidInputFormat&) = default;
};
QUELM_RECORD(InvalidInputFormat, (value, fault))

// A graph whose structure the graph builders could not have made (filled by hand).
struct MalformedGraph {
  graph::GraphFault fault;
  std::string message() const;
  friend bool operator==(const MalformedGraph&, const MalformedGraph&) = default;
};
QUELM_TUPLE(MalformedGraph, (fault))

}  // namespace lowering_error

// Why the mid level could not plan a graph.
using LoweringError = std::variant<lowering_error::EmptyTileGroup, lowering_error::MissingInputType,
                                   lowering_error::MissingShape, lowering_error::NoCandidate,
                                   lowering_error::InsufficientMemory, lowering_error::UnsupportedGemmBatching,
                                   lowering_error::UnknownValue, lowering_error::InvalidConfiguration,
                                   lowering_error::InvalidInputFormat, lowering_error::MalformedGraph>;

// The mid value that currently stands for each graph value.
using ValueMap = std::map<graph::ValueId, MidValueId>;

// The mid value standing for `value`; UnknownValue when the map has none.
[[nodiscard]] std::expected<MidValueId, LoweringError> mapped(const ValueMap& value_map, graph::ValueId value);

// A set of mid value ids kept as one flag per id and shared between copies in chunks, like the
// values themselves: copying a lowering state costs a pointer per chunk, marking a value one chunk
// at most.
class ValueMarks {
 public:
  // The marked ids in ascending order.
  class const_iterator {
   public:
    using value_type = MidValueId;
    using difference_type = std::ptrdiff_t;

    const_iterator() = default;
    const_iterator(const ValueMarks* marks, std::size_t index) : marks_(marks), index_(index) { skip(); }

    MidValueId operator*() const { return MidValueId{static_cast<std::uint32_t>(index_)}; }
    const_iterator& operator++() {
      ++index_;
      skip();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }

   private:
    void skip() {
      while (index_ < marks_->flags_.size() && marks_->flags_[index_] == 0) ++index_;
    }

    const ValueMarks* marks_ = nullptr;
    std::size_t index_ = 0;
  };

  ValueMarks() = default;
  ValueMarks(std::initializer_list<MidValueId> ids);

  bool contains(MidValueId id) const { return id.value < flags_.size() && flags_[id.value] != 0; }
  void insert(MidValueId id);
  // How many it unmarked: 1 when `id` was marked, else 0.
  std::size_t erase(MidValueId id);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, flags_.size()}; }

  friend bool operator==(const ValueMarks& a, const ValueMarks& b);

 private:
  SharedChunks<std::uint8_t, 1024> flags_;
  std::size_t count_ = 0;
};

// The mutable part of one partial lowering. Values are only ever appended; an id is a position.
// Copies share their values in chunks until they write to them.
struct LoweringState {
  SharedChunks<MidValue> values;
  // Automatic graph inputs whose layout is still open.
  ValueMarks automatic_values;
  // Values that hold a graph parameter or a conversion of one.
  ValueMarks parameter_values;

  // The value with this id; an id outside the list is an internal fault.
  const MidValue& value(MidValueId id) const;
  // The same for writing: copies the value's chunk first when another state shares it, so reads
  // go through value().
  MidValue& mutable_value(MidValueId id);
  // The id the next appended value gets.
  MidValueId next_id() const;
  // Appends `value` and returns its id.
  MidValueId append(MidValue value);

  // Appends an operator's result: its own allocation and storage class.
  MidValueId append_result(const graph::TensorShape& shape, const TensorFormat& format, graph::ValueId origin);

  // Appends a converted copy of `source` in the given precision and layout: the source's shape,
  // its own allocation, the source's origin and storage class, and the source's parameter mark.
  // The precision and layout may be parts of this state's values.
  MidValueId derived_value(MidValueId source, const Precision& precision, const Layout& layout);
  // Fixes the layout of a still-open automatic input in place; false (and nothing changes) when
  // the value is not an open automatic input.
  bool retarget_automatic_input(MidValueId value, const Layout& layout);

  friend bool operator==(const LoweringState&, const LoweringState&) = default;
};
QUELM_RECORD(LoweringState, (values, automatic_values, parameter_values))

// A branch's operations. Branches extended from one source share its operations until they write
// to them, so that copying a branch to extend it does not copy every operation.
using OperationList = SharedChunks<MidOperation>;

// What a branch's operations say about cycles and deferred outputs, taken in as they are appended
// so that ranking a branch costs what it appended, not a walk of all its operations: the sum of
// their cycles, the operation that last produced each value, the deferred results some operator
// reads through, and the operators whose deferred output nobody claims yet.
class DeferredLedger {
 public:
  // Takes in the operations appended to `operations` since the last call. Operations taken in must
  // not change.
  void absorb(const OperationList& operations);

  // How many operations it has taken in, and their cycles (saturating).
  std::size_t absorbed() const { return absorbed_; }
  std::uint64_t cycles() const { return cycles_; }
  // The position of the last operation taken in whose first result is `value`.
  std::optional<std::size_t> producer(MidValueId value) const;
  // Whether the deferred input of some operation taken in names `value`.
  bool claimed(MidValueId value) const;
  // The positions of the operators whose deferred output is not claimed yet, in order.
  const std::vector<std::uint32_t>& unclaimed() const { return unclaimed_; }

 private:
  struct Entry {
    std::uint32_t producer = 0xFFFFFFFFu;
    bool claimed = false;
  };

  const Entry& entry(MidValueId value) const;
  Entry& mutable_entry(MidValueId value);

  // Indexed by mid value id.
  SharedChunks<Entry> entries_;
  std::vector<std::uint32_t> unclaimed_;
  std::size_t absorbed_ = 0;
  std::uint64_t cycles_ = 0;
};

// A branch's value map, indexed by graph value id and shared between copies in chunks like its
// operations.
struct BranchValueMap {
  SharedChunks<std::optional<MidValueId>> entries;

  BranchValueMap() = default;
  BranchValueMap(std::initializer_list<std::pair<const graph::ValueId, MidValueId>> map);
  explicit BranchValueMap(const ValueMap& map);

  std::optional<MidValueId> find(graph::ValueId value) const;
  // The mid value standing for `value`; a value without one is an internal fault.
  MidValueId at(graph::ValueId value) const;
  void set(graph::ValueId value, MidValueId id);
  void erase(graph::ValueId value);
  // The entries in graph value order.
  ValueMap to_map() const;

  friend bool operator==(const BranchValueMap& a, const BranchValueMap& b);
};
QUELM_RECORD(BranchValueMap, (entries))

// The mid value standing for `value`; UnknownValue when the map has none.
[[nodiscard]] std::expected<MidValueId, LoweringError> mapped(const BranchValueMap& value_map, graph::ValueId value);

// One partial lowering of a region in the beam search. Expanding a branch works on a copy.
struct BeamBranch {
  LoweringState state;
  // In execution order, conversions before the operator that needs them.
  OperationList operations;
  BranchValueMap value_map;
  // Set when the branch is admitted.
  estimate::MemoryPeaks peaks;
  // The region's memory replayed as far as the branch was last measured, so that measuring it
  // again replays only what was appended since (a cache: branches compare without it).
  estimate::RunningRegionPeak memory;
  // Its operations' cycles and deferred outputs, taken in after each expansion (a cache too).
  DeferredLedger deferred;

  // The mid value standing for a graph value in this branch, if any.
  std::optional<MidValueId> find(graph::ValueId value) const;

  friend bool operator==(const BeamBranch& a, const BeamBranch& b) {
    return a.state == b.state && a.operations == b.operations && a.value_map == b.value_map && a.peaks == b.peaks;
  }
};
QUELM_RECORD(BeamBranch, (state, operations, value_map, peaks))

// What a caller imposes on a planned region.
struct RegionPlanningConstraints {
  // (a, b): the value standing for a must end in the format of the value standing for b; the
  // branch score charges the conversion.
  std::vector<std::pair<graph::ValueId, graph::ValueId>> equal_formats;
  // A value that stands for that many values at once (an iterated element parameter stands for
  // all of its iterations).
  std::map<graph::ValueId, std::uint32_t> allocation_copies;
  friend bool operator==(const RegionPlanningConstraints&, const RegionPlanningConstraints&) = default;
};
QUELM_RECORD(RegionPlanningConstraints, (equal_formats, allocation_copies))

}  // namespace quelm::mid
