// The check runner: runs a table of scenario checks, several at once, each on a thread of its own.
//
// Command line (every argument that is not an option is a selection):
//   <name>            the check registered under exactly that name
//   <glob>            with * or ?: every check whose whole name matches, e.g. low::tests::*
//   <text>            otherwise: every check whose name contains the text
//   --list            print the selected checks' names in table order instead of running them
//   --jobs N, -j N    run at most N checks at once (default: the hardware's thread count)
//   --help, -h        print the above
// Without selections every check is selected. A selection that matches no check is an error.
//
// Exit status: 0 when at least one check ran and every one passed, 1 when a check failed, 2 for a
// command line the runner refuses (unknown option, bad count, a selection matching nothing).
#pragma once

#include <iosfwd>
#include <span>
#include <string_view>

#include "quelm/testing/check.h"

namespace quelm::testing {

struct RunnerStreams {
  std::ostream& out;  // the report, or the listing
  std::ostream& err;  // what is wrong with the command line
  // Stripped from the front of the file names the report shows.
  std::string_view source_root = {};
};

// Runs the checks of `table` (ascending by name) that `arguments` select and returns the exit status.
[[nodiscard]] int run_checks(std::span<const CheckDescriptor> table, std::span<const std::string_view> arguments,
                             const RunnerStreams& streams);

// The executable's entry: run_checks with the process's arguments, standard output and error.
[[nodiscard]] int run_checks_main(std::span<const CheckDescriptor> table, int argc, char** argv,
                                  std::string_view source_root = {});

}  // namespace quelm::testing
