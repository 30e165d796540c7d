#include "quelm/cost/memoized_cost_model.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "quelm/support/arith.h"
#include "quelm/support/debug.h"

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
  mid::ConversionStrategy strategy;
  mid::Layout source;
  mid::Layout target;
  std::size_t hash;

  explicit Key(const KeyView& view)
      : shape(view.shape),
        precision(view.precision),
        strategy(view.strategy),
        source(view.source),
        target(view.target),
        hash(view.hash) {}
};

// A fixed seed: the cache is only looked up, never walked, so nothing depends on hash order.
constexpr std::size_t kHashSeed = 0x51F15EEDC0575EEDull;

std::size_t hash_key(const graph::TensorShape& shape, const mid::Precision& precision, mid::ConversionStrategy strategy,
                     const mid::Layout& source, const mid::Layout& target) {
  std::size_t seed = kHashSeed;
  boost::hash_combine(seed, hash_of(shape));
  boost::hash_combine(seed, hash_of(precision));
  boost::hash_combine(seed, static_cast<std::size_t>(strategy));
  boost::hash_combine(seed, hash_of(source));
  boost::hash_combine(seed, hash_of(target));
  return seed;
}

struct KeyHash {
  using is_transparent = void;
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

// Initialised once by the first job that reaches it; later readers see the value without locking.
struct Cell {
  std::atomic<bool> ready{false};
  std::mutex mutex;
  RearrangementCost value;
};

}  // namespace

// Cells are owned by the map and never removed while the wrapper lives, so a cell found under the
// lock stays valid after it is released.
class MemoizedCostModel::Cache {
 public:
  Cell& find_or_insert(const KeyView& view) {
    {
      std::lock_guard lock(mutex_);
      if (const auto it = cells_.find(view); it != cells_.end()) return *it->second;
    }
    // A new key: its owned copy and cell are built outside the lock; a job that inserted the same
    // key meanwhile wins and this one is dropped.
    Key key(view);
    auto cell = std::make_unique<Cell>();
    std::lock_guard lock(mutex_);
    const auto [it, inserted] = cells_.try_emplace(std::move(key), std::move(cell));
    return *it->second;
  }

 private:
  std::mutex mutex_;
  boost::unordered_flat_map<Key, std::unique_ptr<Cell>, KeyHash, KeyEqual> cells_;
};

MemoizedCostModel::MemoizedCostModel(const CostModel& inner, std::uint16_t tile_count)
    : inner_(inner), tile_count_(tile_count), cache_(std::make_unique<Cache>()) {}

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
