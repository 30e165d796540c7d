#include "quelm/cost/memoized_cost_model.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "quelm/support/arith.h"
#include "quelm/support/parallel.h"
#include "quelm/support/word_hash.h"

namespace quelm::cost {

namespace {

// The arguments of one conversion as the caller passed them; the hash is computed once, before the
// lock is taken.
struct KeyView {
  const graph::TensorShape& shape;
  const mid::Precision& precision;
  mid::ConversionStrategy strategy;
  const mid::Layout& source;
  const mid::Layout& target;
  std::size_t hash;
};

// The owned copy kept in the cache.
struct Key {
  graph::TensorShape shape;
  mid::Precision precision;
  mid::ConversionStrategy strategy = mid::ConversionStrategy::DirectRetile;
  mid::Layout source;
  mid::Layout target;
  std::size_t hash = 0;

  Key() = default;
  explicit Key(const KeyView& view)
      : shape(view.shape),
        precision(view.precision),
        strategy(view.strategy),
        source(view.source),
        target(view.target),
        hash(view.hash) {}

  // Becomes a copy of `view`, its lists keeping their storage.
  void assign(const KeyView& view) {
    shape = view.shape;
    precision = view.precision;
    strategy = view.strategy;
    source = view.source;
    target = view.target;
    hash = view.hash;
  }
};

// The cache is only looked up, never walked, so nothing depends on hash order.
class KeyHasher : public WordHasher {
 public:
  using WordHasher::add;

  void add(const mid::Layout& layout) {
    add(layout.order.index());
    if (const auto* block_major = std::get_if<mid::element_order::BlockMajor>(&layout.order)) {
      std::visit(
          [&](const auto& order) {
            add((std::uint64_t{block_major->order.index()} << 32) | (std::uint64_t{order.row_block} << 16) |
                order.column_block);
          },
          block_major->order);
    } else if (const auto* amp = std::get_if<mid::element_order::Amp>(&layout.order)) {
      add(static_cast<std::uint64_t>(amp->role));
    }
    add((std::uint64_t{layout.tiling.tile_count} << 32) | (std::uint64_t{layout.tiling.replicas} << 16) |
        static_cast<std::uint64_t>(layout.memory_class));
    add(layout.tiling.axes.size());
    for (const auto& axis : layout.tiling.axes) {
      std::uint64_t named = axis.axis.index();
      if (const auto* start = std::get_if<mid::tensor_axis::FromStart>(&axis.axis))
        named |= std::uint64_t{start->k} << 8;
      if (const auto* end = std::get_if<mid::tensor_axis::FromEnd>(&axis.axis)) named |= std::uint64_t{end->k} << 8;
      add(named | (std::uint64_t{axis.partitions} << 24) | (static_cast<std::uint64_t>(axis.padding) << 40) |
          (axis.tile_stride ? (std::uint64_t{1} << 41) | (std::uint64_t{*axis.tile_stride} << 42) : 0));
      add((std::uint64_t{axis.block_size} << 32) | axis.padding_multiple);
    }
  }
};

std::size_t hash_key(const graph::TensorShape& shape, const mid::Precision& precision, mid::ConversionStrategy strategy,
                     const mid::Layout& source, const mid::Layout& target) {
  KeyHasher hasher;
  hasher.add(shape.size());
  for (const std::uint32_t extent : shape) hasher.add(extent);
  const auto* f8 = std::get_if<mid::precision::F8F143>(&precision);
  hasher.add((std::uint64_t{precision.index()} << 8) | (f8 ? static_cast<std::uint8_t>(f8->scale_exponent) : 0u) |
             (static_cast<std::uint64_t>(strategy) << 16));
  hasher.add(source);
  hasher.add(target);
  return hasher.finish();
}

struct KeyHash {
  using is_transparent = void;
  using is_avalanching = std::true_type;
  std::size_t operator()(const Key& key) const { return key.hash; }
  std::size_t operator()(const KeyView& key) const { return key.hash; }
};

struct KeyEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a.hash == b.hash && a.strategy == b.strategy && a.precision == b.precision && a.shape == b.shape &&
           a.source == b.source && a.target == b.target;
  }
};

// The conversions one thread priced last, by hash, each with the number of the model it came from
// (no two models of the process get the same number, 0 is none): the parallel jobs of a search ask
// for the same few conversions over and over, and would otherwise all wait on those keys' shards.
struct RecentConversion {
  std::uint64_t model = 0;
  Key key;
  RearrangementCost value;
};
constexpr std::size_t kRecentConversions = 4096;
thread_local std::array<RecentConversion, kRecentConversions> recent_conversions;
std::atomic<std::uint64_t> model_numbers{0};

// Initialised once by the first job that reaches it; later readers see the value without locking.
struct Cell {
  std::atomic<bool> ready{false};
  std::mutex mutex;
  RearrangementCost value;
};

}  // namespace

// Cells are owned by the map and never removed while the wrapper lives, so a cell found under the
// lock stays valid after it is released.
//
// The map is split by key hash into shards, each a mutex around its own map: a key always lands in
// the same shard, so each key still has exactly one cell, and jobs looking up different keys rarely
// wait for the same mutex.
class MemoizedCostModel::Cache {
 public:
  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  // A search's cache holds tens of thousands of keys: freed on the worker pool.
  ~Cache() {
    parallel_for_index(kShards, [&](std::size_t s) { shards_[s].cells = {}; });
  }

  Cell& find_or_insert(const KeyView& view) {
    // Bits the maps themselves use least: they place keys by the top bits and match by the lowest.
    Shard& shard = shards_[(view.hash >> 32) & (kShards - 1)];
    {
      std::lock_guard lock(shard.mutex);
      if (const auto it = shard.cells.find(view); it != shard.cells.end()) return *it->second;
    }
    // A new key: its owned copy and cell are built outside the lock; a job that inserted the same
    // key meanwhile wins and this one is dropped.
    Key key(view);
    auto cell = std::make_unique<Cell>();
    std::lock_guard lock(shard.mutex);
    const auto [it, inserted] = shard.cells.try_emplace(std::move(key), std::move(cell));
    return *it->second;
  }

 private:
  static constexpr std::size_t kShards = 16;

  // Each on its own cache lines, so that locking one shard does not slow down its neighbours.
  struct alignas(128) Shard {
    std::mutex mutex;
    boost::unordered_flat_map<Key, std::unique_ptr<Cell>, KeyHash, KeyEqual> cells;
  };
  std::array<Shard, kShards> shards_;
};

MemoizedCostModel::MemoizedCostModel(const CostModel& inner, std::uint16_t tile_count)
    : inner_(inner),
      tile_count_(tile_count),
      cache_(std::make_unique<Cache>()),
      number_(model_numbers.fetch_add(1, std::memory_order_relaxed) + 1) {}

MemoizedCostModel::~MemoizedCostModel() = default;

std::uint64_t MemoizedCostModel::operator_cycles(const mid::MidOperator& op, const mid::OperatorDispatch& dispatch,
                                                 const mid::OperatorRequirements& requirements,
                                                 std::span<const mid::TensorType> inputs,
                                                 const mid::TensorType& output) const {
  return inner_.operator_cycles(op, dispatch, requirements, inputs, output);
}

ExchangeFootprint MemoizedCostModel::operator_exchange_footprint(const mid::OperatorDispatch& dispatch,
                                                                 std::span<const mid::TensorType> inputs,
                                                                 const mid::TensorType& output) const {
  return inner_.operator_exchange_footprint(dispatch, inputs, output);
}

RearrangementCost MemoizedCostModel::rearrangement_cost(const graph::TensorShape& shape,
                                                        const mid::Precision& precision,
                                                        mid::ConversionStrategy strategy, const mid::Layout& source,
                                                        const mid::Layout& target) const {
  const KeyView view{shape, precision, strategy, source, target, hash_key(shape, precision, strategy, source, target)};
  RecentConversion& recent = recent_conversions[(view.hash >> 20) % kRecentConversions];
  if (recent.model == number_ && KeyEqual{}(recent.key, view)) return recent.value;
  Cell& cell = cache_->find_or_insert(view);
  if (!cell.ready.load(std::memory_order_acquire)) {
    std::lock_guard lock(cell.mutex);
    if (!cell.ready.load(std::memory_order_relaxed)) {
      RearrangementCost cost = inner_.rearrangement_cost(shape, precision, strategy, source, target);
      const std::uint64_t larger = std::max(source.tiling.tile_count, target.tiling.tile_count);
      cost.cycles = div_ceil(saturating_mul<std::uint64_t>(cost.cycles, tile_count_), larger);
      cell.value = cost;
      cell.ready.store(true, std::memory_order_release);
    }
  }
  recent.model = number_;
  recent.key.assign(view);
  recent.value = cell.value;
  return cell.value;
}

std::uint64_t MemoizedCostModel::deferred_input_cycles(const mid::DeferredTransform& transform,
                                                       const mid::TensorType& source_type,
                                                       const mid::TensorType& target_type,
                                                       const mid::TensorType& required_type,
                                                       const mid::OperatorDispatch& consumer_dispatch,
                                                       std::uint64_t unfused_cycles) const {
  return inner_.deferred_input_cycles(transform, source_type, target_type, required_type, consumer_dispatch,
                                      unfused_cycles);
}

std::uint64_t MemoizedCostModel::precision_cast_cycles(const mid::TensorType& source,
                                                       const mid::Precision& target) const {
  return inner_.precision_cast_cycles(source, target);
}

}  // namespace quelm::cost
