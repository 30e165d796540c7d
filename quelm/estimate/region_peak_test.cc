#include "quelm/estimate/region_peak.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "quelm/mid/testing/builders.h"

namespace quelm::estimate {
namespace {

using namespace mid::builders;
using mid::MemoryClass;
using mid::MidValueId;

constexpr auto Standard = MemoryClass::Ipu21Standard;
constexpr auto Interleaved = MemoryClass::Ipu21Interleaved;

MidValueId id(std::uint32_t value) { return MidValueId{value}; }

// Values of the given sizes in bytes (1-byte elements, whole on one tile).
class RegionPeakTest : public ::testing::Test {
 protected:
  MidValueId value(std::uint32_t bytes, MemoryClass memory_class = Standard) {
    const auto index = static_cast<std::uint32_t>(values_.size());
    values_.push_back(mid::MidValue{tensor({bytes}, row_major(1, 1, {}, memory_class), mid::precision::F8F143{}), index,
                                    graph::ValueId{index}, index});
    return id(index);
  }

  static mid::MidOperation op(std::vector<MidValueId> inputs, std::vector<MidValueId> results) {
    mid::MidOperation operation;
    operation.inputs = std::move(inputs);
    operation.results = std::move(results);
    operation.kind = mid::mid_operation_kind::Operator{mid::mid_operator::Gelu{}};
    return operation;
  }

  // A one-tile byte-element operand with `tail` bytes read past its end.
  static mid::OperandRequirement byte_operand(
      std::uint32_t tail, mid::OperandMaterialization materialization = mid::OperandMaterialization::Complete) {
    return operand_requirement(mid::TensorFormat{mid::precision::F8F143{}, row_major(1, 1, {})},
                               {.access_tail_bytes = tail, .materialization = materialization});
  }

  // A conversion whose result is read slice by slice from its source.
  static mid::MidOperation deferred(MidValueId input, MidValueId result) {
    mid::MidOperation operation = op({input}, {result});
    operation.kind = mid::mid_operation_kind::Rearrange{row_major(1, 1, {}), row_major(1, 1, {})};
    operation.conversion_plan = mid::ConversionPlan{mid::tile_kernel_spec::Gelu{}, byte_operand(0),
                                                    byte_operand(0, mid::OperandMaterialization::DispatchSlices),
                                                    mid::ConversionStrategy::DirectRetile};
    return operation;
  }

  MemoryPeaks peaks(std::vector<MidValueId> live_in, const std::vector<mid::MidOperation>& operations,
                    std::vector<MidValueId> retained, const std::map<MidValueId, std::uint32_t>& multiplicity = {}) {
    return region_peak_memory_with_multiplicity(live_in, operations, retained, values_, multiplicity);
  }

  std::vector<mid::MidValue> values_;
};

MemoryPeaks standard_only(std::uint64_t bytes, std::uint64_t largest) {
  return MemoryPeaks{bytes, 0, bytes, 0, largest, 0};
}

TEST_F(RegionPeakTest, ValuesLiveFromProducerToLastUse) {
  const auto input = value(100);
  const auto unused = value(1000);
  const auto kept = value(10);
  // The unused result counts only while its operation runs.
  EXPECT_EQ(peaks({input}, {op({input}, {unused}), op({input}, {kept})}, {kept}), standard_only(1100, 1000));

  const auto twice = value(100);
  const auto after = value(1000);
  const auto small = value(10);
  // A value used twice by one operation is gone after it.
  EXPECT_EQ(peaks({twice}, {op({twice, twice}, {small}), op({}, {after})}, {small, after}), standard_only(1010, 1000));

  const auto idle = value(100);
  const auto late = value(50);
  // A live-in value nobody uses stays to the end.
  EXPECT_EQ(peaks({idle}, {op({}, {late})}, {late}), standard_only(150, 100));
}

TEST_F(RegionPeakTest, RepeatsUseEveryIteratedValue) {
  const auto first = value(100);
  const auto second = value(200);
  const auto later = value(1000);
  mid::MidOperation repeat = op({}, {});
  mid::MidRepeat body;
  body.iterated_inputs = {{first, second}};
  repeat.kind = mid::mid_operation_kind::Repeat{body};
  EXPECT_EQ(peaks({first, second}, {repeat, op({}, {later})}, {later}), standard_only(1000, 1000));
}

TEST_F(RegionPeakTest, DeferredConversionsShareTheirSourceStorage) {
  const auto source = value(100);
  const auto view = value(5000);
  const auto view_of_view = value(7000);
  EXPECT_EQ(peaks({source}, {deferred(source, view), deferred(view, view_of_view)}, {view_of_view}),
            standard_only(100, 100));
}

TEST_F(RegionPeakTest, TailsWholeElementsAndMultiplicity) {
  const auto standard = value(20000);
  const auto interleaved = value(20000, Interleaved);
  const auto result = value(16);
  mid::MidOperation operation = op({standard, interleaved}, {result});
  mid::OperatorRequirements requirements;
  requirements.inputs = {byte_operand(0), byte_operand(0)};
  requirements.output = byte_operand(100);
  requirements.memory_relations = {
      mid::memory_relation::DistinctElements{{mid::memory_endpoint::Input{0}, mid::memory_endpoint::Input{1}}}};
  operation.operator_plan = mid::OperatorPlan{mid::mid_operator::Gelu{}, pointwise(), requirements, {}, {}, {}};
  // Each flagged value fills whole elements: 32768 bytes in either class; the result keeps its
  // 100-byte tail; the standard value is stored twice.
  EXPECT_EQ(peaks({standard, interleaved}, {operation}, {result}, {{standard, 2}}),
            (MemoryPeaks{65536 + 116, 32768, 65536 + 116 + 32768, 0, 32768, 0}));
}

TEST_F(RegionPeakTest, ContiguousOverflowAndExchangeRows) {
  const auto large_interleaved = value(300000, Interleaved);
  const auto small_interleaved = value(100000, Interleaved);
  const auto allocation = value(162080 + 5);
  mid::MidOperation with_rows = op({}, {});
  with_rows.memory.exchange_row_bytes = 1000;
  // Beside 300000 interleaved bytes (327680 in whole elements) only 162080 standard bytes are
  // contiguous; beside 100000 (131072) there are 294912.
  EXPECT_EQ(peaks({large_interleaved, allocation}, {with_rows}, {}),
            (MemoryPeaks{162085 + 1000, 300000, 462085 + 1000, 1000, 162085, 5}));
  EXPECT_EQ(peaks({small_interleaved, allocation}, {}, {}), (MemoryPeaks{162085, 100000, 262085, 0, 162085, 0}));
}

TEST_F(RegionPeakTest, TemporariesCountWhileTheirOperationRuns) {
  const auto input = value(100);
  mid::MidOperation operation = op({input}, {});
  operation.memory.temporary = MemoryUsage{500, 700};
  operation.memory.maximum_standard_temporary_allocation = 400;
  EXPECT_EQ(peaks({input}, {operation}, {}), (MemoryPeaks{600, 700, 1300, 0, 400, 0}));
}

}  // namespace
}  // namespace quelm::estimate
