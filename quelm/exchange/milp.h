// A small mixed-integer linear programming interface: integer variables with bounds, constraints of
// the form "terms + constant <= 0", one linear objective to minimise, and a time limit. Nothing here
// names a solver; the one implementation (COIN-OR CBC) lives in milp_cbc.cc.
#pragma once

#include <compare>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quelm/support/debug.h"

namespace quelm::exchange {

// A variable of one MilpModel: its index in creation order.
struct MilpVariable {
  std::size_t index = 0;
  friend auto operator<=>(const MilpVariable&, const MilpVariable&) = default;
};
QUELM_TUPLE(MilpVariable, (index))

struct MilpTerm {
  MilpVariable variable;
  double coefficient = 0.0;
  friend bool operator==(const MilpTerm&, const MilpTerm&) = default;
};
QUELM_RECORD(MilpTerm, (variable, coefficient))

// An integer variable in [lower, upper].
struct MilpBounds {
  double lower = 0.0;
  double upper = 0.0;
  friend bool operator==(const MilpBounds&, const MilpBounds&) = default;
};
QUELM_RECORD(MilpBounds, (lower, upper))

// The sum of the terms plus the constant is at most 0. A variable named twice counts with the sum of
// its coefficients.
struct MilpConstraint {
  std::vector<MilpTerm> terms;
  double constant = 0.0;
  friend bool operator==(const MilpConstraint&, const MilpConstraint&) = default;
};
QUELM_RECORD(MilpConstraint, (terms, constant))

// Minimise the sum of `objective` over integer values of `variables` that meet every constraint.
struct MilpModel {
  std::vector<MilpBounds> variables;
  std::vector<MilpConstraint> constraints;
  std::vector<MilpTerm> objective;

  MilpVariable add_integer_variable(double lower, double upper) {
    variables.push_back(MilpBounds{lower, upper});
    return MilpVariable{variables.size() - 1};
  }
  void add_constraint(std::vector<MilpTerm> terms, double constant) {
    constraints.push_back(MilpConstraint{std::move(terms), constant});
  }
  friend bool operator==(const MilpModel&, const MilpModel&) = default;
};
QUELM_RECORD(MilpModel, (variables, constraints, objective))

namespace milp_failure {

// The model cannot be handed to the solver; the text names the rule it breaks (a string literal).
struct InvalidModel {
  std::string_view text;
  std::string message() const;
  friend bool operator==(const InvalidModel&, const InvalidModel&) = default;
};
QUELM_TUPLE(InvalidModel, (text))

struct Infeasible {
  std::string message() const;
  friend bool operator==(const Infeasible&, const Infeasible&) = default;
};
QUELM_RECORD(Infeasible, ())

// The time limit passed before the solver proved a solution optimal.
struct TimeLimit {
  std::string message() const;
  friend bool operator==(const TimeLimit&, const TimeLimit&) = default;
};
QUELM_RECORD(TimeLimit, ())

// Any other end without a proven optimum; the solver's own status codes, for diagnosis.
struct NotOptimal {
  int status = 0;
  int secondary_status = 0;
  std::string message() const;
  friend bool operator==(const NotOptimal&, const NotOptimal&) = default;
};
QUELM_RECORD(NotOptimal, (status, secondary_status))

}  // namespace milp_failure

using MilpFailure = std::variant<milp_failure::InvalidModel, milp_failure::Infeasible, milp_failure::TimeLimit,
                                 milp_failure::NotOptimal>;

// The value of every variable (index = MilpVariable::index) in a solution proven optimal within
// `time_limit_seconds` of elapsed time, each an exact integer. Anything short of a proven optimum is
// a failure: a result is never merely the best found before the limit. Silent, on the caller's
// thread; calls from several threads take turns.
[[nodiscard]] std::expected<std::vector<double>, MilpFailure> solve_milp(const MilpModel& model,
                                                                         double time_limit_seconds);

}  // namespace quelm::exchange
