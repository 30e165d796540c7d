// The stand-in cost model of the tests: the test sets its answers, and it records the conversions
// and the operator inputs it was asked to price.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "quelm/cost/cost_model.h"

namespace quelm::cost::testing {

struct ConversionRequest {
  graph::TensorShape shape;
  mid::Precision precision;
  mid::ConversionStrategy strategy;
  mid::Layout source;
  mid::Layout target;
  friend bool operator==(const ConversionRequest&, const ConversionRequest&) = default;
};
QUELM_RECORD(ConversionRequest, (shape, precision, strategy, source, target))

// Answers about an operator plan that depend on what is priced.
using OperatorCyclesAnswer = std::function<std::uint64_t(const mid::MidOperator&, const mid::OperatorDispatch&,
                                                         std::span<const mid::TensorType>, const mid::TensorType&)>;
using FootprintAnswer = std::function<ExchangeFootprint(const mid::OperatorDispatch&, std::span<const mid::TensorType>,
                                                        const mid::TensorType&)>;

// The answers of a StandInCostModel. An answer is its fixed value unless the function beside it is
// set, for a test whose answer must depend on what is priced. The defaults price everything at 0.
struct StandInAnswers {
  std::uint64_t operator_cycles = 0;
  OperatorCyclesAnswer operator_cycles_of{};
  ExchangeFootprint footprint{};
  FootprintAnswer footprint_of{};
  RearrangementCost rearrangement{};
  std::function<RearrangementCost(const ConversionRequest&)> rearrangement_of{};
  // A deferred input costs its unfused cycles plus this.
  std::uint64_t deferred_extra = 0;
  std::uint64_t cast_cycles = 0;
  // How long pricing a conversion takes, so that concurrent callers pile up on a key.
  std::chrono::milliseconds rearrangement_delay{0};
};

class StandInCostModel final : public CostModel {
 public:
  explicit StandInCostModel(StandInAnswers answers = {}) : answers_(std::move(answers)) {}

  std::uint64_t operator_cycles(const mid::MidOperator& op, const mid::OperatorDispatch& dispatch,
                                const mid::OperatorRequirements&, std::span<const mid::TensorType> inputs,
                                const mid::TensorType& output) const override {
    {
      std::lock_guard lock(mutex_);
      priced_inputs_.assign(inputs.begin(), inputs.end());
    }
    return answers_.operator_cycles_of ? answers_.operator_cycles_of(op, dispatch, inputs, output)
                                       : answers_.operator_cycles;
  }

  ExchangeFootprint operator_exchange_footprint(const mid::OperatorDispatch& dispatch,
                                                std::span<const mid::TensorType> inputs,
                                                const mid::TensorType& output) const override {
    return answers_.footprint_of ? answers_.footprint_of(dispatch, inputs, output) : answers_.footprint;
  }

  RearrangementCost rearrangement_cost(const graph::TensorShape& shape, const mid::Precision& precision,
                                       mid::ConversionStrategy strategy, const mid::Layout& source,
                                       const mid::Layout& target) const override {
    ConversionRequest request{shape, precision, strategy, source, target};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (answers_.rearrangement_delay.count() > 0) std::this_thread::sleep_for(answers_.rearrangement_delay);
    return answers_.rearrangement_of ? answers_.rearrangement_of(request) : answers_.rearrangement;
  }

  std::uint64_t deferred_input_cycles(const mid::DeferredTransform&, const mid::TensorType&, const mid::TensorType&,
                                      const mid::TensorType&, const mid::OperatorDispatch&,
                                      std::uint64_t unfused_cycles) const override {
    return unfused_cycles + answers_.deferred_extra;
  }

  std::uint64_t precision_cast_cycles(const mid::TensorType&, const mid::Precision&) const override {
    return answers_.cast_cycles;
  }

  // The conversions asked for, in the order asked.
  std::vector<ConversionRequest> recorded_requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // The input types of the operator plan priced last.
  std::vector<mid::TensorType> priced_inputs() const {
    std::lock_guard lock(mutex_);
    return priced_inputs_;
  }

 private:
  StandInAnswers answers_;
  mutable std::mutex mutex_;
  mutable std::vector<ConversionRequest> requests_;
  mutable std::vector<mid::TensorType> priced_inputs_;
};

}  // namespace quelm::cost::testing
