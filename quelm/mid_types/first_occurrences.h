// A list that keeps the first of structurally equal values, in insertion order, with a hash index
// so that long candidate and plan lists are de-duplicated in linear time.
#pragma once

#include <boost/unordered/unordered_flat_set.hpp>
#include <cstddef>
#include <utility>
#include <vector>

#include "quelm/support/debug.h"

namespace quelm::mid {

template <class T>
class FirstOccurrences {
 public:
  FirstOccurrences() : index_(0, Hasher{this}, Equal{this}) {}
  FirstOccurrences(const FirstOccurrences&) = delete;
  FirstOccurrences& operator=(const FirstOccurrences&) = delete;

  // Appends `value` unless an equal value was kept; returns whether it was appended.
  bool insert(T value) {
    const std::size_t hash = hash_of(value);
    return insert(std::move(value), hash);
  }

  // The same with `hash` = hash_of(value) worked out beforehand (on the workers, say).
  bool insert(T value, std::size_t hash) {
    if (index_.contains(Probe{hash, &value})) return false;
    items_.push_back(std::move(value));
    hashes_.push_back(hash);
    index_.insert(items_.size() - 1);
    return true;
  }

  // Room for `count` values in all, so that a long merge does not regrow the list.
  void reserve(std::size_t count) {
    items_.reserve(count);
    hashes_.reserve(count);
    index_.reserve(count);
  }

  const std::vector<T>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }

  // The kept values in insertion order; the index is left empty.
  std::vector<T> take() && {
    index_.clear();
    hashes_.clear();
    return std::move(items_);
  }

 private:
  struct Probe {
    std::size_t hash;
    const T* value;
  };
  struct Hasher {
    using is_transparent = void;
    const FirstOccurrences* owner;
    std::size_t operator()(std::size_t index) const { return owner->hashes_[index]; }
    std::size_t operator()(const Probe& probe) const { return probe.hash; }
  };
  struct Equal {
    using is_transparent = void;
    const FirstOccurrences* owner;
    bool operator()(std::size_t a, std::size_t b) const { return a == b; }
    bool operator()(const Probe& probe, std::size_t index) const {
      return owner->hashes_[index] == probe.hash && owner->items_[index] == *probe.value;
    }
    bool operator()(std::size_t index, const Probe& probe) const { return (*this)(probe, index); }
  };

  std::vector<T> items_;
  std::vector<std::size_t> hashes_;
  boost::unordered_flat_set<std::size_t, Hasher, Equal> index_;
};

// The values in order with every value equal to an earlier one removed.
template <class T>
std::vector<T> without_repeats(std::vector<T> values) {
  FirstOccurrences<T> kept;
  for (T& value : values) kept.insert(std::move(value));
  return std::move(kept).take();
}

}  // namespace quelm::mid
