// The invariants of a finished low program, checked from outside: the tests of every lowering
// step run their programs through it.
#pragma once

#include <string>
#include <vector>

#include "quelm/low/program.h"

namespace quelm::low::testing {

// One message per broken invariant; empty when the program keeps them all:
// - every id held anywhere indexes its list, every record's own id is its index, every tile number
//   is below tile_count, and tiles[t] is tile t's list;
// - every extent list has one extent per axis (axis i at i) with start <= logical_end <= physical_end;
// - the views of a kernel run or copy lie on the tile of the list that holds it, repeat bodies on
//   their run's tile;
// - every exchange phase belongs to exactly one region level (the top-level lists, or the bodies of
//   the k-th repeat of every list of a level) and is entered exactly once in every list of it, all
//   lists naming the level's phases in the same, increasing order;
// - transfer destinations are sorted, distinct and never Alias shards;
// - iterated repeat inputs have `count` elements and a positive stride that is a multiple of their
//   alignment;
// - no value, output or input has an empty shard list.
std::vector<std::string> program_invariant_violations(const LowProgram& program);

}  // namespace quelm::low::testing
