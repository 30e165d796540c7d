/*
 * Exercises solve_milp. A table of small models checks optima, infeasibility and each InvalidModel
 * check, comparing results through their debug strings. A generated model of even weights checks
 * that stopping early is reported as TimeLimit and never as Infeasible. A final test checks that
 * solves write nothing to stdout or stderr.
 */
#include "quelm/exchange/milp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <limits>
#include <string>
#include <vector>

#include "quelm/exchange/testing/captured_output.h"

namespace quelm::exchange {
namespace {

using Result = std::expected<std::vector<double>, MilpFailure>;

// The values or the failure in their debug form, for readable expectations.
std::string outcome(const Result& result) { return result ? debug(*result) : debug(result.error()); }

// Wraps a failure as the unexpected half of Result so table entries can name failures directly.
std::unexpected<MilpFailure> failure(MilpFailure f) { return std::unexpected(std::move(f)); }
std::unexpected<MilpFailure> invalid(std::string_view text) { return failure(milp_failure::InvalidModel{text}); }

struct SolveCase {
  std::string name;
  MilpModel model;
  Result expected;
  // One second is enough for every table model; only the time-limit cases override it.
  double time_limit = 1.0;
};

// Minimise -x - 2y with x + y <= 3.5 over integers in [0, 3]: y = 3, x = 0.
MilpModel small_knapsack() {
  MilpModel model;
  // x = 0, y = 3 gives -6, while x = 1, y = 2 gives only -5, since the row allows x + y <= 3 among
  // integers.
  const MilpVariable x = model.add_integer_variable(0, 3);
  const MilpVariable y = model.add_integer_variable(0, 3);
  model.add_constraint({{x, 1}, {y, 1}}, -3.5);
  model.objective = {{x, -1}, {y, -2}};
  return model;
}

std::vector<SolveCase> solve_cases() {
  std::vector<SolveCase> cases;
  cases.push_back({"integers below a fractional bound", small_knapsack(), std::vector<double>{0, 3}});
  {
    // x named twice: 2x - 3 <= 0, so x <= 1; the objective's repeated terms add up as well.
    MilpModel model;
    const MilpVariable x = model.add_integer_variable(-5, 5);
    model.add_constraint({{x, 1}, {x, 1}}, -3);
    model.objective = {{x, -0.5}, {x, -0.5}};
    cases.push_back({"repeated terms add up", model, std::vector<double>{1}});
  }
  {
    // -x + 2.5 <= 0 and x - 2.5 <= 0 leave no integer.
    MilpModel model;
    const MilpVariable x = model.add_integer_variable(0, 10);
    model.add_constraint({{x, -1}}, 2.5);
    model.add_constraint({{x, 1}}, -2.5);
    model.objective = {{x, 1}};
    cases.push_back({"no integer in range", model, failure(milp_failure::Infeasible{})});
  }
  {
    // An empty row with constant 1 reads 1 <= 0, which no assignment meets; it still goes through
    // CBC because x exists.
    MilpModel model;
    const MilpVariable x = model.add_integer_variable(2, 4);
    model.add_constraint({}, 1);  // 1 <= 0
    model.objective = {{x, 1}};
    cases.push_back({"a constant row that fails", model, failure(milp_failure::Infeasible{})});
  }
  {
    MilpModel model;
    // Without variables solve_milp does not call CBC and only checks each constant, so -1 is
    // feasible and the result is empty.
    model.add_constraint({}, -1);
    cases.push_back({"no variables", model, std::vector<double>{}});
    // The first case was already copied into the table, so adding 0.5 <= 0 here only affects the
    // second.
    model.add_constraint({}, 0.5);
    cases.push_back({"no variables, a failing row", model, failure(milp_failure::Infeasible{})});
  }
  {
    MilpModel model = small_knapsack();
    // A lower bound of 2 above an upper bound of 1 is rejected before solving, as is the infinite
    // upper bound below.
    model.variables[1] = MilpBounds{2, 1};
    cases.push_back({"empty bounds", model, invalid("a variable's bounds are not finite or not ordered")});
    model.variables[1] = MilpBounds{0, std::numeric_limits<double>::infinity()};
    cases.push_back({"infinite bound", model, invalid("a variable's bounds are not finite or not ordered")});
  }
  {
    MilpModel model = small_knapsack();
    // Index 2 does not exist: the knapsack has only variables 0 and 1.
    model.constraints[0].terms.push_back({MilpVariable{2}, 1});
    cases.push_back({"a term of another model", model, invalid("a term names a variable outside the model")});
  }
  {
    MilpModel model = small_knapsack();
    // The NaN sits in the objective, which check_model checks after the constraints, through the
    // same term check and message.
    model.objective[0].coefficient = std::nan("");
    cases.push_back({"a coefficient that is not a number", model, invalid("a coefficient is not finite")});
    model = small_knapsack();
    model.constraints[0].constant = -std::numeric_limits<double>::infinity();
    cases.push_back({"an infinite constant", model, invalid("a constraint's constant is not finite")});
  }
  // Zero and negative limits fail the positivity test, and NaN fails because every comparison with
  // it is false.
  for (const double limit : {0.0, -1.0, std::nan("")}) {
    cases.push_back({"time limit " + std::to_string(limit), small_knapsack(),
                     invalid("the time limit is not a positive number of seconds"), limit});
  }
  return cases;
}

TEST(SolveMilp, Cases) {
  for (const SolveCase& c : solve_cases()) {
    // Comparing debug strings matches values and failures with one expectation and prints both
    // readably on a mismatch.
    EXPECT_EQ(outcome(solve_milp(c.model, c.time_limit)), outcome(c.expected)) << c.name;
  }
}

// 60 binaries with random even weights and costs, their weighted sum bound to `target` by two rows.
// Even weights make an odd target infeasible, which only a long branch and bound finds out; a
// reachable target is feasible but slow enough to solve that tiny limits stop the solver at every
// stage, preprocessing included.
struct EvenWeights {
  MilpModel model;
  std::vector<MilpTerm> terms;
  double reachable = 0;  // the weight of a random subset
  double odd = 0;
};

// A fixed seed makes the 60 weights, costs and subset identical on every run. Each weight is 2
// times a value in 1..1000, so every subset sum is even. odd is 2*floor(total/4)+1; for a total of
// 1000 that gives 501, an odd target near half the total that no subset reaches.
EvenWeights even_weights() {
  EvenWeights w;
  double total = 0;
  std::uint32_t state = 12345;
  for (int i = 0; i < 60; ++i) {
    state = state * 1103515245u + 12345u;
    const double weight = 2.0 * (1 + (state >> 16) % 1000);
    const MilpVariable x = w.model.add_integer_variable(0, 1);
    w.terms.push_back({x, weight});
    w.model.objective.push_back({x, static_cast<double>((state >> 8) % 7)});
    total += weight;
    // Bit 3 of the state picks the subset whose weight becomes the reachable target.
    if ((state >> 3) & 1) w.reachable += weight;
  }
  w.odd = 2 * std::floor(total / 4) + 1;
  return w;
}

// The two rows say sum - target <= 0 and target - sum <= 0, which together force sum = target. w
// is taken by value, so each call adds rows to its own copy.
MilpModel with_target(EvenWeights w, double target) {
  std::vector<MilpTerm> negated = w.terms;
  for (MilpTerm& term : negated) term.coefficient = -term.coefficient;
  w.model.add_constraint(w.terms, -target);
  w.model.add_constraint(negated, target);
  return w.model;
}

TEST(SolveMilp, StopsAtTheTimeLimitWithAFailure) {
  const EvenWeights w = even_weights();
  // The odd target is infeasible, but proving it takes longer than 0.1 s, so the result must be
  // TimeLimit rather than Infeasible.
  EXPECT_EQ(outcome(solve_milp(with_target(w, w.odd), 0.1)), outcome(failure(milp_failure::TimeLimit{})));
}

TEST(SolveMilp, AFeasibleModelStoppedEarlyIsNeverReportedInfeasible) {
  const EvenWeights w = even_weights();
  const MilpModel model = with_target(w, w.reachable);
  // Limits of a few milliseconds stop CBC at different stages, preprocessing included, and
  // repeated attempts vary where the stop falls.
  for (const double limit : {0.0005, 0.001, 0.002, 0.003, 0.005}) {
    for (int attempt = 0; attempt < 6; ++attempt) {
      const Result result = solve_milp(model, limit);
      if (!result) {
        EXPECT_EQ(outcome(result), outcome(failure(milp_failure::TimeLimit{}))) << "limit " << limit;
        continue;
      }
      double sum = 0;
      for (const MilpTerm& term : w.terms) sum += term.coefficient * (*result)[term.variable.index];
      // Weights and rounded values are exact integers, so a returned solution must hit reachable
      // exactly.
      EXPECT_EQ(sum, w.reachable) << "limit " << limit;
    }
  }
}

TEST(SolveMilp, WritesNothingToStandardOutputOrError) {
  testing::CapturedOutput output;
  const Result solved = solve_milp(small_knapsack(), 1.0);
  // solve_cases()[2] is the no-integer-in-range model; together the four solves cover the optimal,
  // infeasible, time-limit and no-variable paths.
  const Result infeasible = solve_milp(solve_cases()[2].model, 1.0);
  const EvenWeights w = even_weights();
  const Result stopped = solve_milp(with_target(w, w.odd), 0.1);
  const Result empty = solve_milp(MilpModel{}, 1.0);
  const std::string text = output.read();
  EXPECT_EQ(text, "");
  EXPECT_TRUE(solved);
  EXPECT_FALSE(infeasible);
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(empty);
}

}  // namespace
}  // namespace quelm::exchange
