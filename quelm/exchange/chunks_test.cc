#include "quelm/exchange/chunks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quelm/exchange/testing/transfers.h"
#include "quelm/storage/testing/test_fixtures.h"

namespace quelm::exchange {
namespace {

using namespace exchange_lowering_error;
using storage::ByteSpan;
using testing::chunk;

struct CutCase {
  std::string name;
  ViewRun source;
  std::vector<ViewRun> destinations;
  ExchangeResult<std::vector<PendingTransfer>> expected;
};

TEST(CutChunks, EndsEveryChunkAtTheFirstSpanBoundaryOfAnySideOrTheLargestTransfer) {
  constexpr low::LowShardId kShard{5};
  const auto run = [](std::uint16_t tile, std::uint32_t address, std::vector<ByteSpan> spans) {
    return ViewRun{tile, address, std::move(spans)};
  };
  const auto chunks = [](std::vector<PendingTransfer> list) {
    return ExchangeResult<std::vector<PendingTransfer>>(list);
  };
  const auto error = [](ExchangeLoweringError e) { return ExchangeResult<std::vector<PendingTransfer>>(fail(e)); };
  const std::vector<CutCase> cases = {
      {"16592 bytes make one chunk",
       run(0, 0x1000, {{0, 16592}}),
       {run(1, 0x2000, {{0, 16592}})},
       chunks({chunk(0, 0x1000, 4148, {{1, 0x2000}}, 5, 0)})},
      {"16596 bytes make 4148 words and 1",
       run(0, 0x1000, {{0, 16596}}),
       {run(1, 0x2000, {{0, 16596}})},
       chunks({chunk(0, 0x1000, 4148, {{1, 0x2000}}, 5, 0),
               chunk(0, 0x1000 + 16592, 1, {{1, 0x2000 + 16592}}, 5, 16592)})},
      {"destination spans of 8, 4 and 12 bytes",
       run(0, 0x1000, {{0x20, 24}}),
       {run(1, 0x2000, {{0, 8}, {16, 4}, {40, 12}})},
       chunks({chunk(0, 0x1020, 2, {{1, 0x2000}}, 5, 0x20), chunk(0, 0x1028, 1, {{1, 0x2010}}, 5, 0x28),
               chunk(0, 0x102C, 3, {{1, 0x2028}}, 5, 0x2C)})},
      {"two destinations cut at the union of their boundaries",
       run(0, 0x1000, {{0, 16}}),
       {run(1, 0x2000, {{0, 8}, {16, 8}}), run(2, 0x3000, {{0, 4}, {8, 12}})},
       chunks({chunk(0, 0x1000, 1, {{1, 0x2000}, {2, 0x3000}}, 5, 0),
               chunk(0, 0x1004, 1, {{1, 0x2004}, {2, 0x3008}}, 5, 4),
               chunk(0, 0x1008, 2, {{1, 0x2010}, {2, 0x300C}}, 5, 8)})},
      {"source spans are never merged",
       run(0, 0x1000, {{0, 8}, {8, 8}}),
       {run(1, 0x2000, {{0, 16}})},
       chunks({chunk(0, 0x1000, 2, {{1, 0x2000}}, 5, 0), chunk(0, 0x1008, 2, {{1, 0x2008}}, 5, 8)})},
      {"no spans anywhere", run(0, 0x1000, {}), {run(1, 0x2000, {})}, chunks({})},
      {"no destination", run(0, 0x1000, {{0, 8}}), {}, error(SizeMismatch{})},
      {"a destination of another size",
       run(0, 0x1000, {{0, 8}}),
       {run(1, 0x2000, {{0, 8}}), run(2, 0x2000, {{0, 12}})},
       error(SizeMismatch{})},
      {"destination spans left over",
       run(0, 0x1000, {{0, 8}}),
       {run(1, 0x2000, {{0, 8}, {8, 0}})},
       error(SizeMismatch{})},
      {"an empty source span", run(0, 0x1000, {{0, 0}, {0, 8}}), {run(1, 0x2000, {{0, 8}})}, error(UnalignedPayload{})},
      {"a source span off a word", run(0, 0x1000, {{2, 8}}), {run(1, 0x2000, {{0, 8}})}, error(UnalignedPayload{})},
      {"a destination span off a word",
       run(0, 0x1000, {{0, 8}}),
       {run(1, 0x2000, {{6, 8}})},
       error(UnalignedPayload{})},
      {"spans of 6 bytes", run(0, 0x1000, {{0, 6}}), {run(1, 0x2000, {{0, 6}})}, error(UnalignedPayload{})},
      {"a source total past 32 bits",
       run(0, 0, {{0, 0xFFFFFFF0}, {0, 0x20}}),
       {run(1, 0, {{0, 0x10}})},
       error(Overflow{})},
      {"a source address past 32 bits", run(0, 0xFFFFFFF0, {{0x20, 8}}), {run(1, 0x2000, {{0, 8}})}, error(Overflow{})},
      {"a destination address past 32 bits",
       run(0, 0x1000, {{0, 8}}),
       {run(1, 0xFFFFFFF0, {{0x20, 8}})},
       error(Overflow{})},
  };
  for (const CutCase& c : cases) {
    EXPECT_EQ(cut_chunks(c.source, kShard, c.destinations), c.expected) << c.name;
  }
}

namespace fixtures = storage::fixtures;

// A program of hand-made shards and the addresses given to them.
struct Shards {
  low::LowShardId add(mid::TensorType type, std::uint16_t tile, std::optional<std::uint32_t> address,
                      low::ShardDefinition definition = low::shard_definition::Staging{}) {
    low::LowShard shard = fixtures::whole_shard(std::move(type));
    shard.id = low::LowShardId{static_cast<std::uint32_t>(program.shards.size())};
    shard.tile = tile;
    shard.definition = std::move(definition);
    if (address) placement.addresses[shard.id] = *address;
    program.shards.push_back(std::move(shard));
    return program.shards.back().id;
  }
  low::ShardView whole(low::LowShardId id) const {
    const low::LowShard& shard = program.shards[id.index()];
    return low::ShardView{id, shard.extents};
  }
  low::ShardView view(low::LowShardId id, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) const {
    return fixtures::view_of(program.shards[id.index()], ranges);
  }
  ExchangeResult<std::vector<PendingTransfer>> chunks(low::ShardView source, std::vector<low::ShardView> destinations,
                                                      bool byte_copy = false) const {
    return transfer_chunks(program, placement,
                           low::LogicalExchange{std::move(source), std::move(destinations), byte_copy});
  }

  Shards() { program.tile_count = 4; }

  low::LowProgram program;
  place::Placement placement;
};

mid::TensorType f32(graph::TensorShape shape, mid::ElementOrder order = mid::element_order::RowMajor{}) {
  return fixtures::tensor_type(std::move(shape), mid::precision::F32{}, std::move(order));
}

// 8-row blocks of 4 columns, each stored column by column.
mid::ElementOrder column_blocks() {
  return mid::element_order::BlockMajor{mid::block_major_order::Matrix{.row_block = 8, .column_block = 4}};
}

std::vector<std::uint32_t> words_of(const std::vector<PendingTransfer>& chunks) {
  std::vector<std::uint32_t> words;
  for (const PendingTransfer& c : chunks) words.push_back(c.words);
  return words;
}

TEST(TransferChunks, PairsBytesAsStoredUnlessElementOrdersDifferInAnElementTransfer) {
  Shards s;
  const low::LowShardId rows = s.add(f32({8, 8}), 0, 0x1000);
  const low::LowShardId blocks = s.add(f32({8, 8}, column_blocks()), 1, 0x2000);
  const low::LowShardId window = s.add(f32({2, 8}), 2, 0x3000);

  const auto bytes = s.chunks(s.whole(rows), {s.whole(blocks)}, true);
  ASSERT_TRUE(bytes) << debug(bytes.error());
  EXPECT_EQ(*bytes, (std::vector<PendingTransfer>{chunk(0, 0x1000, 64, {{1, 0x2000}}, 0, 0)}));

  // Element (0, 1) of the row-major source is the ninth of the column-stored block.
  const auto elements = s.chunks(s.whole(rows), {s.whole(blocks)});
  ASSERT_TRUE(elements) << debug(elements.error());
  EXPECT_EQ(words_of(*elements), std::vector<std::uint32_t>(64, 1));
  EXPECT_EQ(elements->at(0), chunk(0, 0x1000, 1, {{1, 0x2000}}, 0, 0));
  EXPECT_EQ(elements->at(1), chunk(0, 0x1004, 1, {{1, 0x2020}}, 0, 4));

  // Windows of one element order are read as stored.
  const auto rows_one_and_two = s.chunks(s.view(rows, {{1, 3}, {0, 8}}), {s.whole(window)});
  ASSERT_TRUE(rows_one_and_two) << debug(rows_one_and_two.error());
  EXPECT_EQ(*rows_one_and_two, (std::vector<PendingTransfer>{chunk(0, 0x1020, 16, {{2, 0x3000}}, 0, 0x20)}));
}

TEST(TransferChunks, RefusesWhatCannotBeCutInAlgorithmOrder) {
  Shards s;
  const low::LowShardId source = s.add(f32({4}), 0, 0x1000);
  const low::LowShardId destination = s.add(f32({4}), 1, 0x2000);
  const low::LowShardId alias = s.add(f32({4}), 2, 0x3000, low::shard_definition::Alias{destination});
  const low::LowShardId unplaced = s.add(f32({4}), 3, std::nullopt);
  const low::LowShardId halves =
      s.add(fixtures::tensor_type({3}, mid::precision::F16{}, mid::element_order::RowMajor{}), 0, 0x4000);
  const low::LowShardId other_halves =
      s.add(fixtures::tensor_type({3}, mid::precision::F16{}, mid::element_order::RowMajor{}), 1, 0x4000);
  const low::LowShardId far = s.add(f32({4}), 4, 0x1000);
  struct Case {
    std::string name;
    low::ShardView source;
    std::vector<low::ShardView> destinations;
    ExchangeLoweringError error;
  };
  const std::vector<Case> cases = {
      {"a view of no shard",
       s.whole(source),
       {low::ShardView{low::LowShardId{99}, {}}},
       InvalidProgram{"view of a shard outside the program"}},
      {"a source beyond the tile count",
       s.whole(far),
       {s.whole(destination)},
       InvalidProgram{"source shard on a tile beyond the tile count"}},
      {"an unplaced source", s.whole(unplaced), {s.whole(destination)}, UnplacedShard{}},
      {"an alias destination after a good one",
       s.whole(source),
       {s.whole(destination), s.whole(alias)},
       InvalidDestination{}},
      {"an unplaced destination", s.whole(source), {s.whole(unplaced)}, UnplacedShard{}},
      {"a destination view outside its shard",
       s.whole(source),
       {s.view(destination, {{0, 5}})},
       Storage{storage::storage_error::InvalidView{}}},
      {"no destination", s.view(source, {{0, 5}}), {}, SizeMismatch{}},
      {"a source view outside its shard",
       s.view(source, {{0, 5}}),
       {s.whole(destination)},
       Storage{storage::storage_error::InvalidView{}}},
      {"2-byte elements in 6-byte spans", s.whole(halves), {s.whole(other_halves)}, UnalignedPayload{}},
  };
  for (const Case& c : cases) {
    const auto chunks = s.chunks(c.source, c.destinations);
    ASSERT_FALSE(chunks) << c.name;
    EXPECT_EQ(chunks.error(), c.error) << c.name;
  }
}

TEST(PhaseChunks, ConcatenatesTheTransfersInOrderAndReturnsTheFirstError) {
  Shards s;
  low::ExchangePhase phase;
  for (std::uint16_t t = 0; t < 40; ++t) {
    const low::LowShardId source = s.add(f32({t + 1u}), 0, 0x1000 + 0x100 * t);
    const low::LowShardId destination = s.add(f32({t + 1u}), 1, 0x8000 + 0x100 * t);
    phase.transfers.push_back(low::LogicalExchange{s.whole(source), {s.whole(destination)}, false});
  }
  const auto chunks = phase_chunks(s.program, s.placement, phase);
  ASSERT_TRUE(chunks) << debug(chunks.error());
  ASSERT_EQ(chunks->size(), 40u);
  for (std::uint32_t t = 0; t < 40; ++t) EXPECT_EQ(chunks->at(t).words, t + 1);

  phase.transfers[7].destinations.clear();
  phase.transfers[30].destinations = {low::ShardView{low::LowShardId{999}, {}}};
  EXPECT_EQ(phase_chunks(s.program, s.placement, phase), fail(SizeMismatch{}));
}

}  // namespace
}  // namespace quelm::exchange
