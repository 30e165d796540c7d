// The process-wide worker pool (oneTBB): order-preserving parallel maps.
//
// Results always come back in input order, so nothing downstream can depend on which thread ran
// which job or in which order they finished.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#include <thread>
#endif

namespace quelm {

namespace detail {

// Runs body(begin, end) over disjoint chunks covering [0, count), in parallel, and returns when all
// have run.
template <class Body>
void parallel_for_chunks(std::size_t count, Body&& body) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot see oneTBB's own synchronisation (the shared library is not
  // instrumented), so sanitizer builds run the same chunks on plain threads.
  constexpr std::size_t kChunk = 16;
  std::atomic<std::size_t> next{0};
  const std::size_t workers =
      std::min<std::size_t>(std::max(2u, std::thread::hardware_concurrency()), (count + kChunk - 1) / kChunk);
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (std::size_t begin; (begin = next.fetch_add(kChunk)) < count;) body(begin, std::min(count, begin + kChunk));
    });
  }
  for (auto& thread : threads) thread.join();
#else
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count),
                    [&](const tbb::blocked_range<std::size_t>& range) { body(range.begin(), range.end()); });
#endif
}

}  // namespace detail

// fn(i) for every i in [0, count), on the worker pool; returns when all have run. Each call may
// write only what belongs to its own index.
template <class Fn>
void parallel_for_index(std::size_t count, Fn&& fn) {
  detail::parallel_for_chunks(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) fn(i);
  });
}

// result[i] = fn(i) for i in [0, count), computed on the worker pool.
template <class Fn>
auto parallel_map_index(std::size_t count, Fn&& fn) -> std::vector<std::invoke_result_t<Fn&, std::size_t>> {
  using Result = std::invoke_result_t<Fn&, std::size_t>;
  std::vector<std::optional<Result>> slots(count);
  detail::parallel_for_chunks(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) slots[i].emplace(fn(i));
  });
  std::vector<Result> results;
  results.reserve(count);
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

// result[i] = fn(items[i]), computed on the worker pool.
template <class Items, class Fn>
auto parallel_map(const Items& items, Fn&& fn) {
  return parallel_map_index(std::size(items), [&](std::size_t i) { return fn(items[i]); });
}

// Fallible form: fn(i) returns std::expected<T, E>. On success, every value in input order; on
// failure, the error of the lowest failing index. Once an error is recorded, jobs after it that have
// not started are skipped; jobs before it still run, so the reported error does not depend on timing.
template <class Fn>
[[nodiscard]] auto try_parallel_map_index(std::size_t count, Fn&& fn)
    -> std::expected<std::vector<typename std::invoke_result_t<Fn&, std::size_t>::value_type>,
                     typename std::invoke_result_t<Fn&, std::size_t>::error_type> {
  using Outcome = std::invoke_result_t<Fn&, std::size_t>;
  using Value = typename Outcome::value_type;
  using Error = typename Outcome::error_type;
  std::vector<std::optional<Value>> slots(count);
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
  std::optional<Error> error;
  std::mutex error_mutex;
  detail::parallel_for_chunks(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) {
      if (i > first_failure.load(std::memory_order_acquire)) return;
      Outcome outcome = fn(i);
      if (outcome) {
        slots[i].emplace(std::move(*outcome));
        continue;
      }
      std::lock_guard lock(error_mutex);
      if (i < first_failure.load(std::memory_order_relaxed)) {
        error.emplace(std::move(outcome.error()));
        first_failure.store(i, std::memory_order_release);
      }
      return;
    }
  });
  if (error) return std::unexpected(std::move(*error));
  std::vector<Value> results;
  results.reserve(count);
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

template <class Items, class Fn>
auto try_parallel_map(const Items& items, Fn&& fn) {
  return try_parallel_map_index(std::size(items), [&](std::size_t i) { return fn(items[i]); });
}

// Empties every element of each of `items` (random-access ranges) on the worker pool, so that long
// lists of elements holding much heap memory are not freed by the calling thread alone. The ranges
// share one loop, so that the workers divide the freeing of all of them between them instead of
// waiting for the slowest job of each range in turn.
template <class... Items>
void release_each(Items&... items) {
  const std::array<std::size_t, sizeof...(Items)> sizes{static_cast<std::size_t>(std::ranges::size(items))...};
  std::size_t total = 0;
  for (const std::size_t size : sizes) total += size;
  parallel_for_index(total, [&](std::size_t i) {
    std::size_t range = 0;
    const auto release_in = [&](auto& these) {
      const std::size_t size = sizes[range++];
      if (i >= size) {
        i -= size;
        return false;
      }
      std::ranges::begin(these)[static_cast<std::ptrdiff_t>(i)] = std::ranges::range_value_t<decltype(these)>{};
      return true;
    };
    (release_in(items) || ...);
  });
}

// A value per thread for the parallel loops of one owner. ThreadSanitizer builds keep the values in
// malloc'd memory: oneTBB's own allocator is not instrumented, so memory it passes from a thread of
// one owner's loop to a thread of another's, with two owners running at once, would read as a race.
#if defined(__SANITIZE_THREAD__)
template <class T>
using PerThread = tbb::enumerable_thread_specific<T, std::allocator<T>>;
#else
template <class T>
using PerThread = tbb::enumerable_thread_specific<T>;
#endif

// Sorts [first, last) by `less` on the worker pool. `less` must order every two distinct elements
// (a strict total order), so that the result is the one a sequential sort gives.
template <class Iterator, class Less>
void parallel_sort(Iterator first, Iterator last, Less less) {
#if defined(__SANITIZE_THREAD__)
  std::sort(first, last, less);
#else
  tbb::parallel_sort(first, last, less);
#endif
}

// The number of threads the worker pool may run at once (the calling thread included).
inline std::size_t pool_threads() {
  return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

// Runs fn() on the calling thread so that, while it waits inside fn's parallel loops, it runs only
// their work and never picks up a background job (which could keep it long after its loop is done).
template <class Fn>
decltype(auto) isolated(Fn&& fn) {
#if defined(__SANITIZE_THREAD__)
  return fn();
#else
  return tbb::this_task_arena::isolate(std::forward<Fn>(fn));
#endif
}

// How readily the workers take up a background job.
enum class BackgroundPriority {
  // As readily as the owner's own work.
  Normal,
  // Only while the owner's own parallel loops leave them idle: the job runs in an arena of its own
  // at low priority, so that a loop of the owner's started meanwhile draws the workers back as they
  // finish their current piece of the job. A waiter joins that arena and helps with the job alone,
  // also from inside an isolated region.
  Idle,
};

// A job run on the worker pool while its owner goes on with other work; while it waits inside its
// own parallel loops it runs only their work. wait() returns once the job has run, the calling
// thread running pool work meanwhile (with one thread, it runs the job then). The destructor waits
// too, so that a job never outlives what it refers to.
class BackgroundJob {
 public:
  // `fn` is called once, as a const function object.
  template <class Fn>
  explicit BackgroundJob(Fn fn, BackgroundPriority priority = BackgroundPriority::Normal) {
#if defined(__SANITIZE_THREAD__)
    (void)priority;
    thread_ = std::thread([fn = std::move(fn)] { fn(); });
#else
    auto job = [fn = std::move(fn)] { isolated(fn); };
    if (priority == BackgroundPriority::Normal) {
      group_.run(std::move(job));
      return;
    }
    const std::size_t threads = pool_threads();
    if (threads <= 1) {
      // No worker could take it (an arena without worker slots would be given one for a job put in
      // its queue): the waiter runs it.
      deferred_ = group_.defer(std::move(job));
      return;
    }
    // One slot is kept for a waiter, so that it can always join and help.
    arena_.emplace(static_cast<int>(threads), 1, tbb::task_arena::priority::low);
    arena_->enqueue(group_.defer(std::move(job)));
#endif
  }
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;
  ~BackgroundJob() { wait(); }

  void wait() {
#if defined(__SANITIZE_THREAD__)
    if (thread_.joinable()) thread_.join();
#else
    if (deferred_) group_.run(std::move(deferred_));
    if (arena_) {
      arena_->execute([this] { group_.wait(); });
    } else {
      group_.wait();
    }
#endif
  }

 private:
#if defined(__SANITIZE_THREAD__)
  std::thread thread_;
#else
  // An idle job's arena. Declared before the group, so that the group, waited for, goes first.
  std::optional<tbb::task_arena> arena_;
  tbb::task_group group_;
  // An idle job on one thread, until it is waited for.
  tbb::task_handle deferred_;
#endif
};

}  // namespace quelm
