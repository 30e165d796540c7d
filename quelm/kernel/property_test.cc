// Over random hand-built programs of GEMM, GELU and rearrangement runs: the build plan serves every
// run, every call resolves to a symbol the link keeps, and materialisation calls the same symbol.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quelm/kernel/build_plan.h"
#include "quelm/kernel/materialize.h"
#include "quelm/kernel/testing/runs.h"
#include "quelm/testing/wyrand.h"

namespace quelm::kernel {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the fixtures are the test's vocabulary
using quelm::testing::WyRand;

template <class T>
const T& pick(WyRand& rng, const std::vector<T>& choices) {
  return choices[rng.wide_range(0, choices.size() - 1)];
}

// Runs and the shards their views cover whole, shard ids handed out in order.
class RandomProgram {
 public:
  explicit RandomProgram(WyRand& rng) : rng_(rng), builder_(static_cast<std::uint16_t>(rng.range(1, 4))) {
    const std::uint16_t tiles = builder_.program().tile_count;
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      const std::uint32_t runs = rng_.range(0, 6);
      for (std::uint32_t i = 0; i < runs; ++i) {
        switch (rng_.range(0, 2)) {
          case 0:
            builder_.kernel(tile, gemm());
            break;
          case 1:
            builder_.kernel(tile, gelu());
            break;
          default:
            builder_.kernel(tile, rearrange());
            break;
        }
      }
    }
  }

  const low::LowProgram& program() const { return builder_.program(); }
  const std::vector<low::LowShard>& shards() const { return shards_; }

 private:
  low::ShardView whole(std::vector<low::ShardExtent> extents, mid::Precision precision, mid::Layout layout) {
    low::ShardView result{low::LowShardId{static_cast<std::uint32_t>(shards_.size())}, std::move(extents)};
    shards_.push_back(shard_of(result, std::move(precision), std::move(layout)));
    return result;
  }

  low::ShardView whole(const std::vector<std::uint32_t>& lengths, mid::Precision precision,
                       mid::Layout layout = untiled_layout()) {
    return whole(view(0, lengths).extents, std::move(precision), std::move(layout));
  }

  low::KernelRun gemm() {
    const bool f16 = rng_.coin();
    const mid::Precision precision = f16 ? F16 : F32;
    const auto mode = rng_.coin() ? mid::GemmKernelMode::Initialize : mid::GemmKernelMode::Accumulate;
    const auto weights = f16 && rng_.coin() ? mid::GemmWeightLoad::Interleaved : mid::GemmWeightLoad::Standard;
    const std::uint32_t inner = pick(rng_, std::vector<std::uint32_t>{16, 32, 64});
    const std::uint32_t columns = pick(rng_, std::vector<std::uint32_t>{32, 64, 128});
    const std::uint32_t rows = rng_.range(1, 40);
    const bool transposed = rng_.coin();
    const mid::Layout output_layout =
        transposed ? amp_layout(mid::AmpMatrixRole::TransposedOutput) : amp_layout(mid::AmpMatrixRole::Output);
    const low::ShardView left = whole({rows, inner}, precision);
    const low::ShardView right = whole({inner, columns}, precision);
    const low::ShardView output =
        transposed ? whole({columns, rows}, F32, output_layout) : whole({rows, columns}, F32, output_layout);
    return run(
        gemm_spec(mode, columns, inner, weights, precision),
        operator_requirements({requirement(precision), requirement(precision)}, requirement(precision, output_layout)),
        {left, right}, output);
  }

  low::KernelRun gelu() {
    const std::vector<std::uint32_t> lengths = {rng_.range(1, 8), 2 * rng_.range(1, 16)};
    return run(mid::tile_kernel_spec::Gelu{}, uniform_requirements(1, F16), {whole(lengths, F16)}, whole(lengths, F16));
  }

  low::KernelRun rearrange() {
    const mid::Layout to = pick(rng_, std::vector<mid::Layout>{
                                          amp_layout(mid::AmpMatrixRole::Left),
                                          amp_layout(mid::AmpMatrixRole::TransposedRight),
                                          block_major_layout(64, 16),
                                          block_major_layout(32, 8),
                                      });
    const std::uint32_t physical_rows = pick(rng_, std::vector<std::uint32_t>{16, 32, 64});
    const std::uint32_t physical_columns = pick(rng_, std::vector<std::uint32_t>{16, 32});
    const low::ShardExtent rows{0, 0, rng_.range(1, physical_rows), physical_rows};
    const low::ShardExtent columns{1, 0, rng_.range(1, physical_columns), physical_columns};
    const low::ShardView input = whole({physical_rows, physical_columns}, F16);
    const low::ShardView output = whole({rows, columns}, F16, to);
    return run(mid::tile_kernel_spec::Rearrange{untiled_layout(), to},
               conversion_requirements(requirement(F16), requirement(F16, to)), {input}, output);
  }

  WyRand& rng_;
  ProgramBuilder builder_;
  std::vector<low::LowShard> shards_;
};

TEST(KernelPropertyTest, EveryCallResolvesToARetainedSymbolAndMaterialises) {
  WyRand rng(0x6B65726E656C);
  for (int iteration = 0; iteration < 300; ++iteration) {
    const RandomProgram random(rng);
    const low::LowProgram& program = random.program();
    const KernelAbiResult<KernelBuildPlan> plan = KernelBuildPlan::from_program(program);
    ASSERT_TRUE(plan.has_value()) << iteration << ": " << debug(plan.error());
    EXPECT_EQ(KernelBuildPlan::from_program(program), plan) << iteration;
    const std::vector<std::string> retained(plan->retained_symbols().begin(), plan->retained_symbols().end());

    ShardAddresses addresses;
    for (const low::LowShard& shard : random.shards()) addresses.emplace(shard.id, 0x60000 + 0x1000 * shard.id.value);
    for (const low::KernelRun& kernel_run : program.kernel_runs) {
      const KernelAbiResult<KernelCall> call = plan->call(kernel_run);
      ASSERT_TRUE(call.has_value()) << iteration << ": " << debug(call.error()) << " for " << debug(kernel_run);
      EXPECT_NE(std::ranges::find(retained, call->symbol), retained.end()) << iteration << ": " << call->symbol;
      const auto step = materialize_kernel_run(kernel_run, random.shards(), addresses, *plan, {});
      ASSERT_TRUE(step.has_value()) << iteration << ": " << debug(step.error());
      EXPECT_EQ(step->symbol, call->symbol);
      EXPECT_EQ(step->arguments, call->arguments);
      EXPECT_EQ(step->inputs.size(), kernel_run.inputs.size());
    }
  }
}

}  // namespace
}  // namespace quelm::kernel
