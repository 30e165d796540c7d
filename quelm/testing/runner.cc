/*
 * Turns the command line into options and a list of selections, maps the selections to check
 * indices in table order, then prints help, lists the names, or runs the checks. Running starts
 * one thread per selected check, with a counting semaphore keeping at most the job count running
 * at once. Outcomes go into slots indexed by position, and every report is written in table order
 * once all earlier checks have finished. A summary naming each failed check's source position ends
 * the run, and the result decides the exit status.
 */
#include "quelm/testing/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <iostream>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace quelm::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Exit statuses: help and listing also give kPassed; kRefused covers a bad command line and an
// empty selection.
constexpr int kPassed = 0;
constexpr int kFailed = 1;
constexpr int kRefused = 2;
// More threads than this at once is a typo, not a machine.
constexpr unsigned kMaxJobs = 4096;

// Printed alone for help, and after the error for a command line that fails to parse, but not
// after a selection error.
constexpr std::string_view kUsage =
    "usage: quelm_checks [--list] [--jobs N] [selection...]\n"
    "  <name>          the check registered under exactly that name\n"
    "  <glob>          with * or ?: every check whose whole name matches, e.g. 'low::tests::*'\n"
    "  <text>          otherwise: every check whose name contains the text\n"
    "  --list          print the selected checks' names instead of running them\n"
    "  --jobs N, -j N  run at most N checks at once (default: the hardware's thread count)\n"
    "Without selections every check is selected; a selection that matches no check is an error.\n";

struct CommandLine {
  bool help = false;
  bool list = false;
  unsigned jobs = 0;
  std::vector<std::string_view> selections;
};

// from_chars must consume the whole text, so "4x" or an empty count is refused; zero and counts
// above kMaxJobs are refused too.
std::expected<unsigned, std::string> parse_jobs(std::string_view text) {
  unsigned jobs = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), jobs);
  if (error != std::errc() || end != text.data() + text.size() || jobs == 0 || jobs > kMaxJobs) {
    return std::unexpected(fmt::format("--jobs takes a whole number from 1 to {}, not '{}'", kMaxJobs, text));
  }
  return jobs;
}

std::expected<CommandLine, std::string> parse(std::span<const std::string_view> arguments) {
  CommandLine line;
  // hardware_concurrency may report 0 when unknown; the max keeps the default at least 1.
  line.jobs = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      line.help = true;
    } else if (argument == "--list") {
      line.list = true;
    } else if (argument == "--jobs" || argument == "-j") {
      // The count must follow as the next argument; ++i below consumes it so it is never read as a
      // selection.
      if (i + 1 == arguments.size()) return std::unexpected(fmt::format("{} needs a count", argument));
      auto jobs = parse_jobs(arguments[++i]);
      if (!jobs) return std::unexpected(jobs.error());
      line.jobs = *jobs;
    } else if (argument.starts_with("--jobs=")) {
      auto jobs = parse_jobs(argument.substr(std::string_view("--jobs=").size()));
      if (!jobs) return std::unexpected(jobs.error());
      line.jobs = *jobs;
    } else if (argument.starts_with("-")) {
      return std::unexpected(fmt::format("unknown option '{}'", argument));
    } else {
      line.selections.push_back(argument);
    }
  }
  return line;
}

// Whether `text` as a whole matches `pattern`, where * stands for any run of characters and ? for
// one character.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // Backtracks to the last star only: "a*c" on "abc" records the star at t=1, fails 'c' against
  // 'b', retries with t=2, then matches 'c'.
  std::size_t p = 0, t = 0;
  std::optional<std::size_t> star;  // the last * seen, to retry with one more character under it
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (star) {
      p = *star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool selects(std::string_view selection, std::string_view name) {
  // A selection holding * or ? is only ever a glob, never also tried as a substring.
  if (selection.find_first_of("*?") != std::string_view::npos) return glob_matches(selection, name);
  return name.find(selection) != std::string_view::npos;
}

// The indices of the selected checks, in table order.
std::expected<std::vector<std::size_t>, std::string> select(std::span<const CheckDescriptor> table,
                                                            std::span<const std::string_view> selections) {
  // With no selections every entry starts chosen; otherwise each selection adds to the set, and
  // the final loop keeps table order without duplicates.
  std::vector<bool> chosen(table.size(), selections.empty());
  for (const std::string_view selection : selections) {
    // A registered name selects that check alone, even where it is part of a longer name.
    const auto exact = std::ranges::find(table, selection, &CheckDescriptor::name);
    if (exact != table.end()) {
      chosen[static_cast<std::size_t>(exact - table.begin())] = true;
      // The continue skips substring matching, so "tests::x" does not also pick "a::tests::x".
      continue;
    }
    bool matched = false;
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (selects(selection, table[i].name)) chosen[i] = matched = true;
    }
    // Each selection must match on its own; matches from the others do not excuse it.
    if (!matched) {
      return std::unexpected(fmt::format("no check matches '{}' (--list shows the registered names)", selection));
    }
  }
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (chosen[i]) indices.push_back(i);
  }
  return indices;
}

struct Outcome {
  bool passed = false;
  Clock::duration time{};
  std::string message;                        // on failure: the check's message
  std::optional<std::source_location> where;  // on failure: where it stopped, when known
};

// No exception leaves this function, which matters because an exception escaping a thread's
// function would call std::terminate. The time is measured on the failing paths too.
Outcome run_one(const CheckDescriptor& check) {
  Outcome outcome;
  const auto start = Clock::now();
  try {
    check.run();
    outcome.passed = true;
  } catch (const CheckFailure& failure) {
    outcome.message = failure.what();
    outcome.where = failure.where();
  } catch (const std::exception& exception) {
    outcome.message = fmt::format("the check threw an exception: {}", exception.what());
  } catch (...) {
    outcome.message = "the check threw an exception that is not a std::exception";
  }
  outcome.time = Clock::now() - start;
  return outcome;
}

// A file outside the root, or an empty root, is shown as given.
std::string_view shown_file(std::string_view file, std::string_view source_root) {
  if (!source_root.empty() && file.starts_with(source_root)) file.remove_prefix(source_root.size());
  return file;
}

// Truncated to whole milliseconds, so a 0.9 ms check shows "0 ms".
std::string milliseconds(Clock::duration time) {
  return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(time).count());
}

// The report is built as one string and written in a single insertion; run_all calls it only with
// its mutex held, so reports never interleave.
void report(const CheckDescriptor& check, const Outcome& outcome, const RunnerStreams& streams) {
  std::string text =
      fmt::format("{}  {} ({})\n", outcome.passed ? "pass" : "FAIL", check.name, milliseconds(outcome.time));
  if (!outcome.passed) {
    // Every line of the message indented under the check's line.
    std::string_view rest = outcome.message;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      text += fmt::format("      {}\n", rest.substr(0, end));
      // A trailing newline leaves rest empty and adds no blank line: "a\nb\n" gives two indented
      // lines, and an empty message gives none.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (outcome.where) {
      text += fmt::format("      stopped at {}:{}\n", shown_file(outcome.where->file_name(), streams.source_root),
                          outcome.where->line());
    }
  }
  streams.out << text << std::flush;
}

// Runs the selected checks, at most `jobs` at once, each on a fresh thread; reports them in table
// order as soon as every check before them has been reported.
std::vector<Outcome> run_all(std::span<const CheckDescriptor> table, const std::vector<std::size_t>& selected,
                             unsigned jobs, const RunnerStreams& streams) {
  // Slot k belongs to selected[k] and stays empty until that check ends.
  std::vector<std::optional<Outcome>> outcomes(selected.size());
  std::mutex mutex;
  std::condition_variable finished;
  // jobs is at most the selected count and at most kMaxJobs, within the semaphore's declared
  // maximum.
  std::counting_semaphore<kMaxJobs> slots(jobs);
  std::size_t reported = 0;
  // Reports only the finished prefix: with slots 0 and 2 done and 1 running, it reports 0 and
  // stops with reported at 1.
  const auto report_ready = [&] {  // with `mutex` held
    for (; reported < selected.size() && outcomes[reported]; ++reported) {
      report(table[selected[reported]], *outcomes[reported], streams);
    }
  };

  std::vector<std::jthread> threads;
  threads.reserve(selected.size());
  for (std::size_t k = 0; k < selected.size(); ++k) {
    // Blocks until a running check releases its slot, so at most `jobs` checks run at once.
    slots.acquire();
    threads.emplace_back([&, k] {
      Outcome outcome = run_one(table[selected[k]]);
      {
        const std::lock_guard lock(mutex);
        outcomes[k] = std::move(outcome);
      }
      // Notified after the lock is dropped; the waiter rechecks under the lock, so no wakeup is
      // lost.
      finished.notify_all();
      slots.release();
    });
    const std::lock_guard lock(mutex);
    // Reporting between launches lets early results appear while later checks still wait for a
    // slot.
    report_ready();
  }
  {
    std::unique_lock lock(mutex);
    // The predicate runs under the lock before any sleep, so outcomes stored before the wait are
    // reported without a notification.
    finished.wait(lock, [&] {
      report_ready();
      return reported == selected.size();
    });
  }
  // The threads may still be inside notify_all or release when the last report is made; joining
  // keeps the mutex, semaphore and condition variable alive until they are done.
  threads.clear();  // joins

  std::vector<Outcome> result;
  result.reserve(outcomes.size());
  // Every slot is filled, since the wait ended with all of them reported.
  for (auto& outcome : outcomes) result.push_back(std::move(*outcome));
  return result;
}

}  // namespace

int run_checks(std::span<const CheckDescriptor> table, std::span<const std::string_view> arguments,
               const RunnerStreams& streams) {
  const auto line = parse(arguments);
  if (!line) {
    streams.err << fmt::format("error: {}\n{}", line.error(), kUsage);
    return kRefused;
  }
  // Help is checked before selection, so "--help" with an unmatched name still prints usage; a
  // parse error still wins over it.
  if (line->help) {
    streams.out << kUsage << std::flush;
    return kPassed;
  }
  const auto selected = select(table, line->selections);
  if (!selected) {
    streams.err << fmt::format("error: {}\n", selected.error());
    return kRefused;
  }
  // Listing runs before the empty check, so listing an empty table prints nothing and passes.
  if (line->list) {
    for (const std::size_t i : *selected) streams.out << table[i].name << '\n';
    streams.out << std::flush;
    return kPassed;
  }
  // Reached only with an empty table: no selections select everything, and a selection matching
  // nothing already failed.
  if (selected->empty()) {
    streams.err << "error: there is no check to run\n";
    return kRefused;
  }

  // Capped at the check count: "--jobs 8" with three checks reports "3 at a time".
  const unsigned jobs = std::min<unsigned>(line->jobs, static_cast<unsigned>(selected->size()));
  streams.out << fmt::format("running {} check{}, {} at a time\n", selected->size(), selected->size() == 1 ? "" : "s",
                             jobs)
              << std::flush;
  const auto start = Clock::now();
  const std::vector<Outcome> outcomes = run_all(table, *selected, jobs, streams);
  // Wall time of the whole run, less than the sum of check times when checks overlap.
  const auto wall = Clock::now() - start;

  std::size_t failed = 0;
  for (const Outcome& outcome : outcomes) failed += outcome.passed ? 0 : 1;
  std::string summary = fmt::format("\n{}: {} passed, {} failed, {} in all ({})\n", failed == 0 ? "ok" : "FAILED",
                                    outcomes.size() - failed, failed, outcomes.size(), milliseconds(wall));
  for (std::size_t k = 0; k < outcomes.size(); ++k) {
    if (outcomes[k].passed) continue;
    // Position k of the outcomes maps back through the selection to the table entry.
    const CheckDescriptor& check = table[(*selected)[k]];
    summary +=
        fmt::format("  failed: {} ({}:{}:{})\n", check.name, shown_file(check.position->file, streams.source_root),
                    check.position->start_line, check.position->start_column);
  }
  streams.out << summary << std::flush;
  return failed == 0 ? kPassed : kFailed;
}

int run_checks_main(std::span<const CheckDescriptor> table, int argc, char** argv, std::string_view source_root) {
  std::vector<std::string_view> arguments;
  // argv[0], the program's name, is skipped.
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return run_checks(table, arguments, {.out = std::cout, .err = std::cerr, .source_root = source_root});
}

}  // namespace quelm::testing
