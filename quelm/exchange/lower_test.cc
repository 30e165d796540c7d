/*
 * Exercises lower_exchanges end to end: each test builds a low program with ProgramBuilder, places
 * it either through place::place or through a hand-written shard-to-address map, lowers it on the
 * shared c600 topology and checks the phases, their scheduling problems, the errors, the repeat
 * patches or the exchange log events. Placed results are checked through
 * validate_exchange_schedule, log output through a LogCapture on the exchange channel, and
 * determinism by comparing lowerings run under different worker-pool limits.
 */
#include "quelm/exchange/lower.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "drovan/words.h"
#include "quelm/exchange/validate.h"
#include "quelm/low/testing/log_capture.h"
#include "quelm/place/testing/programs.h"
#include "quelm/testing/wyrand.h"

namespace quelm::exchange {
namespace {

using namespace exchange_lowering_error;
using low::LowShardId;
using place::testing::ProgramBuilder;

// Built once on first use and shared by every test.
const drovan::Topology& c600() {
  static const drovan::Topology topology = drovan::Topology::c600();
  return topology;
}

// No free standard ranges; only the shards in the map get an address, so a shard left out makes
// lowering fail with UnplacedShard.
place::Placement addresses(std::map<LowShardId, std::uint32_t> by_shard) {
  return place::Placement{.free_standard_ranges = {}, .addresses = std::move(by_shard)};
}

// Diagnostics off. A failure is recorded rather than thrown, and an empty LoweredExchanges comes
// back, so the test's later expectations fail instead of crashing.
LoweredExchanges lowered(const ProgramBuilder& builder, const place::Placement& placement) {
  auto result = lower_exchanges(builder.program(), placement, c600(), false);
  if (!result) ADD_FAILURE() << "lowering failed: " << debug(result.error());
  return result.value_or(LoweredExchanges{});
}

TEST(LowerExchanges, AProgramWithoutPhasesGivesNoPhases) {
  const ProgramBuilder builder(3);
  // The tile count comes from the builder even with no phases; fixed_value is 1 here.
  EXPECT_EQ(lowered(builder, {}), (LoweredExchanges{.phases = {}, .problems = {}, .fixed_value = 1, .tile_count = 3}));
}

// A phase with no transfers still yields one physical phase and one problem: every tile is
// inactive, gets a program of just the return instruction, incoming base 0, and no activities or
// patches.
TEST(LowerExchanges, APhaseWithoutTransfersLeavesEveryTileIdle) {
  ProgramBuilder builder(3);
  builder.exchange({});
  const LoweredExchanges result = lowered(builder, {});
  ASSERT_EQ(result.phases.size(), 1u);
  const PhysicalExchangePhase& phase = result.phases[0];
  EXPECT_EQ(phase.event_cycles, 0u);
  EXPECT_EQ(phase.active, std::vector<bool>(3, false));
  EXPECT_EQ(phase.programs, std::vector<std::vector<std::uint32_t>>(3, {drovan::RETURN_INSTRUCTION}));
  EXPECT_EQ(phase.incoming_bases, std::vector<std::uint32_t>(3, 0));
  EXPECT_EQ(phase.activities, std::vector<std::vector<ExchangeActivity>>(3));
  EXPECT_EQ(phase.repeat_patches, std::vector<std::vector<ExchangeRowPatch>>(3));
  EXPECT_EQ(result.problems, (std::vector<ExchangeScheduleProblem>{{{}, low::ExchangePhaseId{0}}}));
}

TEST(LowerExchanges, PlacedTransfersBecomeValidPhasesAndTheirProblems) {
  ProgramBuilder builder(5);
  const LowShardId a = builder.shard(0, 64);
  const LowShardId b = builder.shard(2, 128);
  const LowShardId c = builder.shard(3, 32);
  const LowShardId to_a = builder.shard(1, 64);
  const LowShardId to_b = builder.shard(1, 128);
  const LowShardId to_b_too = builder.shard(3, 128);
  const LowShardId to_c = builder.shard(0, 32);
  builder.exchange({{a, {to_a}}, {b, {to_b, to_b_too}}, {c, {to_c}}});
  builder.exchange({{to_a, {a}}});
  const place::Placement placement = place::place(builder.program()).value();
  const LoweredExchanges result = lowered(builder, placement);
  ASSERT_EQ(result.phases.size(), 2u);
  ASSERT_EQ(result.problems.size(), 2u);
  const PhysicalExchangePhase& first = result.phases[0];
  EXPECT_EQ(first.id, low::ExchangePhaseId{0});
  EXPECT_EQ(result.problems[0].transfers.size(), 3u);
  // The second transfer is b's multicast from tile 2: its 128 bytes become 32 words, and each
  // destination is listed as (tile, placed address).
  EXPECT_EQ(result.problems[0].transfers[1],
            (ExchangeScheduleTransfer{{{1, placement.addresses.at(to_b)}, {3, placement.addresses.at(to_b_too)}},
                                      2,
                                      placement.addresses.at(b),
                                      32}));
  // Tile 0 receives one chunk only, tile 1 two.
  EXPECT_EQ(first.incoming_bases, (std::vector<std::uint32_t>{placement.addresses.at(to_c), 0, 0, 0, 0}));
  // Tile 2 only sends yet counts as active; tile 4 takes part in neither phase.
  EXPECT_EQ(first.active, (std::vector<bool>{true, true, true, true, false}));
  EXPECT_GT(first.event_cycles, 0u);
  // Across both phases, every tile program ends in a return and holds no supervisor sync, and each
  // phase validates against its own problem over the 5 tiles.
  for (std::size_t p = 0; p < result.phases.size(); ++p) {
    const PhysicalExchangePhase& phase = result.phases[p];
    for (const auto& program : phase.programs) {
      EXPECT_EQ(program.back(), drovan::RETURN_INSTRUCTION);
      EXPECT_EQ(std::ranges::count(program, drovan::SYNC_SUPERVISOR_INSTRUCTION), 0);
    }
    const auto valid = validate_exchange_schedule(5, result.problems[p], phase);
    EXPECT_TRUE(valid) << debug(valid.error());
  }
}

TEST(LowerExchanges, DiagnosticsReportEveryPhaseAndChangeNothing) {
  ProgramBuilder builder(4);
  const LowShardId a = builder.shard(0, 64);
  const LowShardId b = builder.shard(2, 32);
  const LowShardId to_a = builder.shard(1, 64);
  const LowShardId to_a_too = builder.shard(3, 64);
  const LowShardId to_b = builder.shard(1, 32);
  builder.exchange({{a, {to_a, to_a_too}}, {b, {to_b}}});
  builder.exchange({{to_b, {b}}});
  const place::Placement placement = place::place(builder.program()).value();
  // The result without diagnostics, which the diagnostic run must equal.
  const LoweredExchanges quiet = lowered(builder, placement);

  // Only events logged while the capture is alive are collected.
  low::testing::LogCapture capture(log::kExchange);
  const auto reported = lower_exchanges(builder.program(), placement, c600(), true);
  ASSERT_TRUE(reported) << debug(reported.error());
  EXPECT_EQ(*reported, quiet);
  const std::string text = capture.text();
  // source_words counts each chunk once (16 + 8), while destination_words counts every destination
  // (16 + 16 + 8 = 40).
  const std::string provenance = debug(builder.program().exchange_phases[0].provenance);
  // Tile 0 multicasts 16 words to tiles 1 and 3, tile 2 sends 8 words to tile 1: tile 1 takes two
  // roles and receives 24 words.
  EXPECT_NE(text.find("[info] exchange scheduler diagnostics phase=0 provenance=" + provenance +
                      " scheduled_chunks=2 multicast_chunks=1 maximum_fanout=2 maximum_endpoint_roles=2 "
                      "source_words=24 destination_words=40 role_word_lower_bound_cycles=24 "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[info] exchange scheduler diagnostics phase=1 "), std::string::npos) << text;
  // One event per phase and nothing else: neither phase is large enough for the large-phase
  // events.
  EXPECT_EQ(std::ranges::count(text, '\n'), 2) << text;
}

TEST(LowerExchanges, RefusesProgramsThePhasesCannotBeScheduledFrom) {
  ProgramBuilder builder(2);
  const LowShardId a = builder.shard(0, 16);
  const LowShardId b = builder.shard(1, 16);
  const LowShardId beyond = builder.shard(2, 16);
  const LowShardId alias = builder.alias(b);
  // Every shard sits at the same address, so each case fails on its tiles or placement and never
  // on an address. `beyond` lives on tile 2 of a 2-tile program.
  const place::Placement placement = addresses({{a, 0x10000}, {b, 0x10000}, {beyond, 0x10000}, {alias, 0x10000}});
  struct Case {
    std::string name;
    std::vector<std::pair<LowShardId, std::vector<LowShardId>>> transfers;
    ExchangeLoweringError error;
  };
  const std::vector<Case> cases = {
      {"a destination beyond the tile count", {{a, {beyond}}}, InvalidDestination{}},
      {"an alias destination", {{a, {alias}}}, InvalidDestination{}},
      {"a source beyond the tile count",
       {{beyond, {a}}},
       InvalidProgram{"source shard on a tile beyond the tile count"}},
      {"an unplaced shard", {{a, {b}}, {b, {builder.shard(0, 16)}}}, UnplacedShard{}},
  };
  // Each case copies the builder, so its phase is the only one lowered. The shard made inside the
  // unplaced case already exists in `builder` before the copies, but it has no address.
  for (const Case& c : cases) {
    ProgramBuilder phases = builder;
    phases.exchange(c.transfers);
    EXPECT_EQ(lower_exchanges(phases.program(), placement, c600(), false), fail(c.error)) << c.name;
  }
  // A topology that does not know every tile of the program.
  ProgramBuilder phases = builder;
  phases.exchange({{a, {b}}});
  // A topology of tile 0 alone: the destination on tile 1 is reported as a fabric Tile error
  // wrapped in Exchange.
  const drovan::Topology one = drovan::Topology::create({0}).value();
  EXPECT_EQ(lower_exchanges(phases.program(), placement, one, false), fail(Exchange{drovan::exchange_error::Tile{1}}));
}

// A repeat on tile 0 whose body sends its iterated shard to tile 1: three iterations of 16 bytes.
struct RepeatedSend {
  // The three elements sit 0x100 apart from 0x10000, matching the run's stride; the body alias is
  // placed at the first element's address, so the built program reads iteration 0.
  RepeatedSend() : builder(2) {
    for (int i = 0; i < 3; ++i) elements.push_back(builder.shard(0, 16));
    body = builder.alias(elements[0]);
    destination = builder.shard(1, 16);
    builder.repeat(builder.tile(0), run(elements, body));
    builder.exchange({{body, {destination}}});
    for (std::uint32_t i = 0; i < 3; ++i) by_shard[elements[i]] = 0x10000 + 0x100 * i;
    by_shard[body] = 0x10000;
    by_shard[destination] = 0x20000;
  }
  // One iterated group over `shards`, with stride 0x100 and alignment 4, in a body on tile 0 run 3
  // times.
  static low::RepeatRun run(std::vector<LowShardId> shards, LowShardId body) {
    return low::RepeatRun{
        .carried = {},
        .invariant = {},
        .iterated = {{.shards = std::move(shards), .body_shard = body, .stride_bytes = 0x100, .alignment = 4}},
        .body = {.items = {}, .tile = 0},
        .provenance = {.operation = std::nullopt, .value = std::nullopt, .reason = low::work_reason::Repeat{}},
        .count = 3};
  }

  ProgramBuilder builder;
  std::vector<LowShardId> elements;
  LowShardId body;
  LowShardId destination;
  std::map<LowShardId, std::uint32_t> by_shard;
};

TEST(LowerExchanges, ASendFromARepeatedShardIsPatchedToEveryIterationsShard) {
  RepeatedSend r;
  const LoweredExchanges result = lowered(r.builder, addresses(r.by_shard));
  ASSERT_EQ(result.phases.size(), 1u);
  const PhysicalExchangePhase& phase = result.phases[0];
  // Tile 1 only receives, so it has nothing to patch.
  EXPECT_TRUE(phase.repeat_patches[1].empty());
  ASSERT_EQ(phase.repeat_patches[0].size(), 1u);
  const ExchangeRowPatch& patch = phase.repeat_patches[0][0];
  const std::uint32_t word = phase.programs[0].at(patch.word_offset);
  ASSERT_EQ(patch.values.size(), 3u);
  // The first value equals the word as built, because the body shard shares the first element's
  // address.
  EXPECT_EQ(patch.values[0], word);
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Only bits 3 to 20 change per iteration, and they hold the word address: for iteration 1 that
    // is 0x10100 / 4 = 0x4040.
    EXPECT_EQ(patch.values[i] & ~0x1FFFF8u, word & ~0x1FFFF8u) << i;
    EXPECT_EQ((patch.values[i] >> 3) & 0x3FFFF, (0x10000 + 0x100 * i) / 4) << i;
  }
}

// Each case changes only the second element's address, so the first and third stay valid.
TEST(LowerExchanges, RepeatPatchesNeedPlacedWordAddressesTheSendFieldHolds) {
  struct Case {
    std::string name;
    std::uint32_t second;  // the second iteration's address; 0 leaves it unplaced
    ExchangeLoweringError error;
  };
  // 0x10102 is not a multiple of 4. The word address of 0x100000 is 0x40000, one past the 0x3FFFF
  // field checked in the test above. Both errors carry the byte address.
  const std::vector<Case> cases = {
      {"unplaced", 0, UnplacedShard{}},
      {"off a word", 0x10102, Exchange{drovan::exchange_error::Address{0x10102}}},
      {"past the address field", 0x100000, Exchange{drovan::exchange_error::Address{0x100000}}},
  };
  for (const Case& c : cases) {
    RepeatedSend r;
    if (c.second == 0) {
      r.by_shard.erase(r.elements[1]);
    } else {
      r.by_shard[r.elements[1]] = c.second;
    }
    EXPECT_EQ(lower_exchanges(r.builder.program(), addresses(r.by_shard), c600(), false), fail(c.error)) << c.name;
  }
}

TEST(LowerExchanges, TwoRepeatsMustGiveOneBodyShardTheSameShardsBeforeAnyPhaseIsLowered) {
  RepeatedSend r;
  r.builder.repeat(r.builder.tile(0), RepeatedSend::run(r.elements, r.body));
  // A second run that gives the body shard the same list is accepted.
  EXPECT_TRUE(lower_exchanges(r.builder.program(), addresses(r.by_shard), c600(), false));
  // One list is shorter than the constructor's run; the other holds the same shards in another
  // order. Either one makes the two runs disagree.
  for (const auto& other : {std::vector<LowShardId>{r.elements[0], r.elements[1]},
                            std::vector<LowShardId>{r.elements[0], r.elements[2], r.elements[1]}}) {
    RepeatedSend differing;
    // The constructor already added the original run, so this adds a second, differing one.
    differing.builder.repeat(differing.builder.tile(0), RepeatedSend::run(other, differing.body));
    // Nothing is placed: the phase would fail, but the rows are compared first.
    EXPECT_EQ(lower_exchanges(differing.builder.program(), {}, c600(), false), fail(IncompatibleRepeatRows{}));
  }
}

// `count` one-word transfers from tile 0 to tile 1, each its own shard; `repeated` of them write the
// same word of tile 1.
std::pair<ProgramBuilder, place::Placement> one_word_transfers(std::uint32_t count, std::uint32_t repeated) {
  ProgramBuilder builder(2);
  std::map<LowShardId, std::uint32_t> by_shard;
  std::vector<std::pair<LowShardId, std::vector<LowShardId>>> transfers;
  for (std::uint32_t i = 0; i < count; ++i) {
    const LowShardId source = builder.shard(0, 4);
    const LowShardId destination = builder.shard(1, 4);
    // Sources are 8 bytes apart, so no two share a word.
    by_shard[source] = 0x10000 + 8 * i;
    // With count 3 and repeated 2, transfers 0 and 1 both write 0x40000 and transfer 2 writes
    // 0x40008.
    by_shard[destination] = i < repeated ? 0x40000 : 0x40000 + 4 * i;
    transfers.push_back({source, {destination}});
  }
  builder.exchange(transfers);
  return {builder, addresses(by_shard)};
}

// Large-phase events appear above 1000 chunks: 1001 logs three events and 1000 logs none. A
// repeated destination word alone logs only the prepared event.
TEST(LowerExchanges, LargePhasesAndRepeatedDestinationsAreReported) {
  struct Case {
    std::string name;
    std::uint32_t count;
    std::uint32_t repeated;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"1001 chunks",
       1001,
       0,
       {"prepared large physical exchange phase", "optimized physical exchange schedule",
        "finished large physical exchange phase"}},
      {"1000 chunks", 1000, 0, {}},
      {"3 chunks, two writing one word", 3, 2, {"prepared large physical exchange phase"}},
  };
  for (const Case& c : cases) {
    const auto [builder, placement] = one_word_transfers(c.count, c.repeated);
    low::testing::LogCapture capture(log::kExchange);
    ASSERT_TRUE(lower_exchanges(builder.program(), placement, c600(), false)) << c.name;
    const std::string text = capture.text();
    std::size_t lines = 0;
    for (const std::string& event : c.events) {
      EXPECT_NE(text.find("[info] " + event), std::string::npos) << c.name << ": " << event << "\n" << text;
    }
    // The line count must equal the expected events, so no other event is logged.
    for (char ch : text) lines += ch == '\n' ? 1 : 0;
    EXPECT_EQ(lines, c.events.size()) << c.name << "\n" << text;
  }
  // 1001 chunks with two sharing one word: the event fields are checked against the transfer
  // count, the two identical destinations, and tile 1's program size and the phase's event cycles.
  const auto [builder, placement] = one_word_transfers(1001, 2);
  low::testing::LogCapture capture(log::kExchange);
  const LoweredExchanges result = lower_exchanges(builder.program(), placement, c600(), false).value();
  const PhysicalExchangePhase& phase = result.phases[0];
  const std::string text = capture.text();
  EXPECT_NE(text.find("phase=0 transfers=1001 maximum_identical_destinations=2"), std::string::npos) << text;
  EXPECT_NE(text.find("selected_kind=full-duplex neighborhood_improvements=0"), std::string::npos) << text;
  EXPECT_NE(text.find("phase=0 tile=1 row_words=" + std::to_string(phase.programs[1].size()) +
                      " horizon=" + std::to_string(phase.event_cycles)),
            std::string::npos)
      << text;
}

TEST(LowerExchanges, TheResultDoesNotDependOnTheThreadCount) {
  quelm::testing::WyRand rng(quelm::testing::seed_word("threads"));
  ProgramBuilder builder(8);
  std::map<LowShardId, std::uint32_t> by_shard;
  std::vector<std::uint32_t> next(8, 0x10000);
  // Shards of a tile are laid end to end from 0x10000, so no two placed shards overlap.
  const auto shard = [&](std::uint16_t tile, std::uint32_t bytes) {
    const LowShardId id = builder.shard(tile, bytes);
    by_shard[id] = next[tile];
    next[tile] += bytes;
    return id;
  };
  for (int phase = 0; phase < 3; ++phase) {
    std::vector<std::pair<LowShardId, std::vector<LowShardId>>> transfers;
    for (int t = 0; t < 60; ++t) {
      const auto source = static_cast<std::uint16_t>(rng.range(0, 7));
      // Payloads of 4 to 24000 bytes, always whole words.
      const std::uint32_t bytes = 4 * rng.range(1, 6000);
      std::vector<LowShardId> destinations;
      for (std::uint16_t tile = 0; tile < 8; ++tile) {
        // Each tile other than the source becomes a destination with one chance in six (range is
        // inclusive, as the 8-tile source draw shows).
        if (tile != source && rng.range(0, 5) == 0) destinations.push_back(shard(tile, bytes));
      }
      // A transfer with no drawn destination goes to the next tile, wrapping around: source 7
      // sends to tile 0.
      if (destinations.empty()) destinations.push_back(shard(static_cast<std::uint16_t>((source + 1) % 8), bytes));
      transfers.push_back({shard(source, bytes), destinations});
    }
    builder.exchange(transfers);
  }
  const place::Placement placement = addresses(by_shard);
  std::vector<LoweredExchanges> results;
  for (const std::size_t threads : {1u, 2u, 8u}) {
    // The limit holds only while `limit` lives, so each lowering runs under its own thread count.
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    results.push_back(lowered(builder, placement));
  }
  ASSERT_EQ(results[0].phases.size(), 3u);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

}  // namespace
}  // namespace quelm::exchange
