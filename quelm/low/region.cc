#include <utility>
#include <variant>

#include "quelm/low/state.h"

namespace quelm::low {
namespace {

// The error of an operation that cannot be lowered yet, by its kind.
LowLoweringError unsupported(const mid::MidOperation& operation) {
  return std::visit(
      [](const auto& kind) -> LowLoweringError {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, mid::mid_operation_kind::Operator>) {
          return low_lowering_error::InvalidOperatorPlan{};
        } else if constexpr (std::is_same_v<Kind, mid::mid_operation_kind::Repeat>) {
          return low_lowering_error::InvalidRepeat{};
        } else {
          return low_lowering_error::InvalidConversionPlan{};
        }
      },
      operation.kind);
}

}  // namespace

std::expected<std::vector<TileWorkList>, LowLoweringError> LoweringState::lower_region(
    std::span<const mid::MidOperation> operations, [[maybe_unused]] std::span<const mid::MidValueId> outputs,
    [[maybe_unused]] bool checkpoints) {
  std::vector<TileWorkList> lists = empty_work_lists();
  if (!operations.empty()) return std::unexpected(unsupported(operations.front()));
  return lists;
}

}  // namespace quelm::low
