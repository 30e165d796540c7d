// Placement of random small low programs, checked against a model the generator keeps as it builds
// them: which shards share storage, at which steps of its tile's work each shard is used, and what
// its storage must provide.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quelm/low/extents.h"
#include "quelm/low/testing/program_invariants.h"
#include "quelm/place/place.h"
#include "quelm/place/testing/programs.h"
#include "quelm/testing/wyrand.h"

namespace quelm::place {
namespace {

using low::LowShardId;
using mid::MemoryClass;
using quelm::testing::WyRand;
using testing::ProgramBuilder;

// Generator's record of one shard: its tile, class and size, the steps at which it is used, the
// strongest alignment and tail that any operand requirement asked of it, and whether it must own
// whole memory elements.
struct ShardModel {
  std::uint16_t tile = 0;
  MemoryClass memory_class = MemoryClass::Ipu21Standard;
  std::uint32_t bytes = 0;
  // Steps of its own tile's work at which the shard is used; the model's lifetime runs from the
  // smallest of these to the largest.
  std::vector<std::uint32_t> uses;
  std::uint32_t alignment = 0;
  std::uint32_t tail = 0;
  // Set when the shard joins a distinct-elements set, so its storage must start on an element
  // boundary and be rounded to whole elements.
  bool own_elements = false;
  bool unmaterialized = false;
  // A member of an iterated group, sized to its stride: later work leaves it alone.
  bool iterated = false;
  // The first shard of the storage it shares (its own index when it shares none).
  std::uint32_t storage = 0;
};

// A fresh model for the shard at the given index, sharing storage with no other shard yet.
ShardModel shard_model(std::size_t index, std::uint16_t tile, MemoryClass memory_class, std::uint32_t bytes) {
  ShardModel model;
  model.tile = tile;
  model.memory_class = memory_class;
  model.bytes = bytes;
  model.storage = static_cast<std::uint32_t>(index);
  return model;
}

// An iterated group: its member shards in order and the stride between their addresses.
struct GroupModel {
  std::vector<LowShardId> shards;
  std::uint32_t stride = 0;
};

// Operands that must lie in memory elements of their own, apart from each other.
using DistinctSet = std::vector<LowShardId>;

// Builds a random program through ProgramBuilder and keeps the model in step with it. Shards are
// added to the builder and the model together, so a shard's index finds its model. Each use,
// sharing pair, iterated group and distinct set is recorded as it is built.
class RandomProgram {
 public:
  // Each tile's step counter starts at 1 because step 0 stands for the program's inputs.
  RandomProgram(WyRand& rng, std::uint16_t tiles) : rng_(rng), builder_(tiles), steps_(tiles, 1) {
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      std::vector<LowShardId> inputs;
      // Zero to two inputs per tile, all used at step 0.
      for (std::uint32_t i = rng_.range(0, 2); i > 0; --i) inputs.push_back(fresh(tile));
      for (const LowShardId input : inputs) use(input, 0);
      if (!inputs.empty()) builder_.input(inputs);
    }
    // Two to ten rounds. A round is an exchange phase (only with several tiles), a repeat on every
    // tile, or zero to two work items per tile.
    for (std::uint32_t round = rng_.range(2, 10); round > 0; --round) {
      const std::uint32_t kind = rng_.range(0, 7);
      // With one tile, kinds 0 and 1 fall through to ordinary work.
      if (tiles > 1 && kind < 2) {
        exchange(tiles);
        continue;
      }
      // Repeats, like phases, run on every tile of a level.
      if (kind == 2) {
        for (std::uint16_t tile = 0; tile < tiles; ++tile) repeat(tile, steps_[tile]);
        continue;
      }
      for (std::uint16_t tile = 0; tile < tiles; ++tile) {
        for (std::uint32_t item = rng_.range(0, 2); item > 0; --item) work(tile);
      }
    }
    // Outputs: some shards of every tile, in shuffled positions, live to their tile's end.
    std::vector<LowShardId> outputs;
    for (std::uint32_t shard = 0; shard < model_.size(); ++shard) {
      // Roughly one materialized shard in six becomes an output.
      if (!model_[shard].unmaterialized && rng_.range(0, 5) == 0) outputs.push_back({shard});
    }
    // The shuffle keeps an output's list position from matching its tile.
    for (std::size_t i = outputs.size(); i > 1; --i)
      std::swap(outputs[i - 1], outputs[rng_.range(0, static_cast<std::uint32_t>(i - 1))]);
    // An output is used at its tile's current step, one past that tile's last recorded work, so it
    // lives to that tile's end.
    for (const LowShardId output : outputs) use(output, steps_[model_[output.index()].tile]);
    if (!outputs.empty()) builder_.output(outputs);
    // A deferred shard that nothing reads gets no storage.
    if (rng_.coin()) {
      // Added after every use is recorded and never read, so its model has no uses and
      // check_placement expects it to get no address.
      const LowShardId deferred =
          builder_.shard(0, 64, MemoryClass::Ipu21Standard, low::shard_definition::Unmaterialized{});
      model_.push_back(shard_model(model_.size(), 0, MemoryClass::Ipu21Standard, 64));
      model_.back().unmaterialized = true;
      (void)deferred;
    }
  }

  const low::LowProgram& program() const { return builder_.program(); }
  const std::vector<ShardModel>& shards() const { return model_; }
  const std::vector<std::pair<LowShardId, LowShardId>>& shared() const { return shared_; }
  const std::vector<GroupModel>& groups() const { return groups_; }
  const std::vector<DistinctSet>& distinct() const { return distinct_; }

 private:
  // A random fresh shard: interleaved one time in five, 1 to 2048 bytes long.
  LowShardId fresh(std::uint16_t tile) {
    const MemoryClass memory_class = rng_.range(0, 4) == 0 ? MemoryClass::Ipu21Interleaved : MemoryClass::Ipu21Standard;
    return fresh(tile, rng_.range(1, 2048), memory_class);
  }

  LowShardId fresh(std::uint16_t tile, std::uint32_t bytes, MemoryClass memory_class) {
    const LowShardId shard = builder_.shard(tile, bytes, memory_class);
    model_.push_back(shard_model(model_.size(), tile, memory_class, bytes));
    return shard;
  }

  void use(LowShardId shard, std::uint32_t step) { model_[shard.index()].uses.push_back(step); }

  // Picks a random shard of the tile that later work may read. Deferred shards and iterated
  // members are skipped, and when a class is given only shards of that class count; returns
  // nullopt when none qualify.
  std::optional<LowShardId> existing(std::uint16_t tile, std::optional<MemoryClass> memory_class = std::nullopt) {
    std::vector<LowShardId> candidates;
    for (std::uint32_t shard = 0; shard < model_.size(); ++shard) {
      const ShardModel& m = model_[shard];
      if (m.tile == tile && !m.unmaterialized && !m.iterated && (!memory_class || m.memory_class == *memory_class)) {
        candidates.push_back({shard});
      }
    }
    if (candidates.empty()) return std::nullopt;
    return candidates[rng_.range(0, static_cast<std::uint32_t>(candidates.size() - 1))];
  }

  mid::OperandRequirement requirement(LowShardId shard) {
    // Alignment is one of these values; the tail is 0 half the time, otherwise 0 to 32 bytes.
    static constexpr std::uint32_t kAlignments[] = {0, 4, 8, 16, 64};
    const mid::OperandRequirement r =
        testing::operand(kAlignments[rng_.range(0, 4)], rng_.range(0, 1) * rng_.range(0, 32));
    ShardModel& m = model_[shard.index()];
    // The model keeps the largest requirement seen, since one storage must satisfy every operand
    // role the shard takes.
    m.alignment = std::max(m.alignment, r.alignment);
    m.tail = std::max(m.tail, r.access_tail_bytes);
    return r;
  }

  void work(std::uint16_t tile) {
    // Seven kinds in ten make a kernel, the rest a copy.
    const std::uint32_t kind = rng_.range(0, 9);  // kernels, then copies
    std::uint32_t& step = steps_[tile];
    if (kind < 7) {
      kernel(builder_.tile(tile), tile, step);
    } else {
      const std::optional<LowShardId> source = existing(tile);
      // A copy with no source on this tile returns before the step advances, so the step is not
      // counted.
      if (!source) return;
      const LowShardId destination = fresh(tile);
      builder_.copy(builder_.tile(tile), *source, destination);
      for (const LowShardId shard : {*source, destination}) {
        use(shard, step);
        // The model requires both ends of a copy to be aligned to at least 8 bytes.
        model_[shard.index()].alignment = std::max(model_[shard.index()].alignment, 8u);
      }
    }
    ++step;
  }

  void kernel(low::TileWorkList& list, std::uint16_t tile, std::uint32_t step) {
    std::vector<LowShardId> inputs;
    for (std::uint32_t i = rng_.range(0, 3); i > 0; --i) {
      const std::optional<LowShardId> input = existing(tile);
      // Duplicate picks are dropped so each input appears once.
      if (input && std::ranges::find(inputs, *input) == inputs.end()) inputs.push_back(*input);
    }
    // Written in place of its first input, or into new storage.
    const bool in_place = !inputs.empty() && rng_.range(0, 4) == 0;
    LowShardId output;
    if (in_place) {
      // The output is an alias of the first input, so its model copies that input's class, size
      // and storage label, and the pair is recorded as sharing.
      output = builder_.alias(inputs.front(), rng_.coin());
      const ShardModel target = model_[inputs.front().index()];
      model_.push_back(shard_model(model_.size(), tile, target.memory_class, target.bytes));
      model_.back().storage = target.storage;
      shared_.emplace_back(inputs.front(), output);
    } else {
      output = fresh(tile);
    }
    std::vector<mid::OperandRequirement> input_requirements;
    for (const LowShardId input : inputs) input_requirements.push_back(requirement(input));
    const mid::OperandRequirement output_requirement = requirement(output);
    std::vector<mid::MemoryRelation> relations;
    // One kernel in six that has inputs and is not in place gets a distinct-elements relation
    // between its output and some of its inputs.
    if (!in_place && !inputs.empty() && rng_.range(0, 5) == 0) {
      std::vector<mid::MemoryEndpoint> endpoints{mid::memory_endpoint::Output{}};
      DistinctSet set{output};
      for (std::uint16_t i = 0; i < inputs.size(); ++i) {
        const bool shares = std::ranges::any_of(
            set, [&](LowShardId other) { return model_[other.index()].storage == model_[inputs[i].index()].storage; });
        // An input that shares storage with a shard already in the set is left out, since one
        // storage cannot lie in two distinct elements.
        if (!rng_.coin() || shares) continue;
        endpoints.push_back(mid::memory_endpoint::Input{i});
        set.push_back(inputs[i]);
      }
      // model_roots turns this flag into an element-rounded size, and check_placement turns it
      // into element alignment.
      for (const LowShardId shard : set) model_[shard.index()].own_elements = true;
      relations.push_back(testing::distinct_elements(std::move(endpoints)));
      distinct_.push_back(std::move(set));
    }
    builder_.kernel(
        list, inputs, output,
        testing::operator_requirements(std::move(input_requirements), output_requirement, std::move(relations)));
    // All inputs and the output are used at the kernel's single step.
    for (const LowShardId input : inputs) use(input, step);
    use(output, step);
  }

  // A repeat carrying one value and iterating over one sequence; its body reads both.
  void repeat(std::uint16_t tile, std::uint32_t& step) {
    // The carried value starts from an existing standard shard or, when there is none, from a new
    // input live from step 0.
    std::optional<LowShardId> initial = existing(tile, MemoryClass::Ipu21Standard);
    if (!initial) {
      initial = fresh(tile, rng_.range(1, 2048), MemoryClass::Ipu21Standard);
      builder_.input({*initial});
      use(*initial, 0);
    }
    const std::uint32_t bytes = model_[initial->index()].bytes;
    low::RepeatRun run{
        .carried = {},
        .invariant = {},
        .iterated = {},
        .body = {.items = {}, .tile = tile},
        .provenance = {.operation = std::nullopt, .value = std::nullopt, .reason = low::work_reason::Repeat{}},
        .count = rng_.range(1, 3)};
    const LowShardId argument = fresh(tile, bytes, MemoryClass::Ipu21Standard);
    const LowShardId yielded = fresh(tile, bytes, MemoryClass::Ipu21Standard);
    const LowShardId result = fresh(tile, bytes, MemoryClass::Ipu21Standard);
    // argument, yielded and result share storage with the initial value, so the four form one root
    // in the model.
    run.carried.push_back({*initial, argument, yielded, result});
    for (const LowShardId shard : {argument, yielded, result}) {
      shared_.emplace_back(*initial, shard);
      model_[shard.index()].storage = model_[initial->index()].storage;
    }

    // The stride is a multiple of 16 from 16 to 1024, and each of the count elements is at most
    // one stride long, so every member fits its stride.
    const std::uint32_t stride = 16 * rng_.range(1, 64);
    std::vector<LowShardId> elements;
    for (std::uint32_t i = 0; i < run.count; ++i)
      elements.push_back(fresh(tile, rng_.range(1, stride), MemoryClass::Ipu21Standard));
    // The body's view of the sequence is a full stride long and shares storage with the first
    // element, so that root's size is the stride.
    const LowShardId element = fresh(tile, stride, MemoryClass::Ipu21Standard);
    shared_.emplace_back(elements.front(), element);
    for (const LowShardId shard : elements) model_[shard.index()].iterated = true;
    model_[element.index()].iterated = true;
    run.iterated.push_back({.shards = elements, .body_shard = element, .stride_bytes = stride, .alignment = 16});
    groups_.push_back({elements, stride});

    // Every shard the repeat names; each is used at the repeat's entry and end, so it lives across
    // the whole repeat.
    const std::vector<LowShardId> named = [&] {
      std::vector<LowShardId> all{*initial, argument, yielded, result, element};
      all.insert(all.end(), elements.begin(), elements.end());
      return all;
    }();
    for (const LowShardId shard : named) use(shard, step);
    // The body's scratch is used only at the body's steps, step + 1 and step + 2: it is written
    // from argument and element, then read to produce yielded.
    const LowShardId scratch = fresh(tile, rng_.range(1, 256), MemoryClass::Ipu21Standard);
    builder_.kernel(run.body, {argument, element}, scratch);
    builder_.kernel(run.body, {scratch}, yielded);
    for (const LowShardId shard : {argument, element, scratch}) use(shard, step + 1);
    for (const LowShardId shard : {scratch, yielded}) use(shard, step + 2);
    for (const LowShardId shard : named) use(shard, step + 3);
    builder_.repeat(builder_.tile(tile), std::move(run));
    // A repeat takes four steps of its tile's count: entry, the two body kernels and end.
    step += 4;
  }

  // One phase: each transfer sends an existing shard of one tile into new staging on others.
  void exchange(std::uint16_t tiles) {
    // One to three transfers, each from a random tile; a transfer whose tile has no readable shard
    // is skipped.
    std::vector<std::pair<LowShardId, std::vector<LowShardId>>> transfers;
    for (std::uint32_t i = rng_.range(1, 3); i > 0; --i) {
      const auto from = static_cast<std::uint16_t>(rng_.range(0, tiles - 1u));
      const std::optional<LowShardId> source = existing(from);
      if (!source) continue;
      std::vector<LowShardId> destinations;
      for (std::uint16_t to = 0; to < tiles; ++to) {
        if (to == from || !rng_.coin()) continue;
        // Each receiving tile gets new standard staging of the source's size, used at that tile's
        // own step of the phase.
        const LowShardId destination = fresh(to, model_[source->index()].bytes, MemoryClass::Ipu21Standard);
        destinations.push_back(destination);
        use(destination, steps_[to]);
      }
      use(*source, steps_[from]);
      transfers.emplace_back(*source, std::move(destinations));
    }
    builder_.exchange(transfers);
    // The phase takes one step on every tile, whatever each tile's count was.
    for (std::uint32_t& step : steps_) ++step;
  }

  WyRand& rng_;
  ProgramBuilder builder_;
  std::vector<std::uint32_t> steps_;
  std::vector<ShardModel> model_;
  std::vector<std::pair<LowShardId, LowShardId>> shared_;
  std::vector<GroupModel> groups_;
  std::vector<DistinctSet> distinct_;
};

// Bytes in one memory element of each class.
std::uint32_t element_size(MemoryClass memory_class) {
  return memory_class == MemoryClass::Ipu21Standard ? 0x4000u : 0x8000u;
}

// A storage root of the model: its members, what they need together and when they are used.
struct RootModel {
  std::vector<std::uint32_t> members;
  std::uint16_t tile = 0;
  MemoryClass memory_class = MemoryClass::Ipu21Standard;
  std::uint64_t bytes = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> lifetime;
  bool own_elements = false;
  std::uint32_t alignment = 0;
};

// Groups shards into roots through the sharing pairs and works out what each root needs: the
// largest member plus the largest tail, rounded to whole elements when any member owns elements,
// the strongest alignment, and a lifetime from first to last use.
std::vector<RootModel> model_roots(const RandomProgram& random) {
  const std::vector<ShardModel>& shards = random.shards();
  // Labels relaxed to the smallest index of each set of shards that share storage.
  std::vector<std::uint32_t> label(shards.size());
  for (std::uint32_t i = 0; i < label.size(); ++i) label[i] = i;
  // Repeats the pass until nothing changes, so chains of shares reach one label. With pairs (5,7)
  // then (2,5), the first pass sets 7 to 5 and 5 to 2, and the second pass sets 7 to 2.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& [a, b] : random.shared()) {
      const std::uint32_t low = std::min(label[a.index()], label[b.index()]);
      for (const LowShardId s : {a, b}) {
        if (label[s.index()] != low) {
          label[s.index()] = low;
          changed = true;
        }
      }
    }
  }
  std::map<std::uint32_t, RootModel> roots;
  for (std::uint32_t shard = 0; shard < shards.size(); ++shard) {
    const ShardModel& m = shards[shard];
    // std::map keys roots by label, so roots come out in order of their smallest member.
    RootModel& root = roots[label[shard]];
    root.members.push_back(shard);
    // Members of one root share tile and class, so the last member's values stand for the root.
    root.tile = m.tile;
    root.memory_class = m.memory_class;
    root.own_elements = root.own_elements || m.own_elements;
    root.alignment = std::max(root.alignment, m.alignment);
    std::vector<std::uint32_t> uses = m.uses;
    // A materialized shard with no use still gets storage, so it counts as used at step 0; an
    // unmaterialized shard with no use gets no lifetime.
    if (uses.empty() && !m.unmaterialized) uses.push_back(0);
    for (const std::uint32_t step : uses) {
      root.lifetime = root.lifetime
                          ? std::pair(std::min(root.lifetime->first, step), std::max(root.lifetime->second, step))
                          : std::pair(step, step);
    }
  }
  std::vector<RootModel> result;
  for (auto& [label_index, root] : roots) {
    std::uint32_t tail = 0;
    for (const std::uint32_t member : root.members) {
      root.bytes = std::max<std::uint64_t>(root.bytes, shards[member].bytes);
      tail = std::max(tail, shards[member].tail);
    }
    // Members of 0x30 and 0x50 bytes with tails 8 and 0 give 0x58; an own-elements standard root
    // of 0x58 bytes then rounds up to 0x4000.
    root.bytes += tail;
    if (root.own_elements) {
      const std::uint32_t element = element_size(root.memory_class);
      root.bytes = (root.bytes + element - 1) / element * element;
    }
    result.push_back(std::move(root));
  }
  return result;
}

// True when the half-open ranges [a, a_end) and [b, b_end) share at least one point.
bool overlap(std::uint64_t a, std::uint64_t a_end, std::uint64_t b, std::uint64_t b_end) {
  return a < b_end && b < a_end;
}

// Checks a placement against the model. Unused roots get no address and all members of a root get
// one address. Each root lies in its class's bounds with its alignment, and no two roots on one
// tile overlap while both are live.
void check_placement(const RandomProgram& random, const Placement& placement, const std::string& trial) {
  const std::vector<RootModel> roots = model_roots(random);
  struct Placed {
    const RootModel* root;
    std::uint64_t start;
    std::uint64_t end;
  };
  std::map<std::uint16_t, std::vector<Placed>> by_tile;
  for (const RootModel& root : roots) {
    // A root with no lifetime holds only a deferred shard that nothing reads; none of its members
    // may be placed.
    if (!root.lifetime) {
      for (const std::uint32_t member : root.members) {
        EXPECT_FALSE(placement.addresses.contains({member})) << trial << ": shard " << member << " has no use";
      }
      continue;
    }
    const auto address = placement.addresses.find({root.members.front()});
    ASSERT_NE(address, placement.addresses.end()) << trial << ": shard " << root.members.front();
    for (const std::uint32_t member : root.members) {
      ASSERT_EQ(placement.addresses.at({member}), address->second) << trial << ": members of one root";
    }
    const std::uint64_t start = address->second;
    const std::uint64_t end = start + root.bytes;
    if (root.memory_class == MemoryClass::Ipu21Interleaved) {
      EXPECT_GE(start, IPU21_INTERLEAVED_MEMORY_BASE) << trial;
    } else {
      EXPECT_GE(start, IPU21_DATA_BASE) << trial;
    }
    EXPECT_LE(end, IPU21_INTERLEAVED_REGION_LIMIT) << trial;
    if (root.own_elements) {
      EXPECT_EQ(start % element_size(root.memory_class), 0u) << trial;
    }
    // Alignment 0 only requires divisibility by 1 here.
    EXPECT_EQ(start % std::max(root.alignment, 1u), 0u) << trial;
    by_tile[root.tile].push_back({&root, start, end});
  }
  for (const auto& [tile, placed] : by_tile) {
    for (std::size_t i = 0; i < placed.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        const Placed& a = placed[i];
        const Placed& b = placed[j];
        // Roots of different classes must never overlap, whatever their lifetimes. Roots of one
        // class conflict only when their inclusive step ranges meet; [2, 4] and [4, 6] do meet.
        const bool both_live =
            a.root->memory_class != b.root->memory_class || (a.root->lifetime->first <= b.root->lifetime->second &&
                                                             b.root->lifetime->first <= a.root->lifetime->second);
        EXPECT_FALSE(both_live && overlap(a.start, a.end, b.start, b.end))
            << trial << ": tile " << tile << ", roots of shards " << a.root->members.front() << " and "
            << b.root->members.front();
      }
    }
    for (const AddressRange& range : placement.free_standard_ranges.at(tile)) {
      // start < end + 1 means start <= end, so empty free ranges pass.
      EXPECT_LT(range.start, range.end + 1u) << trial;
      EXPECT_GE(range.start, IPU21_DATA_BASE) << trial;
      EXPECT_LE(range.end, IPU21_INTERLEAVED_REGION_LIMIT) << trial;
      if (range.start == range.end) continue;
      for (const Placed& p : placed) {
        // A free range must not overlap any root placed on the tile, live or not and of either
        // class; each root counts as at least one byte here.
        EXPECT_FALSE(overlap(range.start, range.end, p.start, std::max(p.end, p.start + 1)))
            << trial << ": free range " << debug(range) << " on tile " << tile;
      }
    }
  }
  for (const GroupModel& group : random.groups()) {
    // Members of a group sit at base, base + stride, base + 2 * stride and so on.
    const std::uint32_t base = placement.addresses.at(group.shards.front());
    for (std::size_t i = 0; i < group.shards.size(); ++i) {
      EXPECT_EQ(placement.addresses.at(group.shards[i]), base + i * group.stride) << trial;
    }
  }
  for (const DistinctSet& set : random.distinct()) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> elements;
    for (const LowShardId shard : set) {
      const ShardModel& m = random.shards()[shard.index()];
      const std::uint32_t element = element_size(m.memory_class);
      const std::uint32_t address = placement.addresses.at(shard);
      EXPECT_EQ(address % element, 0u) << trial;
      // Half-open span of the elements the shard covers: an interleaved shard of 0x10 bytes at
      // 0x80000 covers element 16 only, [16, 17).
      elements.emplace_back(address / element, (std::uint64_t{address} + m.bytes + element - 1) / element);
    }
    for (std::size_t i = 0; i < elements.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        // Only shards of the same class must keep their elements apart.
        EXPECT_FALSE(overlap(elements[i].first, elements[i].second, elements[j].first, elements[j].second) &&
                     random.shards()[set[i].index()].memory_class == random.shards()[set[j].index()].memory_class)
            << trial << ": distinct elements shared";
      }
    }
  }
}

TEST(PlacePropertyTest, RandomProgramsKeepLiveStorageApartAtAnyThreadCount) {
  // The fixed seed makes every run generate the same 300 programs.
  WyRand rng(0x706C61636521);
  int placed = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const auto tiles = static_cast<std::uint16_t>(rng.range(1, 4));
    const RandomProgram random(rng, tiles);
    const std::string name = "trial " + std::to_string(trial);
    // Generated programs must pass the low program invariants, so a failure below lies with
    // placement and not with the program.
    ASSERT_EQ(low::testing::program_invariant_violations(random.program()), std::vector<std::string>{}) << name;
    std::optional<std::expected<Placement, PlacementError>> reference;
    // The first result becomes the reference; 2 and 8 threads must reproduce it exactly, including
    // any error.
    for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
      const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      auto placement = place(random.program());
      if (!reference) {
        reference = std::move(placement);
      } else {
        ASSERT_EQ(placement, *reference) << name << ", " << threads << " threads";
      }
    }
    // Every generated program must place successfully before its layout is checked.
    ASSERT_TRUE(reference->has_value()) << name << ": " << debug(reference->error());
    check_placement(random, **reference, name);
    ++placed;
  }
  EXPECT_EQ(placed, 300);
}

}  // namespace
}  // namespace quelm::place
