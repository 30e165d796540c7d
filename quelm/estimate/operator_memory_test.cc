/*
 * Tests operator_memory_estimate against byte counts worked by hand. Each test builds tensor types
 * with `whole`, wraps the operand requirements with `requirements`, and compares the result to an
 * estimate built by `expected`. The cases cover pointwise inputs, counted only when they have a
 * requirement and are held complete. They also cover partial-sum copies of a parallel reduction
 * under both staging modes, a staged left operand with an access tail, the panel buffer for
 * standard weights, and blocked attention scratch.
 */
#include "quelm/estimate/operator_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quelm/mid/testing/builders.h"

namespace quelm::estimate {
namespace {

using namespace mid::builders;
using mid::MemoryClass;
using mid::OperandMaterialization;

constexpr auto Standard = MemoryClass::Ipu21Standard;
constexpr auto Interleaved = MemoryClass::Ipu21Interleaved;
constexpr auto Slices = OperandMaterialization::DispatchSlices;

// The output requirement comes from the output's own format with default options and Fresh
// aliasing, and memory relations default to none.
mid::OperatorRequirements requirements(std::vector<mid::OperandRequirement> inputs, const mid::TensorType& output,
                                       std::vector<mid::MemoryRelation> relations = {}) {
  return mid::OperatorRequirements{std::move(inputs), operand_requirement(output.format), mid::output_aliasing::Fresh{},
                                   std::move(relations)};
}

// The total is live plus temporary per class, for example live {192, 64} and no temporary give a
// total of {192, 64}. The fourth field is always 0 here, and the last takes `largest`, which is 0
// unless given.
MemoryEstimate expected(MemoryUsage live, MemoryUsage temporary, std::uint64_t largest = 0) {
  return MemoryEstimate{live, temporary,
                        MemoryUsage{live.standard + temporary.standard, live.interleaved + temporary.interleaved}, 0,
                        largest};
}

TEST(OperatorMemoryEstimateTest, PointwiseHoldsOutputAndCompleteInputs) {
  const auto a = whole({4, 8});                                     // 64 bytes
  const auto b = whole({4, 8}, Interleaved);                        // 64 bytes
  const auto out = whole({4, 8}, Standard, mid::precision::F32{});  // 128 bytes
  const std::vector<mid::TensorType> inputs = {a, b};
  const auto complete = requirements({operand_requirement(a.format), operand_requirement(b.format)}, out);
  // Both inputs are complete, so each counts in its class: a and out give 64 + 128 = 192 standard
  // bytes, and b gives 64 interleaved bytes.
  EXPECT_EQ(operator_memory_estimate(pointwise(), complete, inputs, out), expected({192, 64}, {0, 0}));
  const auto sliced =
      requirements({operand_requirement(a.format), operand_requirement(b.format, {.materialization = Slices})}, out);
  // With b materialized as dispatch slices its 64 interleaved bytes leave the live set, and the
  // pointwise dispatch adds no temporary in their place.
  EXPECT_EQ(operator_memory_estimate(pointwise(), sliced, inputs, out), expected({192, 0}, {0, 0}));
  // Inputs without a requirement are not counted.
  EXPECT_EQ(operator_memory_estimate(pointwise(), requirements({}, out), inputs, out), expected({128, 0}, {0, 0}));
}

// A parallel reduction over 4 inner partitions of [8, 256] x [256, 64]: the panel slice is 64 rows
// by 64 columns (8192 bytes) and the partial-sum grid 1024 bytes.
TEST(OperatorMemoryEstimateTest, ParallelReductionKeepsResultCopies) {
  const auto left = whole({8, 256});    // 4096 bytes
  const auto right = whole({256, 64});  // 32768 bytes
  const auto out = whole({8, 64});      // 1024 bytes
  const std::vector<mid::TensorType> inputs = {left, right};
  auto dispatch = [](mid::ReductionStaging staging) {
    return blocked_gemm(64, 64, mid::GemmOrientation::Normal,
                        mid::gemm_distribution::ParallelReduction{1, 1, 4, 1, 1, staging});
  };
  const mid::MemoryRelation distinct_left =
      mid::memory_relation::DistinctElements{{mid::memory_endpoint::Input{0}, mid::memory_endpoint::Output{}}};
  struct Case {
    std::string name;
    mid::OperatorDispatch dispatch;
    std::vector<mid::TensorType> inputs;
    mid::OperatorRequirements requirements;
    MemoryEstimate expected;
  };
  const auto left_interleaved = whole({8, 256}, Interleaved);
  // Live is 4096 + 32768 + 1024 = 37888 in every case without a sliced left operand. The
  // interleaved temporary is the 8192-byte panel slice plus the 1024-byte partial-sum grid.
  // Streamed staging keeps 3 result copies, while complete staging keeps 4 + 1 = 5.
  const std::vector<Case> cases = {
      {"streamed keeps three results", dispatch(mid::ReductionStaging::Streamed), inputs,
       requirements({operand_requirement(left.format), operand_requirement(right.format)}, out),
       expected({37888, 0}, {3 * 1024, 8192 + 1024})},
      {"complete keeps one per inner partition and one more", dispatch(mid::ReductionStaging::Complete), inputs,
       requirements({operand_requirement(left.format), operand_requirement(right.format)}, out),
       expected({37888, 0}, {5 * 1024, 8192 + 1024})},
      // 4096 bytes plus a 15904-byte tail make 20000, rounded to two whole elements.
      {"a staged operand in distinct elements", dispatch(mid::ReductionStaging::Streamed), inputs,
       requirements({operand_requirement(left.format, {.access_tail_bytes = 15904, .materialization = Slices}),
                     operand_requirement(right.format)},
                    out, {distinct_left}),
       expected({33792, 0}, {32768, 8192 + 1024}, 32768)},
      {"an interleaved staged operand joins the slice",
       dispatch(mid::ReductionStaging::Streamed),
       {left_interleaved, right},
       requirements(
           {operand_requirement(left_interleaved.format, {.access_tail_bytes = 15904, .materialization = Slices}),
            operand_requirement(right.format)},
           out),
       expected({33792, 0}, {3 * 1024, 8192 + 20000 + 1024})},
  };
  // The case name is streamed with a failure so that a mismatch names its case.
  for (const Case& c : cases) {
    EXPECT_EQ(operator_memory_estimate(c.dispatch, c.requirements, c.inputs, out), c.expected) << c.name;
  }
}

TEST(OperatorMemoryEstimateTest, PanelBufferReplacesInterleavedStaging) {
  const auto left = whole({8, 256}, Interleaved);  // 4096 bytes: 16 bytes per column position
  const auto out = whole({8, 64});
  auto estimate = [&](const mid::TensorType& right) {
    const std::vector<mid::TensorType> inputs = {left, right};
    const auto reqs = requirements(
        {operand_requirement(left.format, {.materialization = Slices}), operand_requirement(right.format)}, out);
    return operator_memory_estimate(blocked_gemm(64, 64), reqs, inputs, out);
  };
  // Standard weights with a long K use a double panel of 64 x 64; interleaved ones do not, and the
  // left operand's slice of 16 x 64 bytes is staged instead.
  EXPECT_EQ(estimate(whole({256, 64})), expected({1024 + 32768, 0}, {0, 2 * 64 * 64}));
  // Here right is live in the interleaved class, and the temporary is only the 16 x 64 = 1024-byte
  // left slice.
  EXPECT_EQ(estimate(whole({256, 64}, Interleaved)), expected({1024, 32768}, {0, 16 * 64}));
}

TEST(OperatorMemoryEstimateTest, BlockedAttentionScratch) {
  const auto query = whole({2, 128, 64});
  const auto keys = whole({2, 256, 64});
  const auto out = whole({2, 128, 64});  // 32768 bytes
  const std::vector<mid::TensorType> inputs = {query, keys, keys};
  const mid::OperatorDispatch dispatch = mid::operator_dispatch::BlockedAttention{
      mid::tile_kernel_spec::Gelu{}, mid::tile_kernel_spec::Gelu{}, 32, 64, 64, 64};
  // 4 key blocks x 8 column groups shared by 4 query blocks: 8 per block.
  const std::uint64_t standard = 128 * 64 * 2 + 2 * 8 * 2 * 64 * 16 + (64 + 16) * 32 * 2;
  // With no input requirements only the output is live. The interleaved scratch is 4 x 32 x 64 =
  // 8192 bytes.
  EXPECT_EQ(operator_memory_estimate(dispatch, requirements({}, out), inputs, out),
            expected({32768, 0}, {standard, 4 * 32 * 64}));
}

}  // namespace
}  // namespace quelm::estimate
