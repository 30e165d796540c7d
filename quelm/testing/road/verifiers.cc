/*
 * Cross-checks what a road produced and collects every mismatch as a text fault instead of
 * stopping at the first. `verify_phase_items` requires each tile to enter every exchange phase
 * once, in order. `verify_placement` requires that shards live together on a tile never share
 * bytes unless aliased or tied through a repeat, and that iterated shards sit at their stride.
 * `verify_exchanges` decodes each phase program and checks its ending, cycle count and schedule.
 * `verify_rows` loads the emitted rows into a per-tile word memory, checks them against code and
 * data, and replays every exchange step with its patches. It compares the patched words with the
 * phase programs. `verify_symbols` and `verify_idle_tiles` check called symbols and idle tiles.
 */
#include "quelm/testing/road/verifiers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <variant>

#include "drovan/diagnostic.h"
#include "drovan/words.h"
#include "quelm/exchange/validate.h"
#include "quelm/low/extents.h"
#include "quelm/support/debug.h"
#include "quelm/testing/road/road.h"

namespace quelm::road {

namespace {

// Merges several lambdas into one visitor for `std::visit`, each lambda handling one alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// The phases of a work list in the order it enters them, repeat bodies read in place.
void entered_phases(const low::LowProgram& program, const low::TileWorkList& list, std::vector<std::uint32_t>& out) {
  for (const low::TileWorkItem& item : list.items) {
    if (const auto* exchange = std::get_if<low::work_item::Exchange>(&item)) out.push_back(exchange->phase.value);
    // A repeat body is read once, whatever its count, so each phase in it is listed once.
    if (const auto* repeat = std::get_if<low::work_item::Repeat>(&item)) {
      entered_phases(program, program.repeats.at(repeat->index).body, out);
    }
  }
}

}  // namespace

Faults verify_phase_items(const low::LowProgram& program) {
  Faults faults;
  // The only accepted order: 0, 1, …, n−1. With three phases the target is {0, 1, 2}, so a tile
  // entering {0, 2} or {0, 1, 1, 2} is reported.
  std::vector<std::uint32_t> all(program.exchange_phases.size());
  std::iota(all.begin(), all.end(), 0u);
  for (const low::TileWorkList& list : program.tiles) {
    std::vector<std::uint32_t> entered;
    entered_phases(program, list, entered);
    if (entered != all) {
      faults.push_back(fmt::format("tile {} enters phases {} of {}", list.tile, debug(entered), all.size()));
    }
  }
  return faults;
}

namespace {

// Disjoint sets of shard indices.
struct SharedStorage {
  // Union-find over shard values; the vector is sized to the shard count, so every shard value
  // passed in must be below it. `find` halves paths as it climbs.
  std::vector<std::uint32_t> parent;
  explicit SharedStorage(std::size_t count) : parent(count) { std::iota(parent.begin(), parent.end(), 0u); }
  std::uint32_t find(std::uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  }
  // Links a's root under b's root; joining shards already in one set changes nothing.
  void join(low::LowShardId a, low::LowShardId b) { parent[find(a.value)] = find(b.value); }
};

// First and last step of every shard a tile touches; a repeat's storage is touched over its whole
// span.
struct Lifetimes {
  // Keyed by shard value: the first and last step at which the tile touched the shard, both
  // inclusive.
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> span;
  std::uint32_t step = 0;
  void touch(low::LowShardId shard) {
    // A first touch records [step, step]; later touches only widen the span.
    auto [it, inserted] = span.try_emplace(shard.value, step, step);
    if (!inserted) {
      it->second.first = std::min(it->second.first, step);
      it->second.second = std::max(it->second.second, step);
    }
  }
  void touch_view(const low::ShardView& view) { touch(view.shard); }
};

void walk(const low::LowProgram& program, const low::TileWorkList& list, std::uint16_t tile, Lifetimes& lifetimes) {
  for (const low::TileWorkItem& item : list.items) {
    // Incremented before each item, including checkpoints, so the first item is step 1. Step 0 is
    // left for the program inputs touched before the walk.
    ++lifetimes.step;
    std::visit(Overloaded{
                   [&](const low::work_item::Exchange& exchange) {
                     for (const low::LogicalExchange& transfer :
                          program.exchange_phases.at(exchange.phase.index()).transfers) {
                       // Only the source and destinations that live on the walked tile count
                       // toward its lifetimes.
                       if (program.shards.at(transfer.source.shard.index()).tile == tile) {
                         lifetimes.touch_view(transfer.source);
                       }
                       for (const low::ShardView& destination : transfer.destinations) {
                         if (program.shards.at(destination.shard.index()).tile == tile) {
                           lifetimes.touch_view(destination);
                         }
                       }
                     }
                   },
                   [&](const low::work_item::LocalCopy& copy) {
                     lifetimes.touch(program.local_copies.at(copy.index).source);
                     lifetimes.touch(program.local_copies.at(copy.index).destination);
                   },
                   [&](const low::work_item::Kernel& kernel) {
                     const low::KernelRun& run = program.kernel_runs.at(kernel.index);
                     for (const low::KernelOperand& operand : run.inputs) {
                       for (const low::ShardView& view : operand.views) lifetimes.touch_view(view);
                     }
                     lifetimes.touch_view(run.output);
                   },
                   [&](const low::work_item::Repeat& item) {
                     const low::RepeatRun& repeat = program.repeats.at(item.index);
                     // `start` is the repeat item's own step; the body's items follow it.
                     const std::uint32_t start = lifetimes.step;
                     std::vector<low::LowShardId> whole;
                     for (const low::RepeatCarried& c : repeat.carried) {
                       whole.insert(whole.end(), {c.input, c.argument, c.yielded, c.result});
                     }
                     for (const low::RepeatInvariant& i : repeat.invariant)
                       whole.insert(whole.end(), {i.input, i.argument});
                     for (const low::RepeatIterated& i : repeat.iterated) {
                       whole.insert(whole.end(), i.shards.begin(), i.shards.end());
                       whole.push_back(i.body_shard);
                     }
                     // The loop's carried, invariant and iterated storage is touched at the start
                     // here and again after the body, so it spans the whole repeat.
                     for (low::LowShardId shard : whole) lifetimes.touch(shard);
                     walk(program, repeat.body, tile, lifetimes);
                     ++lifetimes.step;
                     // What the body reads from before the loop is read in every iteration: it lives
                     // to the loop's end. The body's own temporaries live as in one iteration.
                     for (auto& [shard, span] : lifetimes.span) {
                       // Trace: the repeat is at step 5, its body runs steps 6 to 8, and the step
                       // after it is 9. A shard first touched at 2 and read at 7 is stretched to
                       // 9. A temporary first touched at 6 keeps its own span.
                       if (span.first < start && span.second >= start) span.second = lifetimes.step;
                     }
                     for (low::LowShardId shard : whole) lifetimes.touch(shard);
                   },
                   [](const low::work_item::Checkpoint&) {},
               },
               item);
  }
}

}  // namespace

// Faults come from three checks: the stride of iterated groups, a shard without a size, and
// overlapping shards live at the same time.
Faults verify_placement(const low::LowProgram& program, const place::Placement& placement) {
  Faults faults;
  SharedStorage shared(program.shards.size());
  for (const low::LowShard& shard : program.shards) {
    // An alias, writable or not, is expected to share bytes with its target, so both land in one
    // set.
    std::visit(Overloaded{[&](const low::shard_definition::Alias& a) { shared.join(shard.id, a.target); },
                          [&](const low::shard_definition::WritableAlias& a) { shared.join(shard.id, a.target); },
                          [](const auto&) {}},
               shard.definition);
  }
  std::vector<const low::RepeatIterated*> iterated;
  for (const low::RepeatRun& repeat : program.repeats) {
    for (const low::RepeatCarried& c : repeat.carried) {
      // A carried value's input, argument, yielded and result shards form one storage through the
      // loop.
      shared.join(c.input, c.argument);
      shared.join(c.input, c.yielded);
      shared.join(c.input, c.result);
    }
    for (const low::RepeatInvariant& i : repeat.invariant) shared.join(i.input, i.argument);
    for (const low::RepeatIterated& i : repeat.iterated) {
      iterated.push_back(&i);
      // Every per-layer shard is joined with the body shard that reads it in place.
      for (low::LowShardId shard : i.shards) shared.join(shard, i.body_shard);
    }
  }
  for (const low::RepeatIterated* group : iterated) {
    const auto first = placement.addresses.find(group->shards.front());
    // A group whose first shard has no address is not checked at all.
    if (first == placement.addresses.end()) continue;
    for (std::size_t j = 0; j < group->shards.size(); ++j) {
      const auto at = placement.addresses.find(group->shards[j]);
      // Shard j must sit at first + stride × j; with the first at 0x2000 and a stride of 0x400,
      // shard 2 is expected at 0x2800.
      const std::uint64_t expected = first->second + std::uint64_t{group->stride_bytes} * j;
      if (at == placement.addresses.end() || at->second != expected) {
        faults.push_back(fmt::format("iterated shard {} is not at {:#x}", group->shards[j].value, expected));
      }
    }
  }
  for (const low::TileWorkList& list : program.tiles) {
    Lifetimes lifetimes;
    // Inputs are touched at step 0, before any item, so they are live from the start.
    for (const low::LowInput& input : program.inputs) {
      for (low::LowShardId shard : input.shards) {
        if (program.shards.at(shard.index()).tile == list.tile) lifetimes.touch(shard);
      }
    }
    walk(program, list, list.tile, lifetimes);
    // Outputs are touched one step past the last item, so they stay live to the end of the tile's
    // work.
    ++lifetimes.step;
    for (const low::LowValue& output : program.outputs) {
      for (low::LowShardId shard : output.shards) {
        if (program.shards.at(shard.index()).tile == list.tile) lifetimes.touch(shard);
      }
    }
    struct Live {
      std::uint32_t shard, first, last;
      std::uint64_t begin, end;
    };
    std::vector<Live> live;
    for (const auto& [shard, span] : lifetimes.span) {
      const auto address = placement.addresses.find(low::LowShardId{shard});
      // Shards without an address are skipped, as are shards of zero bytes below.
      if (address == placement.addresses.end()) continue;
      const auto bytes = low::shard_storage_bytes(program.shards[shard]);
      if (!bytes) {
        faults.push_back(fmt::format("shard {} has no size: {}", shard, debug(bytes.error())));
        continue;
      }
      if (*bytes == 0) continue;
      live.push_back({shard, span.first, span.second, address->second, std::uint64_t{address->second} + *bytes});
    }
    for (std::size_t a = 0; a < live.size(); ++a) {
      for (std::size_t b = a + 1; b < live.size(); ++b) {
        const Live& x = live[a];
        const Live& y = live[b];
        // Spans are inclusive in steps but half-open in bytes. Spans [1, 3] and [3, 5] are live
        // together at step 3, while [1, 2] and [3, 5] are not; byte ranges [0, 8) and [8, 16) do
        // not overlap.
        if (x.last < y.first || y.last < x.first || x.end <= y.begin || y.end <= x.begin) continue;
        // Shards in one set (aliases or repeat-tied storage) may overlap freely.
        if (shared.find(x.shard) == shared.find(y.shard)) continue;
        faults.push_back(
            fmt::format("tile {}: shards {} [{}, {}] at [{:#x}, {:#x}) and {} [{}, {}] at [{:#x}, {:#x}) are "
                        "live together and share bytes",
                        list.tile, x.shard, x.first, x.last, x.begin, x.end, y.shard, y.first, y.last, y.begin, y.end));
      }
    }
  }
  return faults;
}

Faults verify_exchanges(const low::LowProgram& program, const exchange::LoweredExchanges& exchanges) {
  // A fixed word that no phase program may hold; it is found by exact match before decoding.
  constexpr std::uint32_t kRetiredSync = 0x41800003;
  Faults faults;
  for (std::size_t p = 0; p < exchanges.phases.size(); ++p) {
    const exchange::PhysicalExchangePhase& phase = exchanges.phases[p];
    bool patched = false;
    for (std::size_t tile = 0; tile < phase.programs.size(); ++tile) {
      const std::vector<std::uint32_t>& words = phase.programs[tile];
      // Set if any tile of the phase has repeat patches; a patched phase skips the schedule
      // validation below.
      patched = patched || (tile < phase.repeat_patches.size() && !phase.repeat_patches[tile].empty());
      if (std::ranges::find(words, kRetiredSync) != words.end()) {
        faults.push_back(fmt::format("phase {} tile {} holds the retired sync word", p, tile));
      }
      const auto decoded = drovan::diagnostic::diagnose_plan_program(words, false, 0);
      if (!decoded) {
        faults.push_back(fmt::format("phase {} tile {} does not decode: {}", p, tile, debug(decoded.error())));
        // An undecodable program skips this tile's remaining checks.
        continue;
      }
      if (std::ranges::any_of(decoded->instructions, [](const drovan::diagnostic::DecodedPlanInstruction& i) {
            return std::holds_alternative<drovan::diagnostic::plan_instruction::UnrecognizedWord>(i.instruction);
          })) {
        faults.push_back(fmt::format("phase {} tile {} holds an unknown word", p, tile));
      }
      // `words.empty()` is tested first, so `back()` is reached only when there are words.
      if (words.empty() || !std::holds_alternative<drovan::diagnostic::plan_instruction::Return>(
                               decoded->instructions.back().instruction)) {
        faults.push_back(fmt::format("phase {} tile {} does not end with the return word", p, tile));
      }
      // Checked only for tiles that have a recorded event cycle count.
      if (tile < phase.tile_event_cycles.size() && decoded->total_cycles != phase.tile_event_cycles[tile]) {
        faults.push_back(fmt::format("phase {} tile {} decodes to {} cycles, not its {}", p, tile,
                                     decoded->total_cycles, phase.tile_event_cycles[tile]));
      }
    }
    // Validation needs the phase's problem; phases beyond `problems` are not validated.
    if (!patched && p < exchanges.problems.size()) {
      const auto valid = exchange::validate_exchange_schedule(program.tile_count, exchanges.problems[p], phase);
      if (!valid) faults.push_back(fmt::format("phase {} is no valid schedule: {}", p, debug(valid.error())));
    }
  }
  return faults;
}

namespace {

// One tile's memory, word by word, as the replay writes it.
class TileMemory {
 public:
  TileMemory(std::uint16_t tile, Faults& faults) : tile_(tile), faults_(faults) {}

  // Later writes replace earlier ones, so patches applied during the replay overwrite the loaded
  // row words.
  void write(std::uint64_t address, std::uint32_t word) { words_[address] = word; }

  std::optional<std::uint32_t> read(std::uint64_t address) {
    // Unaligned addresses are treated as missing: reading 0x1002 is a fault even when 0x1000 holds
    // a word. Only row words and patches written into this memory are readable.
    const auto found = address % 4 == 0 ? words_.find(address) : words_.end();
    if (found != words_.end()) return found->second;
    // One fault per failed read. The caller gets `nullopt` and skips the write or compare that
    // needed the word.
    faults_.push_back(fmt::format("tile {}: the replay reads {:#x}, which holds no row word", tile_, address));
    return std::nullopt;
  }

 private:
  std::uint16_t tile_;
  Faults& faults_;
  std::map<std::uint64_t, std::uint32_t> words_;
};

// Replays the Exchange steps of a step list: `phase` counts the phases entered so far, and
// `iteration` is the repeat iteration the list runs in, if any.
class RowReplay {
 public:
  RowReplay(const exchange::LoweredExchanges& exchanges, std::uint16_t tile, bool idle, TileMemory& memory,
            Faults& faults)
      : exchanges_(exchanges), tile_(tile), idle_(idle), memory_(memory), faults_(faults) {}

  // Compute and checkpoint steps are ignored. Nested repeats pass their own index as the
  // iteration, so a step sees only its innermost loop's iteration.
  void run(std::span<const TileStep> steps, std::optional<std::uint32_t> iteration) {
    for (const TileStep& step : steps) {
      if (const auto* exchange = std::get_if<tile_step::Exchange>(&step.kind)) {
        call(*exchange, iteration);
        // Only Exchange steps advance `phase`.
        ++phase;
      } else if (const auto* repeat = std::get_if<tile_step::Repeat>(&step.kind)) {
        const std::size_t first = phase;
        for (std::uint32_t j = 0; j < repeat->count; ++j) {
          // Each iteration re-enters the same phases. A body with 2 exchanges repeated 3 times
          // advances `phase` by 2 in all, matching the single listing checked by
          // `verify_phase_items`.
          phase = first;
          run(repeat->body, j);
        }
      }
    }
  }

  // Public so the caller can compare the final count with the number of phases.
  std::size_t phase = 0;

 private:
  void call(const tile_step::Exchange& step, std::optional<std::uint32_t> iteration) {
    // Steps past the last phase are reported and do nothing else.
    if (phase >= exchanges_.phases.size()) {
      faults_.push_back(
          fmt::format("tile {} runs more exchange steps than the {} phases", tile_, exchanges_.phases.size()));
      return;
    }
    const std::uint64_t row = step.address;
    if (step.setup) {
      const ExchangeSetupPatch& setup = *step.setup;
      // Entry k reads a byte offset from `offsets_address + 4k` and a value from `values_address +
      // 4k`. The value is written at the row plus that offset, so an offset of 8 replaces the
      // row's word 2.
      for (std::uint64_t k = 0; k < setup.values.size(); ++k) {
        const auto offset = memory_.read(setup.offsets_address + 4 * k);
        const auto value = memory_.read(setup.values_address + 4 * k);
        if (offset && value) memory_.write(row + *offset, *value);
      }
    }
    // Repeat patches apply only inside a repeat. A patch's value table is indexed by iteration
    // (iteration 2 reads `patch.address + 8`), and its offset counts words, so the value lands at
    // `row + 4 × offset`.
    if (iteration) {
      for (const ExchangePatch& patch : step.patches) {
        const auto value = memory_.read(std::uint64_t{patch.address} + 4 * std::uint64_t{*iteration});
        if (value) memory_.write(row + 4 * std::uint64_t{patch.offset}, *value);
      }
    }
    const exchange::PhysicalExchangePhase& physical = exchanges_.phases[phase];
    // Idle tiles, and tiles past the phase's programs, are expected to hold a lone return word.
    std::vector<std::uint32_t> expected{drovan::RETURN_INSTRUCTION};
    if (!idle_ && tile_ < physical.programs.size()) {
      expected = physical.programs[tile_];
      if (iteration && tile_ < physical.repeat_patches.size()) {
        for (const exchange::ExchangeRowPatch& patch : physical.repeat_patches[tile_]) {
          // Patch offsets past the program, or iterations past a patch's values, leave the
          // expected word unpatched.
          if (patch.word_offset < expected.size() && *iteration < patch.values.size()) {
            expected[patch.word_offset] = patch.values[*iteration];
          }
        }
      }
    }
    // Only `expected.size()` words are compared. The first mismatch is reported and ends this
    // step's check; unreadable words are already reported by `read`, and comparison goes on.
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto word = memory_.read(row + 4 * i);
      if (word && *word != expected[i]) {
        faults_.push_back(fmt::format(
            "tile {} phase {}{}: the row at {:#x} holds {:#010x} at word {}, the phase {:#010x}", tile_, phase,
            iteration ? fmt::format(" iteration {}", *iteration) : "", step.address, *word, i, expected[i]));
        return;
      }
    }
  }

  const exchange::LoweredExchanges& exchanges_;
  std::uint16_t tile_;
  bool idle_;
  TileMemory& memory_;
  Faults& faults_;
};

struct Range {
  std::uint64_t begin, end;
  std::string what;
};

// Half-open ranges: [0, 8) and [8, 16) do not overlap, while [0, 9) and [8, 16) do.
bool overlap(const Range& a, const Range& b) { return a.begin < b.end && b.begin < a.end; }

}  // namespace

Faults verify_rows(const low::LowProgram& program, const place::Placement& placement,
                   const exchange::LoweredExchanges& exchanges, std::span<const TileProgram> tiles,
                   std::span<const GeneratedProgram> generated, std::uint32_t code_base) {
  Faults faults;
  // Tile t indexes both spans, so a size mismatch ends the check before any tile is read.
  if (tiles.size() != generated.size()) {
    faults.push_back(fmt::format("{} tile programs but {} emitted", tiles.size(), generated.size()));
    return faults;
  }
  // The data placed on each tile.
  std::vector<std::vector<Range>> data(tiles.size());
  // Shards on tiles outside the tile list, and shards with no size or zero bytes, are left out.
  for (const auto& [shard, address] : placement.addresses) {
    const low::LowShard& record = program.shards.at(shard.index());
    const auto bytes = low::shard_storage_bytes(record);
    if (record.tile >= data.size() || !bytes || *bytes == 0) continue;
    data[record.tile].push_back({address, std::uint64_t{address} + *bytes, fmt::format("shard {}", shard.value)});
  }
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    const auto tile = static_cast<std::uint16_t>(t);
    TileMemory memory(tile, faults);
    std::vector<Range> rows;
    // The rows are loaded into memory before the replay so that setup and repeat patches read and
    // write real row words.
    for (const PlacedExchangeRow& row : generated[t].exchange_rows) {
      if (row.address % 4 != 0)
        faults.push_back(fmt::format("tile {}: a row at {:#x} is not word aligned", t, row.address));
      for (std::size_t i = 0; i < row.words.size(); ++i) {
        memory.write(row.address + 4 * std::uint64_t{i}, row.words[i]);
      }
      rows.push_back(
          {row.address, row.address + 4 * std::uint64_t{row.words.size()}, fmt::format("row {:#x}", row.address)});
    }
    // The code occupies the emitted byte count from `code_base`.
    const Range code{code_base, code_base + std::uint64_t{generated[t].bytes.size()}, "the code"};
    // Each row is checked against the code, every later row (so each pair is checked once) and the
    // tile's data.
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::vector<const Range*> others{&code};
      for (std::size_t o = r + 1; o < rows.size(); ++o) others.push_back(&rows[o]);
      for (const Range& d : data[t]) others.push_back(&d);
      for (const Range* other : others) {
        if (overlap(rows[r], *other)) {
          faults.push_back(fmt::format("tile {}: {} [{:#x}, {:#x}) lies over {} [{:#x}, {:#x})", t, rows[r].what,
                                       rows[r].begin, rows[r].end, other->what, other->begin, other->end));
        }
      }
    }
    // Tiles at or beyond the program's tile count are idle and are expected to run only the return
    // word.
    RowReplay replay(exchanges, tile, tile >= program.tile_count, memory, faults);
    // Top-level steps run with no iteration, so repeat patches are applied only within repeat
    // bodies.
    replay.run(tiles[t].steps, std::nullopt);
    // Phases inside a repeat count once, as in `run`, so the final count must equal the phase
    // count exactly.
    if (replay.phase != exchanges.phases.size()) {
      faults.push_back(
          fmt::format("tile {} runs {} exchange steps for {} phases", t, replay.phase, exchanges.phases.size()));
    }
  }
  return faults;
}

namespace {

void called_symbols(std::span<const TileStep> steps, std::set<std::string>& out) {
  for (const TileStep& step : steps) {
    if (const auto* compute = std::get_if<tile_step::Compute>(&step.kind)) out.insert(compute->symbol);
    // Symbols called inside repeat bodies are collected too.
    if (const auto* repeat = std::get_if<tile_step::Repeat>(&step.kind)) called_symbols(repeat->body, out);
  }
}

// The exchanges, repeats and checkpoints of a program, computes left out.
std::string skeleton(std::span<const TileStep> steps) {
  std::string out;
  for (const TileStep& step : steps) {
    // Traced: steps Exchange, Compute, Repeat(3, [Exchange, Checkpoint 1]), Checkpoint 2 give "X
    // R3[X C1 ] C2 ".
    std::visit(
        Overloaded{[&](const tile_step::Exchange&) { out += "X "; }, [](const tile_step::Compute&) {},
                   [&](const tile_step::Repeat& r) { out += fmt::format("R{}[{}] ", r.count, skeleton(r.body)); },
                   [&](const tile_step::Checkpoint& c) { out += fmt::format("C{} ", c.id); }},
        step.kind);
  }
  return out;
}

bool computes(std::span<const TileStep> steps) {
  return std::ranges::any_of(steps, [](const TileStep& step) {
    // A compute anywhere inside a nested repeat body counts.
    if (const auto* repeat = std::get_if<tile_step::Repeat>(&step.kind)) return computes(repeat->body);
    return std::holds_alternative<tile_step::Compute>(step.kind);
  });
}

}  // namespace

Faults verify_symbols(const kernel::KernelBuildPlan& plan, std::span<const TileProgram> tiles) {
  // Only copy routines and the plan's retained symbols are allowed. Runtime routines are not in
  // the set, so a compute step naming one is reported.
  std::set<std::string> allowed(copy_routines().begin(), copy_routines().end());
  for (const std::string& symbol : plan.retained_symbols()) allowed.insert(symbol);
  Faults faults;
  for (const TileProgram& tile : tiles) {
    std::set<std::string> called;
    called_symbols(tile.steps, called);
    for (const std::string& symbol : called) {
      if (!allowed.contains(symbol)) faults.push_back(fmt::format("tile {} calls unknown {}", tile.tile, symbol));
    }
  }
  return faults;
}

Faults verify_idle_tiles(std::span<const TileProgram> tiles, std::uint16_t program_tiles) {
  Faults faults;
  // With no tiles there is no tile 0 to compare against, so nothing is reported.
  if (tiles.empty()) return faults;
  // Every idle tile must match tile 0's skeleton exactly, including repeat counts and checkpoint
  // ids.
  const std::string expected = skeleton(tiles.front().steps);
  // The check starts at `program_tiles`; when that is at or past the tile count, no tile is
  // checked.
  for (std::size_t tile = program_tiles; tile < tiles.size(); ++tile) {
    if (computes(tiles[tile].steps)) faults.push_back(fmt::format("idle tile {} computes", tile));
    if (skeleton(tiles[tile].steps) != expected) {
      faults.push_back(fmt::format("idle tile {} runs {}, tile 0 {}", tile, skeleton(tiles[tile].steps), expected));
    }
  }
  return faults;
}

}  // namespace quelm::road
