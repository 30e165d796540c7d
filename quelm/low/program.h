// The low program: every mid value cut into per-tile shards and one ordered work list per tile.
// Placement, exchange scheduling and the tile programs read it and nothing else of the lowering.
#pragma once

#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quelm/low_shard/shard.h"
#include "quelm/low/work.h"
#include "quelm/mid_types/plan.h"
#include "quelm/support/debug.h"

namespace quelm::low {

// The shards of one mid value.
struct LowValue {
  // Never empty; in creation order.
  std::vector<LowShardId> shards;
  mid::MidValueId value;
  friend bool operator==(const LowValue&, const LowValue&) = default;
};
QUELM_RECORD(LowValue, (shards, value))

// The shards of one graph input.
struct LowInput {
  std::string name;
  // Never empty.
  std::vector<LowShardId> shards;
  mid::MidValueId value;
  bool parameter = false;
  friend bool operator==(const LowInput&, const LowInput&) = default;
};
QUELM_RECORD(LowInput, (name, shards, value, parameter))

namespace work_ref {

struct LocalCopy {
  const low::LocalCopy& copy;
};

struct Kernel {
  const KernelRun& run;
};

struct Repeat {
  const RepeatRun& repeat;
};

}  // namespace work_ref

// A work item resolved against its program: copies, kernel runs and repeat runs are the program's
// own records, not copies; exchange and checkpoint items carry their payload.
using TileWorkRef =
    std::variant<work_item::Exchange, work_ref::LocalCopy, work_ref::Kernel, work_ref::Repeat, work_item::Checkpoint>;

// Invariants of a finished program: every identifier is below the length of the list it indexes;
// every tile number is below tile_count; every exchange phase of a region level is entered exactly
// once in the work list of every tile of that level, in increasing phase order; no LowValue or
// LowInput has an empty shard list.
struct LowProgram {
  // The shard at index i has id i.
  std::vector<LowShard> shards;
  // In creation order; the phase at index i has id i.
  std::vector<ExchangePhase> exchange_phases;
  // One per mid-graph input, in input order.
  std::vector<LowInput> inputs;
  // One per tile, index = tile number.
  std::vector<TileWorkList> tiles;
  std::vector<KernelRun> kernel_runs;
  std::vector<LocalCopy> local_copies;
  std::vector<RepeatRun> repeats;
  // One per mid value that has shards, in mid value order.
  std::vector<LowValue> values;
  // One per mid-graph output, in output order.
  std::vector<LowValue> outputs;
  // The schedule capacity.
  std::uint16_t tile_count = 0;

  // The items of one of this program's work lists (a tile's or a repeat body's), in order, resolved
  // against the program. Repeat bodies are not entered. An index outside its list stops the
  // process.
  auto work(const TileWorkList& list) const {
    return list.items | std::views::transform([this](const TileWorkItem& item) { return resolve(item); });
  }
  TileWorkRef resolve(const TileWorkItem& item) const;

  friend bool operator==(const LowProgram&, const LowProgram&) = default;
};
QUELM_RECORD(LowProgram,
             (shards, exchange_phases, inputs, tiles, kernel_runs, local_copies, repeats, values, outputs, tile_count))

// The rules of the work lists a stage checks beyond those every walk of them needs.
struct WorkListRules {
  // Every work list met lies on a tile below the tile count.
  bool list_tiles = false;
  // Every Exchange item names a phase of the program.
  bool exchange_phases = false;
};

// The name of the first rule of the work lists that `program` breaks, or nothing. Every walk needs
// the same two: each LocalCopy, Kernel and Repeat item names a record of its list, and no repeat runs
// inside its own body; `extra` adds more. Only the lists a walk meets are examined: each tile's, and
// the bodies of the repeats they reach. A stage that walks the work lists asks this first and
// refuses a broken program with its own error, so that resolve() and its walks can rely on the
// rules.
[[nodiscard]] std::optional<std::string_view> broken_work_list_rule(const LowProgram& program,
                                                                    WorkListRules extra = {});

}  // namespace quelm::low
