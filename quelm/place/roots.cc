/*
 * Builds the placement records for a whole program. After check_indices has checked every index,
 * RootBuilder unites the shards that must share bytes (aliases and the loop shards of repeats) in
 * a DisjointSets and collects the iterated groups. storage_roots then lists each set's members
 * under its representative with a counting sort, merges per-shard storage requirements and usage
 * lifetimes into per-root entries, and lists roots and groups per tile. Requirements and lifetimes
 * come from walk, a non-recursive depth-first visit of a tile's work list and its repeat bodies.
 * The first error of any step ends storage_roots.
 */
#include "quelm/place/roots.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quelm/mid_types/operator.h"
#include "quelm/support/arith.h"
#include "quelm/support/try.h"

namespace quelm::place {

// Each shard starts as a singleton set that is its own parent; storage_roots has check_indices
// bound the count to the uint32 range before any set is built.
DisjointSets::DisjointSets(std::size_t count) : parent_(count) {
  for (std::size_t i = 0; i < count; ++i) parent_[i] = static_cast<std::uint32_t>(i);
}

// The first loop climbs to the root, and the second points every node on the path straight at it:
// exchange stores root into parent_[shard] and returns the old parent to continue from. E.g. chain
// 3→2→1→1: find(3) returns 1, and parent_[3] becomes 1.
std::uint32_t DisjointSets::find(std::uint32_t shard) {
  std::uint32_t root = shard;
  while (parent_[root] != root) root = parent_[root];
  while (parent_[shard] != root) shard = std::exchange(parent_[shard], root);
  return root;
}

void DisjointSets::unite(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t keep = find(a);
  const std::uint32_t join = find(b);
  // The second set's root is hung under the first's, so after unite(a, b) the representative is
  // a's. Uniting two members of one set changes nothing.
  if (keep != join) parent_[join] = keep;
}

// The first touch sets both ends to the step; later touches only widen [first, last], so the order
// of touches does not matter.
void ShardLifetime::touch(std::uint32_t step) {
  if (!touched) {
    first = last = step;
    touched = true;
  } else {
    first = std::min(first, step);
    last = std::max(last, step);
  }
}

namespace {

using low::LowProgram;
using low::LowShardId;
using low::RepeatRun;
using low::ShardView;
using low::TileWorkList;
using low::TileWorkRef;

using Result = std::expected<void, PlacementError>;

std::unexpected<PlacementError> invalid_program(std::string_view what) {
  return std::unexpected<PlacementError>(placement_error::InvalidProgram{what});
}

// Visits the items of a work list in order and, depth first, the bodies of its repeats, without
// recursion: enter(item, list) for every item, leave(repeat) when a repeat's body is done. The
// first error of a callback ends the walk.
template <class Enter, class Leave>
Result walk(const LowProgram& program, const TileWorkList& list, Enter&& enter, Leave&& leave) {
  // One frame per open work list: the next item to visit and, for a repeat body, the repeat to
  // hand to leave once the body is exhausted; the outermost frame has none.
  struct Frame {
    const TileWorkList* list;
    std::size_t next;
    const RepeatRun* repeat;
  };
  std::vector<Frame> stack{{&list, 0, nullptr}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    // An exhausted list is popped before leave runs, so leave sees a repeat only after every item
    // of its body and of nested bodies.
    if (frame.next == frame.list->items.size()) {
      const RepeatRun* repeat = frame.repeat;
      stack.pop_back();
      if (repeat != nullptr) QUELM_TRY_VOID(leave(*repeat));
      continue;
    }
    const TileWorkList& current = *frame.list;
    // The index advances before enter runs, so when a pushed body finishes, this frame resumes at
    // the following item.
    const TileWorkRef item = program.resolve(current.items[frame.next++]);
    QUELM_TRY_VOID(enter(item, current));
    // A repeat reaches enter before any item of its body, because the body frame is pushed only
    // after the callback returns.
    if (const auto* repeat = std::get_if<low::work_ref::Repeat>(&item)) {
      stack.push_back({&repeat->repeat.body, 0, &repeat->repeat});
    }
  }
  return {};
}

// The same walk with a leave that does nothing.
template <class Enter>
Result walk(const LowProgram& program, const TileWorkList& list, Enter&& enter) {
  return walk(program, list, std::forward<Enter>(enter), [](const RepeatRun&) -> Result { return {}; });
}

// The index rules placement relies on and does not report under an error of its own: every index
// in the work lists, kernel runs, copies and phases names an existing record or shard, every shard
// and work list lies on a tile of the program, and no repeat lies inside its own body.
Result check_indices(const LowProgram& program) {
  const std::size_t shards = program.shards.size();
  // Shard indices are held as uint32 in DisjointSets and root_of, so a larger count is reported as
  // Overflow before anything is built.
  if (shards > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(placement_error::Overflow{});
  const auto shard_ok = [&](LowShardId id) { return id.index() < shards; };
  const auto views_ok = [&](const std::vector<ShardView>& views) {
    return std::ranges::all_of(views, [&](const ShardView& view) { return shard_ok(view.shard); });
  };
  for (const low::LowShard& shard : program.shards) {
    // Tables sized by tile_count, such as per-tile outputs and tile_roots, are indexed by a
    // shard's tile, so every tile must lie below the count.
    if (shard.tile >= program.tile_count) return invalid_program("shard on a tile beyond the tile count");
  }
  for (const low::LowInput& input : program.inputs) {
    if (!std::ranges::all_of(input.shards, shard_ok)) return invalid_program("input shard index out of range");
  }
  for (const low::LowValue& output : program.outputs) {
    if (!std::ranges::all_of(output.shards, shard_ok)) return invalid_program("output shard index out of range");
  }
  for (const low::KernelRun& run : program.kernel_runs) {
    if (run.metadata == nullptr) return invalid_program("kernel run without metadata");
    const bool inputs_ok =
        std::ranges::all_of(run.inputs, [&](const low::KernelOperand& operand) { return views_ok(operand.views); });
    if (!inputs_ok || !shard_ok(run.output.shard)) return invalid_program("kernel view shard index out of range");
  }
  for (const low::LocalCopy& copy : program.local_copies) {
    if (!shard_ok(copy.source) || !shard_ok(copy.destination)) {
      return invalid_program("local copy shard index out of range");
    }
  }
  for (const low::ExchangePhase& phase : program.exchange_phases) {
    for (const low::LogicalExchange& transfer : phase.transfers) {
      if (!shard_ok(transfer.source.shard) || !views_ok(transfer.destinations)) {
        return invalid_program("exchange view shard index out of range");
      }
    }
  }

  // The remaining structural rules, including the tiles of work lists and exchange phases, come
  // from broken_work_list_rule; the text it returns, if any, becomes the InvalidProgram message.
  const std::optional<std::string_view> rule =
      low::broken_work_list_rule(program, {.list_tiles = true, .exchange_phases = true});
  if (rule) return invalid_program(*rule);
  return {};
}

// Step 1 and 2 of the records: shards that must share bytes become one set.
class RootBuilder {
 public:
  explicit RootBuilder(const LowProgram& program) : program_(program), sets_(program.shards.size()) {}

  // An alias and its target, or the shards a repeat carries, must share storage: both exist and lie
  // on one tile.
  Result share(std::uint32_t a, std::uint32_t b) {
    // Each index is checked before it indexes shards; one at or past the shard count becomes
    // InvalidAlias carrying that index.
    QUELM_TRY_VOID(exists(a));
    QUELM_TRY_VOID(exists(b));
    // Shards on different tiles cannot share bytes, so such a pair fails as IncompatibleAlias and
    // is not united.
    if (program_.shards[a].tile != program_.shards[b].tile) {
      return std::unexpected(placement_error::IncompatibleAlias{});
    }
    sets_.unite(a, b);
    return {};
  }

  Result alias_roots() {
    for (const low::LowShard& shard : program_.shards) {
      const auto* alias = std::get_if<low::shard_definition::Alias>(&shard.definition);
      const auto* writable = std::get_if<low::shard_definition::WritableAlias>(&shard.definition);
      if (alias == nullptr && writable == nullptr) continue;
      // Only one of the two pointers is non-null here. Both alias kinds are united with their
      // target alike, with the aliasing shard as the first argument of unite.
      const LowShardId target = alias != nullptr ? alias->target : writable->target;
      QUELM_TRY_VOID(share(shard.id.value, target.value));
    }
    return {};
  }

  Result repeat_constraints(const TileWorkList& list, std::vector<IteratedGroup>& groups) {
    return walk(program_, list, [&](const TileWorkRef& item, const TileWorkList& holder) -> Result {
      const auto* entry = std::get_if<low::work_ref::Repeat>(&item);
      if (entry == nullptr) return {};
      const RepeatRun& repeat = entry->repeat;
      for (const low::RepeatCarried& carried : repeat.carried) {
        // A carried value's input, argument, yielded value and result are one storage: each is
        // united with the input, so all four end up in one set.
        for (const LowShardId other : {carried.argument, carried.yielded, carried.result}) {
          QUELM_TRY_VOID(share(carried.input.value, other.value));
        }
      }
      for (const low::RepeatInvariant& invariant : repeat.invariant) {
        QUELM_TRY_VOID(share(invariant.input.value, invariant.argument.value));
      }
      for (const low::RepeatIterated& iterated : repeat.iterated) {
        // An iterated input without shards has no first iteration to tie the body shard to, so it
        // fails as IteratedStride.
        if (iterated.shards.empty()) return std::unexpected(placement_error::IteratedStride{});
        // Only the first iteration's shard is united with the body shard; the other iterations
        // stay in their own sets and are recorded only through the group.
        QUELM_TRY_VOID(share(iterated.shards.front().value, iterated.body_shard.value));
        // The group is placed by this tile's job, so every member must lie on this tile; a member
        // elsewhere would also be placed, alone, by its own tile's job.
        for (const LowShardId shard : iterated.shards) {
          QUELM_TRY_VOID(exists(shard.value));
          if (program_.shards[shard.index()].tile != holder.tile) {
            return std::unexpected(placement_error::IncompatibleAlias{});
          }
        }
        // Groups are appended in walk order, so their positions follow the order in which the work
        // lists name them.
        groups.push_back({iterated.shards, iterated.stride_bytes, iterated.alignment, holder.tile});
      }
      return {};
    });
  }

  DisjointSets& sets() { return sets_; }

 private:
  // Reports the offending index itself as InvalidAlias.
  Result exists(std::uint32_t shard) const {
    if (shard >= program_.shards.size()) return std::unexpected(placement_error::InvalidAlias{shard});
    return {};
  }

  const LowProgram& program_;
  DisjointSets sets_;
};

// Merging keeps the maximum of each field, so a shard used by several kernels gets the largest
// alignment and the largest tail asked of it.
void raise(StorageRequirement& requirement, const mid::OperandRequirement& operand) {
  requirement.alignment = std::max(requirement.alignment, operand.alignment);
  requirement.access_tail_bytes = std::max(requirement.access_tail_bytes, operand.access_tail_bytes);
}

void kernel_requirements(const low::KernelRun& run, std::vector<StorageRequirement>& shards) {
  // An input index the run does not have yields no views, so a requirement or relation naming it
  // is ignored instead of being read out of range.
  const auto operand_views = [&](std::size_t input) -> std::span<const ShardView> {
    if (input >= run.inputs.size()) return {};
    return run.inputs[input].views;
  };
  std::visit(
      [&](const auto& requirements) {
        using Requirements = std::decay_t<decltype(requirements)>;
        if constexpr (std::is_same_v<Requirements, low::kernel_requirements::Operator>) {
          const mid::OperatorRequirements& r = requirements.requirements;
          for (const mid::MemoryRelation& relation : r.memory_relations) {
            std::visit(
                [&](const mid::memory_relation::DistinctElements& distinct) {
                  for (const mid::MemoryEndpoint& endpoint : distinct.endpoints) {
                    if (const auto* input = std::get_if<mid::memory_endpoint::Input>(&endpoint)) {
                      for (const ShardView& view : operand_views(input->index)) {
                        shards[view.shard.index()].memory_element = true;
                      }
                    } else {
                      shards[run.output.shard.index()].memory_element = true;
                    }
                  }
                },
                relation);
          }
          // Input requirement i applies to every shard viewed by operand i.
          for (std::size_t i = 0; i < r.inputs.size(); ++i) {
            for (const ShardView& view : operand_views(i)) raise(shards[view.shard.index()], r.inputs[i]);
          }
          raise(shards[run.output.shard.index()], r.output);
        } else {
          // For the other requirement kind, its single input requirement applies to operand 0's
          // views only.
          for (const ShardView& view : operand_views(0)) raise(shards[view.shard.index()], requirements.input);
          raise(shards[run.output.shard.index()], requirements.output);
        }
      },
      run.requirements());
}

// Step 3: what every shard's storage must provide.
std::vector<StorageRequirement> shard_requirements(const LowProgram& program) {
  // Shards that no copy or kernel uses keep the defaults: alignment 0, no tail, no memory element.
  std::vector<StorageRequirement> shards(program.shards.size());
  for (const TileWorkList& list : program.tiles) {
    const Result walked = walk(program, list, [&](const TileWorkRef& item, const TileWorkList&) -> Result {
      if (const auto* copy = std::get_if<low::work_ref::LocalCopy>(&item)) {
        for (const LowShardId shard : {copy->copy.source, copy->copy.destination}) {
          // Both ends of a local copy need an alignment of at least 8; a larger alignment set by a
          // kernel is kept.
          shards[shard.index()].alignment = std::max(shards[shard.index()].alignment, 8u);
        }
      } else if (const auto* kernel = std::get_if<low::work_ref::Kernel>(&item)) {
        kernel_requirements(kernel->run, shards);
      }
      return {};
    });
    // The callback never returns an error, so the walk has nothing to fail on.
    QUELM_ASSERT(walked.has_value(), "collecting requirements cannot fail");
  }
  return shards;
}

// Touches the shards of a repeat's loop: before, and again after, its body.
void touch_repeat(const RepeatRun& repeat, std::uint32_t step, std::vector<ShardLifetime>& lifetimes) {
  const auto touch = [&](LowShardId shard) { lifetimes[shard.index()].touch(step); };
  for (const low::RepeatCarried& carried : repeat.carried) {
    for (const LowShardId shard : {carried.input, carried.argument, carried.yielded, carried.result}) touch(shard);
  }
  for (const low::RepeatInvariant& invariant : repeat.invariant) {
    touch(invariant.input);
    touch(invariant.argument);
  }
  for (const low::RepeatIterated& iterated : repeat.iterated) {
    for (const LowShardId shard : iterated.shards) touch(shard);
    touch(iterated.body_shard);
  }
}

// Per exchange phase, the shards its transfers send or receive, ordered by the tile that holds them:
// every tile enters every phase, and a phase can have a transfer for every tile.
class PhaseShards {
 public:
  // Each transfer adds its source and every destination, paired with the tile the shard lies on; a
  // shard used by several transfers appears more than once.
  explicit PhaseShards(const LowProgram& program) : phases_(program.exchange_phases.size()) {
    for (std::size_t phase = 0; phase < phases_.size(); ++phase) {
      std::vector<std::pair<std::uint16_t, LowShardId>>& shards = phases_[phase];
      const auto add = [&](LowShardId shard) { shards.emplace_back(program.shards[shard.index()].tile, shard); };
      for (const low::LogicalExchange& transfer : program.exchange_phases[phase].transfers) {
        add(transfer.source.shard);
        for (const ShardView& destination : transfer.destinations) add(destination.shard);
      }
      // The stable sort by tile keeps transfer order within a tile and makes each list searchable
      // by tile in on_tile.
      std::ranges::stable_sort(shards, {}, &std::pair<std::uint16_t, LowShardId>::first);
    }
  }

  // The phase's shards that lie on `tile`.
  auto on_tile(low::ExchangePhaseId phase, std::uint16_t tile) const {
    const auto& shards = phases_[phase.index()];
    // Binary search for the run of pairs whose tile equals `tile`; it is empty when no transfer of
    // the phase uses that tile.
    const auto [first, last] = std::ranges::equal_range(shards, tile, {}, &std::pair<std::uint16_t, LowShardId>::first);
    return std::ranges::subrange(first, last);
  }

 private:
  std::vector<std::vector<std::pair<std::uint16_t, LowShardId>>> phases_;
};

// The shards one work item uses, touched at `step` on tile `tile`.
void touch_work(const PhaseShards& phases, const TileWorkRef& item, std::uint16_t tile, std::uint32_t step,
                std::vector<ShardLifetime>& lifetimes) {
  const auto touch = [&](LowShardId shard) { lifetimes[shard.index()].touch(step); };
  std::visit(
      [&](const auto& entry) {
        using Entry = std::decay_t<decltype(entry)>;
        if constexpr (std::is_same_v<Entry, low::work_item::Exchange>) {
          // An exchange item touches only the phase's shards on this list's tile, not those on
          // other tiles of the same phase.
          for (const auto& [holder, shard] : phases.on_tile(entry.phase, tile)) touch(shard);
        } else if constexpr (std::is_same_v<Entry, low::work_ref::LocalCopy>) {
          touch(entry.copy.source);
          touch(entry.copy.destination);
        } else if constexpr (std::is_same_v<Entry, low::work_ref::Kernel>) {
          for (const low::KernelOperand& operand : entry.run.inputs) {
            for (const ShardView& view : operand.views) touch(view.shard);
          }
          touch(entry.run.output.shard);
        } else if constexpr (std::is_same_v<Entry, low::work_ref::Repeat>) {
          // A repeat's loop shards are touched here at its entry step, and again by the leave
          // callback once its body is done.
          touch_repeat(entry.repeat, step, lifetimes);
        }
      },
      item);
}

// Step 6: per shard, the steps of its tile's work at which it is used.
std::vector<ShardLifetime> shard_lifetimes(const LowProgram& program) {
  std::vector<ShardLifetime> lifetimes(program.shards.size());
  const PhaseShards phases(program);
  for (const low::LowInput& input : program.inputs) {
    for (const LowShardId shard : input.shards) {
      ShardLifetime& lifetime = lifetimes[shard.index()];
      // Inputs are live from step 0, before the first work item, which is step 1.
      lifetime.first = 0;
      if (!lifetime.touched) lifetime = {0, 0, true};
    }
  }
  // The output shards of every tile, in output order: they live to the end of their tile's work.
  std::vector<std::vector<LowShardId>> outputs(program.tile_count);
  for (const low::LowValue& output : program.outputs) {
    for (const LowShardId shard : output.shards) outputs[program.shards[shard.index()].tile].push_back(shard);
  }
  for (const TileWorkList& list : program.tiles) {
    // Steps restart at 1 for each tile; saturating_add keeps the step at its maximum instead of
    // wrapping.
    std::uint32_t step = 1;
    const auto advance = [&] { step = saturating_add(step, 1u); };
    // Example: items [K, R{C}, K2] give K step 1, R entered at 2, C at 3, R left at 4, K2 at 5 and
    // the outputs 6, so R's loop shards span 2..4 and cover the whole body.
    const Result walked = walk(
        program, list,
        [&](const TileWorkRef& item, const TileWorkList&) -> Result {
          touch_work(phases, item, list.tile, step, lifetimes);
          advance();
          return {};
        },
        [&](const RepeatRun& repeat) -> Result {
          touch_repeat(repeat, step, lifetimes);
          advance();
          return {};
        });
    QUELM_ASSERT(walked.has_value(), "touching work cannot fail");
    // Outputs are touched at the step after the last item, so they outlive every use on their
    // tile.
    for (const LowShardId shard : outputs[list.tile]) lifetimes[shard.index()].touch(step);
  }
  for (std::size_t shard = 0; shard < program.shards.size(); ++shard) {
    const bool unmaterialized =
        std::holds_alternative<low::shard_definition::Unmaterialized>(program.shards[shard].definition);
    // A materialized shard that no work touches gets the single-step lifetime [0, 0]; an unused
    // Unmaterialized shard stays untouched and adds nothing to its root's lifetime.
    if (!lifetimes[shard].touched && !unmaterialized) lifetimes[shard] = {0, 0, true};
  }
  return lifetimes;
}

}  // namespace

std::expected<StorageRoots, PlacementError> storage_roots(const LowProgram& program) {
  // Indices are checked first, so the steps below index shards without bounds checks of their own.
  QUELM_TRY_VOID(check_indices(program));
  const std::size_t count = program.shards.size();
  StorageRoots roots;

  RootBuilder builder(program);
  QUELM_TRY_VOID(builder.alias_roots());
  // Repeat constraints are collected tile by tile, which fixes the order of roots.groups.
  for (const TileWorkList& list : program.tiles) QUELM_TRY_VOID(builder.repeat_constraints(list, roots.groups));

  roots.root_of.resize(count);
  roots.member_start.assign(count + 1, 0);
  for (std::uint32_t shard = 0; shard < count; ++shard) {
    roots.root_of[shard] = builder.sets().find(shard);
    // Counting sort: member_start[r + 1] counts root r's members, then a prefix sum turns counts
    // into offsets. E.g. root_of = {1, 1, 2}: counts {0, 0, 2, 1}, prefix {0, 0, 2, 3}, so
    // members(1) = [0, 1], members(2) = [2] and members(0) is empty.
    ++roots.member_start[roots.root_of[shard] + 1];
  }
  for (std::size_t root = 0; root < count; ++root) roots.member_start[root + 1] += roots.member_start[root];
  roots.member_shards.resize(count);
  // filled holds each root's next free slot; visiting shards in ascending order leaves every
  // member list ascending.
  std::vector<std::uint32_t> filled(roots.member_start.begin(), roots.member_start.end() - 1);
  for (std::uint32_t shard = 0; shard < count; ++shard) roots.member_shards[filled[roots.root_of[shard]]++] = shard;

  const std::vector<StorageRequirement> requirements = shard_requirements(program);
  roots.requirements.resize(count);
  // A root's requirement combines its members': the largest alignment and tail, and memory_element
  // if any member needs it.
  for (std::size_t shard = 0; shard < count; ++shard) {
    StorageRequirement& root = roots.requirements[roots.root_of[shard]];
    root.alignment = std::max(root.alignment, requirements[shard].alignment);
    root.access_tail_bytes = std::max(root.access_tail_bytes, requirements[shard].access_tail_bytes);
    root.memory_element = root.memory_element || requirements[shard].memory_element;
  }

  roots.tile_roots.resize(program.tile_count);
  for (std::uint32_t root = 0; root < count; ++root) {
    // Only representatives are roots. The member compared against is the smallest index of the
    // set, which need not be the root.
    if (roots.root_of[root] != root) continue;
    const low::LowShard& first = program.shards[roots.members(root).front()];
    for (const std::uint32_t member : roots.members(root)) {
      const low::LowShard& shard = program.shards[member];
      // Members must also agree on memory class, and this check covers every member of the set.
      if (shard.tile != first.tile ||
          shard.tensor_type.format.layout.memory_class != first.tensor_type.format.layout.memory_class) {
        return std::unexpected(placement_error::IncompatibleAlias{});
      }
    }
    // Roots are visited in ascending order, so each tile's list is ascending.
    roots.tile_roots[first.tile].push_back(root);
  }

  const std::vector<ShardLifetime> lifetimes = shard_lifetimes(program);
  roots.lifetimes.resize(count);
  for (std::size_t shard = 0; shard < count; ++shard) {
    const ShardLifetime& used = lifetimes[shard];
    if (!used.touched) continue;
    ShardLifetime& root = roots.lifetimes[roots.root_of[shard]];
    // Ordering first and last keeps each span well formed; a root's span runs from the earliest
    // first to the latest last of its touched members.
    const std::uint32_t low = std::min(used.first, used.last);
    const std::uint32_t high = std::max(used.first, used.last);
    // A root none of whose members was touched keeps a default, untouched lifetime.
    if (!root.touched) {
      root = {low, high, true};
    } else {
      root.first = std::min(root.first, low);
      root.last = std::max(root.last, high);
    }
  }

  // Each group's position is listed under its tile, in the order of roots.groups.
  roots.tile_groups.resize(program.tile_count);
  for (std::uint32_t group = 0; group < roots.groups.size(); ++group) {
    roots.tile_groups[roots.groups[group].tile].push_back(group);
  }
  return roots;
}

}  // namespace quelm::place
