#include "quelm/testing/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quelm::testing {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr SourcePosition kPosition{
    .file = "stand_in.cc", .start_line = 7, .start_column = 13, .end_line = 7, .end_column = 20};

// Which stand-in checks ran to their end.
std::atomic<int> finished_passes{0};

void passes() { ++finished_passes; }

void passes_slowly() {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ++finished_passes;
}

void fails() { QASSERT_MSG(1 + 1 == 3, "random case {}", 5); }

void throws_other() { throw std::out_of_range("vector index 9"); }

// Two checks that can only finish together: each arrives and waits for the other.
struct Rendezvous {
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;

  void meet() {
    std::unique_lock lock(mutex);
    ++count;
    arrived.notify_all();
    // A runner that ran them one after another would leave each waiting alone; fail instead of
    // hanging.
    QASSERT_MSG(arrived.wait_for(lock, std::chrono::seconds(60), [&] { return count >= 2; }),
                "the other check never ran beside this one");
  }
};
Rendezvous rendezvous;
void meets_first() { rendezvous.meet(); }
void meets_second() { rendezvous.meet(); }

// The project root, as this file's own name gives it.
std::string_view source_root() {
  std::string_view file = std::source_location::current().file_name();
  file.remove_suffix(std::string_view("quelm/testing/runner_test.cc").size());
  return file;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run(std::span<const CheckDescriptor> table, std::vector<std::string_view> arguments) {
  std::ostringstream out, err;
  const int status = run_checks(table, arguments, {.out = out, .err = err, .source_root = source_root()});
  return {status, out.str(), err.str()};
}

// The names of a --list run.
std::vector<std::string> listed(std::span<const CheckDescriptor> table, std::vector<std::string_view> arguments) {
  arguments.insert(arguments.begin(), "--list");
  const Outcome result = run(table, arguments);
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::string> names;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  return names;
}

constexpr CheckDescriptor kSelectionTable[] = {
    {"a::tests::x", &kPosition, passes},
    {"a::tests::x_more", &kPosition, passes},
    {"b::tests::randomized_x", &kPosition, passes},
    {"b::tests::y", &kPosition, passes},
    {"tests::x", &kPosition, passes},
};

TEST(RunnerTest, ListsSelectedNamesInTableOrder) {
  EXPECT_THAT(listed(kSelectionTable, {}), ::testing::ElementsAre("a::tests::x", "a::tests::x_more",
                                                                  "b::tests::randomized_x", "b::tests::y", "tests::x"));
  // Several selections give one list in table order, each check once.
  EXPECT_THAT(listed(kSelectionTable, {"tests::x", "b::*", "a::tests::x_more"}),
              ::testing::ElementsAre("a::tests::x_more", "b::tests::randomized_x", "b::tests::y", "tests::x"));
}

TEST(RunnerTest, SelectsByExactNameSubstringOrGlob) {
  struct Case {
    std::string_view selection;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // A registered name selects that check alone, though it is part of other names.
      {"a::tests::x", {"a::tests::x"}},
      {"tests::x", {"tests::x"}},
      // Otherwise a substring of names...
      {"x_m", {"a::tests::x_more"}},
      {"randomized", {"b::tests::randomized_x"}},
      {"::x", {"a::tests::x", "a::tests::x_more", "tests::x"}},
      // ...or a glob over whole names.
      {"a::tests::*", {"a::tests::x", "a::tests::x_more"}},
      {"*::x", {"a::tests::x", "tests::x"}},
      {"?::tests::?", {"a::tests::x", "b::tests::y"}},
      {"*x*", {"a::tests::x", "a::tests::x_more", "b::tests::randomized_x", "tests::x"}},
      {"*", {"a::tests::x", "a::tests::x_more", "b::tests::randomized_x", "b::tests::y", "tests::x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(listed(kSelectionTable, {c.selection}), c.expected) << c.selection;
}

TEST(RunnerTest, RefusesWhatSelectsNothingOrCannotBeRead) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::string_view message;
  };
  const Case cases[] = {
      {{"a::tests::no_such_check"}, "no check matches 'a::tests::no_such_check'"},
      // One empty selection among good ones is still an error: a typo must not pass quietly.
      {{"a::tests::x", "c::*"}, "no check matches 'c::*'"},
      {{"--list", "a::tests::x?"}, "no check matches 'a::tests::x?'"},
      {{"--jobs", "0"}, "--jobs takes a whole number"},
      {{"--jobs=many"}, "--jobs takes a whole number"},
      {{"-j"}, "-j needs a count"},
      {{"--gtest_filter=a::*"}, "unknown option '--gtest_filter=a::*'"},
  };
  for (const Case& c : cases) {
    finished_passes = 0;
    const Outcome result = run(kSelectionTable, c.arguments);
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(finished_passes, 0) << "a refused command line runs nothing";
  }
  // Asked for, the command line is help and runs nothing.
  const Outcome help = run(kSelectionTable, {"a::tests::x", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("usage: quelm_checks"));
  EXPECT_EQ(finished_passes, 0);
  // A table with nothing in it runs nothing, which is no pass either.
  const Outcome empty = run(std::span<const CheckDescriptor>(), {});
  EXPECT_EQ(empty.status, 2);
  EXPECT_THAT(empty.err, HasSubstr("no check to run"));
}

TEST(RunnerTest, AFailingCheckFailsTheRunWhileTheOthersFinish) {
  const std::string file = std::string(source_root()) + "quelm/x/x_checks.cc";
  const SourcePosition failing_position{
      .file = file, .start_line = 12, .start_column = 13, .end_line = 12, .end_column = 18};
  const CheckDescriptor table[] = {
      {"x::tests::a", &kPosition, passes_slowly},
      {"x::tests::b", &failing_position, fails},
      {"x::tests::c", &kPosition, throws_other},
      {"x::tests::d", &kPosition, passes_slowly},
  };
  for (const std::string_view jobs : {"1", "4"}) {
    finished_passes = 0;
    const Outcome result = run(table, {"--jobs", jobs});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(finished_passes, 2);
    EXPECT_THAT(result.out, AllOf(HasSubstr("pass  x::tests::a ("), HasSubstr("pass  x::tests::d (")));
    // The check's message and where it stopped, relative to the source root.
    EXPECT_THAT(result.out, HasSubstr("FAIL  x::tests::b ("));
    EXPECT_THAT(result.out, HasSubstr("\n      random case 5\n      stopped at quelm/testing/runner_test.cc:"));
    EXPECT_THAT(result.out, HasSubstr("FAIL  x::tests::c ("));
    EXPECT_THAT(result.out, HasSubstr("\n      the check threw an exception: vector index 9\n"));
    EXPECT_THAT(result.out, HasSubstr("FAILED: 2 passed, 2 failed, 4 in all"));
    EXPECT_THAT(result.out, HasSubstr("  failed: x::tests::b (quelm/x/x_checks.cc:12:13)\n"));
    // Reports come in table order, whichever check finished first.
    EXPECT_LT(result.out.find("x::tests::a"), result.out.find("x::tests::b"));
    EXPECT_LT(result.out.find("x::tests::c"), result.out.find("x::tests::d"));
  }
}

TEST(RunnerTest, RunsChecksAtTheSameTime) {
  const CheckDescriptor table[] = {
      {"r::tests::first", &kPosition, meets_first},
      {"r::tests::second", &kPosition, meets_second},
  };
  rendezvous.count = 0;
  const Outcome result = run(table, {"--jobs", "2"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_THAT(result.out, AllOf(HasSubstr("running 2 checks, 2 at a time\n"), HasSubstr("ok: 2 passed, 0 failed")));
  EXPECT_THAT(result.out, Not(HasSubstr("FAIL")));
}

TEST(RunnerTest, RunsOnlyTheSelectedChecks) {
  const CheckDescriptor table[] = {
      {"s::tests::one", &kPosition, passes},
      {"s::tests::two", &kPosition, fails},
  };
  finished_passes = 0;
  const Outcome result = run(table, {"s::tests::one"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(finished_passes, 1);
  EXPECT_THAT(result.out, AllOf(HasSubstr("running 1 check, 1 at a time"), Not(HasSubstr("s::tests::two"))));
}

}  // namespace
}  // namespace quelm::testing
