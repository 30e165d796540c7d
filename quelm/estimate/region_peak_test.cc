#include "quelm/estimate/region_peak.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "quelm/mid/testing/builders.h"
#include "quelm/testing/wyrand.h"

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

// Branches grown and measured as the plan search does it, each measurement of the running replay
// compared with a replay of the whole branch.
class RunningRegionPeakTest : public ::testing::Test {
 protected:
  struct Branch {
    SharedChunks<mid::MidValue> values;
    SharedChunks<mid::MidOperation> operations;
    RunningRegionPeak running;
    // What later operations will read: the retained values.
    std::vector<MidValueId> pending;
  };

  static MidValueId value(Branch& branch, std::uint32_t bytes, MemoryClass memory_class = Standard,
                          std::uint32_t origin = 0) {
    const auto index = static_cast<std::uint32_t>(branch.values.size());
    branch.values.push_back(mid::MidValue{tensor({bytes}, row_major(1, 1, {}, memory_class), mid::precision::F8F143{}),
                                          index, graph::ValueId{origin}, index});
    return id(index);
  }

  static mid::OperandRequirement byte_operand(
      std::uint32_t tail, mid::OperandMaterialization materialization = mid::OperandMaterialization::Complete) {
    return operand_requirement(mid::TensorFormat{mid::precision::F8F143{}, row_major(1, 1, {})},
                               {.access_tail_bytes = tail, .materialization = materialization});
  }

  // An operator reading `inputs` with the given access tails, the inputs in `whole` filling whole
  // memory elements.
  static mid::MidOperation operator_op(std::vector<MidValueId> inputs, MidValueId result,
                                       std::vector<std::uint32_t> tails, std::vector<std::uint16_t> whole = {}) {
    mid::MidOperation operation;
    operation.inputs = std::move(inputs);
    operation.results = {result};
    operation.kind = mid::mid_operation_kind::Operator{mid::mid_operator::Gelu{}};
    mid::OperatorRequirements requirements;
    for (const std::uint32_t tail : tails) requirements.inputs.push_back(byte_operand(tail));
    requirements.output = byte_operand(0);
    for (const std::uint16_t input : whole) {
      requirements.memory_relations.push_back(
          mid::memory_relation::DistinctElements{{mid::memory_endpoint::Input{input}}});
    }
    operation.operator_plan = mid::OperatorPlan{mid::mid_operator::Gelu{}, pointwise(), requirements, {}, {}, {}};
    return operation;
  }

  // Measures the branch both ways and expects the same peaks; returns them.
  MemoryPeaks measure(Branch& branch) {
    std::map<MidValueId, std::uint32_t> multiplicity;
    for (const mid::MidValue& v : branch.values) {
      if (const auto found = copies_.find(v.origin); found != copies_.end()) {
        multiplicity[MidValueId{v.allocation}] = found->second;
      }
    }
    const MemoryPeaks whole =
        region_peak_memory_with_multiplicity(live_in_, branch.operations, branch.pending, branch.values, multiplicity);
    const MemoryPeaks running =
        branch.running.measure(live_in_, branch.operations, branch.pending, branch.values, copies_);
    EXPECT_EQ(running, whole);
    return running;
  }

  std::vector<MidValueId> live_in_;
  std::map<graph::ValueId, std::uint32_t> copies_;
};

TEST_F(RunningRegionPeakTest, AGrownTailOrWholeElementsReachBackToWhereTheValueWasMade) {
  Branch branch;
  const auto input = value(branch, 100);
  live_in_ = {input};
  const auto first = value(branch, 1000);
  branch.operations.push_back(operator_op({input}, first, {0}));
  branch.pending = {first};
  EXPECT_EQ(measure(branch).standard, 1100u);

  // The next operation reads 5000 bytes past `first`'s end: `first` held 6000 bytes from the point
  // it was made, beside the input, already replayed.
  const auto second = value(branch, 10);
  branch.operations.push_back(operator_op({first}, second, {5000}));
  branch.pending = {second};
  EXPECT_EQ(measure(branch), standard_only(6100, 6000));

  // Whole 16 KiB elements for `second`, back to where it was made.
  const auto third = value(branch, 10);
  branch.operations.push_back(operator_op({second}, third, {0}, {0}));
  branch.pending = {third};
  EXPECT_EQ(measure(branch), standard_only(16384 + 6000, 16384));
  EXPECT_EQ(branch.running.restarts(), 1u);

  // A value read again after it was released lives longer in the part already replayed: the
  // replay starts again, with the same result as the whole replay.
  const auto fourth = value(branch, 10);
  branch.operations.push_back(operator_op({first}, fourth, {0}));
  branch.pending = {fourth};
  measure(branch);
  EXPECT_EQ(branch.running.restarts(), 2u);
}

TEST_F(RunningRegionPeakTest, RandomBranchesMatchTheWholeReplay) {
  quelm::testing::WyRand random(quelm::testing::seed_word("running"));
  std::size_t measurements = 0;
  std::size_t restarts = 0;
  for (int run = 0; run < 30; ++run) {
    copies_ = {{graph::ValueId{1}, 3}, {graph::ValueId{2}, 0}};
    Branch start;
    live_in_.clear();
    for (std::uint32_t k = random.range(1, 4); k > 0; --k) {
      live_in_.push_back(
          value(start, random.range(1, 40000), random.range(0, 3) == 0 ? Interleaved : Standard, random.range(0, 3)));
      if (random.range(0, 3) != 0) start.pending.push_back(live_in_.back());
    }
    std::vector<Branch> beam{start};
    for (int step = 0; step < 40; ++step) {
      Branch branch = beam[random.range(0, static_cast<std::uint32_t>(beam.size() - 1))];
      for (std::uint32_t count = random.range(1, 3); count > 0; --count) {
        const bool disturb = random.range(0, 15) == 0;
        std::vector<MidValueId> inputs;
        for (std::uint32_t k = random.range(0, 2); k > 0 && !branch.pending.empty(); --k) {
          inputs.push_back(branch.pending[random.range(0, static_cast<std::uint32_t>(branch.pending.size() - 1))]);
        }
        if (disturb && !branch.values.empty()) {
          // Any value at all, released long ago or never made; or a value's type changed.
          inputs.push_back(id(random.range(0, static_cast<std::uint32_t>(branch.values.size() - 1))));
          if (random.range(0, 1) == 0) {
            branch.values.mutable_at(inputs.back().value).tensor_type =
                tensor({random.range(1, 40000)}, row_major(1, 1, {}, random.range(0, 3) == 0 ? Interleaved : Standard),
                       mid::precision::F8F143{});
          }
        }
        const auto result =
            value(branch, random.range(1, 40000), random.range(0, 3) == 0 ? Interleaved : Standard, random.range(0, 3));
        mid::MidOperation operation;
        if (inputs.size() == 1 && random.range(0, 3) == 0) {
          // A conversion read slice by slice: its result shares the input's storage.
          operation.inputs = inputs;
          operation.results = {result};
          operation.kind = mid::mid_operation_kind::Rearrange{row_major(1, 1, {}), row_major(1, 1, {})};
          operation.conversion_plan = mid::ConversionPlan{
              mid::tile_kernel_spec::Gelu{}, byte_operand(random.range(0, 1) * random.range(0, 3000)),
              byte_operand(0, mid::OperandMaterialization::DispatchSlices), mid::ConversionStrategy::DirectRetile};
        } else {
          std::vector<std::uint32_t> tails;
          std::vector<std::uint16_t> whole;
          for (std::size_t k = 0; k < inputs.size(); ++k) {
            tails.push_back(random.range(0, 1) * random.range(0, 3000));
            if (random.range(0, 5) == 0) whole.push_back(static_cast<std::uint16_t>(k));
          }
          operation = operator_op(inputs, result, tails, whole);
        }
        operation.memory.temporary = MemoryUsage{random.range(0, 2000), random.range(0, 1) * random.range(0, 2000)};
        operation.memory.maximum_standard_temporary_allocation = random.range(0, 3000);
        operation.memory.exchange_row_bytes = random.range(0, 100);
        branch.operations.push_back(std::move(operation));
        // Each input is read by later operations or not; the result mostly is.
        for (const MidValueId input : inputs) {
          if (random.range(0, 1) == 0) std::erase(branch.pending, input);
        }
        if (random.range(0, 3) != 0) branch.pending.push_back(result);
        if (disturb && !branch.pending.empty()) branch.pending.erase(branch.pending.begin());
      }
      const std::size_t before = branch.running.restarts();
      measure(branch);
      ++measurements;
      restarts += branch.running.restarts() - before;
      if (beam.size() < 6) {
        beam.push_back(std::move(branch));
      } else {
        beam[random.range(0, 5)] = std::move(branch);
      }
    }
  }
  // Most measurements carry the replay on.
  EXPECT_LT(restarts * 3, measurements);
}

}  // namespace
}  // namespace quelm::estimate
