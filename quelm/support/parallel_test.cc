#include "quelm/support/parallel.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace quelm {
namespace {

TEST(ParallelTest, MapKeepsInputOrder) {
  std::vector<int> items(10000);
  std::iota(items.begin(), items.end(), 0);
  for (std::size_t threads : {1u, 2u, 8u}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    auto squares = parallel_map(items, [](int x) { return std::to_string(x * x); });
    ASSERT_EQ(squares.size(), items.size());
    for (int x : items) ASSERT_EQ(squares[static_cast<std::size_t>(x)], std::to_string(x * x));
  }
  EXPECT_TRUE(parallel_map_index(0, [](std::size_t i) { return i; }).empty());
}

TEST(ParallelTest, FallibleMapReturnsEveryValueOnSuccess) {
  auto result =
      try_parallel_map_index(5000, [](std::size_t i) -> std::expected<std::size_t, std::string> { return i * 3; });
  ASSERT_TRUE(result.has_value());
  for (std::size_t i = 0; i < result->size(); ++i) ASSERT_EQ((*result)[i], i * 3);
}

TEST(ParallelTest, FallibleMapReportsTheFirstErrorInInputOrder) {
  // Later jobs fail fast while the first failing job is slow: the reported error must still be the
  // one with the lowest index, whatever finished first.
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> late_failures{0};
    auto result = try_parallel_map_index(4000, [&](std::size_t i) -> std::expected<int, std::size_t> {
      if (i == 1500) {
        std::this_thread::yield();
        return std::unexpected(i);
      }
      if (i > 1500 && i % 7 == 0) {
        late_failures.fetch_add(1);
        return std::unexpected(i);
      }
      return static_cast<int>(i);
    });
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error(), 1500u);
  }
}

TEST(ParallelTest, FallibleMapSingleThreadedSkipsJobsAfterTheError) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
  std::atomic<std::size_t> ran{0};
  auto result = try_parallel_map_index(1000, [&](std::size_t i) -> std::expected<int, std::size_t> {
    ran.fetch_add(1);
    if (i == 10) return std::unexpected(i);
    return 0;
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), 10u);
  EXPECT_LT(ran.load(), 1000u);
}

// Ranges of every length, empty ones among them, emptied in one loop: each element exactly once.
TEST(ParallelTest, ReleaseEachEmptiesEveryElementOfEveryRange) {
  std::vector<std::vector<int>> first(3, std::vector<int>(100, 1));
  std::vector<std::string> empty;
  std::vector<std::string> second(1000, std::string(64, 'x'));
  std::vector<std::vector<int>> third(1, std::vector<int>(5, 2));
  release_each(first, empty, second, third);
  EXPECT_EQ(first, std::vector<std::vector<int>>(3));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(second, std::vector<std::string>(1000));
  EXPECT_EQ(third, std::vector<std::vector<int>>(1));
}

constexpr std::array kPriorities{BackgroundPriority::Normal, BackgroundPriority::Idle};

// Jobs that run parallel loops of their own while the owner runs isolated loops: each job's result
// is whole once waited for, and a job left unwaited is waited for when it goes out of scope.
TEST(ParallelTest, BackgroundJobsRunAlongsideTheOwnersLoops) {
  for (const BackgroundPriority priority : kPriorities) {
    for (std::size_t threads : {1u, 2u, 8u}) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      std::vector<std::size_t> sums(4, 0);
      std::atomic<bool> unwaited_done{false};
      {
        std::vector<std::unique_ptr<BackgroundJob>> jobs;
        for (std::size_t j = 0; j < sums.size(); ++j) {
          jobs.push_back(std::make_unique<BackgroundJob>(
              [&sums, j] {
                const std::vector<std::size_t> values = parallel_map_index(20000, [&](std::size_t i) { return i * j; });
                sums[j] = std::accumulate(values.begin(), values.end(), std::size_t{0});
              },
              priority));
        }
        const BackgroundJob unwaited(
            [&] {
              parallel_for_index(1000, [](std::size_t) {});
              unwaited_done = true;
            },
            priority);
        const std::vector<std::size_t> own =
            isolated([] { return parallel_map_index(20000, [](std::size_t i) { return i + 1; }); });
        EXPECT_EQ(std::accumulate(own.begin(), own.end(), std::size_t{0}), std::size_t{20000} * 20001 / 2);
        for (std::size_t j = 0; j < sums.size(); ++j) {
          jobs[j]->wait();
          EXPECT_EQ(sums[j], j * (std::size_t{20000} * 19999 / 2))
              << threads << " threads, job " << j << ", priority " << static_cast<int>(priority);
        }
      }
      EXPECT_TRUE(unwaited_done) << threads << " threads, priority " << static_cast<int>(priority);
    }
  }
}

// An idle job runs in an arena of its own, so that it can be waited for (and helped) from inside an
// isolated region too, and a second wait returns at once.
TEST(ParallelTest, IdleJobCanBeWaitedForFromAnIsolatedRegion) {
  for (std::size_t threads : {1u, 2u, 8u}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    std::size_t sum = 0;
    BackgroundJob job(
        [&sum] {
          const std::vector<std::size_t> values = parallel_map_index(5000, [](std::size_t i) { return i; });
          sum = std::accumulate(values.begin(), values.end(), std::size_t{0});
        },
        BackgroundPriority::Idle);
    isolated([&] {
      parallel_for_index(64, [](std::size_t) {});
      job.wait();
    });
    EXPECT_EQ(sum, std::size_t{5000} * 4999 / 2) << threads << " threads";
    job.wait();
  }
}

#if !defined(__SANITIZE_THREAD__)
// With one thread, a background job runs only when waited for: the caller's isolated loops leave a
// job alone, and an idle job is not even run by the caller's loops that are not isolated (oneTBB
// would give a worker to a job queued in an arena without one).
TEST(ParallelTest, BackgroundJobOnOneThreadRunsWhenWaitedFor) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
  bool ran = false;
  BackgroundJob job([&ran] { ran = true; });
  isolated([] { parallel_for_index(10000, [](std::size_t) {}); });
  EXPECT_FALSE(ran);
  job.wait();
  EXPECT_TRUE(ran);

  std::atomic<bool> idle_ran{false};
  BackgroundJob idle([&idle_ran] { idle_ran = true; }, BackgroundPriority::Idle);
  parallel_for_index(10000, [](std::size_t) {});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(idle_ran);
  idle.wait();
  EXPECT_TRUE(idle_ran);
}
#endif

}  // namespace
}  // namespace quelm
