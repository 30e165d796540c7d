/*
 * Checks that work() resolves every item of a tile list or of a repeat body to the program's own
 * records, and that an index outside its list ends the process. It also checks that KernelRun
 * equality and hashing look at metadata contents. small_program builds one tile whose list holds
 * one item of each kind, plus a repeat whose body uses a different kernel run from the tile's, so
 * pointer comparisons show which list an item was resolved from.
 */
#include "quelm/low/program.h"

#include <gtest/gtest.h>

#include <vector>

namespace quelm::low {
namespace {

// A view of the given shard with one fixed extent, so runs built from it differ only by shard id.
ShardView view(std::uint32_t shard) { return ShardView{LowShardId{shard}, {ShardExtent{0, 0, 4, 4}}}; }

// Runs that share everything but the output shard, so gelu_run(1) and gelu_run(2) are equal in all
// fields except that one.
KernelRun gelu_run(std::uint32_t output_shard) {
  return KernelRun::create(WorkProvenance{graph::OperationId{1}, mid::MidValueId{2}, work_reason::OperatorKernel{}},
                           tile_kernel::Planned{mid::tile_kernel_spec::Gelu{}}, {KernelOperand{{view(0)}}},
                           view(output_shard), kernel_requirements::Operator{});
}

// Tile 0: exchange 0, copy 0, kernel 1, repeat 0, checkpoint; the repeat's body: kernel 0.
LowProgram small_program() {
  LowProgram program;
  program.tile_count = 1;
  // Two runs: index 0 is used only by the repeat body and index 1 only by the tile list.
  program.kernel_runs = {gelu_run(1), gelu_run(2)};
  program.local_copies = {LocalCopy{copy_pattern::Contiguous{}, LowShardId{0}, 0, LowShardId{1}, 0, 8}};
  program.repeats = {RepeatRun{{}, {}, {}, TileWorkList{{work_item::Kernel{0}}, 0}, WorkProvenance{}, 3}};
  program.tiles = {TileWorkList{{work_item::Exchange{ExchangePhaseId{0}}, work_item::LocalCopy{0}, work_item::Kernel{1},
                                 work_item::Repeat{0}, work_item::Checkpoint{graph::OperationId{9}, 1}},
                                0}};
  return program;
}

TEST(LowProgramTest, WorkResolvesItemsToTheProgramsOwnRecords) {
  const LowProgram program = small_program();
  std::vector<TileWorkRef> refs;
  for (const TileWorkRef& ref : program.work(program.tiles[0])) refs.push_back(ref);
  ASSERT_EQ(refs.size(), 5u);
  EXPECT_EQ(std::get<work_item::Exchange>(refs[0]).phase, ExchangePhaseId{0});
  // Comparing addresses shows that the reference points into program.local_copies itself.
  EXPECT_EQ(&std::get<work_ref::LocalCopy>(refs[1]).copy, &program.local_copies[0]);
  EXPECT_EQ(&std::get<work_ref::Kernel>(refs[2]).run, &program.kernel_runs[1]);
  EXPECT_EQ(&std::get<work_ref::Repeat>(refs[3]).repeat, &program.repeats[0]);
  EXPECT_EQ(std::get<work_item::Checkpoint>(refs[4]), (work_item::Checkpoint{graph::OperationId{9}, 1}));

  // A repeat body resolves its own items, not the enclosing tile's.
  const auto body = program.work(program.repeats[0].body);
  ASSERT_EQ(std::ranges::distance(body), 1);
  // The body's Kernel{0} resolves to run 0, while the tile's Kernel{1} above resolved to run 1.
  EXPECT_EQ(&std::get<work_ref::Kernel>(*body.begin()).run, &program.kernel_runs[0]);
}

TEST(LowProgramTest, WorkStopsOnAnIndexOutsideItsList) {
  LowProgram program = small_program();
  // Index 2 is one past the program's two kernel runs.
  program.tiles[0].items.push_back(work_item::Kernel{2});
  EXPECT_DEATH(
      {
        for (const TileWorkRef& ref : program.work(program.tiles[0])) (void)ref;
      },
      "out of range");
}

TEST(KernelRunTest, ComparesAndHashesItsMetadataByContents) {
  const KernelRun a = gelu_run(1);
  const KernelRun b = gelu_run(1);
  // The two metadata members compare unequal on their own, so the a == b below shows that
  // KernelRun equality looks past that comparison to the contents.
  ASSERT_NE(a.metadata, b.metadata);
  EXPECT_EQ(a, b);
  EXPECT_EQ(hash_of(a), hash_of(b));
  // Only the output shard differs, and that is enough to make the runs unequal.
  EXPECT_NE(a, gelu_run(2));
  EXPECT_EQ(a.provenance().reason, WorkReason(work_reason::OperatorKernel{}));
  EXPECT_EQ(debug(a.kernel()), "Planned(Gelu)");
}

}  // namespace
}  // namespace quelm::low
