/*
 * Unit tests of the GEMM estimates. Table-driven cases pin the partial-sum grid and each branch of
 * the panel-buffer decision, and a small worked grid checks the remote-byte walk and the phase
 * counts built on it. The last test computes each answer on a fresh thread, whose per-thread cache
 * is empty, then replays the cases in a mixed order on one thread, so any cached answer given to
 * the wrong operands shows as a mismatch.
 */
#include "quelm/estimate/gemm.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "quelm/estimate/shard.h"
#include "quelm/mid/testing/builders.h"

namespace quelm::estimate {
namespace {

using namespace mid::builders;
using mid::AmpMatrixRole;
using mid::GemmOrientation;
using mid::MemoryClass;
using mid::Padding;

mid::GemmDistribution reduction(std::uint16_t rows, std::uint16_t columns) {
  // Only the row and column counts vary between cases; the remaining fields stay fixed.
  return mid::gemm_distribution::ParallelReduction{rows, columns, 2, 1, 1, mid::ReductionStaging::Complete};
}

// Takes the layout by value and returns the copy with its Amp role replaced.
mid::Layout with_order(mid::Layout layout, AmpMatrixRole role) {
  layout.order = mid::element_order::Amp{role};
  return layout;
}

TEST(GemmPartialTensorTest, BuildsTheReductionGrid) {
  const mid::Layout output_layout = row_major(1, 1, {});
  struct Case {
    std::string name;
    mid::OperatorDispatch dispatch;
    mid::Layout output;
    mid::Layout expected;
  };
  // Each case states the partial tensor expected for one dispatch and output order.
  const std::vector<Case> cases = {
      {"output-stationary keeps the output", blocked_gemm(64, 64), output_layout, output_layout},
      {"normal", blocked_gemm(64, 32, GemmOrientation::Normal, reduction(2, 3)), output_layout,
       mid::Layout::amp_output_grid(32, 6, 2, 3, false)},
      {"normal into a left-operand output", blocked_gemm(64, 32, GemmOrientation::Normal, reduction(2, 3)),
       with_order(output_layout, AmpMatrixRole::Left),
       with_order(mid::Layout::amp_output_grid(32, 6, 2, 3, false), AmpMatrixRole::Left)},
      {"swapped", blocked_gemm(64, 32, GemmOrientation::Swapped, reduction(2, 3)), output_layout,
       mid::Layout::amp_transposed_output_grid(32, 6, 2, 3, false)},
      {"swapped into a transposed left-operand output", blocked_gemm(64, 32, GemmOrientation::Swapped, reduction(2, 3)),
       with_order(output_layout, AmpMatrixRole::TransposedLeft),
       with_order(mid::Layout::amp_transposed_output_grid(32, 6, 2, 3, false), AmpMatrixRole::TransposedLeft)},
      {"tile count saturates", blocked_gemm(64, 32, GemmOrientation::Normal, reduction(300, 300)), output_layout,
       mid::Layout::amp_output_grid(32, 0xFFFF, 300, 300, false)},
  };
  for (const Case& c : cases) {
    const auto output = tensor({64, 96}, c.output, mid::precision::F32{});
    // The expected tensor keeps the output's shape {64, 96} and F32 precision.
    EXPECT_EQ(gemm_partial_tensor(c.dispatch, output), tensor({64, 96}, c.expected, mid::precision::F32{})) << c.name;
  }
}

TEST(GemmPanelBufferTest, StagesStandardOperandsOnlyWhenWorthIt) {
  // Output columns per tile: 64 whole, or 16 when split over 2 tiles.
  const auto wide = tensor({8, 64}, row_major(1, 1, {}));
  // 32 columns over 2 tiles leave 16 per tile, which is not above the limit of 16, so no buffer.
  const auto narrow = tensor({8, 32}, row_major(2, 1, {from_end(1, 2)}));
  const auto standard = [](std::uint32_t k) { return tensor({k, 64}, row_major(1, 1, {})); };
  const auto interleaved = tensor({128, 64}, row_major(1, 1, {}, MemoryClass::Ipu21Interleaved));
  // K is split over 2 tiles; that decides before the interleaved class is looked at.
  const auto split_k = tensor({128, 64}, row_major(2, 1, {from_end(2, 2)}, MemoryClass::Ipu21Interleaved));
  struct Case {
    std::string name;
    mid::OperatorDispatch dispatch;
    mid::TensorType operand;
    mid::TensorType output;
    bool expected;
  };
  // The cases follow the order of the tests in gemm_uses_panel_buffer, each reaching a different
  // return.
  const std::vector<Case> cases = {
      {"not a blocked GEMM", pointwise(), standard(128), wide, false},
      {"operand of rank 1", blocked_gemm(64, 64), tensor({128}, row_major(1, 1, {})), wide, true},
      {"operand split along K, even interleaved", blocked_gemm(64, 64), split_k, wide, true},
      {"interleaved operand", blocked_gemm(64, 64), interleaved, wide, false},
      {"K within one inner block", blocked_gemm(64, 64), standard(64), wide, false},
      {"16 output columns per tile", blocked_gemm(64, 64), standard(128), narrow, false},
      {"long K and wide output", blocked_gemm(64, 64), standard(128), wide, true},
      {"swapped: the left operand split along its last axis", blocked_gemm(64, 64, GemmOrientation::Swapped),
       tensor({64, 128}, row_major(2, 1, {from_end(1, 2)}, MemoryClass::Ipu21Interleaved)), wide, true},
  };
  for (const Case& c : cases) EXPECT_EQ(gemm_uses_panel_buffer(c.dispatch, c.operand, c.output), c.expected) << c.name;
}

TEST(GemmRemoteBytesTest, CountsWhatTheBusiestTileFetches) {
  // Output rows over 2 tiles, left rows over 4 tiles, right whole on tile 0 only: tile 1 fetches
  // its 2 left rows and the whole right operand, (2 x 6 + 6 x 8) x 2 bytes.
  const auto output = tensor({4, 8}, row_major(2, 1, {from_end(2, 2)}));
  const auto left = tensor({4, 6}, row_major(4, 1, {from_end(2, 4)}));
  const auto right = tensor({6, 8}, row_major(1, 1, {}));
  const auto local = tensor({6, 8}, row_major(2, 2, {}));
  const auto local_left = tensor({4, 6}, row_major(2, 1, {from_end(2, 2)}));
  const std::vector<mid::TensorType> remote = {left, right};
  const std::vector<mid::TensorType> all_local = {local_left, local};
  const std::vector<mid::TensorType> three = {left, right, right};
  // Tile 1 fetches 2 x 6 left and 6 x 8 right elements, (12 + 48) x 2 = 120 bytes; tile 0 holds
  // all of the right operand and fetches only 1 x 6 left elements.
  EXPECT_EQ(gemm_remote_bytes_per_tile(remote, output), 120u);
  // Each tile's left rows and right block are already local, so nothing is fetched.
  EXPECT_EQ(gemm_remote_bytes_per_tile(all_local, output), 0u);
  // Three inputs are unbounded before any walk.
  EXPECT_EQ(gemm_remote_bytes_per_tile(three, output), kUnbounded);
  const std::vector<mid::TensorType> vector_left = {tensor({6}, row_major(1, 1, {})), right};
  EXPECT_EQ(gemm_remote_bytes_per_tile(vector_left, output), kUnbounded);
  // The ranks are valid here, so the unbounded answer comes from the layout not resolving.
  const std::vector<mid::TensorType> invalid = {tensor({4, 6}, row_major(3, 1, {from_end(2, 2)})), right};
  EXPECT_EQ(gemm_remote_bytes_per_tile(invalid, output), kUnbounded);

  // K = 6 in inner blocks of 4 gives 2 phases, and tile 1 fetches bytes.
  EXPECT_EQ(gemm_exchange_phase_count(blocked_gemm(4, 8), remote, output), 2u);
  EXPECT_EQ(gemm_exchange_phase_count(blocked_gemm(4, 8), all_local, output), 0u);
  // A pointwise dispatch has no inner blocks and so no phases.
  EXPECT_EQ(gemm_exchange_phase_count(pointwise(), remote, output), 0u);
  // Unknown remote bytes count as remote; Swapped reads K from the right operand's rows.
  EXPECT_EQ(gemm_exchange_phase_count(blocked_gemm(4, 8), three, output), 2u);
  // Swapped reads K = 6 from the right operand's second-last axis; in blocks of 5 that is 2.
  EXPECT_EQ(gemm_exchange_phase_count(blocked_gemm(5, 8, GemmOrientation::Swapped), remote, output), 2u);
  // Given the remote bytes, the count does not walk the tiles again.
  EXPECT_EQ(gemm_exchange_phase_count_from_remote(blocked_gemm(4, 8), remote, 1), 2u);
  // Zero given remote bytes means no phases even for a blocked GEMM.
  EXPECT_EQ(gemm_exchange_phase_count_from_remote(blocked_gemm(4, 8), remote, 0), 0u);
  EXPECT_EQ(gemm_exchange_phase_count_from_remote(pointwise(), remote, 1), 0u);
}

TEST(GemmRemoteBytesTest, AsksInTurnGetTheirOwnAnswers) {
  // Each case differs from the first in one operand only, so an answer kept for one of them and
  // given to another shows. The expected answers come from threads that have asked nothing before.
  const auto output = tensor({4, 8}, row_major(2, 1, {from_end(2, 2)}));
  // Differs from output only in its row tiling, so a hit keyed on the inputs alone would show.
  const auto other_output = tensor({4, 8}, row_major(4, 1, {from_end(2, 4)}));
  const auto left = tensor({4, 6}, row_major(4, 1, {from_end(2, 4)}));
  const auto local_left = tensor({4, 6}, row_major(2, 1, {from_end(2, 2)}));
  const auto right = tensor({6, 8}, row_major(1, 1, {}));
  const auto local_right = tensor({6, 8}, row_major(2, 2, {}));
  struct Case {
    std::vector<mid::TensorType> inputs;
    mid::TensorType output;
  };
  const std::vector<Case> cases = {{{left, right}, output},
                                   {{local_left, right}, output},
                                   {{left, local_right}, output},
                                   {{left, right}, other_output}};
  std::vector<std::uint64_t> expected(cases.size());
  for (std::size_t c = 0; c < cases.size(); ++c) {
    // A new thread starts with an empty per-thread cache, so every expected answer comes from a
    // real walk.
    std::thread([&] { expected[c] = gemm_remote_bytes_per_tile(cases[c].inputs, cases[c].output); }).join();
  }
  // Every case must differ from case 0, otherwise a stale answer could match by chance.
  for (std::size_t c = 1; c < cases.size(); ++c) ASSERT_NE(expected[c], expected[0]) << "case " << c;
  // Repeats such as 2, 2 and 1, 1 hit the cache, while runs such as 0, 3, 1 evict the older slot,
  // covering both outcomes.
  for (const std::size_t c : std::vector<std::size_t>{0, 1, 0, 2, 2, 3, 0, 3, 1, 1, 2, 0, 3}) {
    EXPECT_EQ(gemm_remote_bytes_per_tile(cases[c].inputs, cases[c].output), expected[c]) << "case " << c;
  }
}

}  // namespace
}  // namespace quelm::estimate
