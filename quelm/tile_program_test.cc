/*
 * Checks the defaults of the option and host records, and checks that a nested tile program
 * compares, hashes and prints field by field through its record helpers.
 */
#include "quelm/tile_program.h"

#include <gtest/gtest.h>

namespace quelm {
namespace {

TEST(TileProgramTest, DefaultOptionsRunTheBodyOnceAtAddressZero) {
  const CodegenOptions options;
  EXPECT_EQ(options.invocation_count, 1u);
  EXPECT_EQ(options.code_base, 0u);
  EXPECT_EQ(options.start_cycle_sample, std::nullopt);
  EXPECT_EQ(options.end_cycle_sample, std::nullopt);
  // A default host program has all three phase lists empty.
  EXPECT_EQ(HostProgram(), (HostProgram{{}, {}, {}}));
}

TEST(TileProgramTest, NestedStepsCompareHashAndPrintStructurally) {
  const auto program = [](std::uint32_t count) {
    return TileProgram{
        .steps = {TileStep{tile_step::Repeat{
            .pointers = {{0x70000, 64}},
            .body = {TileStep{tile_step::Checkpoint{.id = 3, .breakpoint = 1}}},
            .cycle_sample_before = std::nullopt,
            .cycle_sample_after = std::nullopt,
            .count = count,
        }}},
        .tile = 7,
    };
  };
  EXPECT_EQ(program(2), program(2));
  // Only the inner repeat's count differs, so equality must reach into the nested body.
  EXPECT_NE(program(2), program(3));
  EXPECT_EQ(hash_of(program(2)), hash_of(program(2)));
  // Numbers print in decimal, so the pointer base 0x70000 appears as 458752; absent samples print
  // as None.
  EXPECT_EQ(debug(program(2)),
            "TileProgram { steps: [TileStep(Repeat { pointers: [RepeatPointer { base: 458752, stride: 64 }], "
            "body: [TileStep(Checkpoint { id: 3, breakpoint: 1 })], cycle_sample_before: None, "
            "cycle_sample_after: None, count: 2 })], tile: 7 }");
}

}  // namespace
}  // namespace quelm
