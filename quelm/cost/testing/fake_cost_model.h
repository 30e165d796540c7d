// A cost model for the cost module's unit tests: fixed answers, and a record of the conversions it
// was asked for.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "quelm/cost/cost_model.h"

namespace quelm::cost::testing {

// One conversion as the model saw it; the defaulted equality compares all five fields, so tests
// can match recorded requests whole.
struct ConversionRequest {
  graph::TensorShape shape;
  mid::Precision precision;
  mid::ConversionStrategy strategy;
  mid::Layout source;
  mid::Layout target;
  friend bool operator==(const ConversionRequest&, const ConversionRequest&) = default;
};
QUELM_RECORD(ConversionRequest, (shape, precision, strategy, source, target))

class FakeCostModel final : public CostModel {
 public:
  std::uint64_t operator_cycles(const mid::MidOperator&, const mid::OperatorDispatch&, const mid::OperatorRequirements&,
                                std::span<const mid::TensorType> inputs, const mid::TensorType&) const override {
    // Keeps only the inputs of the last call, replacing any earlier ones, and answers 1000
    // whatever is priced.
    std::lock_guard lock(mutex_);
    priced_inputs.assign(inputs.begin(), inputs.end());
    return 1000;
  }

  ExchangeFootprint operator_exchange_footprint(const mid::OperatorDispatch&, std::span<const mid::TensorType>,
                                                const mid::TensorType&) const override {
    return ExchangeFootprint{3, 4};
  }

  // Cycles are the first extent of the shape; a delay lets concurrent callers pile up on a key.
  RearrangementCost rearrangement_cost(const graph::TensorShape& shape, const mid::Precision& precision,
                                       mid::ConversionStrategy strategy, const mid::Layout& source,
                                       const mid::Layout& target) const override {
    {
      // The request is recorded under the lock before the delay, and the sleep runs outside it, so
      // concurrent callers sleep side by side instead of one after another.
      std::lock_guard lock(mutex_);
      requests.push_back(ConversionRequest{shape, precision, strategy, source, target});
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // An empty shape costs 0 cycles; e.g. shape {8, 8} gives {8, 77}.
    return RearrangementCost{shape.empty() ? 0 : shape[0], 77};
  }

  std::uint64_t deferred_input_cycles(const mid::DeferredTransform&, const mid::TensorType&, const mid::TensorType&,
                                      const mid::TensorType&, const mid::OperatorDispatch&,
                                      std::uint64_t unfused_cycles) const override {
    // The unfused cycles plus one, e.g. 9 gives 10.
    return unfused_cycles + 1;
  }

  std::uint64_t precision_cast_cycles(const mid::TensorType&, const mid::Precision&) const override { return 55; }

  // Returns a copy taken under the lock, so the caller can read it while other threads keep
  // recording.
  std::vector<ConversionRequest> recorded_requests() const {
    std::lock_guard lock(mutex_);
    return requests;
  }

  // Read without the lock on every conversion, so it must be set before concurrent calls start.
  std::chrono::milliseconds delay{0};
  mutable std::vector<mid::TensorType> priced_inputs;

 private:
  // Guards requests and the writes to priced_inputs; mutable so the const overrides can record.
  mutable std::mutex mutex_;
  mutable std::vector<ConversionRequest> requests;
};

}  // namespace quelm::cost::testing
