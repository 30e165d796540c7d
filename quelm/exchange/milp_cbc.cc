// The MILP interface over COIN-OR CBC's C interface.
#include <coin/Cbc_C_Interface.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <span>

#include "quelm/exchange/milp.h"
#include "quelm/support/assert.h"
#include "quelm/support/try.h"

namespace quelm::exchange {

namespace milp_failure {

std::string InvalidModel::message() const { return std::string(text); }
std::string Infeasible::message() const { return "the model has no integer solution"; }
std::string TimeLimit::message() const { return "the time limit passed before the solver proved an optimum"; }
std::string NotOptimal::message() const { return quelm::debug(*this); }

}  // namespace milp_failure

namespace {

std::unexpected<MilpFailure> invalid(std::string_view text) {
  return std::unexpected<MilpFailure>(milp_failure::InvalidModel{text});
}

std::expected<void, MilpFailure> check_terms(std::span<const MilpTerm> terms, std::size_t variable_count) {
  for (const MilpTerm& term : terms) {
    if (term.variable.index >= variable_count) return invalid("a term names a variable outside the model");
    if (!std::isfinite(term.coefficient)) return invalid("a coefficient is not finite");
  }
  return {};
}

std::expected<void, MilpFailure> check_model(const MilpModel& model, double time_limit_seconds) {
  if (!(std::isfinite(time_limit_seconds) && time_limit_seconds > 0.0)) {
    return invalid("the time limit is not a positive number of seconds");
  }
  // CBC counts columns, rows and the elements of one row in int.
  const auto too_large = [](std::size_t count) { return count > static_cast<std::size_t>(INT_MAX); };
  if (too_large(model.variables.size()) || too_large(model.constraints.size())) {
    return invalid("the model has more variables or constraints than the solver can count");
  }
  for (const MilpBounds& bounds : model.variables) {
    if (!(std::isfinite(bounds.lower) && std::isfinite(bounds.upper) && bounds.lower <= bounds.upper)) {
      return invalid("a variable's bounds are not finite or not ordered");
    }
  }
  for (const MilpConstraint& constraint : model.constraints) {
    QUELM_TRY_VOID(check_terms(constraint.terms, model.variables.size()));
    if (!std::isfinite(constraint.constant)) return invalid("a constraint's constant is not finite");
    if (too_large(constraint.terms.size())) return invalid("a constraint has more terms than the solver can count");
  }
  return check_terms(model.objective, model.variables.size());
}

// One element per variable, in ascending variable order, with the coefficients of repeated
// variables summed and zero sums left out: CBC expects each column at most once in a row.
struct Row {
  std::vector<int> columns;
  std::vector<double> coefficients;
};

Row merged_row(std::span<const MilpTerm> terms) {
  std::vector<MilpTerm> sorted(terms.begin(), terms.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const MilpTerm& a, const MilpTerm& b) { return a.variable < b.variable; });
  Row row;
  for (std::size_t at = 0; at < sorted.size();) {
    double sum = 0.0;
    const MilpVariable variable = sorted[at].variable;
    for (; at < sorted.size() && sorted[at].variable == variable; ++at) sum += sorted[at].coefficient;
    if (sum == 0.0) continue;
    row.columns.push_back(static_cast<int>(variable.index));
    row.coefficients.push_back(sum);
  }
  return row;
}

// CBC's solve keeps state in statics (its command parser and parameter tables), and concurrent
// solves return wrong answers. Every use of CBC, from creating a model to deleting it, holds this.
std::mutex cbc_mutex;

using CbcModelPtr = std::unique_ptr<Cbc_Model, decltype(&Cbc_deleteModel)>;

void load(Cbc_Model* cbc, const MilpModel& model) {
  std::vector<double> objective(model.variables.size(), 0.0);
  for (const MilpTerm& term : model.objective) objective[term.variable.index] += term.coefficient;
  for (std::size_t index = 0; index < model.variables.size(); ++index) {
    const MilpBounds& bounds = model.variables[index];
    Cbc_addCol(cbc, "", bounds.lower, bounds.upper, objective[index], /*isInteger=*/1, 0, nullptr, nullptr);
  }
  for (const MilpConstraint& constraint : model.constraints) {
    const Row row = merged_row(constraint.terms);
    Cbc_addRow(cbc, "", static_cast<int>(row.columns.size()), row.columns.data(), row.coefficients.data(), 'L',
               -constraint.constant);
  }
  Cbc_setObjSense(cbc, 1.0);
}

void configure(Cbc_Model* cbc, double time_limit_seconds) {
  // Log level 0 silences the solve itself, banner included; CBC writes to stdout otherwise.
  Cbc_setLogLevel(cbc, 0);
  Cbc_setParameter(cbc, "log", "0");
  Cbc_setParameter(cbc, "slog", "0");
  // 0 keeps the search on the caller's thread: 1 would start one worker thread beside it.
  Cbc_setParameter(cbc, "threads", "0");
  // CBC counts CPU seconds unless told otherwise.
  Cbc_setParameter(cbc, "timeMode", "elapsed");
  Cbc_setMaximumSeconds(cbc, time_limit_seconds);
}

}  // namespace

std::expected<std::vector<double>, MilpFailure> solve_milp(const MilpModel& model, double time_limit_seconds) {
  QUELM_TRY_VOID(check_model(model, time_limit_seconds));
  if (model.variables.empty()) {
    // Nothing to choose; CBC reports an empty problem as not solved (and prints about it).
    const bool feasible =
        std::ranges::all_of(model.constraints, [](const MilpConstraint& c) { return c.constant <= 0.0; });
    if (!feasible) return std::unexpected<MilpFailure>(milp_failure::Infeasible{});
    return std::vector<double>{};
  }

  const std::lock_guard lock(cbc_mutex);
  const CbcModelPtr cbc(Cbc_newModel(), &Cbc_deleteModel);
  QUELM_ASSERT(cbc != nullptr, "CBC could not create a model");
  load(cbc.get(), model);
  configure(cbc.get(), time_limit_seconds);
  const auto started = std::chrono::steady_clock::now();
  const int status = Cbc_solve(cbc.get());
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;

  if (Cbc_isProvenOptimal(cbc.get()) != 0) {
    const double* solution = Cbc_getColSolution(cbc.get());
    QUELM_ASSERT(solution != nullptr, "CBC proved an optimum without a solution");
    std::vector<double> values(model.variables.size());
    // Integral within CBC's tolerance; the exact integer is what the variable means (+ 0.0 turns a
    // rounded -0.0 into 0.0, which orders differently).
    for (std::size_t index = 0; index < values.size(); ++index) values[index] = std::round(solution[index]) + 0.0;
    return values;
  }
  // Interrupted by the limit during preprocessing, CBC reports feasible models as proven
  // infeasible: past the limit, only the limit is the reason.
  if (Cbc_isSecondsLimitReached(cbc.get()) != 0 || elapsed.count() >= time_limit_seconds) {
    return std::unexpected<MilpFailure>(milp_failure::TimeLimit{});
  }
  if (Cbc_isProvenInfeasible(cbc.get()) != 0) return std::unexpected<MilpFailure>(milp_failure::Infeasible{});
  return std::unexpected<MilpFailure>(milp_failure::NotOptimal{status, Cbc_secondaryStatus(cbc.get())});
}

}  // namespace quelm::exchange
