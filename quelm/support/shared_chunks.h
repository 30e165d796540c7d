// A vector whose copies share their elements in fixed-size chunks until one of them writes to a
// chunk: copying costs one pointer per chunk instead of a copy of every element, so a value that
// is copied and then extended by a few elements (a beam branch) costs what it adds.
//
// A vector used as the working copy of many others keeps, besides its elements, a few chunks and
// elements it no longer holds and the shared chunks it last copied (never visible, never shared
// with a copy), so that writing to it again reuses their storage, or skips the copy when it is
// assigned the same vector again: see operator=, owned and append_reused.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "quelm/support/assert.h"

namespace quelm {

// `Chunk` elements per chunk: few large ones or many small ones, since writing to a shared chunk
// copies it.
template <class T, std::size_t Chunk = (sizeof(T) <= 16 ? 256 : 16)>
class SharedChunks {
 public:
  static constexpr std::size_t kChunk = Chunk;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    const_iterator(const SharedChunks* owner, std::size_t index) : owner_(owner), index_(index) {}

    reference operator*() const { return (*owner_)[index_]; }
    pointer operator->() const { return &(*owner_)[index_]; }
    reference operator[](difference_type offset) const { return *(*this + offset); }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator copy = *this;
      ++index_;
      return copy;
    }
    const_iterator& operator--() {
      --index_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator copy = *this;
      --index_;
      return copy;
    }
    const_iterator& operator+=(difference_type offset) {
      index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + offset);
      return *this;
    }
    const_iterator& operator-=(difference_type offset) { return *this += -offset; }
    friend const_iterator operator+(const_iterator it, difference_type offset) { return it += offset; }
    friend const_iterator operator+(difference_type offset, const_iterator it) { return it += offset; }
    friend const_iterator operator-(const_iterator it, difference_type offset) { return it -= offset; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }

   private:
    const SharedChunks* owner_ = nullptr;
    std::size_t index_ = 0;
  };
  using value_type = T;
  using size_type = std::size_t;
  using iterator = const_iterator;

  SharedChunks() = default;
  SharedChunks(std::initializer_list<T> elements) {
    for (const T& element : elements) push_back(element);
  }
  explicit SharedChunks(std::vector<T> elements) {
    for (T& element : elements) push_back(std::move(element));
  }
  // A copy shares the chunks, never the spares.
  SharedChunks(const SharedChunks& other) : chunks_(other.chunks_), size_(other.size_) {}
  SharedChunks(SharedChunks&&) noexcept = default;
  SharedChunks& operator=(SharedChunks&&) noexcept = default;
  // Shares `other`'s chunks, except where this vector alone holds an unchanged copy of `other`'s
  // chunk: it keeps that copy (cut to the copied elements), which holds the same elements and costs
  // no reference counting, so that a working copy assigned the same vector again and again touches
  // none of its chunks' counts. Other chunks this vector alone held are kept as spares (a few), so
  // that the next writes to shared chunks copy into storage already allocated (a vector reused as
  // the working copy of many others allocates and frees far less).
  SharedChunks& operator=(const SharedChunks& other) {
    if (this == &other) return *this;
    std::erase_if(copies_, [&](const CopyOf& copy) {
      return copy.chunk >= other.chunks_.size() || other.chunks_[copy.chunk] != copy.source ||
             chunks_[copy.chunk].use_count() != 1;
    });
    for (std::size_t c = chunks_.size(); c > 0 && spares_.size() < kSpares; --c) {
      // Held once, it is not one of `other`'s (this vector is not `other`).
      if (chunks_[c - 1].use_count() == 1 && copy_of(c - 1) == nullptr) spares_.push_back(std::move(chunks_[c - 1]));
    }
    chunks_.resize(other.chunks_.size());
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      if (const CopyOf* copy = copy_of(c)) {
        keep_surplus(*chunks_[c], copy->size);
        chunks_[c]->erase(chunks_[c]->begin() + static_cast<std::ptrdiff_t>(copy->size), chunks_[c]->end());
      } else {
        chunks_[c] = other.chunks_[c];
      }
    }
    size_ = other.size_;
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const T& operator[](std::size_t index) const { return (*chunks_[index / kChunk])[index % kChunk]; }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }
  std::reverse_iterator<const_iterator> rbegin() const { return std::reverse_iterator(end()); }
  std::reverse_iterator<const_iterator> rend() const { return std::reverse_iterator(begin()); }

  // The element for writing: its chunk is copied first when another vector shares it.
  T& mutable_at(std::size_t index) {
    QUELM_ASSERT(index < size_, "element {} outside a vector of {}", index, size_);
    std::vector<T>& chunk = *owned(index / kChunk);
    forget_copy(index / kChunk, index % kChunk);
    return chunk[index % kChunk];
  }
  T& mutable_back() { return mutable_at(size_ - 1); }

  void push_back(T element) {
    if (size_ % kChunk == 0) chunks_.push_back(fresh_chunk());
    owned(chunks_.size() - 1)->push_back(std::move(element));
    ++size_;
  }
  // Appends copies of `element` until the vector holds `count` elements (none when it holds as
  // many already), a chunk at a time.
  void grow_to(std::size_t count, const T& element) {
    while (size_ < count) {
      if (size_ % kChunk == 0) chunks_.push_back(fresh_chunk());
      std::vector<T>* chunk = owned(chunks_.size() - 1);
      const std::size_t added = std::min(count - size_, kChunk - size_ % kChunk);
      chunk->insert(chunk->end(), added, element);
      size_ += added;
    }
  }
  // Appends an element for the caller to write in full and returns it. Its value is unspecified:
  // an element this vector dropped earlier (whose storage an assignment over each of its parts can
  // reuse) or, when it kept none, a default-constructed one.
  T& append_reused() {
    if (size_ % kChunk == 0) chunks_.push_back(fresh_chunk());
    std::vector<T>* chunk = owned(chunks_.size() - 1);
    if (kept_.empty()) {
      chunk->emplace_back();
    } else {
      chunk->push_back(std::move(kept_.back()));
      kept_.pop_back();
    }
    ++size_;
    return chunk->back();
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    push_back(T(std::forward<Args>(args)...));
    return mutable_back();
  }

  // Keeps the first `count` elements (never more than there are).
  void truncate(std::size_t count) {
    QUELM_ASSERT(count <= size_, "cannot grow a vector of {} to {} by truncating", size_, count);
    if (count == size_) return;
    chunks_.resize((count + kChunk - 1) / kChunk);
    std::erase_if(copies_, [&](const CopyOf& copy) { return copy.chunk >= chunks_.size(); });
    size_ = count;
    if (count % kChunk != 0) {
      owned(chunks_.size() - 1)->resize(count % kChunk);
      forget_copy(chunks_.size() - 1, count % kChunk);
    }
  }

  // The elements as a plain vector, moved out where this vector alone holds them.
  std::vector<T> to_vector() && {
    std::vector<T> result;
    result.reserve(size_);
    for (std::shared_ptr<std::vector<T>>& chunk : chunks_) {
      if (chunk.use_count() == 1) {
        std::move(chunk->begin(), chunk->end(), std::back_inserter(result));
      } else {
        result.insert(result.end(), chunk->begin(), chunk->end());
      }
    }
    chunks_.clear();
    copies_.clear();
    size_ = 0;
    return result;
  }

  friend bool operator==(const SharedChunks& a, const SharedChunks& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t c = 0; c < a.chunks_.size(); ++c) {
      if (a.chunks_[c] != b.chunks_[c] && *a.chunks_[c] != *b.chunks_[c]) return false;
    }
    return true;
  }

 private:
  struct CopyOf {
    std::size_t chunk = 0;
    std::shared_ptr<std::vector<T>> source;
    std::size_t size = 0;
  };

  // Chunk `c`, copied first when shared. A chunk held once is held by this vector alone: another
  // vector could only come to share it by copying this one, which a writer excludes. The copy
  // remembers its source for as long as none of the copied elements is written.
  std::vector<T>* owned(std::size_t c) {
    std::shared_ptr<std::vector<T>>& chunk = chunks_[c];
    if (chunk.use_count() == 1) return chunk.get();
    std::shared_ptr<std::vector<T>> source = std::move(chunk);
    if (!spares_.empty()) {
      // Assigning over the spare's elements keeps what storage of theirs can be reused; the ones
      // past the copy are kept for append_reused instead of being destroyed.
      keep_surplus(*spares_.back(), source->size());
      spares_.back()->assign(source->begin(), source->end());
      chunk = std::move(spares_.back());
      spares_.pop_back();
    } else {
      auto copy = std::make_shared<std::vector<T>>();
      copy->reserve(kChunk);
      copy->insert(copy->end(), source->begin(), source->end());
      chunk = std::move(copy);
    }
    std::erase_if(copies_, [&](const CopyOf& copy) { return copy.chunk == c; });
    const std::size_t size = source->size();
    copies_.push_back(CopyOf{c, std::move(source), size});
    return chunk.get();
  }

  CopyOf* copy_of(std::size_t c) {
    const auto found =
        std::find_if(copies_.begin(), copies_.end(), [&](const CopyOf& copy) { return copy.chunk == c; });
    return found == copies_.end() ? nullptr : &*found;
  }

  // Element `offset` of chunk `c` may change, or every element from it on: the chunk is no longer
  // known to hold a copy when the element is one of the copied ones.
  void forget_copy(std::size_t c, std::size_t offset) {
    std::erase_if(copies_, [&](const CopyOf& copy) { return copy.chunk == c && offset < copy.size; });
  }

  // Moves the last elements of `spare` from position `from` on to the kept ones, as many as there
  // is room for, so that append_reused hands them out in their order: a working copy tends to
  // append the same kinds of element in the same order again. Moving leaves the spare's elements
  // without storage to free. Elements without storage of their own are not worth keeping.
  void keep_surplus(std::vector<T>& spare, std::size_t from) {
    if constexpr (std::is_trivially_destructible_v<T>) return;
    if (from >= spare.size() || kept_.size() >= kChunk) return;
    const std::size_t count = std::min(spare.size() - from, kChunk - kept_.size());
    for (std::size_t k = spare.size(); k > spare.size() - count; --k) kept_.push_back(std::move(spare[k - 1]));
  }

  // An empty chunk for appending: a spare when there is one.
  std::shared_ptr<std::vector<T>> fresh_chunk() {
    if (!spares_.empty()) {
      std::shared_ptr<std::vector<T>> chunk = std::move(spares_.back());
      spares_.pop_back();
      keep_surplus(*chunk, 0);
      chunk->clear();
      return chunk;
    }
    auto chunk = std::make_shared<std::vector<T>>();
    chunk->reserve(kChunk);
    return chunk;
  }

  std::vector<std::shared_ptr<std::vector<T>>> chunks_;
  std::size_t size_ = 0;
  // Chunks this vector alone holds whose first `size` elements are still those of `source`, which
  // they were copied from. Held, the source cannot be freed (and its address reused); shared, it
  // never changes.
  std::vector<CopyOf> copies_;
  // Chunks no other vector holds, left over from copy assignments; they hold no element of this
  // vector.
  static constexpr std::size_t kSpares = 4;
  std::vector<std::shared_ptr<std::vector<T>>> spares_;
  // Elements dropped from spares, at most a chunk of them, the next one for append_reused last.
  std::vector<T> kept_;
};

}  // namespace quelm
