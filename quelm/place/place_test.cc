/*
 * Tests for place, place_with_standard_ranges and allocation_bytes, each built from a small low
 * program assembled with ProgramBuilder. A test either checks the exact refusal place returns, or
 * checks concrete addresses and free standard ranges in the resulting Placement. The refusal cases
 * show the order of the checks. Malformed sharing and program shape are refused before anything is
 * allocated, alias definitions are checked before repeats, and iterated-group checks run before
 * tile storage is fitted. Reuse tests pair two shards that must or must not share bytes, depending
 * on where each one's last use falls. Thread-count tests run under scoped tbb::global_control
 * limits and expect one result at every count.
 */
#include "quelm/place/place.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quelm/low/testing/log_capture.h"
#include "quelm/place/testing/programs.h"
#include "quelm/place/tile_job.h"

namespace quelm::place {
namespace {

using low::LowShardId;
using mid::MemoryClass;
using testing::distinct_elements;
using testing::operand;
using testing::operator_requirements;
using testing::ProgramBuilder;

// Flagged storage rounds to whole elements of a different size per class: 0x4001 standard bytes
// round to 0x8000, and 0x10 interleaved bytes also round to 0x8000.
constexpr MemoryClass kStandard = MemoryClass::Ipu21Standard;
constexpr MemoryClass kInterleaved = MemoryClass::Ipu21Interleaved;

// Provenance for every test repeat: it has no operation and no value, only the Repeat reason.
low::WorkProvenance repeat_provenance() {
  return {.operation = std::nullopt, .value = std::nullopt, .reason = low::work_reason::Repeat{}};
}

// Builds a repeat on the given tile with an empty body, count 2 and no carried, invariant or
// iterated values. Callers push what they need into it before handing it to
// ProgramBuilder::repeat.
low::RepeatRun repeat_run(std::uint16_t tile) {
  return low::RepeatRun{.carried = {},
                        .invariant = {},
                        .iterated = {},
                        .body = {.items = {}, .tile = tile},
                        .provenance = repeat_provenance(),
                        .count = 2};
}

// Records a test failure on refusal instead of stopping, so later expectations still run; on
// refusal it returns an empty Placement.
Placement placed(const ProgramBuilder& builder) {
  auto placement = place(builder.program());
  if (!placement) ADD_FAILURE() << "placement failed: " << debug(placement.error());
  return placement.value_or(Placement{});
}

// Wraps an error in the unexpected form that place returns, so a whole result can be compared with
// EXPECT_EQ.
std::unexpected<PlacementError> refused(PlacementError error) { return std::unexpected(std::move(error)); }

// True when the half-open ranges [a, a + a_bytes) and [b, b + b_bytes) share no byte. Touching
// counts as disjoint: 0x100 + 0x40 <= 0x140.
bool disjoint(std::uint32_t a, std::uint32_t a_bytes, std::uint32_t b, std::uint32_t b_bytes) {
  return a + a_bytes <= b || b + b_bytes <= a;
}

// One refusal case: a name for the failure message, a callback that corrupts a fresh two-tile
// program, and the exact error place must return.
struct RefusalCase {
  std::string name;
  std::function<void(ProgramBuilder&)> build;
  PlacementError error;
};

TEST(PlaceTest, MalformedSharingIsRefusedBeforeAnythingIsPlaced) {
  // Builds a carried entry from its four shards in order: input, argument, yielded value and
  // result.
  const auto carried = [](LowShardId input, LowShardId argument, LowShardId yielded, LowShardId result) {
    return low::RepeatCarried{input, argument, yielded, result};
  };
  const RefusalCase cases[] = {
      {"an alias naming the shard count",
       [](ProgramBuilder& b) {
         b.shard(0, 16);
         // With two shards defined, alias id 2 equals the shard count and so names no shard.
         b.shard(0, 16, kStandard, low::shard_definition::Alias{{2}});
       },
       placement_error::InvalidAlias{2}},
      {"an alias whose own id is out of range",
       [](ProgramBuilder& b) {
         b.alias(b.shard(0, 16));
         // Overwrites the alias shard's own id after it is built, so the id no longer matches its
         // position; the error carries that bad id.
         b.program().shards[1].id = {9};
       },
       placement_error::InvalidAlias{9}},
      {"an alias of a shard on another tile",
       [](ProgramBuilder& b) { b.shard(1, 16, kStandard, low::shard_definition::WritableAlias{b.shard(0, 16)}); },
       placement_error::IncompatibleAlias{}},
      {"an alias in another memory class",
       [](ProgramBuilder& b) { b.shard(0, 16, kInterleaved, low::shard_definition::Alias{b.shard(0, 16)}); },
       placement_error::IncompatibleAlias{}},
      {"a carried value across two tiles",
       [&](ProgramBuilder& b) {
         low::RepeatRun run = repeat_run(0);
         // The yielded shard lies on tile 1, while the repeat and the other three carried shards
         // lie on tile 0, so the four cannot share one storage.
         run.carried.push_back(carried(b.shard(0, 16), b.shard(0, 16), b.shard(1, 16), b.shard(0, 16)));
         b.repeat(b.tile(0), std::move(run));
       },
       placement_error::IncompatibleAlias{}},
      {"a carried result out of range",
       [&](ProgramBuilder& b) {
         low::RepeatRun run = repeat_run(0);
         // Id 7 lies past the three shards this case defines, and it is reported as an invalid
         // alias rather than as a repeat error.
         run.carried.push_back(carried(b.shard(0, 16), b.shard(0, 16), b.shard(0, 16), {7}));
         b.repeat(b.tile(0), std::move(run));
       },
       placement_error::InvalidAlias{7}},
      {"an invariant argument out of range",
       [](ProgramBuilder& b) {
         low::RepeatRun run = repeat_run(0);
         // The invariant's argument names id 5, while only one shard exists.
         run.invariant.push_back({b.shard(0, 16), {5}});
         b.repeat(b.tile(0), std::move(run));
       },
       placement_error::InvalidAlias{5}},
      {"an iterated input without shards",
       [](ProgramBuilder& b) {
         low::RepeatRun run = repeat_run(0);
         // An iterated input needs at least one member shard; an empty list is refused as a stride
         // error.
         run.iterated.push_back({.shards = {}, .body_shard = b.shard(0, 16), .stride_bytes = 16, .alignment = 4});
         b.repeat(b.tile(0), std::move(run));
       },
       placement_error::IteratedStride{}},
      {"a later iterated member out of range",
       [](ProgramBuilder& b) {
         low::RepeatRun run = repeat_run(0);
         // The first member is valid, so the check reaches the second member, id 8, and reports
         // it.
         run.iterated.push_back(
             {.shards = {b.shard(0, 16), {8}}, .body_shard = b.shard(0, 16), .stride_bytes = 16, .alignment = 4});
         b.repeat(b.tile(0), std::move(run));
       },
       placement_error::InvalidAlias{8}},
      // Its own tile's job would place it a second time, alone.
      {"a later iterated member on another tile than the repeat",
       [](ProgramBuilder& b) {
         low::RepeatRun run = repeat_run(0);
         run.iterated.push_back({.shards = {b.shard(0, 16), b.shard(1, 16)},
                                 .body_shard = b.shard(0, 16),
                                 .stride_bytes = 16,
                                 .alignment = 4});
         b.repeat(b.tile(0), std::move(run));
       },
       placement_error::IncompatibleAlias{}},
      {"an invalid alias before an invalid repeat",
       [](ProgramBuilder& b) {
         low::RepeatRun run = repeat_run(0);
         run.invariant.push_back({b.shard(0, 16), {5}});
         b.repeat(b.tile(0), std::move(run));
         // This alias error is defined after the repeat's invariant error, yet InvalidAlias{6} is
         // the one expected, so alias definitions are checked before repeats.
         b.shard(0, 16, kStandard, low::shard_definition::Alias{{6}});
       },
       placement_error::InvalidAlias{6}},
      {"a kernel index out of range", [](ProgramBuilder& b) { b.tile(0).items.push_back(low::work_item::Kernel{3}); },
       placement_error::InvalidProgram{"work item index out of range"}},
      {"a shard beyond the tile count", [](ProgramBuilder& b) { b.shard(2, 16); },
       placement_error::InvalidProgram{"shard on a tile beyond the tile count"}},
      {"a repeat inside its own body",
       [](ProgramBuilder& b) {
         low::RepeatRun run = repeat_run(0);
         // The body names repeat 0, which is the very repeat being added.
         run.body.items.push_back(low::work_item::Repeat{0});
         b.repeat(b.tile(0), std::move(run));
       },
       placement_error::InvalidProgram{"repeat inside its own body"}},
  };
  // Each case starts from a fresh two-tile builder, so tile 1 exists and tile 2 is past the count.
  for (const RefusalCase& c : cases) {
    ProgramBuilder builder(2);
    c.build(builder);
    // The whole expected value is compared, so a successful placement where a refusal was due also
    // fails.
    EXPECT_EQ(place(builder.program()), std::unexpected(c.error)) << c.name;
  }
}

TEST(PlaceTest, StandardRangesMustLieApartBelowInterleavedMemory) {
  struct Case {
    std::string name;
    std::vector<AddressRange> ranges;
    // Position in the list of the first range that is rejected, or nullopt when the whole list is
    // accepted.
    std::optional<std::uint32_t> refused;
  };
  // Ranges are half-open. {0x1FFF, 0x2100} overlaps range 0, [0x1000, 0x2000), by one byte, and it
  // is not the range's neighbour, so every earlier range is checked. [0x1000, 0x3000) only touches
  // [0x3000, 0x4000). Empty and unsorted ranges are accepted.
  const Case cases[] = {
      {"inverted", {{0x2000, 0x1000}}, 0},
      {"passing into interleaved memory", {{0x1000, 0x2000}, {0x70000, 0x80001}}, 1},
      {"overlapping an earlier one", {{0x1000, 0x2000}, {0x3000, 0x4000}, {0x1FFF, 0x2100}}, 2},
      {"touching, empty and out of order", {{0x3000, 0x4000}, {0x1000, 0x3000}, {0x500, 0x500}}, std::nullopt},
  };
  // One tile with a single shard is enough for the range checks to run.
  ProgramBuilder builder(1);
  builder.shard(0, 16);
  for (const Case& c : cases) {
    const auto placement = place_with_standard_ranges(builder.program(), c.ranges);
    if (c.refused) {
      EXPECT_EQ(placement, refused(placement_error::InvalidStandardRange{*c.refused})) << c.name;
    } else {
      EXPECT_TRUE(placement.has_value()) << c.name;
    }
  }
}

TEST(PlaceTest, SharedStorageGetsOneAddressCarriedAcrossTiles) {
  ProgramBuilder b(2);
  const LowShardId filler = b.shard(1, 64);
  const LowShardId a = b.shard(1, 32);
  // alias_c aliases alias_b, which aliases a: a chain of two aliases that must resolve to a's one
  // storage.
  const LowShardId alias_b = b.alias(a);
  const LowShardId alias_c = b.alias(alias_b, true);
  // A repeat on tile 1 carrying a value: its input, argument, yield and result share storage.
  low::RepeatRun run = repeat_run(1);
  const LowShardId input = b.shard(1, 48);
  const LowShardId argument = b.shard(1, 48);
  const LowShardId yielded = b.shard(1, 48);
  const LowShardId result = b.shard(1, 48);
  run.carried.push_back({input, argument, yielded, result});
  // Inside the body the argument is read and the yielded value written by the same kernel, yet the
  // two must still share one address.
  b.kernel(run.body, {argument}, yielded);
  b.kernel(b.tile(1), {}, filler);
  b.repeat(b.tile(1), std::move(run));
  const Placement placement = placed(b);
  EXPECT_EQ(placement.addresses.at(alias_b), placement.addresses.at(a));
  EXPECT_EQ(placement.addresses.at(alias_c), placement.addresses.at(a));
  for (const LowShardId member : {argument, yielded, result}) {
    EXPECT_EQ(placement.addresses.at(member), placement.addresses.at(input));
  }
  // Tile 0 holds no shards, so its free list is the whole standard range below interleaved memory
  // plus the interleaved region, which standard storage may also use.
  EXPECT_EQ(placement.free_standard_ranges[0],
            (std::vector<AddressRange>{{IPU21_DATA_BASE, IPU21_INTERLEAVED_MEMORY_BASE},
                                       {IPU21_INTERLEAVED_MEMORY_BASE, IPU21_INTERLEAVED_REGION_LIMIT}}));
}

TEST(PlaceTest, UnusedShardsArePlacedUnlessUnmaterialized) {
  ProgramBuilder b(1);
  const LowShardId unused = b.shard(0, 16);
  const LowShardId deferred = b.shard(0, 16, kStandard, low::shard_definition::Unmaterialized{});
  const LowShardId read = b.shard(0, 16, kStandard, low::shard_definition::Unmaterialized{});
  b.kernel(b.tile(0), {read}, b.shard(0, 16));
  const Placement placement = placed(b);
  // A plain shard gets storage even with no use; an unmaterialized shard gets storage only when
  // something reads it.
  EXPECT_TRUE(placement.addresses.contains(unused));
  EXPECT_FALSE(placement.addresses.contains(deferred));
  EXPECT_TRUE(placement.addresses.contains(read));
  // Three addresses: unused, read and the kernel's output. deferred is the only shard left out.
  EXPECT_EQ(placement.addresses.size(), 3u);
}

// Each case's `later` shard would take `live` shard's bytes if `live` died at its last work item.
TEST(PlaceTest, StorageIsReusedOnlyOnceItsLastUseHasPassed) {
  struct Case {
    std::string name;
    std::function<std::pair<LowShardId, LowShardId>(ProgramBuilder&)> build;
    // Whether the pair must get the same address; otherwise their 64-byte spans must not overlap.
    bool shared;
  };
  const Case cases[] = {
      {"an input lives from step 0 even when read late",
       [](ProgramBuilder& b) {
         const LowShardId input = b.shard(0, 64);
         b.input({input});
         const LowShardId early = b.shard(0, 64);
         b.kernel(b.tile(0), {}, early);
         b.kernel(b.tile(0), {early}, b.shard(0, 8));
         // early is written and read by the first two kernels, and input is read only by the
         // third. Had input's life begun at that read, it could take early's bytes.
         b.kernel(b.tile(0), {input}, b.shard(0, 8));
         return std::pair(early, input);
       },
       false},
      {"an output lives to its tile's end",
       [](ProgramBuilder& b) {
         const LowShardId output = b.shard(0, 64);
         b.output({output});
         // The output's only work item comes before later is written; only its place in the output
         // list keeps its bytes apart.
         b.kernel(b.tile(0), {}, output);
         const LowShardId later = b.shard(0, 64);
         b.kernel(b.tile(0), {}, later);
         return std::pair(output, later);
       },
       false},
      // Output shard 1 lies on tile 0, not on tile 1: it must not live only to tile 1's end.
      {"an output shard off its list position lives to its own tile's end",
       [](ProgramBuilder& b) {
         const LowShardId first = b.shard(0, 64);
         const LowShardId second = b.shard(0, 64);
         b.output({first, second});
         b.kernel(b.tile(0), {}, first);
         b.kernel(b.tile(0), {}, second);
         const LowShardId later = b.shard(0, 64);
         b.kernel(b.tile(0), {}, later);
         // second sits at output-list position 1. Tile 1 has no work, so a lifetime ending at tile
         // 1's end would free second before later is written.
         return std::pair(second, later);
       },
       false},
      {"a result never takes the bytes of what its kernel reads",
       [](ProgramBuilder& b) {
         const LowShardId operand = b.shard(0, 64);
         b.kernel(b.tile(0), {}, operand);
         const LowShardId result = b.shard(0, 64);
         // One kernel reads operand and writes result, so both are live at that item even though
         // operand is never read again.
         b.kernel(b.tile(0), {operand}, result);
         return std::pair(operand, result);
       },
       false},
      {"a later result takes the bytes of a dead operand",
       [](ProgramBuilder& b) {
         const LowShardId first = b.shard(0, 64);
         b.kernel(b.tile(0), {}, first);
         const LowShardId second = b.shard(0, 64);
         b.kernel(b.tile(0), {first}, second);
         const LowShardId third = b.shard(0, 64);
         // first is last read by the second kernel and third is written by the third, so third
         // reuses first's bytes; the test expects the exact same address.
         b.kernel(b.tile(0), {second}, third);
         return std::pair(first, third);
       },
       true},
      {"a carried value lives through its repeat's body and on to its end",
       [](ProgramBuilder& b) {
         low::RepeatRun run = repeat_run(0);
         const LowShardId carried = b.shard(0, 64);
         const LowShardId scratch = b.shard(0, 64);
         // All four carried roles use one shard, so a single storage stands for the value through
         // every iteration.
         run.carried.push_back({carried, carried, carried, carried});
         // scratch is written and read only inside the body; it would take carried's bytes if
         // carried died where the repeat begins.
         b.kernel(run.body, {}, scratch);
         b.kernel(run.body, {scratch}, b.shard(0, 8));
         b.repeat(b.tile(0), std::move(run));
         return std::pair(carried, scratch);
       },
       false},
      // Tile 1 enters the phase at a later step; only tile 0's step counts for a shard of tile 0.
      {"a shard sent in an exchange phase lives to its own tile's step of the phase",
       [](ProgramBuilder& b) {
         // Five kernels run on tile 1 before the phase, while tile 0 reaches the phase after a
         // single kernel.
         for (int i = 0; i < 5; ++i) b.kernel(b.tile(1), {}, b.shard(1, 8));
         const LowShardId local = b.shard(0, 64);
         b.kernel(b.tile(0), {}, local);
         const LowShardId remote = b.shard(1, 64);
         // local is sent at tile 0's step of the phase, and later is written after it, so later
         // takes local's bytes. Counted at tile 1's later step, local would still be live.
         b.exchange({{b.shard(1, 64), {remote}}, {local, {b.shard(1, 64)}}});
         const LowShardId later = b.shard(0, 64);
         b.kernel(b.tile(0), {}, later);
         return std::pair(local, later);
       },
       true},
  };
  // Two tiles give the exchange case a peer tile; addresses are compared over the 64 bytes both
  // shards of each pair have.
  for (const Case& c : cases) {
    ProgramBuilder builder(2);
    const auto [a, b] = c.build(builder);
    const Placement placement = placed(builder);
    const std::uint32_t address_a = placement.addresses.at(a);
    const std::uint32_t address_b = placement.addresses.at(b);
    if (c.shared) {
      EXPECT_EQ(address_a, address_b) << c.name;
    } else {
      EXPECT_TRUE(disjoint(address_a, 64, address_b, 64)) << c.name;
    }
  }
}

TEST(PlaceTest, StandardStorageSpillsAboveTheInterleavedHighWaterMark) {
  struct Case {
    std::string name;
    std::uint32_t interleaved_bytes;
    // Expected address of the large shard; the free range above it starts where it ends.
    std::uint32_t spill_start;
  };
  // The spill starts at the interleaved high-water mark rounded up to a whole 0x8000 element. One
  // byte and exactly 0x8000 bytes both give 0x88000; no interleaved storage gives 0x80000.
  const Case cases[] = {
      {"no interleaved storage", 0, 0x80000},
      {"interleaved storage one byte past its base", 1, 0x88000},
      {"interleaved storage of one whole element", 0x8000, 0x88000},
  };
  for (const Case& c : cases) {
    ProgramBuilder b(1);
    // The interleaved shard is an input, so it is live from the start together with the large
    // shard and they cannot share bytes.
    if (c.interleaved_bytes > 0) b.input({b.shard(0, c.interleaved_bytes, kInterleaved)});
    // Too large for the standard range below interleaved memory.
    const LowShardId large = b.shard(0, 200000);
    b.input({large});
    const Placement placement = placed(b);
    EXPECT_EQ(placement.addresses.at(large), c.spill_start) << c.name;
    // The range below interleaved memory stays whole, so the large shard used none of it; the
    // remaining free range starts at the spilled shard's end.
    EXPECT_EQ(placement.free_standard_ranges[0],
              (std::vector<AddressRange>{{IPU21_DATA_BASE, IPU21_INTERLEAVED_MEMORY_BASE},
                                         {c.spill_start + 200000, IPU21_INTERLEAVED_REGION_LIMIT}}))
        << c.name;
  }
}

TEST(PlaceTest, RequestsReachTheArenaGroupsFirstThenRootsInOrder) {
  ProgramBuilder b(1);
  // A single root of lower index than the group's, with the same lifetime (the repeat's two steps).
  const LowShardId single = b.shard(0, 0x100, kInterleaved);
  const LowShardId first = b.shard(0, 0x100, kInterleaved);
  const LowShardId second = b.shard(0, 0x100, kInterleaved);
  low::RepeatRun run = repeat_run(0);
  run.invariant.push_back({single, single});
  run.iterated.push_back({.shards = {first, second}, .body_shard = first, .stride_bytes = 0x100, .alignment = 0});
  b.repeat(b.tile(0), std::move(run));
  const Placement placement = placed(b);
  // The group is placed before the single root, though single has the lower index: first at
  // 0x80000, second one stride on at 0x80100, and single after both at 0x80200.
  EXPECT_EQ(placement.addresses.at(first), 0x80000u);
  EXPECT_EQ(placement.addresses.at(second), 0x80100u);
  EXPECT_EQ(placement.addresses.at(single), 0x80200u);
}

TEST(PlaceTest, RootsAlignToFourAndToWholeElementsWhenFlagged) {
  {
    ProgramBuilder b(1);
    const LowShardId plain = b.shard(0, 16);
    b.input({plain});
    // A single standard range starting at an odd address, so the shard's address must be rounded
    // up.
    const std::vector<AddressRange> ranges = {{0x1001, 0x2000}};
    const auto placement = place_with_standard_ranges(b.program(), ranges);
    ASSERT_TRUE(placement.has_value());
    // 0x1001 rounded up to a multiple of 4 is 0x1004.
    EXPECT_EQ(placement->addresses.at(plain), 0x1004u) << "alignment 0 counts as 4";
  }
  {
    // Both interleaved operands need elements of their own: the first takes a whole 32 KiB element.
    ProgramBuilder b(1);
    const LowShardId flagged = b.shard(0, 0x10, kInterleaved);
    const LowShardId plain = b.shard(0, 0x10, kInterleaved);
    const LowShardId output = b.shard(0, 0x10, kInterleaved);
    b.input({flagged, plain});
    // The relation requires input 0 (flagged) and the output to lie in distinct memory elements;
    // plain is outside the relation.
    b.kernel(
        b.tile(0), {flagged, plain}, output,
        operator_requirements({operand(), operand()}, operand(),
                              {distinct_elements({mid::memory_endpoint::Input{0}, mid::memory_endpoint::Output{}})}));
    const Placement placement = placed(b);
    // flagged fills the element [0x80000, 0x88000) and plain takes the next free address, 0x88000.
    // output needs its own element, so it skips past plain's 0x10 bytes to the element boundary
    // 0x90000.
    EXPECT_EQ(placement.addresses.at(flagged), 0x80000u);
    EXPECT_EQ(placement.addresses.at(plain), 0x88000u);
    EXPECT_EQ(placement.addresses.at(output), 0x90000u);
  }
}

TEST(PlaceTest, AllocationBytesAreTheLargestMemberWithTailInWholeElementsWhenFlagged) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> members;
    MemoryClass memory_class;
    // Requirement applied to the whole member set: its alignment, tail bytes added on top of the
    // largest member, and whether the size rounds to whole memory elements.
    StorageRequirement requirement;
    std::expected<std::uint32_t, PlacementError> bytes;
  };
  // Worked values. 0x30 + 8 = 0x38. Standard elements are 0x4000 bytes, so 0x4001 needs two
  // (0x8000) and 0x4000 needs one. 0x3FFC + 8 = 0x4004 rounds to 0x8000, so the tail is added
  // before rounding. 0x10 + 0xFFFFFFF8, and 0xFFFFF000 rounded up to 0x100000000, both exceed 32
  // bits. An empty member list is also refused as Overflow.
  const Case cases[] = {
      {"largest member", {0x30, 0x50, 0x40}, kStandard, {}, 0x50},
      {"tail on top", {0x30}, kStandard, {.alignment = 0, .access_tail_bytes = 8, .memory_element = false}, 0x38},
      {"flagged standard, 16 KiB + 1",
       {0x4001},
       kStandard,
       {.alignment = 0, .access_tail_bytes = 0, .memory_element = true},
       0x8000},
      {"flagged standard, exactly 16 KiB",
       {0x4000},
       kStandard,
       {.alignment = 0, .access_tail_bytes = 0, .memory_element = true},
       0x4000},
      {"flagged interleaved",
       {0x10},
       kInterleaved,
       {.alignment = 0, .access_tail_bytes = 0, .memory_element = true},
       0x8000},
      {"tail counted before rounding",
       {0x3FFC},
       kStandard,
       {.alignment = 0, .access_tail_bytes = 8, .memory_element = true},
       0x8000},
      {"tail past 32 bits",
       {0x10},
       kStandard,
       {.alignment = 0, .access_tail_bytes = 0xFFFFFFF8, .memory_element = false},
       refused(placement_error::Overflow{})},
      {"rounding past 32 bits",
       {0xFFFFF000},
       kStandard,
       {.alignment = 0, .access_tail_bytes = 0, .memory_element = true},
       refused(placement_error::Overflow{})},
      {"no members", {}, kStandard, {}, refused(placement_error::Overflow{})},
  };
  for (const Case& c : cases) {
    ProgramBuilder b(1);
    std::vector<std::uint32_t> members;
    // Members are passed as raw indices of shards in the case's memory class, all on tile 0.
    for (const std::uint32_t bytes : c.members) members.push_back(b.shard(0, bytes, c.memory_class).value);
    EXPECT_EQ(allocation_bytes(b.program(), members, c.requirement), c.bytes) << c.name;
  }
  // A shard of 2^32 bytes: 2^16 x 2^16 one-byte elements.
  ProgramBuilder b(1);
  // Copies a one-byte shard and widens its extents and shape to 0x10000 by 0x10000, then adds it
  // as a new shard.
  low::LowShard huge = b.program().shards.at(b.shard(0, 1).index());
  huge.extents = {{0, 0, 0x10000, 0x10000}, {1, 0, 0x10000, 0x10000}};
  huge.tensor_type.shape = {0x10000, 0x10000};
  const std::uint32_t index = b.shard(std::move(huge)).value;
  // The 2^32-byte size overflows while storage computes it, so the refusal is the storage layer's
  // Overflow wrapped in Storage, not placement's own Overflow.
  EXPECT_EQ(allocation_bytes(b.program(), std::vector{index}, {}),
            refused(placement_error::Storage{storage::storage_error::Overflow{}}));
}

TEST(PlaceTest, IteratedGroupsMustFitTheirStrideAndNotShareRoots) {
  {
    ProgramBuilder b(1);
    low::RepeatRun run = repeat_run(0);
    const LowShardId first = b.shard(0, 0x100);
    // The middle member is 0x101 bytes, one more than the 0x100 stride, so the group cannot be
    // laid out at that spacing.
    run.iterated.push_back({.shards = {first, b.shard(0, 0x101), b.shard(0, 0x100)},
                            .body_shard = b.alias(first),
                            .stride_bytes = 0x100,
                            .alignment = 4});
    b.repeat(b.tile(0), std::move(run));
    EXPECT_EQ(place(b.program()), refused(placement_error::IteratedStride{}));
  }
  {
    // Refused before anything is allocated, though the tile's storage would not fit either.
    ProgramBuilder b(1);
    b.input({b.shard(0, 0xE0000), b.shard(0, 0xE0000)});
    const LowShardId first = b.shard(0, 0x100);
    const LowShardId second = b.shard(0, 0x100);
    // Two repeats iterate over the same two shards, so their groups share roots and the placement
    // is refused as an overlap.
    for (int repeat = 0; repeat < 2; ++repeat) {
      low::RepeatRun run = repeat_run(0);
      run.iterated.push_back({.shards = {first, second}, .body_shard = first, .stride_bytes = 0x100, .alignment = 4});
      b.repeat(b.tile(0), std::move(run));
    }
    EXPECT_EQ(place(b.program()), refused(placement_error::IteratedOverlap{}));
  }
}

TEST(PlaceTest, StorageThatDoesNotFitIsLoggedOnceAndRefused) {
  // Captures output of the place log so the refusal's log line can be inspected.
  low::testing::LogCapture capture(log::kPlace);
  ProgramBuilder b(2);
  // Both 300000-byte inputs on tile 1 are live from the start, and the second cannot fit beside
  // the first.
  b.input({b.shard(1, 300000), b.shard(1, 300000)});
  EXPECT_EQ(place(b.program()), refused(placement_error::OutOfMemory{1, kStandard, 300000}));
  const std::string text = capture.text();
  const std::string message = "tile allocation does not fit";
  // find and rfind agree only when the message appears at most once, so a second log line for the
  // same refusal fails here.
  ASSERT_EQ(text.find(message), text.rfind(message)) << text;
  // The line shows the failing request's state: the first input holds [524288, 824288), and the
  // two free ranges hold 162080 and 125984 bytes, each less than 300000.
  EXPECT_NE(text.find("[error] tile allocation does not fit tile=1 class=Ipu21Standard bytes=300000 alignment=4 "
                      "first=0 last=0 free=[AddressRange(362208, 524288), AddressRange(824288, 950272)] "
                      "active=[ActiveAllocation { until: 0, start: 524288, size: 300000 }] tensor_type=TensorType {"),
            std::string::npos)
      << text;
}

TEST(PlaceTest, OfSeveralFailingTilesTheLowestIsReportedAtAnyThreadCount) {
  ProgramBuilder b(64);
  for (std::uint16_t tile = 0; tile < 64; ++tile) b.input({b.shard(tile, 1000)});
  // Tiles 40, 9 and 60 get extra storage on top of their 1000-byte input; the refusal must name
  // tile 9, the lowest of the failing tiles.
  b.input({b.shard(40, 0x70000)});
  b.input({b.shard(9, 0x80000)});
  b.input({b.shard(60, 0x90000)});
  for (const int threads : {1, 2, 8}) {
    // The limit holds only while this object is in scope, so each iteration places the program
    // under its own thread cap.
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    EXPECT_EQ(place(b.program()), refused(placement_error::OutOfMemory{9, kStandard, 0x80000}))
        << threads << " threads";
  }
}

}  // namespace
}  // namespace quelm::place
